// Theme bundles, palettes, the theme controller and glass gate over a failing store, and the
// colour rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "async/testing.h"
#include "pulse/pulse_shared.h"
#include "theme/colors.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "theme/theme_controller.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

namespace kiv::messenger {
namespace {

using async::testing::capture;
using namespace Qt::StringLiterals;

// --- palettes -------------------------------------------------------------------------------

struct PaletteCase {
  QuorvaleThemeId id;
  Brightness brightness;
  Argb primary;
  Argb primaryContainer;
  std::optional<Argb> surfaceBase;
  std::optional<Argb> incomingBackground;
  Argb inkColor;
};

TEST(Palettes, EachThemeBuildsItsBundle) {
  const PaletteCase cases[] = {
      // Dark palettes: the accent at alpha 0.33 is 0x54.
      {QuorvaleThemeId::sunset, Brightness::dark, 0xFFE89A55, 0x54E89A55, 0xFF2A1428, {}, 0xFFFFFFFF},
      {QuorvaleThemeId::oceanic, Brightness::dark, 0xFF5BB8A8, 0x545BB8A8, 0xFF0F1F38, {}, 0xFFFFFFFF},
      {QuorvaleThemeId::aurora, Brightness::dark, 0xFFA65BD8, 0x54A65BD8, 0xFF13092E, {}, 0xFFFFFFFF},
      {QuorvaleThemeId::ember, Brightness::dark, 0xFFE0682E, 0x54E0682E, 0xFF2A0F0F, {}, 0xFFFFFFFF},
      {QuorvaleThemeId::midnight, Brightness::dark, 0xFFD6DAE0, 0x54D6DAE0, 0xFF0A0A0C, {}, 0xFFFFFFFF},
      {QuorvaleThemeId::paper, Brightness::light, 0xFF2E3138, 0xFFDCDFE5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF111216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(storedIdOf(c.id).toStdString());
    const auto bundle = buildSdkTheme(c.id);
    ASSERT_TRUE(bundle->colorScheme() && bundle->bubbleTokens() && bundle->roomTileTokens() &&
                bundle->glassInk());
    const auto& s = *bundle->colorScheme();
    EXPECT_EQ(s.brightness, c.brightness);
    EXPECT_EQ(s.primary, c.primary);
    EXPECT_EQ(s.secondary, c.primary);
    EXPECT_EQ(s.primaryContainer, c.primaryContainer);
    EXPECT_EQ(bundle->bubbleTokens()->surfaceBase, c.surfaceBase);
    EXPECT_EQ(bundle->bubbleTokens()->incomingBackground, c.incomingBackground);
    EXPECT_EQ(bundle->bubbleTokens()->statusIconSize, 11);
    EXPECT_EQ(bundle->bubbleTokens()->outgoingRadius, (CornerRadii{22, 22, 22, 6}));
    EXPECT_EQ(bundle->roomTileTokens()->avatarSize, 50);
    EXPECT_EQ(bundle->roomTileTokens()->tilePadding, EdgeInsets::symmetric(16, 14));
    EXPECT_EQ(bundle->glassInk()->brightness, c.brightness);
    EXPECT_EQ(bundle->glassInk()->inkColor, c.inkColor);
    // Roles the palettes leave out stay absent rather than zero.
    EXPECT_FALSE(s.errorContainer.has_value());
    EXPECT_EQ(s.surface, Argb{0x00000000});
  }
  // Only the light palette has an inverse primary.
  EXPECT_FALSE(QuorvaleTheme::glassSunset()->colorScheme()->inversePrimary.has_value());
  EXPECT_EQ(QuorvaleTheme::glassPaper()->colorScheme()->onSurface, Argb{0xE6111216});
}

TEST(Palettes, AlphaFractionsAreRoundedToEightBits) {
  EXPECT_EQ(withAlpha(0xFF123456, 0.33), Argb{0x54123456});
  EXPECT_EQ(withAlpha(0xFF123456, 0.97), Argb{0xF7123456});
  EXPECT_EQ(GlassInk::dark().overlaySheetSurface(), Argb{0xF51F1A15});
}

// --- bundle functions -----------------------------------------------------------------------

TEST(Bundle, ApplyToWithAndWithoutScheme) {
  AppTheme base;
  base.colorScheme = ColorScheme{.primary = 0xFF000001};
  base.bodyTextColor = 0xFF000002;
  base.putExtension(KivRoomTileTokens{});  // the built-in default record
  base.putExtension(GlassInk::light());

  const KivMessengerTheme tokensOnly(std::nullopt, KivMessageBubbleTokens::glass(),
                                     std::nullopt, std::nullopt);
  const AppTheme kept = tokensOnly.applyTo(base);
  EXPECT_EQ(kept.colorScheme, base.colorScheme);
  EXPECT_EQ(kept.bodyTextColor, base.bodyTextColor);
  ASSERT_NE(kept.extension<KivMessageBubbleTokens>(), nullptr);
  EXPECT_EQ(kept.extension<KivMessageBubbleTokens>()->statusIconSize, 11);
  EXPECT_EQ(kept.extension<KivRoomTileTokens>()->avatarSize, 44);  // untouched kind stays
  EXPECT_EQ(kept.glassInk().brightness, Brightness::light);

  const auto sunset = QuorvaleTheme::glassSunset();
  const AppTheme applied = sunset->applyTo(base);
  EXPECT_EQ(applied.colorScheme, sunset->colorScheme());
  EXPECT_EQ(applied.bodyTextColor, Argb{0xF5FFFCF8});
  EXPECT_EQ(applied.displayTextColor, Argb{0xF5FFFCF8});
  EXPECT_EQ(applied.extension<KivRoomTileTokens>()->avatarSize, 50);  // replaced, one per kind
  EXPECT_EQ(applied.extensions.size(), 3u);
  EXPECT_EQ(applied.glassInk(), GlassInk::dark());

  EXPECT_EQ(KivMessengerTheme::empty()->applyTo(base), base);
  EXPECT_EQ(AppTheme{}.glassInk(), GlassInk::dark());
}

TEST(Bundle, LerpKeepsBrightnessBelowHalfAndIgnoresOtherKinds) {
  const ThemeExtension light = GlassInk::light();
  const GlassInk dark = GlassInk::dark();
  EXPECT_EQ(dark.lerp(&light, 0.49).brightness, Brightness::dark);
  EXPECT_EQ(dark.lerp(&light, 0.5).brightness, Brightness::light);
  EXPECT_EQ(dark.lerp(&light, 0.5).inkColor, lerpArgb(0xFFFFFFFF, 0xFF111216, 0.5));
  EXPECT_EQ(dark.lerp(nullptr, 0.7), dark);

  const ThemeExtension tiles = KivRoomTileTokens::glass();
  EXPECT_EQ(dark.lerp(&tiles, 0.5), dark);
  const ThemeExtension ink = dark;
  EXPECT_EQ(KivMessageBubbleTokens{}.lerp(&ink, 0.5), KivMessageBubbleTokens{});
  EXPECT_EQ(KivRoomTileTokens{}.lerp(&ink, 0.5), KivRoomTileTokens{});

  const ThemeExtension glassBubbles = KivMessageBubbleTokens::glass();
  const auto mid = KivMessageBubbleTokens{}.lerp(&glassBubbles, 0.5);
  EXPECT_DOUBLE_EQ(mid.statusIconSize, 12.5);
  EXPECT_DOUBLE_EQ(mid.verticalGap, 7);
  EXPECT_DOUBLE_EQ(mid.outgoingRadius.topLeft, 19);
  EXPECT_DOUBLE_EQ(KivRoomTileTokens{}.lerp(&tiles, 0.25).avatarSize, 45.5);
}

// --- controllers over a failing store -------------------------------------------------------

class ThemeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlassEffects::instance().setMode(GlassEffectsMode::automatic);
    GlassEffects::instance().configureDevice(true);
  }
  template <class T>
  void finish(const std::shared_ptr<async::testing::Outcome<T>>& outcome) {
    async::drain();
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error);
  }

  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  QStringList log;
  GlassEffectsGate::LogSink sink = [this](const QString& line) { log << line; };
};

