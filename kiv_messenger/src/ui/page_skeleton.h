#pragma once
// The frame of a page that loads what it shows: the header bar (back arrow, title, controls and
// the refresh that F5 also runs) and a body showing one of three states at a time: loading (a
// short bar running without end, centred), a message saying why nothing shows (with an
// optional action) and the content. Screens build these from here rather than line by line.
#include <functional>

#include <QPixmap>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPaintEvent;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

namespace kiv::messenger {

class GlassBackground;
class KivIconButton;

// The 56 px bar on top of a page: the back arrow (unless left out), the title (20 px, demibold,
// plain text) taking the room, then the page's controls in the order added. `leftMargin` is the
// room before the first control.
class KivPageHeader : public QWidget {
  Q_OBJECT
 public:
  explicit KivPageHeader(QWidget* page, const QString& title = {}, int leftMargin = 8, bool back = true);
  QLabel* title() const { return title_; }
  // The bar's row, for a control placed before the title.
  QHBoxLayout* row() const { return row_; }
  // A control (a button, a menu) at the end of the bar.
  void addControl(QWidget* control);
  // The desktop form of pull to refresh: F5 anywhere in the page and a round button at the end
  // of the bar run `refresh`. Returns the button.
  KivIconButton* addRefresh(std::function<void()> refresh, const QString& tooltip);

 private:
  QWidget* page_;
  QHBoxLayout* row_;
  QLabel* title_;
};

// A page holding a bar 4 pixels high running without end in its middle: what a page shows while
// it loads. `barName` names the bar; a narrow panel takes a shorter one.
QWidget* kivLoadingPage(QWidget* parent, const QString& barName = {}, int barWidth = 160);

// A centred column saying why there is nothing to show: an optional icon, the text (plain,
// centred, wrapped), an optional detail line and an optional action button, between
// stretches. The icon, the detail and the action stay hidden until the screen shows them.
class KivMessagePage : public QWidget {
  Q_OBJECT
 public:
  explicit KivMessagePage(QWidget* parent = nullptr);
  QLabel* icon() const { return icon_; }
  QLabel* text() const { return text_; }
  QLabel* detail() const { return detail_; }
  QPushButton* action() const { return action_; }
  // The column, for its margins.
  QVBoxLayout* column() const { return column_; }
  // Room between the text (or the detail) and the action; none by default.
  void setActionGap(int pixels);
  // The weight of the room under the column against the 1 above it; 1 by default.
  void setBottomStretch(int stretch);
  // Places `widget` under the action, above the bottom stretch.
  void addBelow(QWidget* widget, Qt::Alignment alignment = {});
  // Shows `text`; with a label, the action too, which runs `run` when pressed; without one the
  // action hides and a previous one no longer runs.
  void setMessage(const QString& text, const QString& actionLabel = {}, std::function<void()> run = {});

 private:
  QVBoxLayout* column_;
  QLabel* icon_;
  QLabel* text_;
  QLabel* detail_;
  QSpacerItem* actionGap_;
  QPushButton* action_;
  std::function<void()> run_;
};

// The body of a loading page: the loading page first, then the message page, then the content
// pages, one shown at a time. It starts loading.
class KivPageStack : public QStackedWidget {
  Q_OBJECT
 public:
  enum class State { loading, message, content };
  explicit KivPageStack(QWidget* parent, const QString& barName = {}, int barWidth = 160);
  QWidget* loadingPage() const { return loading_; }
  // The message page, made as a KivMessagePage on first use unless the screen set its own.
  KivMessagePage* messagePage();
  // Any widget as the message page (a bare label, a screen's own column).
  void setMessageWidget(QWidget* page);
  QWidget* messageWidget() const { return message_; }
  // Adds a content page after the others.
  void addContent(QWidget* page);
  State state() const;
  void showLoading();
  void showMessage();
  // The standard message page with `text` and, given a label, its action running `run`.
  void showMessage(const QString& text, const QString& actionLabel = {}, std::function<void()> run = {});
  // `page`, or the first content page without one.
  void showContent(QWidget* page = nullptr);

 private:
  QWidget* loading_;
  QWidget* message_ = nullptr;
};

// The one surface the rows of every list page lie on: a rounded glass panel (radius 28, a thin
// edge, 6 px inside) laid in the reading tint (a light theme's faint white over it), so the rows
// read over the wallpaper's bright parts and every list looks the same. The lists inside drop
// their frame and their own background.
// A row's repaint would repaint all that lies under the clear list: the wallpaper, the panel's
// tinted fill and its edge. The panel keeps that look as a picture instead (what lies under it
// as the window paints it, then its own fill and edge), made again only when its size, place,
// theme or wallpaper changes, and copies only the repainted part of it.
class KivListPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kRadius = 28;
  static constexpr int kInset = 6;
  explicit KivListPanel(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  // The panel `widget` lies on, if any.
  static KivListPanel* under(const QWidget* widget);
  // How many times the kept picture was made.
  int picturesMade() const { return picturesMade_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct PictureKey {
    QSize size;
    qreal ratio = 0;
    QPoint inWindow;
    QRgb fill = 0;
    QRgb edge = 0;
    GlassBackground* wallpaper = nullptr;
    qint64 wallpaperImage = 0;
    bool operator==(const PictureKey&) const = default;
  };
  PictureKey pictureKey() const;
  void makePicture(const PictureKey& key);
  // What lies under the panel, painted as the window paints it: each ancestor and the
  // siblings below the branch that holds the panel.
  void paintUnder(QPainter& p) const;
  void paintOwn(QPainter& p) const;

  QWidget* content_;
  QPixmap picture_;
  PictureKey pictureKey_;
  int picturesMade_ = 0;
};

// A list page's body: `content` (a list, or a column holding one) on the list panel, clear of
// the page's sides and bottom by the same room as the chat list's.
QWidget* kivListPage(QWidget* content, QWidget* parent = nullptr);

}  // namespace kiv::messenger
