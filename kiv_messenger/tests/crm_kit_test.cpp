// The CRM's kit without a server: colours, pill sizes and the inert pill, the select with its
// sheet, the stage bar, the quick sheet in a short window, the three messages, the dialog
// frame's dismissal and fade, the dialog surface, and the rows' rules and tiles.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTest>
#include <QTimer>

#include "async/errors.h"
#include "async/testing.h"
#include "crm/crm_components.h"
#include "crm/crm_rows.h"
#include "cache/messenger_cache_store.h"
#include "session/messenger_session_manager.h"
#include "i18n/kiv_l10n.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "widgets/ui_context.h"
#include "scroll_end_support.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;

UiContext contextFor(UiLanguage language, AppTheme theme = {}) {
  UiContext c;
  c.theme = std::move(theme);
  c.kivStrings = language == UiLanguage::ru ? std::shared_ptr<const StringTable>(std::make_shared<KivL10nRu>())
                                            : std::make_shared<KivL10nEn>();
  return c;
}

ColorScheme lightScheme() {
  ColorScheme s;
  s.brightness = Brightness::light;
  s.primary = 0xFF88AAFF;
  s.onPrimary = 0xFFFFFFFF;
  s.surface = 0xFFFAFAFA;
  s.onSurface = 0xFF111111;
  s.surfaceContainer = 0xFFEEEEEE;
  s.outline = 0xFF777777;
  s.error = 0xFFCC0000;
  return s;
}

ColorScheme darkScheme() {
  ColorScheme s;
  s.brightness = Brightness::dark;
  s.primary = 0xFF99AAFF;
  s.onPrimary = 0xFF101030;
  s.surface = 0xFF121212;
  s.onSurface = 0xFFEEEEEE;
  s.surfaceContainer = 0xFF222222;
  s.outline = 0xFF888888;
  s.error = 0xFFFF6666;
  return s;
}

QColor alpha(QRgb rgb, double a) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(a);
  return c;
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
         std::abs(a.blue() - b.blue()) <= 1 && std::abs(a.alpha() - b.alpha()) <= 1;
}

TEST(CrmKit, PaletteAndToneColoursInBothThemes) {
  const ColorScheme light = lightScheme();
  const ColorScheme dark = darkScheme();
  const CrmPalette lp = crmPalette(light);
  EXPECT_EQ(lp.paper, QColor::fromRgba(0xFFFAFAFA));
  EXPECT_EQ(lp.ink, QColor::fromRgba(0xFF111111));
  // 8 % of the error colour over the surface.
  EXPECT_TRUE(near(lp.alertBackground, QColor(246, 230, 230))) << lp.alertBackground.name(QColor::HexArgb).toStdString();
  EXPECT_EQ(lp.alertForeground, QColor::fromRgba(0xFFCC0000));
  // Dark: paper stays light (on-surface, opaque), ink dark (on-primary).
  const CrmPalette dp = crmPalette(dark);
  EXPECT_EQ(dp.paper, QColor::fromRgba(0xFFEEEEEE));
  EXPECT_EQ(dp.ink, QColor::fromRgba(0xFF101030));
  EXPECT_TRUE(near(dp.alertBackground, alpha(0xFF101030, 0.86)));
  EXPECT_TRUE(near(dp.alertForeground, QColor(241, 218, 218)))
      << dp.alertForeground.name().toStdString();

  struct Row {
    ColorScheme scheme;
    CrmPillTone tone;
    bool onPaper;
    QColor background, foreground, border;
  };
  const QColor none = Qt::transparent;
  const Row rows[] = {
      {light, CrmPillTone::white, false, lp.paper, lp.ink, none},
      {light, CrmPillTone::accent, false, QColor::fromRgba(0xFF88AAFF), lp.ink, none},
      {light, CrmPillTone::dark, false, lp.ink, lp.paper, none},
      {light, CrmPillTone::alert, false, lp.alertBackground, lp.alertForeground, alpha(0xFFCC0000, 0.55)},
      {light, CrmPillTone::outline, false, none, QColor::fromRgba(0xFF111111), QColor::fromRgba(0xFF777777)},
      {light, CrmPillTone::outline, true, none, lp.ink, alpha(0xFF111111, 0.25)},
      {light, CrmPillTone::glass, false, QColor::fromRgba(0xFFEEEEEE), QColor::fromRgba(0xFF111111),
       QColor::fromRgba(0xFF777777)},
      {light, CrmPillTone::glass, true, alpha(0xFF111111, 0.06), lp.ink, alpha(0xFF111111, 0.25)},
      {dark, CrmPillTone::white, false, dp.paper, dp.ink, none},
      {dark, CrmPillTone::dark, false, dp.ink, dp.paper, none},
      {dark, CrmPillTone::glass, true, alpha(0xFF101030, 0.06), dp.ink, alpha(0xFF101030, 0.25)},
      {dark, CrmPillTone::outline, false, none, QColor::fromRgba(0xFFEEEEEE), QColor::fromRgba(0xFF888888)},
  };
  for (const Row& r : rows) {
    const CrmPillColors c = crmPillColors(r.scheme, r.tone, r.onPaper);
    const std::string what = crmPillToneName(r.tone).toStdString() + (r.onPaper ? " on paper" : "") +
                             (r.scheme.brightness == Brightness::dark ? " dark" : " light");
    EXPECT_TRUE(near(c.background, r.background)) << what;
    EXPECT_TRUE(near(c.foreground, r.foreground)) << what;
    EXPECT_TRUE(near(c.border, r.border)) << what;
  }
  EXPECT_EQ(crmPillToneName(CrmPillTone::glass), QStringLiteral("CrmPillTone.glass"));
}