TEST_F(ThemeStoreTest, HydrateMatchesIdsExactlyAndFlatOnlyOnOne) {
  struct Case {
    std::optional<QString> id;
    std::optional<QString> flat;
    QuorvaleThemeId theme;
    bool isFlat;
  };
  const Case cases[] = {
      {u"oceanic"_s, u"1"_s, QuorvaleThemeId::oceanic, true},
      {u"Sunset"_s, u"true"_s, QuorvaleThemeId::sunset, false},  // another case is unknown
      {u"paper"_s, std::nullopt, QuorvaleThemeId::paper, false},
      {u"neon"_s, u"0"_s, QuorvaleThemeId::sunset, false},
      {std::nullopt, std::nullopt, QuorvaleThemeId::sunset, false},
  };
  for (const auto& c : cases) {
    store->values.clear();
    if (c.id) store->values.insert(QString::fromUtf16(kThemeIdKey), *c.id);
    if (c.flat) store->values.insert(QString::fromUtf16(kThemeFlatKey), *c.flat);
    ThemeController controller(store);
    finish(capture(controller.hydrate()));
    EXPECT_EQ(controller.theme(), c.theme) << c.id.value_or(u"-"_s).toStdString();
    EXPECT_EQ(controller.flatWallpaper(), c.isFlat);
  }
  EXPECT_EQ(store->writes, 0);
}

