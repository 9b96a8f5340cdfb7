#pragma once
// The pieces the support pages and the platform administration pages share: the row with a
// round icon, the list, the page frame, the buttons, the state stack and the standard dialogs.
// Texts reach them as plain text only.
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "support/support_views.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

class QListWidget;
class QPushButton;

namespace kiv::messenger {

class KivL10n;
class KivPageStack;
class PulseCenteredMessage;

namespace support_parts {

std::shared_ptr<const KivL10n> stringsOf(const QWidget* w);
QColor inkColor(const QWidget* w);
QColor primaryOf(const QWidget* w);

// A round avatar holding one icon in the primary colour.
class RoundIcon : public QWidget {
 public:
  RoundIcon(Icon icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = primaryOf(this);
    p.setPen(Qt::NoPen);
    p.setBrush(faded(primary, 0.16));
    p.drawEllipse(rect());
    paintIcon(p, icon_, QRectF(10, 10, 20, 20), primary);
  }

 private:
  Icon icon_;
};

// One row of a support list: the round icon, a title and a one-line subtitle, then whatever
// the caller puts at its end. A click anywhere outside the trailing controls is a tap.
class SupportRow : public QWidget {
 public:
  SupportRow(const QString& key, Icon icon, const QString& title, const std::optional<QString>& subtitle,
             QWidget* parent = nullptr)
      : QWidget(parent) {
    setObjectName(key);
    setAttribute(Qt::WA_StyledBackground, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(14);
    row->addWidget(new RoundIcon(icon, this));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    // A long title ends in an ellipsis before the badges at the row's end.
    title_ = new ElidedLabel(QString(title).replace(u'\n', u' '), this);
    title_->setObjectName(QStringLiteral("supportRowTitle"));
    QFont tf = title_->font();
    tf.setPixelSize(15);
    tf.setWeight(QFont::Medium);
    title_->setFont(tf);
    title_->setToolTip(plainToolTip(title));
    title_->setMinimumWidth(40);
    texts->addWidget(title_);
    if (subtitle && !subtitle->isEmpty()) {
      subtitle_ = new QLabel(this);
      subtitle_->setObjectName(QStringLiteral("supportRowSubtitle"));
      subtitle_->setTextFormat(Qt::PlainText);
      QFont sf = subtitle_->font();
      sf.setPixelSize(13);
      subtitle_->setFont(sf);
      fullSubtitle_ = *subtitle;
      subtitle_->setMinimumWidth(40);
      texts->addWidget(subtitle_);
    }
    row->addLayout(texts, 1);
    trailing_ = new QHBoxLayout();
    trailing_->setSpacing(8);
    row->addLayout(trailing_);
    setCursor(Qt::PointingHandCursor);
  }

  QHBoxLayout* trailing() const { return trailing_; }
  QString title() const { return title_->fullText(); }
  QString subtitle() const { return fullSubtitle_; }
  std::function<void()> onTap;
  bool tappable = true;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (subtitle_) {
      const QString line = QString(fullSubtitle_).replace(u'\n', u' ');
      subtitle_->setText(subtitle_->fontMetrics().elidedText(line, Qt::ElideRight, std::max(40, subtitle_->width())));
    }
  }
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    // The theme is known once the row sits in its page.
    if (subtitle_)
      subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(faded(inkColor(this), 0.65).name(QColor::HexArgb)));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && tappable && onTap) onTap();
    QWidget::mouseReleaseEvent(e);
  }

 private:
  ElidedLabel* title_;
  QLabel* subtitle_ = nullptr;
  QString fullSubtitle_;
  QHBoxLayout* trailing_;
};

QListWidget* makeList(QWidget* parent);
void addRow(QListWidget* list, SupportRow* row);
// The page's frame: a bar with the back arrow, the title and room for more controls, then the
// body. Returns the bar's row.
QHBoxLayout* pageFrame(QWidget* page, QLabel*& title, QWidget* body);
QPushButton* filledButton(const QString& name, const QString& label, std::optional<Icon> icon, QWidget* parent);
QPushButton* textButton(const QString& name, const QString& label, QWidget* parent);
QFrame* divider(QWidget* parent);
// Pushes the page above `from` (nothing when `from` is gone).
void pushPage(QWidget* from, std::function<QWidget*()> build);
// True only for the confirming button.
bool standardConfirm(QWidget* page, QString title, QString body, QString okText, QString okName);
SupportDialogs filled(SupportDialogs d);
SupportOpeners filled(SupportOpeners o);
// The centred progress, the centred message and the list, in this order.
KivPageStack* stateStack(QWidget* page, PulseCenteredMessage*& message, QWidget* list);

}  // namespace support_parts
}  // namespace kiv::messenger