// The CRM's texts grow with the user's text size like the kit's: labels, the painted pills and
// the painted screen title (they kept their size in points).
TEST(CrmKit, TextsGrowWithTheTextSize) {
  KivTextScale::instance();  // watching fonts before the texts set their own
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  auto* label = crmText(QStringLiteral("Discovery"), 11.5, 0, &host);
  auto* pill = new CrmPill({QStringLiteral("Companies"), std::nullopt, std::nullopt}, [] {}, {}, &host);
  auto* header = new CrmScreenHeader(QStringLiteral("pipeline"), QStringLiteral("Expansion"), nullptr, {}, &host);
  QWidget* title = nullptr;
  for (auto* w : header->findChildren<QWidget*>()) {
    if (w->accessibleName() == u"CRM · pipeline") title = w;
  }
  ASSERT_NE(title, nullptr);
  const auto sizes = [&] {
    label->ensurePolished();
    return std::array{QFontInfo(label->font()).pixelSize(), pill->sizeHint().width(), title->sizeHint().width()};
  };
  const auto normal = sizes();
  KivTextScale::instance().setFactor(1.3);
  const auto larger = sizes();
  KivTextScale::instance().setFactor(1.0);
  const char* what[] = {"label", "pill", "title"};
  for (std::size_t i = 0; i < normal.size(); ++i) EXPECT_GT(larger[i], normal[i] * 1.1) << what[i] << " " << normal[i];
}

// A flat row's first line reads as its heading: a title that brings no size of its own is at
// least as large as the 12 pt second line, never the smaller default label font under it.
TEST(CrmKit, AFlatRowsTitleIsNoSmallerThanItsSubtitle) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  auto* title = crmText(QStringLiteral("Aurora Logistics — annual supply"), 0, QFont::DemiBold);
  auto* subtitle = crmText(QStringLiteral("2 days overdue"));
  auto* sized = crmText(QStringLiteral("Northwind"), 11, QFont::DemiBold);
  CrmFlatRow row(title, subtitle, nullptr, nullptr, {}, &host);
  CrmFlatRow own(sized, crmText(QStringLiteral("Region")), nullptr, nullptr, {}, &host);
  title->ensurePolished();
  subtitle->ensurePolished();
  sized->ensurePolished();
  EXPECT_GT(QFontInfo(title->font()).pixelSize(), QFontInfo(subtitle->font()).pixelSize());
  EXPECT_EQ(sized->font().pixelSize(), crmPixels(11)) << "a title's own size stays";

  // An activity's type heads its row; the summary is the 12 pt second line and the byline
  // the small muted type under it.
  proto::CrmActivityView a;
  a.type = proto::CrmActivityType::call;
  a.summary = "Discussed volumes";
  a.authorDisplayName = "Demo User";
  CrmActivityRow activity(a, &host);
  const auto shown = [&](const QString& text) {
    for (auto* l : activity.findChildren<QLabel*>()) {
      if (l->text() == text) {
        l->ensurePolished();
        return QFontInfo(l->font()).pixelSize();
      }
    }
    ADD_FAILURE() << text.toStdString();
    return 0;
  };
  const int type = shown(QStringLiteral("Call"));
  const int summary = shown(QStringLiteral("Discussed volumes"));
  const int byline = shown(QStringLiteral("Demo User"));
  EXPECT_GT(type, summary);
  EXPECT_GE(summary, byline);
}