TEST_F(ThemeStoreTest, FailingStoreRestoresSunsetAndKeepsFlat) {
  ThemeController controller(store);
  finish(capture(controller.setTheme(QuorvaleThemeId::ember)));
  finish(capture(controller.setFlat(true)));
  store->failReads = true;
  finish(capture(controller.hydrate()));
  EXPECT_EQ(controller.theme(), QuorvaleThemeId::sunset);
  EXPECT_TRUE(controller.flatWallpaper());
}

TEST_F(ThemeStoreTest, SetThemeNotifiesThenWritesAndUnchangedWritesNothing) {
  ThemeController controller(store);
  int themes = 0;
  int flats = 0;
  QObject::connect(&controller, &ThemeController::themeChanged, [&themes] { ++themes; });
  QObject::connect(&controller, &ThemeController::flatWallpaperChanged, [&flats] { ++flats; });

  finish(capture(controller.setTheme(QuorvaleThemeId::sunset)));
  finish(capture(controller.setFlat(false)));
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(themes + flats, 0);

  finish(capture(controller.setTheme(QuorvaleThemeId::midnight)));
  finish(capture(controller.setFlat(true)));
  EXPECT_EQ(themes, 1);
  EXPECT_EQ(store->values.value(QString::fromUtf16(kThemeIdKey)), u"midnight"_s);
  EXPECT_EQ(store->values.value(QString::fromUtf16(kThemeFlatKey)), u"1"_s);
  finish(capture(controller.setTheme(QuorvaleThemeId::midnight)));
  EXPECT_EQ(store->writes, 2);

  // A refused write is dropped; the choice stays in force.
  store->failWrites = true;
  finish(capture(controller.setTheme(QuorvaleThemeId::aurora)));
  EXPECT_EQ(controller.theme(), QuorvaleThemeId::aurora);
  EXPECT_EQ(themes, 2);

  controller.dispose();
  finish(capture(controller.setTheme(QuorvaleThemeId::paper)));
  EXPECT_EQ(themes, 2);
}

