#pragma once
// The card under a body that names a web address: site, title, description and picture.
#include <memory>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "bubbles/bubble_rules.h"

class QLabel;
class QVBoxLayout;

namespace kiv::messenger {

class LinkPreviewStore;

class LinkPreviewCard : public QWidget {
  Q_OBJECT
 public:
  LinkPreviewCard(const proto::LinkPreviewView& preview, QColor textColor, QColor accent, QWidget* parent = nullptr);
  const QString& url() const { return url_; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString url_;
  QColor accent_;
  QVBoxLayout* layout_;
};

// Shows the card for the body's previewed address once the store has it.
class LinkPreviewSection : public QWidget {
  Q_OBJECT
 public:
  explicit LinkPreviewSection(QWidget* parent = nullptr);
  void bind(std::shared_ptr<LinkPreviewStore> store, const QString& body, QColor textColor, QColor accent);
  const std::optional<QString>& url() const { return url_; }
  LinkPreviewCard* card() const { return card_; }
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  // The card appeared after a resolve: the feed re-measures the row.
  void cardShown();

 private:
  void show(const std::optional<proto::LinkPreviewView>& preview);
  static QCoro::Task<> resolveLater(QPointer<LinkPreviewSection> self, std::shared_ptr<LinkPreviewStore> store,
                                    QString url);
  std::optional<QString> url_;
  QColor text_;
  QColor accent_;
  LinkPreviewCard* card_ = nullptr;
  QVBoxLayout* layout_;
};

}  // namespace kiv::messenger
