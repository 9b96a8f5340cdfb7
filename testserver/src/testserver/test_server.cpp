/*
 * Ties the HTTP and WebSocket server, the Model and the Dispatcher into one test server and fills
 * it with demo data. An event raised by the model goes through onEvent to pushEvent, which finds
 * the user's open streams by their session token, or waits in heldEvents_ until releaseEvents.
 * listen() tells the model its public address once the port is bound. seedDemo builds accounts,
 * rooms, bots, contacts and calls, and the DemoSeed it returns is what seedSupportInbox needs to
 * add support rooms.
 */
#include "testserver/test_server.h"

#include "testserver/bubbles_demo_seed.h"

#include "testserver/bot_model.h"
#include "testserver/pulse_model.h"
#include "testserver/support_model.h"

#include <QHostAddress>
#include <QRandomGenerator>

namespace kiv::testserver {

namespace {

// Readable random password: 16 characters without look-alikes.
std::string randomPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Puts a hyphen between groups of four, so the 16 characters come out as 19 in the form
    // xxxx-xxxx-xxxx-xxxx.
    if (i > 0 && i % 4 == 0) out += '-';
    // bounded(n) yields 0 to n - 1, so the index stays inside the alphabet.
    out += kAlphabet[QRandomGenerator::system()->bounded(static_cast<quint32>(kAlphabet.size()))];
  }
  return out;
}

}  // namespace

// dispatcher_ is built from *model_ and *http_. Members are initialised in the order the class
// declares them, whatever the order here, so both must be declared before dispatcher_.
TestServer::TestServer(TestServerOptions options)
    : http_(std::make_unique<HttpTestServer>()),
      model_(std::make_unique<Model>(options.model)),
      dispatcher_(std::make_unique<Dispatcher>(*model_, *http_)) {
  if (!options.recordRequests) {
    // The recorder would keep every body (passwords included) for the program's lifetime.
    HttpTestServer* http = http_.get();
    // The callback lives inside the object it points to, so the captured raw pointer stays valid
    // as long as the callback does.
    http_->onRequest = [http](const RecordedRequest&) { http->clearRecord(); };
  }
  serveUserEventStreams();
  servePulseStreams();
}

