#pragma once
// Answers RPC calls from the model, driven by the client's method table: every request is
// checked against its table row (argument keys in wire order, fixed values, nulls, "method"
// last, the authorization header present exactly on authenticated methods) before a handler
// of the model runs. Methods the model does not serve answer 501 with "<endpoint>.<method> is
// not served by the test server".
//
// Besides RPC calls it serves GET <base>media/<token> (download addresses of attachments) and
// GET <base>admin/verification-code?email=<address> and admin/password-reset-code?email=<address>
// (the codes the e-mails would carry), and the error-report capture (envelope_capture.h).
//
// Installs itself as the HttpTestServer's fallback, so routes scripted on the server
// (on/once) still go first.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/method_table.h"
#include "protocol/protocol.h"
#include "testserver/envelope_capture.h"
#include "testserver/http_server.h"
#include "testserver/model.h"

namespace kiv::testserver {

// A list of records as the JSON array the wire carries.
template <class T>
proto::Json listJson(const std::vector<T>& items) {
  proto::Json out = proto::Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

// One call as a handler sees it: the checked arguments and the caller.
class Call {
 public:
  Call(const RecordedRequest& request, const proto::Json& args, std::optional<UserId> user)
      : request_(request), args_(args), user_(user) {}

  const RecordedRequest& request() const { return request_; }
  const proto::Json& args() const { return args_; }
  // The signed-in messenger user (authenticated methods only).
  UserId user() const { return *user_; }
  // Which session called (its bearer token), so a session's group-call party is its own.
  std::string session() const;

  std::int64_t integer(const char* key) const;
  std::optional<std::int64_t> optInteger(const char* key) const;
  std::string text(const char* key) const;
  std::optional<std::string> optText(const char* key) const;
  bool flag(const char* key) const;
  std::optional<bool> optFlag(const char* key) const;
  proto::Bytes bytes(const char* key) const;
  // A record, enumeration or list decoded by the registry.
  template <class T>
  T as(const char* key) const {
    return proto::Protocol::deserialize<T>(args_.at(key));
  }

 private:
  const proto::Json* find(const char* key) const;

  const RecordedRequest& request_;
  const proto::Json& args_;
  std::optional<UserId> user_;
};

// Why a call breaks the method table (unknown method, argument keys out of wire order, a wrong
// fixed value, a null where none is allowed, a value of the wrong kind, "method" not last, an
// authorization header on an unauthenticated method); nothing when it follows its row.
std::optional<std::string> tableMismatch(const RecordedRequest& request);

class Dispatcher {
 public:
  using Handler = std::function<proto::Json(const Call&)>;

  Dispatcher(Model& model, HttpTestServer& server);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Faults per method: the next `times` calls get `reply` instead of the model's answer
  // (after the call was recorded, before any check).
  void failNext(const std::string& endpoint, const std::string& method, Reply reply, int times = 1);
  // Every call gets `reply` until clearFaults().
  void failAlways(const std::string& endpoint, const std::string& method, Reply reply);
  // The next `times` calls of one user fail with the typed error (at the status the server
  // gives it) once the caller is known; other users are served as usual.
  void failNextFor(UserId user, const std::string& endpoint, const std::string& method,
                   const proto::ProtocolException& error, int times = 1);
  // Every getRoom of this one room gets `reply` until clearFaults(); other rooms are served.
  void failGetRoom(std::int64_t roomId, Reply reply);
  // The next `times` calls are served by the model, then the connection closes before the
  // answer: the change is made, the caller sees a transport failure.
  void loseReplyNext(const std::string& endpoint, const std::string& method, int times = 1);
  void clearFaults();
  // The next `times` calls are served by the model at once, but their answers are held: sent
  // once the gate opens (with a gate) or after the real-time delay. The events the call raises
  // go out meanwhile, so they reach the client before the answer.
  void holdNext(const std::string& endpoint, const std::string& method, std::shared_ptr<Gate> gate,
                int times = 1);
  void delayNext(const std::string& endpoint, const std::string& method,
                 std::chrono::milliseconds delay, int times = 1);

  // Faults of the storage download path (GET media/<token>), until cleared: another status,
  // a misleading Content-Type on the real bytes, or no answer at all.
  struct StorageFaults {
    std::optional<int> status;
    std::optional<QByteArray> contentType;
    bool stall = false;
    // The file's first bytes without a Content-Length, then nothing more: only a client that
    // stops on its own ends such a download.
    std::optional<qint64> stallAfter;
  };
  void setStorageFaults(StorageFaults faults) { storageFaults_ = std::move(faults); }
  // GET media/ requests answered so far.
  int storageGets() const { return storageGets_; }

  bool serves(const std::string& endpoint, const std::string& method) const;
  // "endpoint.method" of every served method, in table order.
  std::vector<std::string> servedMethods() const;

  // The answer to one request (what the server sends back).
  Reply answer(const RecordedRequest& request);

  // Error reports sent to the server (api/<project>/envelope/, admin/envelopes).
  EnvelopeCapture& envelopes() { return envelopes_; }

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, int> lostReplies_;
  struct Faults {
    std::deque<Reply> next;
    std::optional<Reply> always;
  };
  struct Hold {
    std::shared_ptr<Gate> gate;
    std::chrono::milliseconds delay{0};
  };
  Reply answerHeld(const RecordedRequest& request);

  void registerHandlers();
  void registerCrmHandlers();  // dispatch_crm.cpp
  void registerAuthHandlers();  // dispatch_auth.cpp
  void registerRoomHandlers();  // dispatch_rooms.cpp
  void registerMessageIoHandlers();  // dispatch_messages_io.cpp
  void registerCallHandlers();  // dispatch_calls.cpp
  void registerContactHandlers();  // dispatch_contacts.cpp
  void registerPulseHandlers();  // dispatch_pulse.cpp
  void registerBotHandlers();  // dispatch_bots.cpp
  void registerStickerHandlers();  // dispatch_stickers.cpp
  void registerIntegrationHandlers();  // dispatch_integrations.cpp
  void registerSupportHandlers();  // dispatch_support.cpp
  void registerPlatformAdminHandlers();  // dispatch_platform_admin.cpp
  void serve(const std::string& endpoint, const std::string& method, Handler handler);
  Reply answerGet(const RecordedRequest& request);
  // A heartbeat posted to a monitor's beat URL (not an RPC call).
  Reply answerBeat(const RecordedRequest& request);
  Reply answerCall(const RecordedRequest& request);

  Model& model_;
  std::map<Key, const rpc::MethodInfo*> table_;
  std::map<Key, Handler> handlers_;
  std::map<Key, Faults> faults_;
  std::map<std::pair<UserId, Key>, std::deque<Reply>> userFaults_;
  std::map<std::int64_t, Reply> roomFaults_;
  std::map<Key, std::deque<Hold>> holds_;
  EnvelopeCapture envelopes_;
  StorageFaults storageFaults_;
  int storageGets_ = 0;
};

}  // namespace kiv::testserver