// At a larger text size a contact tile and an activity row still fit a narrow column: neither
// asks for more than the column's width, a one-line text too long for it ends in an ellipsis,
// and laid out at their least height no label is lower than its lines and no two overlap.
TEST(CrmKit, RowsFitANarrowColumnAtALargerTextSize) {
  KivTextScale::instance();
  constexpr int kWidth = 420;
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(0, 0, 0, 0);
  proto::CrmContactView contact;
  contact.fullName = "Anna Petrova";
  contact.position = "Head of procurement";
  contact.phone = "+7 495 123-45-67";
  contact.email = "anna@aurora.test";
  auto* tile = new CrmContactTile(contact, true, &host);
  column->addWidget(tile);
  proto::CrmActivityView a;
  a.type = proto::CrmActivityType::call;
  a.summary = "Discussed volumes and delivery dates for the next quarter";
  a.authorDisplayName = "Demo User";
  auto* activity = new CrmActivityRow(a, &host);
  column->addWidget(activity);
  host.setAttribute(Qt::WA_DontShowOnScreen);
  host.resize(kWidth, 200);
  host.show();
  // The size changes once the rows are shown, as a window takes the user's setting.
  KivTextScale::instance().setFactor(1.3);
  QCoreApplication::sendPostedEvents();
  EXPECT_LE(host.minimumSizeHint().width(), kWidth);
  host.resize(kWidth, std::max(host.minimumSizeHint().height(), host.heightForWidth(kWidth)));
  QCoreApplication::sendPostedEvents();
  bool elided = false;
  for (QWidget* row : std::initializer_list<QWidget*>{tile, activity}) {
    QList<QRect> boxes;
    for (auto* l : row->findChildren<QLabel*>()) {
      const QRect box(l->mapTo(&host, QPoint(0, 0)), l->size());
      const QFontMetrics fm = l->fontMetrics();
      const int lines = l->wordWrap() ? fm.boundingRect(QRect(0, 0, l->width(), 100000), Qt::TextWordWrap, l->text()).height() / fm.height() : 1;
      EXPECT_GE(box.height(), fm.height() * lines) << l->text().toStdString();
      EXPECT_LE(box.right(), kWidth - 1) << l->text().toStdString();
      if (!l->wordWrap()) {
        EXPECT_LE(fm.horizontalAdvance(l->text()), l->contentsRect().width()) << l->text().toStdString();
      }
      elided = elided || l->text().endsWith(QChar(0x2026));
      for (const QRect& other : boxes) EXPECT_FALSE(box.intersects(other)) << l->text().toStdString();
      boxes << box;
    }
  }
  EXPECT_TRUE(elided) << "the contact's long second line ends in an ellipsis";
  KivTextScale::instance().setFactor(1.0);
}

TEST(CrmKit, PillTargetsAndTheInertPill) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  int taps = 0;
  CrmPill icon({QString(), Icon::search, std::nullopt}, [&] { ++taps; },
               {.tone = CrmPillTone::glass, .height = 44, .horizontalInset = 0}, &host);
  EXPECT_EQ(icon.sizeHint(), QSize(44, 44));
  icon.resize(icon.sizeHint());
  EXPECT_EQ(icon.pillRect().size(), QSizeF(44, 44));

  CrmPill small({QStringLiteral("x"), std::nullopt, std::nullopt}, [&] { ++taps; }, {.height = 26}, &host);
  EXPECT_EQ(small.sizeHint().height(), 44);
  EXPECT_GE(small.sizeHint().width(), 44);
  small.resize(small.sizeHint());
  EXPECT_LT(small.pillRect().height(), 44);
  // A click in the target's margin, outside the drawn pill, still taps.
  small.show();
  QTest::mouseClick(&small, Qt::LeftButton, {}, QPoint(small.width() / 2, 1));
  EXPECT_EQ(taps, 1);

  CrmPill inert({QStringLiteral("Label"), std::nullopt, std::nullopt}, {}, {}, &host);
  CrmPill active({QStringLiteral("Label"), std::nullopt, std::nullopt}, [&] { ++taps; }, {}, &host);
  EXPECT_FALSE(inert.isEnabled());  // a disabled button to accessibility tools
  host.setEnabled(false);
  host.setEnabled(true);
  EXPECT_FALSE(inert.isEnabled());
  EXPECT_EQ(inert.sizeHint(), active.sizeHint());
  inert.resize(inert.sizeHint());
  active.resize(active.sizeHint());
  host.show();
  EXPECT_EQ(inert.grab().toImage(), active.grab().toImage());
  QTest::mouseClick(&inert, Qt::LeftButton);
  EXPECT_EQ(taps, 1);

  CrmCircleButton circle(Icon::search, QStringLiteral("Search"), [] {}, false, &host);
  EXPECT_EQ(circle.sizeHint(), QSize(44, 44));
  EXPECT_EQ(circle.toolTip(), QStringLiteral("Search"));
  EXPECT_EQ(circle.accessibleName(), QStringLiteral("Search"));
}