// Gives no user when the header is absent, has another scheme, or carries a token the model
// doesn't know. The match is case-sensitive, and a header shorter than the prefix fails to compare
// equal, so substr is reached only with at least 7 characters.
std::optional<UserId> TestServer::streamUser(const ServerStream& stream) const {
  constexpr std::string_view kBearer = "Bearer ";
  const auto& auth = stream.auth();
  if (!auth || auth->compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
  return model_->userForSessionToken(std::string_view(*auth).substr(kBearer.size()));
}

void TestServer::serveUserEventStreams() {
  // The user event stream opens for a valid session token and carries every event the model
  // raises for that user; scripted answers set by tests still come first.
  http_->ws().onOpen("messenger", "userEventStream", [this](ServerStream& stream) {
    return streamUser(stream) ? OpenAnswer::success() : OpenAnswer::reject("authenticationFailed");
  });
  model_->onEvent = [this](UserId user, const proto::MessengerEvent& event) {
    // While events are held they queue up in the order raised, together with their user, and
    // nothing reaches the streams.
    if (holdingEvents_) {
      heldEvents_.emplace_back(user, event);
      return;
    }
    pushEvent(user, event);
  };
}

// Every open stream of the user gets the event, so several sessions see it. The token is resolved
// again at each push rather than remembered from opening, and a stream that resolves to no user
// compares unequal and is passed over.
void TestServer::pushEvent(UserId user, const proto::MessengerEvent& event) {
  for (const auto& stream : http_->ws().streams()) {
    if (stream->isOpen() && stream->endpoint() == "messenger" &&
        stream->method() == "userEventStream" && streamUser(*stream) == user) {
      stream->push(event);
    }
  }
}

// Sends the JSON as given under the MessengerEvent type, which lets a caller deliver payloads the
// typed class could not express. It goes straight to the streams, even while events are being
// held.
void TestServer::pushRawEvent(UserId user, const proto::Json& data) {
  for (const auto& stream : http_->ws().streams()) {
    if (stream->isOpen() && stream->endpoint() == "messenger" &&
        stream->method() == "userEventStream" && streamUser(*stream) == user) {
      stream->push("MessengerEvent", data);
    }
  }
}

void TestServer::releaseEvents() {
  // The flag is cleared and the queue moved out before pushing, so an event raised during the loop
  // goes out directly and does not alter the list being walked. heldEvents_ is left empty for the
  // next hold.
  holdingEvents_ = false;
  auto held = std::exchange(heldEvents_, {});
  for (const auto& [user, event] : held) pushEvent(user, event);
}

TestServer::~TestServer() = default;

bool TestServer::listen(quint16 port) {
  // Port 0 leaves the choice to the server's own listen(). A fixed port needs the base class call,
  // qualified because the derived listen() hides it, and binds to the local host.
  const bool ok =
      port == 0 ? http_->listen() : http_->QTcpServer::listen(QHostAddress::LocalHost, port);
  // The base address includes the port, so it can be read only after a successful bind.
  if (ok) model_->setPublicBaseUrl(http_->baseUrl().toStdString());
  return ok;
}

AccountCounts countForAccount(Model& model, UserId user) {
  AccountCounts counts;
  RoomQuery query;
  query.limit = model.options().maxPageSize;
  do {
    // Declared anew for each page, so a last page that sets no cursor leaves it empty and ends the
    // loop. With pages of 50 and 120 rooms, the sizes add up as 50 + 50 + 20.
    std::optional<std::string> next;
    counts.chats += model.listRooms(user, query, &next).size();
    query.cursor = std::move(next);
  } while (query.cursor);
  counts.people = model.knownContacts(user).size();
  counts.tickets = model.support().listMyTickets(user).size();
  counts.tasks = model.support().listMyTasks(user, "all").size();
  return counts;
}

DemoSeed TestServer::seedDemo() {
  DemoSeed seed;
  auto person = [this](const char* email, const char* username, const char* name) {
    // The generated password is kept in the returned Person, as this is where a caller can learn
    // it; the id stays 0 until the account is made on the next line.
    DemoSeed::Person p{email, randomPassword(), name, 0};
    p.userId = model_->createAccount(p.email, p.password, username, p.displayName, true).userId;
    return p;
  };
  seed.demo = person("demo@quorvale.test", "demo", "Demo User");
  seed.contacts.push_back(person("mira@quorvale.test", "mira", "Mira Kovac"));
  seed.contacts.push_back(person("tomas@quorvale.test", "tomas", "Tomas Lind"));
  seed.contacts.push_back(person("noor@quorvale.test", "noor", "Noor Haddad"));
  const UserId me = seed.demo.userId;
  const UserId mira = seed.contacts[0].userId;
  const UserId tomas = seed.contacts[1].userId;
  const UserId noor = seed.contacts[2].userId;

  const std::int64_t withMira = model_->addDirectRoom(me, mira);
  model_->postMessage(withMira, mira, "Hi! Are we still on for tomorrow?");
  model_->postMessage(withMira, me, "Yes, 10 o'clock at the station.");
  model_->postMessage(withMira, mira, "Great, see you there.");

  const std::int64_t withTomas = model_->addDirectRoom(me, tomas);
  model_->postMessage(withTomas, tomas, "Could you send me the slides from Monday?");

  const std::int64_t hike = model_->addGroupRoom(me, "Weekend hike", {mira, noor, tomas});
  model_->postMessage(hike, noor, "Weather looks good for Saturday.");
  model_->postMessage(hike, tomas, "I'll bring the map.");
  model_->postMessage(hike, me, "Meet at the trailhead at 9?");
  model_->postMessage(hike, mira, "Works for me!");

  // Bots: the demo user administers them, owns a read-all bot and finds a public one with
  // commands in the catalog (already in the hike group).
  auto& bots = model_->bots();
  bots.setBotAdmin(me);
  // The two raw literals of commandsJson stand side by side and join into one JSON array with two
  // commands.
  const auto standup = bots.seedBot(
      {.owner = mira,
       .name = "Standup Helper",
       .capabilities = "read_only,send_messages",
       .discoverable = true,
       .description = "Collects the team's daily updates and posts a summary at 10:00.",
       .commandsJson = R"([{"command":"standup","description":"Post today's update"},)"
                       R"({"command":"summary","description":"Show the summary so far"}])"});
  bots.addToMyRoom(me, standup, hike);
  bots.seedBot({.owner = me,
                .name = "Deploy Notifier",
                .capabilities = "send_messages,webhook_target",
                .readMode = std::string("read_all"),
                .description = "Announces every deploy of the web site.",
                .commandsJson = R"([{"command":"status","description":"Last deploy"}])"});
  bots.seedBot({.owner = me, .name = "Reminders", .discoverable = true, .enabled = false});
  // The people screens find contacts, a label and the organisation's team; Noor stays a
  // person from a shared chat only.
  model_->addContact(me, mira);
  // Contacts are recorded per side, so each pair is added in both directions.
  model_->addContact(mira, me);
  model_->addContact(me, tomas);
  model_->addContact(tomas, me);
  const auto friends = model_->createContactLabel(me, "Friends");
  model_->setContactLabelAssigned(me, *friends.id, mira, true);
  model_->seedOrgTeam(tomas, "Quorvale", {me, mira, noor});
  // More of the people side: Mira carries six labels, Tomas one; a private team of the demo
  // user and one of Tomas's it belongs to; Noor's card keeps its phone for contacts and has a
  // blank e-mail (Noor is known through the company team and the hike chat only); two message
  // requests, one from an account without a name and with a note of spaces; a blocked account.
  for (const char* name : {"Work", "Family", "Climbing", "Neighbours", "Book club"}) {
    const auto extra = model_->createContactLabel(me, name);
    model_->setContactLabelAssigned(me, *extra.id, mira, true);
    // The conversion to std::string makes this compare text; two const char* values would compare
    // addresses.
    if (std::string(name) == "Work") model_->setContactLabelAssigned(me, *extra.id, tomas, true);
  }
  const auto crew = model_->createMyTeam(me, "Weekend crew", std::string("Hikes and climbing days"));
  model_->addMyTeamMember(me, crew.id, mira);
  model_->addMyTeamMember(me, crew.id, noor);
  const auto reading = model_->createMyTeam(tomas, "Reading circle", std::nullopt);
  model_->addMyTeamMember(tomas, reading.id, me);
  {
    proto::ContactCard card;
    card.messengerUserId = noor;
    // The trailing underscore is there because template is a C++ keyword.
    card.template_ = "classic";
    card.gradientStart = "#2E6F73";
    card.gradientEnd = "#0F2A33";
    card.jobTitle = "Field ecologist";
    card.company = "Green Valley Trust";
    card.about = "Counting birds on weekends, mapping wetlands on weekdays.";
    card.phone = "+44 20 7946 0018";
    card.email = "";
    card.website = "https://greenvalley.example";
    card.contactsOnlyFields = {"phone"};
    model_->setMyContactCard(noor, card);
  }
  // Lev and the two accounts below are not put in seed.contacts, so their passwords are not
  // returned and seedSupportInbox does not pick them as requesters.
  const UserId lev = model_->createAccount("lev@quorvale.test", randomPassword(), "lev", "Lev Orlov", true).userId;
  model_->addContactRequest(lev, me, std::string("We met at the river clean-up — may I write to you?"));
  const UserId nameless = model_->createAccount("anon@quorvale.test", randomPassword(), "anon", "Anon", true).userId;
  // The account is created with a name, so the names have to be cleared afterwards to get one
  // without.
  model_->clearNames(nameless);
  model_->addContactRequest(nameless, me, std::string("   "));
  const UserId spam = model_->createAccount("promo@quorvale.test", randomPassword(), "promo", "Promo Deals", true).userId;
  model_->blockUser(me, spam);

  seedDemoStickerPacks(*model_, me);
  // Monitoring: a tree with every status, both kinds and certificates near expiry.
  model_->pulse().seedDemoMonitors(me);
  // A few calls in the journal: declined three days ago, completed yesterday, missed today.
  {
    const std::int64_t nowMs = model_->now().millis();
    auto call = [&](std::int64_t room, UserId caller, UserId callee, proto::CallStatus status,
                    std::int64_t minutesAgo, std::optional<std::int64_t> seconds) {
      proto::CallHistoryEntry e{};
      e.roomId = room;
      e.callerMessengerUserId = caller;
      e.calleeMessengerUserId = callee;
      e.status = status;
      // Minutes become milliseconds: 26 * 60 is 1560 minutes, or 93,600,000 ms before now. All
      // calls use the one nowMs, so their distances from each other are exact.
      e.startedAt = proto::Timestamp::fromMillisUtc(nowMs - minutesAgo * 60'000);
      // A duration marks the call as answered, with the answer placed at its start; declined and
      // missed calls pass none and keep answeredAt unset.
      if (seconds) e.answeredAt = e.startedAt;
      e.durationSeconds = seconds;
      model_->seedCallHistory(std::move(e));
    };
    call(withTomas, tomas, me, proto::CallStatus::declined, 3 * 24 * 60, std::nullopt);
    call(withTomas, me, tomas, proto::CallStatus::completed, 26 * 60, 185);
    call(withMira, mira, me, proto::CallStatus::missed, 95, std::nullopt);
  }

  seed.rooms = {withMira, withTomas, hike};
  return seed;
}

std::vector<std::int64_t> TestServer::seedSupportInbox(const DemoSeed& demo) {
  const UserId me = demo.demo.userId;
  const auto now = model_->now().micros;
  auto ago = [now](std::int64_t minutes) {
    return proto::Timestamp::fromMicros(now - minutes * 60'000'000LL);
  };
  struct Request {
    const char* requester;
    const char* role;
    const char* stage;
    std::int64_t waiting;  // minutes; negative: answered
    bool called;
    const char* reason;
    const char* text;
    const char* followUp;
  };
  const Request requests[] = {
      {"Anna Petrova", "parent", "in_progress", 25, true, "Asked for a refund",
       "The training schedule does not open on my phone.", nullptr},
      {"Ben Ortiz", "coach", "new", 2, false, nullptr, "How do I add a second team?", nullptr},
      {"Chen Wu", "referee", "awaiting_user", 9, false, nullptr, "Match report is stuck in review.",
       "Any news?"},
      {"Dana Noor", nullptr, "accepted", -1, false, nullptr, "Thanks, all good now!", nullptr},
  };
  std::vector<std::int64_t> ids;
  std::size_t i = 0;
  for (const auto& r : requests) {
    // Contacts are reused in turn: with 4 requests and 3 contacts the indexes are 0, 1, 2, 0, so
    // the first and last request come from the same account under different requester names.
    const UserId requester = demo.contacts.at(i++ % demo.contacts.size()).userId;
    SupportFields f;
    f.requester = requester;
    f.requesterName = r.requester;
    // A null role must be skipped, since assigning a null char pointer to a string is undefined.
    if (r.role) f.requesterRole = r.role;
    f.ticketStage = r.stage;
    // A negative value leaves awaitingSince unset, which is how an answered request differs from
    // one that has waited 0 minutes.
    if (r.waiting >= 0) f.awaitingSince = ago(r.waiting);
    if (r.called) {
      f.operatorRequestedAt = ago(3);
      f.operatorRequestReason = r.reason;
    }
    f.productKey = "quorvale";
    f.productName = "Quorvale";
    const auto id = model_->addSupportRoom(std::string("Support — ") + r.requester, 1, {me}, f);
    model_->postMessage(id, requester, r.text);
    if (r.followUp) model_->postMessage(id, requester, r.followUp);
    ids.push_back(id);
  }
  // The note goes to the user's own room, whose id is not among those returned.
  const auto saved = model_->getOrCreateSelfRoom(me);
  model_->postMessage(saved.id, me, "Passport scan is in the Files section");
  return ids;
}

}  // namespace kiv::testserver
