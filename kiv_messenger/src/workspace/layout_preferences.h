#pragma once
// The two layout preferences of the home screen: how sections are switched and how wide the
// chats sidebar is. Each keeps its value in memory, restores it once at start-up and writes
// it back when it changes; failed reads and writes keep the defaults and are ignored.
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "utils/key_value_store.h"

namespace kiv::messenger {

enum class NavStyle { automatic, kebab, sideRail, bottomNav };

inline constexpr char16_t kNavStyleKey[] = u"quorvale_nav_style_v1";
inline constexpr char16_t kSidebarWidthKey[] = u"quorvale_sidebar_width_v1";

// "auto", "kebab", "side_rail", "bottom_nav".
QString navStyleId(NavStyle style);
// Exact ids only (no trimming, case counts); none otherwise.
std::optional<NavStyle> navStyleFromId(const std::optional<QString>& id);

class NavStyleController : public QObject {
  Q_OBJECT
 public:
  explicit NavStyleController(std::shared_ptr<KeyValueStore> store = nullptr,
                              QObject* parent = nullptr);
  static NavStyleController& instance();

  void setStore(std::shared_ptr<KeyValueStore> store) { store_ = std::move(store); }
  NavStyle style() const { return style_; }
  // Tells nobody.
  QCoro::Task<> hydrate();
  // Tells the listeners first, then writes.
  QCoro::Task<> setStyle(NavStyle style);

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<KeyValueStore> store_;
  NavStyle style_ = NavStyle::automatic;
};

inline constexpr double kDefaultSidebarWidth = 360;
inline constexpr double kMinSidebarWidth = 280;
inline constexpr double kMaxStoredSidebarWidth = 4000;

// A finite decimal number from 280 to 4000, else none.
std::optional<double> parseSidebarWidth(const std::optional<QString>& text);
// The width within [280, max(280, available / 2)]; a non-finite width counts as 360, a
// non-finite or non-positive available width gives 280.
double clampSidebarWidth(double width, double available);

class SidebarWidthController : public QObject {
  Q_OBJECT
 public:
  explicit SidebarWidthController(std::shared_ptr<KeyValueStore> store = nullptr,
                                  QObject* parent = nullptr);
  static SidebarWidthController& instance();

  void setStore(std::shared_ptr<KeyValueStore> store) { store_ = std::move(store); }
  double width() const { return width_; }
  // Tells nobody.
  QCoro::Task<> hydrate();
  // Live drag: non-finite widths are ignored, others raised to 280; nothing is written.
  void preview(double width);
  // Writes the width rounded half away from zero.
  QCoro::Task<> commit();
  QCoro::Task<> reset();

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<KeyValueStore> store_;
  double width_ = kDefaultSidebarWidth;
};

}  // namespace kiv::messenger
