/*
 * Holds the table of themes and keeps two kinds of appearance settings in step with the key-value
 * store: the theme with its flat-wallpaper switch, and the glass-effects mode. A change takes
 * effect in memory first and is written afterwards, so a failed write costs nothing until the next
 * start. The hydrate methods go the other way, from store to memory, with defaults for missing
 * values. The coroutines keep their own reference to the store across suspensions, and after a
 * suspension they touch the controller only through a guarded pointer or not at all.
 */
#include "theme/theme_controller.h"

#include <array>
#include <exception>

#include <QDebug>
#include <QPointer>

#include "events/stream_outage.h"

namespace kiv::messenger {

namespace {

// infoOf uses the enum value as the index, so the rows must stay in the order of QuorvaleThemeId:
// ember is 3 and must be the fourth row. The stored ids end up in the user's store; renaming one
// makes a saved choice fall back to sunset.
constexpr std::array<QuorvaleThemeInfo, 6> kThemes{{
    {QuorvaleThemeId::sunset, u"sunset", u"Sunset", GlassPalette::sunset, 0xFFE89A55},
    {QuorvaleThemeId::oceanic, u"oceanic", u"Oceanic", GlassPalette::oceanic, 0xFF5BB8A8},
    {QuorvaleThemeId::aurora, u"aurora", u"Aurora", GlassPalette::aurora, 0xFFA65BD8},
    {QuorvaleThemeId::ember, u"ember", u"Ember", GlassPalette::ember, 0xFFE0682E},
    {QuorvaleThemeId::midnight, u"midnight", u"Black", GlassPalette::midnight, 0xFF0A0A0C},
    {QuorvaleThemeId::paper, u"paper", u"White", GlassPalette::paper, 0xFF2E3138},
}};

QString key(const char16_t* k) { return QString::fromUtf16(k); }

// Fire-and-forget: a store that refuses the write changes nothing for the session.
QCoro::Task<> writeIgnoringFailure(std::shared_ptr<KeyValueStore> store, QString k, QString value) {
  // The call and the await are both inside the try, because a store may throw before it returns a
  // task. The parameters are taken by value so that they live in this coroutine's frame until the
  // write ends.
  try {
    auto writing = store->write(std::move(k), std::move(value));
    co_await writing;
  } catch (...) {
  }
}

}  // namespace

std::span<const QuorvaleThemeInfo> quorvaleThemes() { return kThemes; }

// at() throws std::out_of_range for a value cast from outside the enum.
const QuorvaleThemeInfo& infoOf(QuorvaleThemeId id) { return kThemes.at(static_cast<std::size_t>(id)); }

QString storedIdOf(QuorvaleThemeId id) { return QString::fromUtf16(infoOf(id).storedId); }

QString labelOf(QuorvaleThemeId id) { return QString::fromUtf16(infoOf(id).label); }

QuorvaleThemeId fromIdOrDefault(const std::optional<QString>& storedId) {
  if (!storedId) return QuorvaleThemeId::sunset;
  for (const auto& theme : kThemes) {
    // The comparison is case-sensitive: "ember" matches, "Ember" falls through to sunset.
    if (*storedId == QStringView(theme.storedId)) return theme.id;
  }
  return QuorvaleThemeId::sunset;
}

KivMessengerThemePtr buildSdkTheme(QuorvaleThemeId id) {
  return QuorvaleTheme::buildGlass(infoOf(id).palette);
}

// --- ThemeController --------------------------------------------------------------------------

ThemeController::ThemeController(std::shared_ptr<KeyValueStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

void ThemeController::publishTheme(QuorvaleThemeId theme) {
  if (theme == theme_) return;
  // Assigned before the signal, so a slot that calls theme() already reads the new value. After
  // dispose() the value still changes, just without a signal.
  theme_ = theme;
  if (!disposed_) Q_EMIT themeChanged(theme_);
}

void ThemeController::publishFlat(bool flat) {
  if (flat == flat_) return;
  flat_ = flat;
  if (!disposed_) Q_EMIT flatWallpaperChanged(flat_);
}

QCoro::Task<> ThemeController::hydrate() {
  // The controller can be destroyed while a read is suspended. The guarded pointer is therefore
  // checked after each await, and the local copy of the store keeps it alive for the read in
  // progress.
  QPointer<ThemeController> self(this);
  auto store = store_;
  bool failed = false;
  try {
    auto readingId = store->read(key(kThemeIdKey));
    auto storedId = co_await readingId;
    if (!self) co_return;
    self->publishTheme(fromIdOrDefault(storedId));
    auto readingFlat = store->read(key(kThemeFlatKey));
    auto storedFlat = co_await readingFlat;
    if (!self) co_return;
    // A missing value compares unequal to "1" and gives false, as does any other text.
    self->publishFlat(storedFlat == QStringLiteral("1"));
  } catch (...) {
    failed = true;
  }
  // A failure of the second read also ends here, so a theme restored a moment earlier goes back to
  // sunset with a second signal.
  if (failed && self) self->publishTheme(QuorvaleThemeId::sunset);
}

QCoro::Task<> ThemeController::setTheme(QuorvaleThemeId theme) {
  if (theme == theme_) co_return;
  publishTheme(theme);
  auto writing = writeIgnoringFailure(store_, key(kThemeIdKey), storedIdOf(theme));
  // No member is used after this await, so the controller may go away during the write.
  co_await writing;
}

QCoro::Task<> ThemeController::setFlat(bool flat) {
  if (flat == flat_) co_return;
  publishFlat(flat);
  auto writing = writeIgnoringFailure(store_, key(kThemeFlatKey),
                                      flat ? QStringLiteral("1") : QStringLiteral("0"));
  co_await writing;
}

void ThemeController::dispose() {
  disposed_ = true;
  // Drops the existing connections to this object's signals; the flag covers listeners that
  // connect later.
  disconnect(this, nullptr, nullptr, nullptr);
}

// --- GlassEffectsGate -------------------------------------------------------------------------

GlassEffectsGate::GlassEffectsGate(std::shared_ptr<KeyValueStore> store, LogSink log)
    : store_(std::move(store)), log_(std::move(log)) {
  // Calling an empty std::function throws, so the sink is filled here once and the coroutines can
  // log without checking.
  if (!log_) log_ = [](const QString& line) { qDebug().noquote() << line; };
}

// The work runs in static coroutines that own copies of the store and the sink, so the gate itself
// may be destroyed before they finish.
QCoro::Task<> GlassEffectsGate::hydrate() { return runHydrate(store_, log_); }

QCoro::Task<> GlassEffectsGate::setMode(GlassEffectsMode mode) {
  return runSetMode(store_, log_, mode);
}

QCoro::Task<> GlassEffectsGate::runHydrate(std::shared_ptr<KeyValueStore> store, LogSink log) {
  auto& effects = GlassEffects::instance();
  std::exception_ptr failure;
  try {
    auto readingMode = store->read(key(kGlassModeKey));
    auto storedMode = co_await readingMode;
    const auto mode = storedMode ? glassEffectsModeFromName(*storedMode) : std::nullopt;
    // A missing or unknown name gives automatic. The mode is applied before the second read, so a
    // failure there does not undo it.
    effects.setMode(mode.value_or(GlassEffectsMode::automatic));
    auto readingCapable = store->read(key(kGlassCapableKey));
    auto storedCapable = co_await readingCapable;
    if (storedCapable) effects.configureDevice(*storedCapable == QStringLiteral("true"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log(QStringLiteral("[GlassEffectsGate] hydrate failed: ") + QString::fromStdString(errorText(failure)) +
        QStringLiteral(" (остаёмся на авто)"));
  }
  // Every desktop blurs: the probe sets the flag and stores it without waiting.
  effects.configureDevice(true);
  // The task is dropped on purpose: the coroutine is already running, owns what it needs and
  // swallows its own failures.
  writeIgnoringFailure(store, key(kGlassCapableKey), QStringLiteral("true"));
}

QCoro::Task<> GlassEffectsGate::runSetMode(std::shared_ptr<KeyValueStore> store, LogSink log,
                                           GlassEffectsMode mode) {
  GlassEffects::instance().setMode(mode);
  std::exception_ptr failure;
  try {
    auto writing = store->write(key(kGlassModeKey), glassEffectsModeName(mode));
    co_await writing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log(QStringLiteral("[GlassEffectsGate] persist failed: ") + QString::fromStdString(errorText(failure)));
}

}  // namespace kiv::messenger