TEST_F(ThemeStoreTest, GateProbeOverridesStoredIncapableDevice) {
  store->values.insert(QString::fromUtf16(kGlassModeKey), u"auto"_s);
  store->values.insert(QString::fromUtf16(kGlassCapableKey), u"false"_s);
  auto& effects = GlassEffects::instance();
  QList<bool> seen;
  auto connection = QObject::connect(&effects, &GlassEffects::enabledChanged,
                                     [&seen](bool on) { seen << on; });
  GlassEffectsGate gate(store, sink);
  finish(capture(gate.hydrate()));
  QObject::disconnect(connection);
  EXPECT_EQ(seen, (QList<bool>{false, true}));  // off for an instant, on after the probe
  EXPECT_TRUE(effects.enabled());
  EXPECT_EQ(store->values.value(QString::fromUtf16(kGlassCapableKey)), u"true"_s);
  EXPECT_TRUE(log.isEmpty());
}

TEST_F(ThemeStoreTest, GateKeepsWhatItRestoredWhenTheStoreFails) {
  auto& effects = GlassEffects::instance();
  store->values.insert(QString::fromUtf16(kGlassModeKey), u"off"_s);
  store->failReads = true;
  store->failWrites = true;
  GlassEffectsGate gate(store, sink);
  finish(capture(gate.hydrate()));
  EXPECT_EQ(effects.mode(), GlassEffectsMode::automatic);
  EXPECT_TRUE(effects.enabled());
  EXPECT_EQ(log, QStringList{u"[GlassEffectsGate] hydrate failed: read failed (остаёмся на авто)"_s});

  // setMode applies at once; the refused write is only logged.
  finish(capture(gate.setMode(GlassEffectsMode::off)));
  EXPECT_FALSE(effects.enabled());
  EXPECT_EQ(log.last(), u"[GlassEffectsGate] persist failed: write failed"_s);

  store->failWrites = false;
  finish(capture(gate.setMode(GlassEffectsMode::on)));
  EXPECT_EQ(store->values.value(QString::fromUtf16(kGlassModeKey)), u"on"_s);
}

TEST_F(ThemeStoreTest, UnknownStoredModeIsAuto) {
  store->values.insert(QString::fromUtf16(kGlassModeKey), u"ON"_s);
  GlassEffects::instance().setMode(GlassEffectsMode::off);
  GlassEffectsGate gate(store, sink);
  finish(capture(gate.hydrate()));
  EXPECT_EQ(GlassEffects::instance().mode(), GlassEffectsMode::automatic);
}

// --- glass switch and colour rules ----------------------------------------------------------

TEST_F(ThemeStoreTest, GlassEffectsNotifiesOnlyOnChange) {
  auto& effects = GlassEffects::instance();
  int changes = 0;
  auto connection =
      QObject::connect(&effects, &GlassEffects::enabledChanged, [&changes] { ++changes; });
  effects.setMode(GlassEffectsMode::automatic);
  effects.configureDevice(false);
  EXPECT_FALSE(effects.enabled());
  effects.setMode(GlassEffectsMode::on);
  EXPECT_TRUE(effects.enabled());
  effects.setMode(GlassEffectsMode::on);
  effects.configureDevice(true);  // no change while forced on
  QObject::disconnect(connection);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(glassBlur(-3), (GlassBlur{0, 0}));
  EXPECT_EQ(glassBlur(20), (GlassBlur{20, 20}));
}