// Runs `act` on the open library sheet once it shows (the sheet runs its own loop).
void onSheet(std::function<void(QDialog&)> act) {
  QTimer::singleShot(0, [act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == u"kivModalSheet" && d->isVisible()) {
        act(*d);
        return;
      }
    }
    ADD_FAILURE() << "no sheet";
  });
}

TEST(CrmKit, SelectShowsDashPicksOnceAndIgnoresDismissal) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  host.show();
  const std::vector<CrmOption> items = {{1, QStringLiteral("One")}, {2, QStringLiteral("Two")}};
  std::vector<QVariant> calls;
  CrmSelect unmatched(7, items, [&](QVariant v) { calls.push_back(v); }, QStringLiteral("Pick"), &host);
  EXPECT_EQ(unmatched.shownText(), QStringLiteral("—"));

  CrmSelect select(2, items, [&](QVariant v) { calls.push_back(v); }, QStringLiteral("Pick"), &host);
  EXPECT_EQ(select.shownText(), QStringLiteral("Two"));
  onSheet([](QDialog& sheet) { sheet.findChildren<CrmPill*>().at(1)->click(); });
  select.pill()->click();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].toInt(), 2);              // also for the current value
  EXPECT_EQ(select.shownText(), QStringLiteral("Two"));  // the owner rebuilds it

  onSheet([](QDialog& sheet) { sheet.reject(); });
  select.pill()->click();
  EXPECT_EQ(calls.size(), 1u);

  CrmSelect disabled(1, items, {}, QString(), &host);
  EXPECT_FALSE(disabled.pill()->isEnabled());
  disabled.pill()->click();  // no sheet: onSheet is not armed, a sheet would block here
  EXPECT_EQ(calls.size(), 1u);
}

TEST(CrmKit, StageBarFillsUpToTheCurrentStage) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en, []{ AppTheme t; t.colorScheme = lightScheme(); return t; }()));
  const QColor primary = QColor::fromRgba(0xFF88AAFF);
  const QColor outline = QColor::fromRgba(0xFF777777);
  CrmStageBar none(4, -1, &host);
  CrmStageBar all(4, 3, &host);
  CrmStageBar half(4, 1, &host);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(none.segmentColor(i), outline) << i;
    EXPECT_EQ(all.segmentColor(i), primary) << i;
    EXPECT_EQ(half.segmentColor(i), i <= 1 ? primary : outline) << i;
  }
}

TEST(CrmKit, QuickSheetKeepsItsActionsInAShortWindow) {
  QWidget window;
  window.resize(400, 300);
  UiContext::set(&window, contextFor(UiLanguage::en));
  auto* body = new QWidget();
  body->setMinimumHeight(1000);
  auto* actions = new QLabel(QStringLiteral("Save"));
  auto* sheet = new CrmQuickSheetLayout(body, actions, &window);
  window.show();
  sheet->setGeometry(0, 0, 400, std::min(sheet->sizeHint().height(), CrmQuickSheetLayout::maxHeight(300)));
  QApplication::processEvents();
  EXPECT_EQ(CrmQuickSheetLayout::maxHeight(300), 288);
  EXPECT_LE(sheet->height(), 288);
  EXPECT_EQ(sheet->scrollArea()->objectName(), QStringLiteral("crm-activity-scroll"));
  EXPECT_EQ(sheet->actionArea()->objectName(), QStringLiteral("crm-activity-actions"));
  const QRect actionsBox = sheet->actionArea()->geometry();
  EXPECT_GE(actionsBox.height(), actions->sizeHint().height());
  EXPECT_LE(actionsBox.bottom(), sheet->height());
  EXPECT_GT(sheet->scrollArea()->verticalScrollBar()->maximum(), 0);  // the body scrolls
  // It fades above the actions rather than ending mid-field, and its end keeps room below.
  const testing::ScrollEnd end = testing::scrollEndOf(*sheet->scrollArea());
  EXPECT_TRUE(end.fadesAtRest);
  EXPECT_GE(end.roomUnderLast, kScrollEndPadding);
}

