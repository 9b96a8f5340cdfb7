#pragma once
// The whole loopback application server: the HTTP side, the in-memory model and the dispatch
// between them. Tests use it in-process; the quorvale-testserver program wraps it.
//
//   TestServer server;
//   server.listen();                                   // 127.0.0.1, a free port
//   Client client({.baseUrl = server.baseUrl()});
//   auto account = server.model().createAccount("a@b.test", "password1", "ann", "Ann", true);
//   server.dispatcher().failNext("messenger", "getRoom", Reply::empty(503));
//   server.http().requests() ...                       // the recorder
//   server.refuseConnections(); ... server.acceptConnections();  // unreachable, then back
#include <cstddef>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <QString>

#include "testserver/dispatch.h"
#include "testserver/http_server.h"
#include "testserver/model.h"
#include "testserver/ws_server.h"

namespace kiv::testserver {

struct TestServerOptions {
  ModelOptions model;
  // Keep every request in the recorder (tests); the long-running program turns it off.
  bool recordRequests = true;
};

// What --seed demo creates.
struct DemoSeed {
  struct Person {
    std::string email;
    std::string password;
    std::string displayName;
    UserId userId = 0;
  };
  Person demo;
  std::vector<Person> contacts;
  std::vector<std::int64_t> rooms;
};

// What an account sees, counted from the model: the rooms of its chat list (every page) and
// the people it shares a room with (its People list), its support tickets and the tasks of its
// rooms. The start-up printout says these, not what a seed meant to make.
struct AccountCounts {
  std::size_t chats = 0;
  std::size_t people = 0;
  std::size_t tickets = 0;
  std::size_t tasks = 0;
};
AccountCounts countForAccount(Model& model, UserId user);

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one).
  bool listen(quint16 port = 0);
  quint16 port() const { return http_->port(); }
  // "http://127.0.0.1:<port>/"
  QString baseUrl() const { return http_->baseUrl(); }

  // The server goes unreachable: it stops listening and drops every open HTTP and WebSocket
  // connection, so calls fail with connection errors and streams end.
  void refuseConnections() { http_->refuseConnections(); }
  // Back on the same port (same baseUrl()), with the model as it was. False when the port
  // could not be taken back.
  bool acceptConnections() { return http_->acceptConnections(); }
  bool isAcceptingConnections() const { return http_->isAcceptingConnections(); }

  // Events the model raises are kept back (in order) until releaseEvents(), which sends them
  // to the streams open then: an echo that comes after the answer of its call.
  void holdEvents() { holdingEvents_ = true; }
  void releaseEvents();
  std::size_t heldEventCount() const { return heldEvents_.size(); }

  HttpTestServer& http() { return *http_; }
  Model& model() { return *model_; }
  Dispatcher& dispatcher() { return *dispatcher_; }

  // A verified demo account, three contacts, two direct chats and a group with messages.
  // Passwords are made at random on every call.
  DemoSeed seedDemo();
  // On top of the demo: the demo user answers support requests of the product (id 1) in four
  // rooms with their support fields, has a saved chat and unread messages. The rooms' ids.
  std::vector<std::int64_t> seedSupportInbox(const DemoSeed& demo);

  // Pushes a raw event record (stale, repeated or malformed) to every open event stream of
  // the user, bypassing the model.
  void pushRawEvent(UserId user, const proto::Json& data);

  // The monitoring status streams of a user (test_server_pulse.cpp): one more event, the end
  // ("done"), or a failure (the server closes them with an error).
  void pushPulseEvent(UserId user, const proto::PulseEvent& event);
  void endPulseStreams(UserId user);
  void failPulseStreams(UserId user);

 private:
  void serveUserEventStreams();
  void servePulseStreams();
  template <class F>
  void forPulseStreams(UserId user, F&& f);
  void pushEvent(UserId user, const proto::MessengerEvent& event);
  std::optional<UserId> streamUser(const ServerStream& stream) const;

  std::unique_ptr<HttpTestServer> http_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool holdingEvents_ = false;
  std::vector<std::pair<UserId, proto::MessengerEvent>> heldEvents_;
};

}  // namespace kiv::testserver