TEST(ColourRules, ContrastAndCompositing) {
  EXPECT_DOUBLE_EQ(contrastRatio(0xFF000000, 0xFFFFFFFF), 21.0);
  EXPECT_DOUBLE_EQ(contrastRatio(0xFF777777, 0xFF777777), 1.0);
  EXPECT_EQ(compositeOver(0x00FF0000, 0x80123456), Argb{0x80123456});
  EXPECT_EQ(compositeOver(0x80FFFFFF, 0xFF000000), Argb{0xFF808080});
  EXPECT_EQ(highlightSurface(0xFFFFFFFF, Brightness::dark, HighlightStrength::subtle),
            compositeOver(withAlpha(0xFF000000, 0.18), 0xFFFFFFFF));
  // Black at 0.10 is the 8-bit alpha 26: 255 - 26 = 0xE5.
  EXPECT_EQ(highlightSurface(0xFFFFFFFF, Brightness::light), Argb{0xFFE5E5E5});
  EXPECT_EQ(inkedSurface(0x54E89A55), Argb{0x54E89A55});
  EXPECT_EQ(alphaOf(inkedSurface(0x54E89A55, 0xFF2A1428)), 255);
  EXPECT_EQ(onHighlight(0xFF102030), Argb{0xD9102030});
}

TEST(ColourRules, ReadableAccent) {
  // Grey 0x767676 on white is 4.54: readable at once, returned unchanged.
  EXPECT_GE(contrastRatio(0xFF767676, 0xFFFFFFFF), 4.5);
  EXPECT_EQ(readableAccent(0xFF767676, 0xFFFFFFFF, 0xFF000000), Argb{0xFF767676});
  // White on white never gets there when the fallback is white as well.
  EXPECT_EQ(readableAccent(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFEFEFE), Argb{0xFFFEFEFE});
  // Yellow on white blends towards black until the first readable step.
  const Argb blended = readableAccent(0xFFFFFF00, 0xFFFFFFFF, 0xFF000000);
  EXPECT_NE(blended, Argb{0xFFFFFF00});
  EXPECT_GE(contrastRatio(blended, 0xFFFFFFFF), 4.5);
  const long step = std::lround((255 - redOf(blended)) / 12.75);  // 255 / 20 per step
  ASSERT_GE(step, 1);
  EXPECT_LT(contrastRatio(lerpArgb(0xFFFFFF00, 0xFF000000, (step - 1) / 20.0), 0xFFFFFFFF), 4.5);
  // The threshold itself counts as readable.
  EXPECT_TRUE(isReadableContrast(4.5));
  EXPECT_FALSE(isReadableContrast(4.4999));
}

TEST(ColourRules, FollowedColoursAreTakenWherePlacedAndWhenTheThemeChanges) {
  const auto contextOf = [](const KivMessengerThemePtr& bundle) {
    return UiContext{.theme = bundle->applyTo(AppTheme{})};
  };
  const auto sunset = QuorvaleTheme::glassSunset();
  const auto white = QuorvaleTheme::glassPaper();
  QWidget window;
  UiContext::set(&window, contextOf(sunset));
  // A page is built before its navigator places it: nothing around it yet.
  auto* page = new QWidget();
  auto* line = new QWidget(page);
  std::optional<Argb> seen;
  followTheme(line, [&] { seen = errorColourOf(line).rgba(); });
  EXPECT_EQ(seen, Argb{0xFFB3261E});
  // Sunset's red is lifted until it reads on a raised surface; White's reads as it is.
  const Argb sunsetError = readableHue(QColor::fromRgba(*sunset->colorScheme()->error), *sunset->colorScheme()).rgba();
  EXPECT_NE(sunsetError, *sunset->colorScheme()->error);
  page->setParent(&window);
  window.show();
  EXPECT_EQ(seen, sunsetError);
  UiContext::set(&window, contextOf(white));
  EXPECT_EQ(seen, white->colorScheme()->error);
  // Moved under a page of its own theme while shown.
  QWidget other;
  UiContext::set(&other, contextOf(sunset));
  other.show();
  line->setParent(&other);
  EXPECT_EQ(seen, sunsetError);
  delete line;
  UiContext::set(&other, contextOf(white));
  EXPECT_EQ(seen, sunsetError);
  // Built in a part placed later and only rendered, never shown: polished first.
  QWidget rendered;
  UiContext::set(&rendered, contextOf(white));
  auto* part = new QWidget();
  auto* tile = new QWidget(part);
  followTheme(tile, [&] { seen = errorColourOf(tile).rgba(); });
  part->setParent(&rendered);
  rendered.ensurePolished();
  EXPECT_EQ(seen, white->colorScheme()->error);
}

