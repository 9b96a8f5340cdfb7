#pragma once
// The application's six themes, the controller that keeps the chosen one and the flat-wallpaper
// switch, and the gate that restores and stores the glass-effects mode. Both persist in the
// protected key-value store; no storage failure reaches the user.
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "utils/key_value_store.h"

namespace kiv::messenger {

enum class QuorvaleThemeId { sunset, oceanic, aurora, ember, midnight, paper };

struct QuorvaleThemeInfo {
  QuorvaleThemeId id;
  const char16_t* storedId;
  const char16_t* label;
  GlassPalette palette;
  Argb checkColor;  // the check mark on the selected theme's card
};

// All themes in their order; the first is the default.
std::span<const QuorvaleThemeInfo> quorvaleThemes();
const QuorvaleThemeInfo& infoOf(QuorvaleThemeId id);
QString storedIdOf(QuorvaleThemeId id);
QString labelOf(QuorvaleThemeId id);
// Exact match of the stored id; nothing or an unknown id gives `sunset`.
QuorvaleThemeId fromIdOrDefault(const std::optional<QString>& storedId);
// A new bundle from the theme's palette.
KivMessengerThemePtr buildSdkTheme(QuorvaleThemeId id);

inline constexpr char16_t kThemeIdKey[] = u"quorvale_theme_id_v1";
inline constexpr char16_t kThemeFlatKey[] = u"quorvale_theme_flat_v1";
inline constexpr char16_t kGlassModeKey[] = u"quorvale_glass_effects_mode_v1";
inline constexpr char16_t kGlassCapableKey[] = u"quorvale_glass_device_capable_v1";

class ThemeController : public QObject {
  Q_OBJECT
 public:
  explicit ThemeController(std::shared_ptr<KeyValueStore> store, QObject* parent = nullptr);

  QuorvaleThemeId theme() const { return theme_; }
  bool flatWallpaper() const { return flat_; }

  // Restores both; any failure leaves `sunset` and finishes normally.
  QCoro::Task<> hydrate();
  // A different value notifies at once, then is written; an unchanged one writes nothing.
  // A failed write is dropped.
  QCoro::Task<> setTheme(QuorvaleThemeId theme);
  QCoro::Task<> setFlat(bool flat);
  // Releases the listeners: nothing is notified afterwards.
  void dispose();

 Q_SIGNALS:
  void themeChanged(QuorvaleThemeId theme);
  void flatWallpaperChanged(bool flat);

 private:
  void publishTheme(QuorvaleThemeId theme);
  void publishFlat(bool flat);

  std::shared_ptr<KeyValueStore> store_;
  QuorvaleThemeId theme_ = QuorvaleThemeId::sunset;
  bool flat_ = false;
  bool disposed_ = false;
};

class GlassEffectsGate {
 public:
  using LogSink = std::function<void(const QString&)>;
  // `log` takes the debug lines; by default they go to the debug log.
  explicit GlassEffectsGate(std::shared_ptr<KeyValueStore> store, LogSink log = {});

  // Restores the mode and the device flag into GlassEffects, then probes the device: every
  // desktop is capable, and that is written without waiting.
  QCoro::Task<> hydrate();
  // Applies the mode at once, then writes its name; a failed write is only logged.
  QCoro::Task<> setMode(GlassEffectsMode mode);

 private:
  static QCoro::Task<> runHydrate(std::shared_ptr<KeyValueStore> store, LogSink log);
  static QCoro::Task<> runSetMode(std::shared_ptr<KeyValueStore> store, LogSink log,
                                  GlassEffectsMode mode);

  std::shared_ptr<KeyValueStore> store_;
  LogSink log_;
};

}  // namespace kiv::messenger