TEST(CrmMessages, ThreeMessagesByErrorTypeInBothLanguages) {
  const KivL10nEn en;
  const KivL10nRu ru;
  struct Row {
    std::exception_ptr error;
    const char* english;
    const char* russian;
  };
  proto::CrmInputInvalid invalid;
  const Row rows[] = {
      {std::make_exception_ptr(proto::CrmAccessDenied()), "No access", "Нет доступа"},
      {std::make_exception_ptr(proto::AttachmentAccessDeniedException()), "No access", "Нет доступа"},
      {std::make_exception_ptr(proto::CrmVersionConflict()), "Data changed. Refresh the card.",
       "Данные изменились. Обновите карточку."},
      {std::make_exception_ptr(proto::CrmProposalStale()), "Data changed. Refresh the card.",
       "Данные изменились. Обновите карточку."},
      {std::make_exception_ptr(invalid), "Could not load. Try again.", "Не удалось загрузить. Повторите попытку."},
      {std::make_exception_ptr(async::StateError("deal without a company")), "Could not load. Try again.",
       "Не удалось загрузить. Повторите попытку."},
      {std::make_exception_ptr(std::runtime_error("socket")), "Could not load. Try again.",
       "Не удалось загрузить. Повторите попытку."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(crmErrorText(en, r.error), QString::fromUtf8(r.english));
    EXPECT_EQ(crmErrorText(ru, r.error), QString::fromUtf8(r.russian));
  }
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::ru));
  window.show();
  crmShowError(&window, std::make_exception_ptr(proto::CrmAccessDenied()));
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), QStringLiteral("Нет доступа"));
}

TEST(CrmFrames, DialogDismissedOutsideGivesNoneOnlyAfterTheFade) {
  QWidget window;
  window.resize(600, 500);
  UiContext::set(&window, contextFor(UiLanguage::en));
  window.show();
  setCrmCloseDurationForTesting(80ms);
  auto result = async::testing::capture(crmDialog(&window, [](QWidget* body, CrmDialogClose) {
    auto* l = new QVBoxLayout(body);
    l->addWidget(new QLabel(QStringLiteral("Body")));
  }));
  QApplication::processEvents();
  QWidget* overlay = crmOpenOverlay(&window);
  ASSERT_NE(overlay, nullptr);
  QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));  // the scrim, outside the panel
  QApplication::processEvents();
  EXPECT_FALSE(result->done);  // still fading
  QElapsedTimer t;
  t.start();
  while (!result->done && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(result->done);
  EXPECT_GE(t.elapsed(), 40);
  EXPECT_FALSE(result->value->has_value());

  // A value given by the content comes back.
  setCrmCloseDurationForTesting(0ms);
  auto picked = async::testing::capture(crmDialog(&window, [](QWidget*, CrmDialogClose close) {
    QTimer::singleShot(0, [close] { close(QVariant(42)); });
  }));
  t.restart();
  while (!picked->done && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(picked->done);
  EXPECT_EQ((*picked->value)->toInt(), 42);
}

// The page under a dialog goes while the dialog fades out (a session ending): the call still
// ends, with none, instead of waiting for a fade that went with the page.
TEST(CrmFrames, ADialogWhosePageGoesMidFadeStillEnds) {
  auto* window = new QWidget;
  window->resize(600, 500);
  UiContext::set(window, contextFor(UiLanguage::en));
  window->show();
  setCrmCloseDurationForTesting(std::chrono::minutes(10));
  auto result = async::testing::capture(crmDialog(window, [](QWidget* body, CrmDialogClose) {
    auto* l = new QVBoxLayout(body);
    l->addWidget(new QLabel(QStringLiteral("Body")));
  }));
  QApplication::processEvents();
  QWidget* overlay = crmOpenOverlay(window);
  ASSERT_NE(overlay, nullptr);
  QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));  // the scrim: the fade starts
  ASSERT_TRUE(async::testing::runUntil([&] { return overlay->graphicsEffect() != nullptr; }));
  EXPECT_FALSE(result->done);
  delete window;
  EXPECT_TRUE(async::testing::runUntil([&] { return result->done; }));
  setCrmCloseDurationForTesting(0ms);
  if (result->done) {
    EXPECT_FALSE(result->value->has_value());
  }
}