// Secondary text, the error red as text and the accent read on the page, on a raised surface
// and on the reading surface over the wallpaper's brightest blob, in both themes.
TEST(ColourRules, SecondaryErrorAndAccentTextReadWhereTheyLie) {
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    const ColorScheme scheme = *bundle->colorScheme();
    const GlassInk glass = *bundle->glassInk();
    QWidget window;
    UiContext::set(&window, UiContext{.theme = bundle->applyTo(AppTheme{})});
    const Argb page = *scheme.background;
    const struct {
      const char* what;
      Argb under;
    } surfaces[] = {{"page", page},
                    {"raised", compositeOver(*scheme.surfaceContainerHigh, page)},
                    {"sheet", glass.dialogSurface},
                    {"reading surface over the bright blob", compositeOver(glass.readingSurface(), 0xFFF0CFA0)}};
    const struct {
      const char* what;
      Argb ink;
    } inks[] = {{"secondary", secondaryText(scheme).rgba()},
                {"error", errorColourOf(&window).rgba()},
                {"accent", *scheme.primary}};
    for (const auto& surface : surfaces) {
      for (const auto& ink : inks) {
        EXPECT_GE(contrastRatio(compositeOver(ink.ink, surface.under), surface.under), 4.5)
            << ink.what << " on " << surface.what << " in "
            << (glass.brightness == Brightness::dark ? "dark" : "light");
      }
    }
  }
  // Text on a surface of known colour: kept where it reads, else drawn towards the foreground,
  // judged as drawn (whole channels) with a little headroom.
  const struct {
    Argb ink, surface, foreground;
    bool kept;
  } cases[] = {{0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, true},
               {0xFF2E7D32, 0xFF503E4F, 0xF5FFFCF8, false},
               {0x99111216, 0xFFF3F7F3, 0xE6111216, false},
               {0xFFE89A55, 0xFF59434F, 0xF5FFFCF8, false},
               {0xFFFF9800, 0xFFFFF0D8, 0xE6111216, false}};
  for (const auto& c : cases) {
    const Argb ink =
        readableOn(QColor::fromRgba(c.ink), QColor::fromRgba(c.surface), QColor::fromRgba(c.foreground)).rgba();
    EXPECT_GE(contrastRatio(ink, c.surface), 4.5) << std::hex << c.ink << " on " << c.surface;
    EXPECT_EQ(ink == c.ink, c.kept) << std::hex << c.ink << " on " << c.surface;
  }
}

TEST(ColourRules, FixedHuesOnTheirOwnTintReadInBothThemes) {
  // Stage and status hues of the badges (orange, green, red, indigo, blue grey, blue, amber),
  // and the calls journal's answered and missed calls as plain text.
  const Argb hues[] = {0xFFFF9800, 0xFF4CAF50, 0xFFFF5252, 0xFF3F51B5, 0xFF607D8B, 0xFF2196F3,
                       0xFFFFB300, 0xFFF57C00, 0xFF2E9D4F, 0xFF43A047, 0xFFE53935};
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    const ColorScheme scheme = *bundle->colorScheme();
    const Argb page = *scheme.background;
    const Argb raised = compositeOver(*scheme.surfaceContainerHigh, page);
    for (double tint : {0.0, 0.15}) {
      for (Argb hue : hues) {
        const Argb ink = readableHue(QColor::fromRgba(hue), scheme, tint).rgba();
        for (Argb under : {page, raised}) {
          EXPECT_GE(contrastRatio(ink, compositeOver(withAlpha(ink, tint), under)), 4.5)
              << std::hex << hue << " over " << under << " tint " << tint;
        }
      }
    }
  }
  // The badge built before it is placed takes the ink of the theme it shows in.
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    const ColorScheme scheme = *bundle->colorScheme();
    for (Argb hue : {0xFF3F51B5u, 0xFFFF9800u, 0xFFFFB300u}) {
      QWidget window;
      UiContext::set(&window, UiContext{.theme = bundle->applyTo(AppTheme{})});
      auto* badge = new PulseBadge(QStringLiteral("Awaiting your reply"), QColor::fromRgba(hue));
      badge->setParent(&window);
      window.show();
      badge->ensurePolished();
      const Argb ink = badge->palette().color(badge->foregroundRole()).rgba();
      EXPECT_GE(contrastRatio(ink, compositeOver(withAlpha(ink, 0.15), *scheme.background)), 4.5) << std::hex << hue;
    }
  }
  // A hue that already reads stays as it is.
  const ColorScheme white = *QuorvaleTheme::glassPaper()->colorScheme();
  EXPECT_EQ(readableHue(QColor::fromRgba(0xFF1B5E20), white, 0.15).rgba(), Argb{0xFF1B5E20});
}

