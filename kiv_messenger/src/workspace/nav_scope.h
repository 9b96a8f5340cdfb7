#pragma once
// What the home screen tells every screen inside it about switching sections: the mode, whether
// CRM is shown, the current section and the select callback. A screen finds it by walking up
// the widget tree, so a page pushed over the home screen finds none.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>

class QWidget;

namespace kiv::messenger {

enum class GlassNavMode { bottomNav, sideRail, kebab };

// Fixed section indices; CRM keeps 2 also while hidden.
inline constexpr int kSectionChats = 0;
inline constexpr int kSectionMonitoring = 1;
inline constexpr int kSectionCrm = 2;
inline constexpr int kSectionProfile = 3;

// Mode choice: an explicit style wins; "auto" gives the kebab from 800 logical pixels.
inline constexpr double kKebabMinWidth = 800;

struct GlassNavScope {
  GlassNavMode mode = GlassNavMode::bottomNav;
  bool crmShown = false;
  int currentIndex = 0;
  // Shared so that identity can be compared: a new callback is a change.
  std::shared_ptr<const std::function<void(int)>> select;
  // Logical pixels at the foot of the sections that the floating bottom bar and its margins
  // cover (0 without it): a list under it scrolls this much further, so that its last row
  // can come clear of the bar.
  int bottomInset = 0;

  bool operator==(const GlassNavScope& o) const {
    return mode == o.mode && crmShown == o.crmShown && currentIndex == o.currentIndex &&
           select == o.select && bottomInset == o.bottomInset;
  }
  void selectSection(int index) const {
    if (select && *select) (*select)(index);
  }

  // The nearest scope above the widget (the widget itself included), or none.
  static std::optional<GlassNavScope> maybeOf(const QWidget* widget);
};

// The visible section indices: 0, 1, 2, 3, or 0, 1, 3 without CRM.
std::vector<int> glassNavIndices(bool crmShown);

// The published scope on one widget; dependents connect to changed().
class GlassNavScopeHost : public QObject {
  Q_OBJECT
 public:
  explicit GlassNavScopeHost(QWidget* owner);
  const GlassNavScope& scope() const { return scope_; }
  // Tells the dependents only when the scope differs.
  void setScope(GlassNavScope scope);
  static GlassNavScopeHost* nearest(const QWidget* widget);

 Q_SIGNALS:
  void changed();

 private:
  GlassNavScope scope_;
};

// True when a scope is above the widget and its mode is the kebab.
bool glassNavKebabEnabled(const QWidget* widget);

// Calls `apply` with the scope's bottom inset (0 without a scope) now and whenever it changes,
// following the widget to whichever scope is nearest once it is shown or placed. Lives as
// long as the widget.
void followNavBottomInset(QWidget* widget, std::function<void(int)> apply);

// A page whose content runs on under the floating bottom bar says so: it then keeps its own
// last rows and controls clear of the bar (followNavBottomInset). Set before it is placed.
void setRunsUnderNavBar(QWidget* page);

// Keeps everything inside `holder` clear of the floating bottom bar: the foot of its layout
// grows by the bar's inset, unless the page it holds runs under the bar. Inside a holder that
// took the inset, followNavBottomInset reads 0. The holder needs its layout first.
void holdClearOfNavBar(QWidget* holder);

}  // namespace kiv::messenger
