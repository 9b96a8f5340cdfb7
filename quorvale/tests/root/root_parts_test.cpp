// The unread badge's pump and formats, and the static facade's link parser, state errors and
// generic screen opener.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStackedWidget>

#include "async/errors.h"
#include "async/testing.h"
#include "l10n/app_locale.h"
#include "root/app_badge.h"
#include "root/invitation_share.h"
#include "root/links.h"
#include "chat_actions/message_actions.h"
#include "l10n/quorvale_l10n.h"
#include "runtime/kiv_messenger.h"
#include "theme/theme_controller.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"
#include "client/rpc_errors.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::messenger::KivMessenger;

// Holds each write until the test lets it finish.
class GatedSink final : public AppBadgeSink {
 public:
  QCoro::Task<> apply(int count) override {
    writes.push_back(count);
    gate = {};
    auto waiting = gate;
    co_await waiting;
  }
  std::vector<int> writes;
  kiv::async::Completion<void> gate;
};

class FailingSink final : public AppBadgeSink {
 public:
  QCoro::Task<> apply(int count) override {
    writes.push_back(count);
    throw std::runtime_error("no taskbar");
    co_return;
  }
  std::vector<int> writes;
};

TEST(AppBadgeTest, TheLatestCountWinsAndIntermediateOnesAreNeverShown) {
  auto failing = std::make_shared<FailingSink>();
  auto gated = std::make_shared<GatedSink>();
  AppUnreadBadge source;
  AppBadge badge(&source, {failing, gated});
  source.set(3);
  badge.attach();
  EXPECT_EQ(gated->writes, (std::vector<int>{3}));
  EXPECT_TRUE(badge.isPumping());
  source.set(5);
  source.set(4);
  gated->gate.complete();
  kiv::async::drain();
  EXPECT_EQ(gated->writes, (std::vector<int>{3, 4}));
  gated->gate.complete();
  kiv::async::drain();
  EXPECT_FALSE(badge.isPumping());
  EXPECT_EQ(failing->writes, (std::vector<int>{3, 4})) << "a failing sink does not stop the others";

  // The same count again writes nothing; refresh writes it once more.
  auto again = capture(badge.apply(4));
  EXPECT_TRUE(again->done);
  EXPECT_EQ(gated->writes.size(), 2u);
  auto refreshing = capture(badge.refresh());
  gated->gate.complete();
  kiv::async::drain();
  EXPECT_TRUE(refreshing->done);
  EXPECT_EQ(gated->writes, (std::vector<int>{3, 4, 4}));
}

TEST(AppBadgeTest, CountNeverNegativeAndChangesOnlyNotifyOnce) {
  AppUnreadBadge badge;
  std::vector<int> heard;
  QObject::connect(&badge, &AppUnreadBadge::changed, [&](int c) { heard.push_back(c); });
  badge.set(-4);
  badge.set(2);
  badge.set(2);
  badge.set(-1);
  EXPECT_EQ(heard, (std::vector<int>{2, 0}));
  EXPECT_FALSE(badge.hasUnread());
}

TEST(AppBadgeTest, Formats) {
  EXPECT_EQ(BadgeFormat::windowsOverlayAsset(0), std::nullopt);
  EXPECT_EQ(BadgeFormat::windowsOverlayAsset(-3), std::nullopt);
  EXPECT_EQ(BadgeFormat::windowsOverlayAsset(1), QStringLiteral("assets/badge/badge_1.ico"));
  EXPECT_EQ(BadgeFormat::windowsOverlayAsset(9), QStringLiteral("assets/badge/badge_9.ico"));
  EXPECT_EQ(BadgeFormat::windowsOverlayAsset(10), QStringLiteral("assets/badge/badge_9plus.ico"));
  const auto en = loadStartupStrings(LocalePreference::english, QLocale::c());
  const auto ru = loadStartupStrings(LocalePreference::russian, QLocale::c());
  EXPECT_EQ(BadgeFormat::windowsTooltip(12, *en), QStringLiteral("Unread chats: 12"));
  EXPECT_EQ(BadgeFormat::windowsTooltip(12, *ru), QStringLiteral("Непрочитанных чатов: 12"));
}

