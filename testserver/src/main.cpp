// quorvale-testserver: the loopback application server for demos and manual testing.
//
//   quorvale-testserver [--port N] [--seed demo|many-rooms] [--password-iterations N]
//
// Prints its address ("http://127.0.0.1:PORT/") as the first line, then, with a seed, how to
// sign in. "many-rooms" is the demo plus 10,050 more group chats of the demo account, more than
// a full room sync reads (50 pages of 200). Runs until interrupted.
#include <cstdio>
#include <string>

#include <QCommandLineParser>
#include <QCoreApplication>

#include "testserver/bubbles_demo_seed.h"
#include "testserver/chat_demo_seed.h"
#include "testserver/crm_demo_seed.h"
#include "testserver/group_admin_demo_seed.h"
#include "testserver/platform_admin_model.h"
#include "testserver/support_demo_seed.h"
#include "testserver/test_server.h"

namespace {

// Each line goes out at once: a reader (a script, a test) waits for the address line while the
// demo accounts' passwords are still being hashed.
void out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quorvale-testserver"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Loopback application server speaking the wire protocol, for demos."));
  parser.addHelpOption();
  const QCommandLineOption portOption(QStringLiteral("port"),
                                      QStringLiteral("Port on 127.0.0.1 (0: a free one)."),
                                      QStringLiteral("N"), QStringLiteral("0"));
  const QCommandLineOption seedOption(
      QStringLiteral("seed"), QStringLiteral("Data to start with: \"demo\" or \"many-rooms\"."),
      QStringLiteral("name"));
  const QCommandLineOption iterationsOption(
      QStringLiteral("password-iterations"),
      QStringLiteral("PBKDF2 rounds of the stored password hashes (tests lower it)."),
      QStringLiteral("N"), QStringLiteral("100000"));
  parser.addOption(portOption);
  parser.addOption(seedOption);
  parser.addOption(iterationsOption);
  parser.process(app);

  bool portOk = false;
  const uint port = parser.value(portOption).toUInt(&portOk);
  if (!portOk || port > 65535) {
    std::fputs("quorvale-testserver: --port needs a number from 0 to 65535\n", stderr);
    return 2;
  }
  const QString seed = parser.value(seedOption);
  if (!seed.isEmpty() && seed != u"demo" && seed != u"many-rooms") {
    std::fputs("quorvale-testserver: the seeds are \"demo\" and \"many-rooms\"\n", stderr);
    return 2;
  }

  bool iterationsOk = false;
  const int iterations = parser.value(iterationsOption).toInt(&iterationsOk);
  if (!iterationsOk || iterations < 1) {
    std::fputs("quorvale-testserver: --password-iterations needs a positive number\n", stderr);
    return 2;
  }
  kiv::testserver::TestServerOptions options;
  options.recordRequests = false;
  options.model.passwordIterations = iterations;
  kiv::testserver::TestServer server(options);
  if (!server.listen(static_cast<quint16>(port))) {
    std::fprintf(stderr, "quorvale-testserver: cannot listen on 127.0.0.1:%u: %s\n", port,
                 server.http().errorString().toLocal8Bit().constData());
    return 1;
  }
  const std::string base = server.baseUrl().toStdString();
  out(base);

  if (!seed.isEmpty()) {
    kiv::testserver::DemoSeed demo = server.seedDemo();
    demo.rooms.push_back(kiv::testserver::seedBubblesDemoRoom(server.model(), demo, base).roomId);
    const auto chat = kiv::testserver::seedChatDemoRoom(server.model(), demo);
    demo.rooms.push_back(chat.roomId);
    const auto crm = kiv::testserver::seedCrmDemo(server.model(), demo);
    kiv::testserver::seedGroupAdminDemo(server.model(), demo);
    kiv::testserver::seedSupportDemo(server.model(), demo);
    kiv::testserver::seedPlatformAdminDemo(server.model(), demo);
    // The second user of the chat demo types and writes a line every 40 s while the server runs.
    auto* writer = new kiv::testserver::ChatDemoWriter(server.model(), chat, std::chrono::seconds(40),
                                                       std::chrono::seconds(4), &app, true);
    writer->start();
    out("");
    const auto counts = kiv::testserver::countForAccount(server.model(), demo.demo.userId);
    out("Demo account: " + std::to_string(counts.chats) + " chats, " + std::to_string(counts.people) +
        " people, CRM with " + std::to_string(crm.deals) + " deals, " + std::to_string(counts.tickets) +
        " support tickets and " + std::to_string(counts.tasks) + " tasks.");
    if (seed == u"many-rooms") {
      const auto extra = server.model().addManyGroupRooms(demo.demo.userId, 10'050);
      out("Also " + std::to_string(extra.size()) + " group chats of the demo account.");
    }
    out("Sign in with");
    out("  e-mail:   " + demo.demo.email);
    out("  password: " + demo.demo.password);
    out("Other accounts (to chat with the demo account from a second client):");
    for (const auto& p : demo.contacts) out("  " + p.email + "  " + p.password);
    out("Passwords are new on every start.");
  }
  out("");
  out("Verification code of a new sign-up: GET " + base + "admin/verification-code?email=ADDRESS");
  out("Error reports: POST " + base + "api/PROJECT/envelope/, listed at GET " + base +
      "admin/envelopes");
  out("Stop with Ctrl+C.");
  std::fflush(stdout);
  return app.exec();
}