TEST(CrmFrames, DialogSurfaceTakesTheBubbleColourWhenSet) {
  AppTheme theme;
  theme.colorScheme = lightScheme();
  EXPECT_EQ(crmDialogSurface(theme), QColor::fromRgba(0xFFEEEEEE));
  KivMessageBubbleTokens tokens;
  theme.putExtension(tokens);  // tokens without the colour
  EXPECT_EQ(crmDialogSurface(theme), QColor::fromRgba(0xFFEEEEEE));
  tokens.surfaceBase = 0xFFFFFFFF;
  theme.putExtension(tokens);
  EXPECT_EQ(crmDialogSurface(theme), QColor(Qt::white));
}

// ---- rows

TEST(CrmRows, WebUriAcceptsOnlyHttpWithAHost) {
  const std::pair<std::optional<QString>, bool> cases[] = {
      {QStringLiteral("https://example.org/a"), true}, {QStringLiteral("HTTP://example.org"), true},
      {QStringLiteral("word"), false},                 {QStringLiteral("ftp://example.org/f"), false},
      {QStringLiteral("https://"), false},             {QStringLiteral("http:/path"), false},
      {std::nullopt, false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(crmWebUri(text).has_value(), ok) << text.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(CrmRows, ActivityTypesBylinesAndOrder) {
  const KivL10nEn en;
  const KivL10nRu ru;
  EXPECT_EQ(crmActivityType(en, proto::CrmActivityType::message), QStringLiteral("Conversation"));
  EXPECT_EQ(crmActivityType(en, proto::CrmActivityType::email), QStringLiteral("Conversation"));
  EXPECT_EQ(crmActivityType(ru, proto::CrmActivityType::email), QStringLiteral("Переписка"));
  proto::CrmActivityView a;
  EXPECT_EQ(crmActivityByline(en, a), QStringLiteral("—"));
  a.authorDisplayName = "Bot";
  a.onBehalfOfDisplayName = "Ann";
  a.actorKind = proto::CrmActorKind::agent;
  EXPECT_EQ(crmActivityByline(en, a), QStringLiteral("Ann · via agent"));
  EXPECT_EQ(crmActivityByline(ru, a), QStringLiteral("Ann · через агента"));

  std::vector<proto::CrmActivityView> list(4);
  const std::int64_t at[] = {10, 30, 10, 20};
  for (int i = 0; i < 4; ++i) {
    list[std::size_t(i)].id = i;
    list[std::size_t(i)].occurredAt.micros = at[i];
  }
  const auto sorted = crmRecentActivities(list);
  std::vector<std::int64_t> ids;
  for (const auto& s : sorted) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 0, 2}));  // ties keep their order
  EXPECT_EQ(list[0].id, 0);                                   // the input is left alone
}

// A deal's full activity list sits in a page that scrolls as a whole: the list is as tall as
// its rows (wrapped summaries included), has no scrolling of its own, speaks the page's
// language, and paints only the rows the page shows.
TEST(CrmRows, ActivityListPaintsOnlyTheRowsInView) {
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::ru));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  layout->addWidget(scroll);
  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  std::vector<proto::CrmActivityView> activities(300);
  for (std::size_t i = 0; i < activities.size(); ++i) {
    activities[i].id = std::int64_t(i);
    activities[i].type = proto::CrmActivityType::email;
    activities[i].authorDisplayName = "Ann";
    activities[i].summary = "Call " + std::to_string(i);
  }
  for (int k = 0; k < 6; ++k) activities[0].summary += " and a long summary that wraps over the lines of its row";
  {
  }
  auto* list = new CrmActivityList(activities, &window);
  column->addWidget(list);
  scroll->setWidget(page);
  window.resize(420, 500);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(list->count(), 300);
  EXPECT_EQ(list->rowTexts(1), (QStringList{QStringLiteral("Переписка"), list->rowTexts(1)[1], QStringLiteral("Call 1"),
                                            QStringLiteral("Ann"), QStringLiteral("П")}));
  const QRect first = list->visualRect(list->model()->index(0, 0));
  const QRect second = list->visualRect(list->model()->index(1, 0));
  EXPECT_GT(first.height(), second.height());  // the wrapped summary makes its row taller
  EXPECT_GE(second.height(), 48);              // 8 + the 32 circle + 8 at least
  EXPECT_EQ(list->height(), list->visualRect(list->model()->index(299, 0)).bottom() + 1);
  EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
  // A picture of the window paints what the page shows: a handful of rows.
  ASSERT_TRUE(list->isVisible());
  list->resetPaintedRows();
  (void)window.grab();
  EXPECT_GT(list->paintedRows(), 0);
  EXPECT_LT(list->paintedRows(), 40);
  // Scrolled to the end, the last rows are painted, still a handful.
  list->resetPaintedRows();
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  QApplication::processEvents();
  (void)window.grab();
  EXPECT_GT(list->paintedRows(), 0);
  EXPECT_LT(list->paintedRows(), 40);
}