// Text a screen colours itself (secondary lines, warnings, filled buttons) reads at 4.5:1 on
// the surfaces it shows on, in the theme of the window it is placed in, not of where it was built.
TEST(ColourRules, ScreenInksReadOnTheirSurfacesInBothThemes) {
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    const ColorScheme scheme = *bundle->colorScheme();
    const GlassInk ink = *bundle->glassInk();
    const Argb page = *scheme.background;
    const Argb raised = compositeOver(*scheme.surfaceContainerHigh, page);
    QWidget window;
    UiContext::set(&window, UiContext{.theme = bundle->applyTo(AppTheme{})});
    auto* built = new QWidget();
    auto* secondary = new QLabel(QStringLiteral("Valid until"), built);
    followInk(secondary, secondaryTextOf);
    auto* warning = new QLabel(QStringLiteral("Shown once"), built);
    followInk(warning, readableErrorOf);
    auto* confirm = new QPushButton(QStringLiteral("Create"), built);
    setKivFilledLook(confirm, 36, 18);
    built->setParent(&window);
    window.show();
    const auto inkOf = [](QWidget* w) { return w->palette().color(w->foregroundRole()).rgba(); };
    for (Argb under : {page, raised, ink.dialogSurface}) {
      EXPECT_GE(contrastRatio(compositeOver(inkOf(secondary), under), under), 4.5) << std::hex << under;
    }
    // A warning or destructive button shows on a sheet or dialog too, also on a button's fill.
    for (Argb under : {page, raised, ink.sheetBase, ink.dialogSurface,
                       compositeOver(*scheme.surfaceContainerHigh, ink.dialogSurface)}) {
      EXPECT_GE(contrastRatio(compositeOver(inkOf(warning), under), under), 4.5) << std::hex << under;
    }
    // The filled button names its fill and its ink: the ink reads on the fill.
    const QRegularExpression colours(QStringLiteral("background: (#[0-9a-f]{8}); color: (#[0-9a-f]{8})"));
    const auto match = colours.match(confirm->styleSheet());
    ASSERT_TRUE(match.hasMatch()) << confirm->styleSheet().toStdString();
    const Argb fill = QColor(match.captured(1)).rgba();
    EXPECT_EQ(fill, *scheme.primary);
    EXPECT_GE(contrastRatio(QColor(match.captured(2)).rgba(), fill), 4.5);
    // A destructive fill takes the ink that reads on it.
    const Argb error = *scheme.error;
    EXPECT_GE(contrastRatio(inkOnFill(QColor::fromRgba(error), scheme).rgba(), error), 4.5);
  }
}