TEST(KivMessengerTest, CrmDealLinks) {
  struct Case {
    const char* link;
    std::optional<std::int64_t> deal;
  } cases[] = {
      {"quorvale://crm/deal/42", 42},
      {"orvenna://crm/deal/42", 42},
      {"QUORVALE://CRM/deal/42", 42},
      {"quorvale:crm/deal/42", 42},
      {"quorvale:///crm/deal/42", 42},
      {"quorvale://crm/deal/0", std::nullopt},
      {"quorvale://crm/deal/-1", std::nullopt},
      {"quorvale://crm/deal/x1", std::nullopt},
      {"quorvale://crm/deal/42/", std::nullopt},
      {"quorvale://crm/deals/42", std::nullopt},
      {"quorvale://crm/deal", std::nullopt},
      {"quorvale://crm/Deal/42", std::nullopt},
      {"https://crm/deal/42", std::nullopt},
      {"quorvale://crm/deal/+42", std::nullopt},
      // Every positive 64-bit id, none past the range.
      {"quorvale://crm/deal/1234567890123456789", 1234567890123456789},
      {"quorvale://crm/deal/9223372036854775807", 9223372036854775807},
      {"quorvale://crm/deal/9223372036854775808", std::nullopt},
      {"quorvale://crm/deal/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KivMessenger::crmDealIdFromUri(QUrl(QString::fromLatin1(c.link))), c.deal) << c.link;
}

template <class T>
std::string failureText(std::function<T()> call) {
  try {
    call();
  } catch (const kiv::async::StateError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(KivMessengerTest, StateErrorsWithoutASession) {
  kiv::messenger::MessengerRuntime runtime;
  KivMessenger::setRuntimeForTesting(&runtime);
  EXPECT_FALSE(KivMessenger::isInitialized());
  EXPECT_EQ(KivMessenger::sessionOrNull(), std::nullopt);
  // The auth-retried ones throw at once, before any call.
  EXPECT_EQ(failureText<QCoro::Task<kiv::proto::IdentityLinkPreview>>(
                [] { return KivMessenger::previewIdentityLink(QStringLiteral("c")); }),
            KivMessenger::kNoSessionManager);
  EXPECT_EQ(failureText<QCoro::Task<std::vector<kiv::proto::CallHistoryEntry>>>(
                [] { return KivMessenger::listCallHistory(); }),
            KivMessenger::kNoSessionManager);
  EXPECT_EQ(failureText<QCoro::Task<>>([] { return KivMessenger::setDisplayName(QStringLiteral("A")); }),
            KivMessenger::kNoClient);
  EXPECT_THROW(KivMessenger::session(), kiv::async::StateError);
  KivMessenger::setRuntimeForTesting(nullptr);
}

TEST(KivMessengerTest, TheGenericOpenerPushesInTheRuntimeThemeAndGivesThePagesResult) {
  kiv::messenger::MessengerRuntime runtime;
  KivMessenger::setRuntimeForTesting(&runtime);
  QStackedWidget stack;
  kiv::messenger::UiContext::set(&stack, kiv::messenger::UiContext{});
  kiv::messenger::Navigator navigator(&stack);
  navigator.push([] { return new QLabel(QStringLiteral("home")); }, QStringLiteral("/"));
  QWidget* from = stack.currentWidget();

  auto first = kiv::messenger::KivMessengerTheme::empty();
  runtime.updateTheme(kiv::messenger::buildSdkTheme(kiv::messenger::QuorvaleThemeId::oceanic));
  const auto themeAtCall = runtime.theme();
  auto opened = capture(KivMessenger::openScreen(from, [] { return new QLabel(QStringLiteral("page")); }));
  runtime.updateTheme(first);  // a later change does not reach the open page
  ASSERT_EQ(navigator.depth(), 2);
  EXPECT_EQ(navigator.topRouteName(), QString());
  const auto context = kiv::messenger::UiContext::of(navigator.topRoute()->page);
  EXPECT_EQ(context.bundle, themeAtCall);
  // A new theme of the window reaches the open page with the runtime's theme of then.
  const auto white = kiv::messenger::buildSdkTheme(kiv::messenger::QuorvaleThemeId::paper);
  runtime.updateTheme(white);
  kiv::messenger::UiContext window;
  window.theme = white->applyTo(kiv::messenger::AppTheme{});
  kiv::messenger::UiContext::set(&stack, window);
  EXPECT_EQ(kiv::messenger::UiContext::of(navigator.topRoute()->page).bundle, white);
  EXPECT_FALSE(opened->done);
  navigator.pop(QVariant(true));
  kiv::async::drain();
  ASSERT_TRUE(opened->done);
  ASSERT_TRUE(opened->value.has_value() && opened->value->has_value());
  EXPECT_TRUE((*opened->value)->toBool());
  KivMessenger::setRuntimeForTesting(nullptr);
}

template <class T>
T finish(QCoro::Task<T> task) {
  auto out = capture(std::move(task));
  EXPECT_TRUE(kiv::async::testing::runUntil([&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

TEST(KivMessengerTest, ServerOperationsAgainstTheTestServer) {
  kiv::testserver::TestServer server({.model = {.passwordIterations = 1000}});
  ASSERT_TRUE(server.listen());
  server.model().createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  kiv::messenger::MessengerRuntimeOptions options;
  options.baseUrl = server.baseUrl();
  options.keyValueStore = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  options.appSupportDirectory = [] { return std::optional<QString>(); };
  options.lifecycleObservers = [](auto) { return kiv::async::Subscription(); };
  kiv::messenger::MessengerRuntime runtime(options);
  KivMessenger::setRuntimeForTesting(&runtime);
  auto auth = std::make_shared<kiv::messenger::testing::FakeAuthProvider>();
  auth->context = server.model().signIn("ann@example.test", "password-ann",
                                        kiv::proto::DevicePlatform::desktop, "box", "1.0");
  finish(KivMessenger::init(auth, nullptr, kiv::messenger::KivMessengerLocale(), {}));
  ASSERT_TRUE(KivMessenger::isInitialized());

  const auto preview = finish(KivMessenger::previewIdentityLink(QStringLiteral("LINK-OK")));
  EXPECT_EQ(preview.productDisplayName, "Tasker");
  EXPECT_FALSE(preview.alreadyLinkedToMe);
  finish(KivMessenger::confirmIdentityLink(QStringLiteral("LINK-OK")));
  EXPECT_TRUE(finish(KivMessenger::previewIdentityLink(QStringLiteral("LINK-OK"))).alreadyLinkedToMe);
  for (const char* reason : {"link_email_account_required", "link_already_linked",
                             "link_other_account_linked", "link_invalid"}) {
    try {
      finish(KivMessenger::previewIdentityLink(QStringLiteral("LINK-") + QString::fromLatin1(reason)));
      ADD_FAILURE() << reason << " was not refused";
    } catch (const kiv::proto::InvalidTokenException& e) {
      EXPECT_EQ(e.reason, reason);
    }
  }

  EXPECT_EQ(finish(KivMessenger::myProfileLocale()), std::nullopt);
  finish(KivMessenger::setDefaultProfileLocale(QStringLiteral("en")));
  EXPECT_EQ(finish(KivMessenger::myProfileLocale()), QStringLiteral("en"));
  finish(KivMessenger::setDisplayName(QStringLiteral("Ann B")));

  finish(KivMessenger::dispose());
  EXPECT_FALSE(KivMessenger::isInitialized());

  // The admin API revokes the account's sessions: the next start is refused, not failed.
  QNetworkAccessManager http;
  auto get = [&](const QString& path) {
    QNetworkReply* reply = http.get(QNetworkRequest(QUrl(server.baseUrl() + path)));
    EXPECT_TRUE(kiv::async::testing::runUntil([&] { return reply->isFinished(); }));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  };
  EXPECT_EQ(get(QString()), 200) << "the base address answers";
  EXPECT_EQ(get(QStringLiteral("admin/revoke-sessions?email=nobody%40example.test")), 404);
  EXPECT_EQ(get(QStringLiteral("admin/revoke-sessions?email=ann%40example.test")), 204);
  options.keyValueStore = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::messenger::MessengerRuntime fresh(options);
  EXPECT_THROW(finish(fresh.init(auth, nullptr, kiv::messenger::KivMessengerLocale(), {})),
               kiv::proto::InvalidTokenException);
  finish(fresh.dispose());
  EXPECT_EQ(KivMessenger::sessionOrNull(), std::nullopt);
  EXPECT_THROW(KivMessenger::session(), kiv::async::StateError);
  KivMessenger::setRuntimeForTesting(nullptr);
  kiv::async::testing::settle([] { return false; }, std::chrono::milliseconds(100));
}

// The invitation: the link's two forms, the sender's fallback name in both languages, and the
// clipboard road when the share fails, only while the screen lives.
TEST(InvitationShare, LinksTextsAndTheClipboardRoad) {
  const QString site = QStringLiteral("https://") + AppConfig::webDomain() + QStringLiteral("/i/");
  EXPECT_EQ(invitationLink(QStringLiteral("a/b c"), 42), site + QStringLiteral("a%2Fb%20c?u=42"));
  EXPECT_EQ(invitationLink(QStringLiteral("t"), std::nullopt), site + QStringLiteral("t"));
  EXPECT_EQ(invitationLink(std::nullopt, 42), AppConfig::webAppUrl() + QStringLiteral("?invite=42"));
  EXPECT_EQ(invitationLink(std::nullopt, std::nullopt), AppConfig::webAppUrl());
  EXPECT_TRUE(AppConfig::webAppUrl().endsWith(QLatin1Char('/')));
  EXPECT_TRUE(QUrl(AppConfig::webAppUrl()).host().endsWith(QLatin1Char('.') + AppConfig::webDomain()));

  const auto en = lookupQuorvaleL10n(QLocale(QLocale::English));
  const auto ru = lookupQuorvaleL10n(QLocale(QLocale::Russian));
  EXPECT_EQ(invitationText(*en, QStringLiteral("  "), QStringLiteral("L")),
            QStringLiteral("You invites you to QUORvale 💬\nJoin here: L"));
  EXPECT_EQ(invitationText(*ru, QStringLiteral(" Анна "), QStringLiteral("L")),
            QStringLiteral("Анна приглашает вас в QUORvale 💬\nПрисоединяйтесь: L"));

  struct FailingTarget : kiv::messenger::ShareTarget {
    QCoro::Task<> share(std::optional<QString>, QList<kiv::messenger::SharedFile>) override {
      throw std::runtime_error("no share sheet");
      co_return;
    }
  };
  InvitationInputs inputs;
  inputs.myId = 5;
  inputs.issueInviteToken = []() -> QCoro::Task<kiv::proto::TrustTokenIssued> {
    throw std::runtime_error("offline");
    co_return kiv::proto::TrustTokenIssued{};
  };
  std::vector<QString> snacks;
  auto screen = std::make_unique<QObject>();
  auto run = kiv::async::testing::capture(shareInvitation(
      screen.get(), en.get(), inputs, std::make_shared<FailingTarget>(),
      [&snacks](QString text, std::chrono::milliseconds ms) {
        EXPECT_EQ(ms, std::chrono::milliseconds(4000));
        snacks.push_back(text);
      }));
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return run->done; }));
  EXPECT_FALSE(run->error);
  EXPECT_EQ(snacks, (std::vector<QString>{en->inviteCopied()}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QStringLiteral("You invites you to QUORvale 💬\nJoin here: ") + AppConfig::webAppUrl() +
                QStringLiteral("?invite=5"));
  QGuiApplication::clipboard()->clear();
  auto late = kiv::async::testing::capture(shareInvitation(QPointer<QObject>(), en.get(), inputs,
                                                           std::make_shared<FailingTarget>(),
                                                           [&snacks](QString t, std::chrono::milliseconds) {
                                                             snacks.push_back(t);
                                                           }));
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return late->done; }));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());  // a closed screen stops it
  EXPECT_EQ(snacks.size(), 1u);
}

}  // namespace
}  // namespace quorvale