TEST(CrmRows, TextsBuiltBeforeTheyArePlacedTakeTheInkOfWhereTheyLand) {
  // Rows and headings are built without a parent, so their theme and card are unknown then:
  // in a dark theme a heading on paper must still be ink and a row's time muted light.
  ColorScheme dark = darkScheme();
  dark.onSurfaceVariant = 0xFFBBBBBB;
  AppTheme theme;
  theme.colorScheme = dark;
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::en, theme));
  auto* column = new QVBoxLayout(&window);
  auto* paperHeading = new CrmSectionHeader(QStringLiteral("On paper"));
  column->addWidget(new CrmPanel(paperHeading, true));
  proto::CrmActivityView activity;
  activity.summary = "Called";
  activity.authorDisplayName = "Ann";
  auto* row = new CrmActivityRow(activity, nullptr);
  column->addWidget(new CrmPanel(row, false));
  auto* alert = new CrmSectionHeader(QStringLiteral("Overdue"), nullptr, true);
  column->addWidget(alert);
  window.show();
  QApplication::processEvents();

  const CrmPalette p = crmPalette(dark);
  EXPECT_EQ(paperHeading->titleLabel()->palette().color(QPalette::WindowText), p.ink);
  // An alert heading is in the error colour, in a dark theme too.
  EXPECT_EQ(alert->titleLabel()->palette().color(QPalette::WindowText), QColor::fromRgba(*dark.error));
  QLabel* byline = nullptr;
  for (auto* label : row->findChildren<QLabel*>()) {
    if (label->text() == QStringLiteral("Ann")) byline = label;
  }
  ASSERT_TRUE(byline);
  EXPECT_EQ(byline->palette().color(QPalette::WindowText), QColor::fromRgba(0xFFBBBBBB));
  for (auto* label : row->findChildren<QLabel*>()) {
    const QColor c = label->palette().color(QPalette::WindowText);
    EXPECT_GT(c.lightness(), 150) << label->text().toStdString();  // light on the dark glass card
  }
}

TEST(CrmRows, ContactTiles) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  proto::CrmContactView c;
  c.fullName = "Anna";
  c.phone = " +7 495\x07 123 ";
  c.email = "anna@example.org";
  {
    CrmContactTile deal(c, false, &host);
    EXPECT_EQ(deal.titleText(), QStringLiteral("Anna"));
    EXPECT_EQ(deal.subtitleText(), QString());
    EXPECT_EQ(deal.buttons().size(), 2);
    CrmContactTile company(c, true, &host);
    EXPECT_EQ(company.subtitleText(), QStringLiteral("phone available · email available"));
  }
  // tel: without the control character, spaces percent-encoded, never concatenated.
  const auto tel = crmContactUri(QStringLiteral("tel"), QString::fromStdString(*c.phone));
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->toString(QUrl::FullyEncoded), QStringLiteral("tel:+7%20495%20123"));
  const auto mail = crmContactUri(QStringLiteral("mailto"), QStringLiteral("a@b.org?cc=x@y.org"));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->query(), QString());  // a "?" stays in the path
  EXPECT_FALSE(crmContactUri(QStringLiteral("tel"), QStringLiteral("\x01\x02")));

  c.pdRedacted = true;
  CrmContactTile redacted(c, true, &host);
  EXPECT_EQ(redacted.titleText(), QStringLiteral("Personal data hidden"));
  EXPECT_EQ(redacted.subtitleText(), QString());
  EXPECT_TRUE(redacted.buttons().isEmpty());
}

// An adapter whose every call fails at once (no session manager), so no server is needed.
CrmRpc failingRpc() {
  CrmRpc::Lookups lookups;
  lookups.sessionManager = [] { return std::shared_ptr<MessengerSessionManager>(); };
  lookups.cacheStore = [] { return static_cast<MessengerCacheStore*>(nullptr); };
  return CrmRpc(nullptr, lookups);
}