// A glass panel's reading tint keeps the main and secondary inks readable over the brightest
// pixel of every dark wallpaper, and Sunset's accent too.
TEST(ColourRules, ReadingTintHoldsTextOverTheBrightestWallpaper) {
  for (GlassPalette palette : {GlassPalette::sunset, GlassPalette::oceanic, GlassPalette::aurora, GlassPalette::ember,
                               GlassPalette::midnight}) {
    QImage wallpaper(400, 300, QImage::Format_RGB32);
    {
      QPainter painter(&wallpaper);
      paintWallpaper(painter, QSizeF(wallpaper.size()), wallpaperDesign(palette));
    }
    Argb brightest = 0xFF000000;
    for (int y = 0; y < wallpaper.height(); ++y) {
      for (int x = 0; x < wallpaper.width(); ++x) {
        const Argb px = wallpaper.pixel(x, y);
        if (relativeLuminance(px) > relativeLuminance(brightest)) brightest = px;
      }
    }
    const auto bundle = QuorvaleTheme::buildGlass(palette);
    const ColorScheme scheme = *bundle->colorScheme();
    const Argb panel = compositeOver(GlassBackdrop::readingTint(*bundle->glassInk()).rgba(), brightest);
    std::vector<Argb> texts = {*scheme.onSurface, *scheme.onSurfaceVariant};
    if (palette == GlassPalette::sunset) texts.push_back(*scheme.primary);
    for (Argb text : texts) {
      EXPECT_GE(contrastRatio(compositeOver(text, panel), panel), 4.5)
          << int(palette) << std::hex << " text " << text << " over " << brightest;
    }
  }
}

// Every drawn icon leaves ink in its box and none beyond the pen's reach around it: a broken
// path draws nothing or lands elsewhere.
TEST(Icons, EveryIconDrawsInsideItsBox) {
  const QRect box(12, 12, 24, 24);
  const QRect reach = box.adjusted(-2, -2, 2, 2);
  for (int i = 0; i <= static_cast<int>(Icon::sideRail); ++i) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      paintIcon(p, static_cast<Icon>(i), QRectF(box), Qt::black);
    }
    int inside = 0, outside = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, y)) < 64) continue;
        (reach.contains(x, y) ? inside : outside)++;
      }
    }
    EXPECT_GT(inside, 12) << "icon " << i;
    EXPECT_EQ(outside, 0) << "icon " << i;
  }
}

// Icon pictures are kept once drawn: each ask, the first or a later one, gets the picture of
// exactly that icon, size and colour (colours apart only in their alpha included), and a caller
// that paints on its copy leaves the kept one as drawn.
TEST(Icons, KeptPicturesMatchWhatWasAskedFor) {
  const auto drawn = [](Icon icon, int size, const QColor& color) {
    QImage image(size * 2, size * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      paintIcon(p, icon, QRectF(0, 0, size * 2, size * 2), color);
    }
    return image;
  };
  const auto picture = [](Icon icon, int size, const QColor& color) {
    return iconPixmap(icon, size, color).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  const struct {
    Icon icon;
    int size;
    QColor color;
  } asks[] = {
      {Icon::check, 22, Qt::black},          {Icon::check, 22, Qt::white},
      {Icon::check, 24, Qt::black},          {Icon::expandMore, 22, Qt::black},
      {Icon::check, 22, QColor(0, 0, 0, 90)},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : asks) {
      EXPECT_EQ(picture(a.icon, a.size, a.color), drawn(a.icon, a.size, a.color))
          << "round " << round << " icon " << int(a.icon) << " size " << a.size << " colour "
          << a.color.name(QColor::HexArgb).toStdString();
    }
  }
  QPixmap mine = iconPixmap(Icon::check, 22, Qt::black);
  {
    QPainter p(&mine);
    p.fillRect(QRect(0, 0, 8, 8), Qt::red);
  }
  EXPECT_EQ(picture(Icon::check, 22, Qt::black), drawn(Icon::check, 22, Qt::black));
  EXPECT_EQ(iconPixmap(Icon::check, 22, Qt::black).devicePixelRatio(), 2.0);
}

}  // namespace
}  // namespace kiv::messenger
