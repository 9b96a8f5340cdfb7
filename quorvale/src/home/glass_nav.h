#pragma once
// Section navigation of the home screen: the mode (bottom bar, side rail or kebab menu) from the
// style preference and the width, the scaffold that publishes the scope and places the bar,
// and the pieces sections embed in the kebab mode (the menu button and the docked bar).
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include "l10n/quorvale_l10n.h"
#include "workspace/layout_preferences.h"
#include "workspace/nav_scope.h"

namespace quorvale {

using kiv::messenger::GlassNavMode;
using kiv::messenger::GlassNavScope;
using kiv::messenger::NavStyle;

GlassNavMode chooseNavMode(NavStyle style, double availableWidth);

// Index 0, 1 or 2 gives its own label, anything else the profile's.
QString glassNavTabLabel(int index, const QuorvaleL10n& strings);

// The tabs of the visible sections, in a row (bottom bar) or a column (side rail).
class GlassNavTabs : public QWidget {
  Q_OBJECT
 public:
  GlassNavTabs(Qt::Orientation orientation, QWidget* parent = nullptr);
  // Rebuilds the tabs when anything differs.
  void setState(bool crmShown, int currentIndex, std::shared_ptr<const std::function<void(int)>> select);
  QToolButton* tabFor(int index) const;
  QList<QToolButton*> tabs() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  void fitRailTabs();
  Qt::Orientation orientation_;
  bool crmShown_ = false;
  int current_ = -1;
  std::shared_ptr<const std::function<void(int)>> select_;
};

// Publishes the scope over the section stack and places the bar or rail in its mode.
class GlassNavScaffold : public QWidget {
  Q_OBJECT
 public:
  GlassNavScaffold(QWidget* sections, kiv::messenger::NavStyleController* styles,
                   QWidget* parent = nullptr);
  void setState(bool crmShown, int currentIndex, std::shared_ptr<const std::function<void(int)>> select);
  GlassNavMode mode() const { return mode_; }
  GlassNavTabs* bottomNav() const { return bottom_; }
  GlassNavTabs* sideRail() const { return rail_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();

  QWidget* sections_;
  QPointer<kiv::messenger::NavStyleController> styles_;
  kiv::messenger::GlassNavScopeHost* host_;
  GlassNavTabs* bottom_;
  GlassNavTabs* rail_;
  GlassNavMode mode_ = GlassNavMode::bottomNav;
  bool crmShown_ = false;
  int current_ = 0;
  std::shared_ptr<const std::function<void(int)>> select_;
};

// The kebab section menu button; shows nothing outside the kebab mode.
class GlassNavKebab : public QToolButton {
  Q_OBJECT
 public:
  explicit GlassNavKebab(QWidget* parent = nullptr);
  // The index the button shows (out-of-range scopes read as chats).
  int shownIndex() const;
  // The menu's rows as they would be offered: (index, label, current).
  struct Row {
    int index;
    QString label;
    bool current;
  };
  std::vector<Row> rows() const;
  void choose(int index);
  // Follows the scope above it; the scaffold calls it on every change, and a section that
  // moves it calls it by name.
  Q_INVOKABLE void refresh();

 protected:
  bool event(QEvent* event) override;

 private:
  // The pill's fill, picture and tooltip from the scope, the theme and the language now.
  void applyLook();
  void openMenu();
};

// A bottom bar a section docks into its own layout in the kebab mode; nothing otherwise.
class DockedNavBar : public QWidget {
  Q_OBJECT
 public:
  explicit DockedNavBar(QWidget* parent = nullptr);
  GlassNavTabs* tabs() const { return tabs_; }
  void refresh();

 protected:
  bool event(QEvent* event) override;

 private:
  GlassNavTabs* tabs_ = nullptr;
};

}  // namespace quorvale