TEST(CrmRows, DocumentTileOpensOnlyWebAddresses) {
  QWidget window;
  UiContext::set(&window, contextFor(UiLanguage::en));
  window.show();
  std::vector<QUrl> opened;
  setCrmUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  auto wait = [](CrmDocumentTile& tile, std::function<void()> act) {
    bool settled = false;
    QObject::connect(&tile, &CrmDocumentTile::settled, [&] { settled = true; });
    act();
    QElapsedTimer t;
    t.start();
    while (!settled && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return settled;
  };
  proto::CrmDocumentView link;
  link.title = "Prices";
  link.url = "https://example.org/prices";
  CrmDocumentTile linkTile(link, failingRpc(), &window);
  EXPECT_EQ(linkTile.leading(), CrmDocumentTile::Leading::documentIcon);
  ASSERT_TRUE(linkTile.canOpen());
  EXPECT_TRUE(wait(linkTile, [&] { linkTile.openButton()->click(); }));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://example.org/prices")));
  EXPECT_FALSE(linkTile.busy());

  proto::CrmDocumentView word;
  word.title = "Word";
  word.url = "prices";
  CrmDocumentTile wordTile(word, failingRpc(), &window);
  EXPECT_FALSE(wordTile.canOpen());
  EXPECT_FALSE(wordTile.openButton()->isEnabled());

  // A bad link beside a stored file: the file's address is asked for, the link never opened.
  proto::CrmDocumentView both;
  both.title = "Contract";
  both.url = "not a link";
  both.mxcUrl = "mxc://host/contract";
  both.mimeType = "application/pdf";
  CrmDocumentTile bothTile(both, failingRpc(), &window);
  EXPECT_TRUE(bothTile.canOpen());
  EXPECT_TRUE(wait(bothTile, [&] { bothTile.openButton()->click(); }));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), QStringLiteral("Could not load. Try again."));
  EXPECT_FALSE(bothTile.busy());

  // A stored image whose thumbnail address cannot be had keeps the image icon, silently.
  proto::CrmDocumentView image;
  image.title = "Photo";
  image.mxcUrl = "mxc://host/photo";
  image.mimeType = "image/png";
  SnackBarHost::of(&window).show(QString());
  CrmDocumentTile imageTile(image, failingRpc(), &window);
  QApplication::processEvents();
  EXPECT_EQ(imageTile.leading(), CrmDocumentTile::Leading::imageIcon);
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), QString());
  setCrmUrlOpener({});
}

TEST(CrmRows, ErrorViewFormsAndRetry) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::ru));
  int retries = 0;
  CrmError denied([&] { ++retries; }, true, &host);
  CrmError general([&] { ++retries; }, false, &host);
  EXPECT_EQ(denied.messageText(), QStringLiteral("Нет доступа"));
  EXPECT_EQ(general.messageText(), QStringLiteral("Не удалось загрузить. Повторите попытку."));
  EXPECT_EQ(denied.retryButton()->text(), QStringLiteral("Повторить"));
  denied.retryButton()->click();
  denied.retryButton()->click();  // always enabled
  EXPECT_EQ(retries, 2);
}

// The error card is as wide as its message's line: "Try again." stays on the line it ends, and
// the Retry capsule shows whole inside the card.
TEST(CrmRows, ErrorCardHoldsItsLineAndItsButtonWhole) {
  QWidget host;
  UiContext::set(&host, contextFor(UiLanguage::en));
  host.resize(900, 600);
  auto* layout = new QVBoxLayout(&host);
  auto* error = new CrmError([] {}, false, &host);
  layout->addWidget(error);
  host.show();
  QApplication::processEvents();
  auto* message = error->findChild<QLabel*>(QStringLiteral("crmErrorMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_LT(message->height(), 2 * message->fontMetrics().lineSpacing()) << "the message wraps";
  QWidget* retry = error->retryButton();
  QWidget* card = error->findChild<CrmGlassCard*>();
  ASSERT_NE(card, nullptr);
  EXPECT_GE(retry->height(), retry->sizeHint().height());
  EXPECT_GE(retry->width(), retry->sizeHint().width());
  EXPECT_TRUE(card->rect().contains(QRect(retry->mapTo(card, QPoint()), retry->size())));
}

}  // namespace
}  // namespace kiv::messenger
