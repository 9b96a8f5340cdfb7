#pragma once
// The small pieces of the CRM's detail pages: the document row with its thumbnail and open
// button, the contact row with call and mail buttons, the activity row, the panel that frames a
// section and the load-error view with its retry.
#include <functional>
#include <optional>
#include <vector>

#include <QListView>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "crm/crm_rpc.h"
#include "protocol/all.h"

class QAbstractButton;
class QLabel;

namespace kiv::messenger {

class CrmPill;
class KivL10n;

// Newest first; activities of the same moment keep their given order.
std::vector<proto::CrmActivityView> crmRecentActivities(const std::vector<proto::CrmActivityView>& activities);
// A web address the desktop may open: http or https with a host.
std::optional<QUrl> crmWebUri(const std::optional<QString>& text);
QString crmActivityType(const KivL10n& strings, proto::CrmActivityType type);
// "tel:" or "mailto:" with the text as path (control characters dropped, percent-encoded);
// none when nothing is left.
std::optional<QUrl> crmContactUri(const QString& scheme, const QString& text);
// "name" or "name · via agent"; "—" without a name.
QString crmActivityByline(const KivL10n& strings, const proto::CrmActivityView& activity);

// Where addresses go: the desktop's handler unless a test installs another. True when handled.
using CrmUrlOpener = std::function<bool(const QUrl&)>;
CrmUrlOpener crmUrlOpener();
void setCrmUrlOpener(CrmUrlOpener opener);

class CrmDocumentTile : public QWidget {
  Q_OBJECT
 public:
  CrmDocumentTile(proto::CrmDocumentView document, CrmRpc rpc, QWidget* parent = nullptr);
  // A new document or adapter; the thumbnail is fetched again when the stored file or the
  // adapter changed.
  void update(proto::CrmDocumentView document, CrmRpc rpc);

  bool canOpen() const;
  bool busy() const { return busy_; }
  // What the leading picture shows.
  enum class Leading { documentIcon, imageIcon, thumbnail };
  Leading leading() const { return leading_; }
  CrmPill* openButton() const { return open_; }
  QCoro::Task<> open();

 Q_SIGNALS:
  void settled();

 private:
  static QCoro::Task<> runOpen(QPointer<CrmDocumentTile> self);
  static QCoro::Task<> runThumbnail(QPointer<CrmDocumentTile> self, CrmRpc rpc, QString mxcUrl, int generation);
  void rebuild();
  void setLeading(Leading leading, const QImage& image = {});

  proto::CrmDocumentView document_;
  CrmRpc rpc_;
  bool busy_ = false;
  int thumbnailGeneration_ = 0;
  Leading leading_ = Leading::documentIcon;
  QLabel* picture_ = nullptr;
  CrmPill* open_ = nullptr;
};

class CrmContactTile : public QWidget {
  Q_OBJECT
 public:
  CrmContactTile(const proto::CrmContactView& contact, bool showAvailability, QWidget* parent = nullptr);
  QString titleText() const { return title_; }
  QString subtitleText() const { return subtitle_; }
  QList<CrmPill*> buttons() const;

 private:
  QString title_;
  QString subtitle_;
};

class CrmActivityRow : public QWidget {
  Q_OBJECT
 public:
  explicit CrmActivityRow(const proto::CrmActivityView& activity, QWidget* parent = nullptr);
  QString bylineText() const { return byline_; }
  QString initial() const { return initial_; }

 private:
  QString byline_;
  QString initial_;
};

// Activities as one painted list, the rows laid out as the activity row's: no widget per row,
// and only the rows in view are painted. The list is as tall as its rows, for a page that
// scrolls as a whole.
class CrmActivityList : public QListView {
  Q_OBJECT
 public:
  // `context` gives the language and dates; the list is placed by the caller's layout.
  CrmActivityList(std::vector<proto::CrmActivityView> activities, const QWidget* context);
  int count() const;
  // The row's texts as painted: type, time, summary, byline, initial.
  QStringList rowTexts(int row) const;
  // Rows painted since the last reset (the visible ones, for tests).
  int paintedRows() const { return painted_; }
  void resetPaintedRows() { painted_ = 0; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class CrmActivityDelegate;
  int contentHeight(int width) const;
  void fitHeight();
  int painted_ = 0;
  int fittedWidth_ = -1;
};

// A section of a detail page on a card (radius 22, inset 14) with a 12 px gap below.
class CrmPanel : public QWidget {
  Q_OBJECT
 public:
  CrmPanel(QWidget* child, bool paper, QWidget* parent = nullptr);
};

// The load-error view: "No access" or the general message, and an always enabled "Retry".
class CrmError : public QWidget {
  Q_OBJECT
 public:
  CrmError(std::function<void()> onRetry, bool denied, QWidget* parent = nullptr);
  QString messageText() const;
  QAbstractButton* retryButton() const { return retry_; }

 private:
  QLabel* message_;
  QAbstractButton* retry_;
};

}  // namespace kiv::messenger
