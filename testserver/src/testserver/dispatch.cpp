/*
 * Answers the test server's HTTP requests: POST calls are routed through the client's method table
 * to registered handlers, and GET requests fetch files or drive admin shortcuts, with the Model
 * holding the state behind both. A POST call passes a fixed chain in answerCall: table lookup,
 * injected faults, argument check, handler lookup, session check, per-user faults, then the
 * handler, whose exceptions become HTTP statuses. The table must be filled before handlers are
 * registered, because serve() looks each name up in it. Faults, lost replies and holds sit in maps
 * keyed by endpoint and method, primed in advance and used up by matching calls.
 */
#include "testserver/dispatch.h"

#include <stdexcept>

#include <QUrlQuery>

#include "testserver/avatar_files.h"
#include "testserver/platform_admin_model.h"
#include "util/redact.h"

namespace kiv::testserver {

namespace {

using proto::Json;

// A call that breaks its table row: answered 400 with the reason as text.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Reply textReply(int status, const std::string& text) {
  return Reply::raw(status, QByteArray::fromStdString(text),
                    QByteArrayLiteral("text/plain; charset=utf-8"));
}

// Compares only the outer JSON shape. A "list<int>" accepts an array whatever its elements are,
// which leaves those to the handler that decodes them. "int" takes 3 but not 3.0, while "real"
// takes both.
bool kindMatches(std::string_view type, const Json& v) {
  if (type.rfind("list<", 0) == 0) return v.is_array();
  if (type == "int") return v.is_number_integer();
  if (type == "real") return v.is_number();
  if (type == "bool") return v.is_boolean();
  if (type == "text" || type == "bytes" || type == "timestamp") return v.is_string();
  return v.is_string() || v.is_object();  // enumeration by name, record as its object
}

// The body against its table row.
void checkArguments(const rpc::MethodInfo& m, const Json& body) {
  const std::string name = std::string(m.endpoint) + "." + std::string(m.method);
  if (!body.is_object()) throw Malformed(name + ": the body is no JSON object");
  // The object type keeps keys in the order they were sent, which is what makes the positional
  // checks below possible.
  const auto& obj = body.get_ref<const Json::object_t&>();
  // The empty test must come first, since back() on an empty object is undefined.
  if (obj.empty() || obj.back().first != "method")
    throw Malformed(name + ": \"method\" must be the last key");
  // The extra one is the "method" key: a row with two parameters needs a body of three keys.
  // Passing this check also keeps begin() + i in range in the loop below.
  if (obj.size() != m.params.size() + 1)
    throw Malformed(name + ": expected " + std::to_string(m.params.size()) +
                    " argument keys, got " + std::to_string(obj.size() - 1));
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    const rpc::MethodParam& p = m.params[i];
    const auto& [key, value] = *(obj.begin() + static_cast<std::ptrdiff_t>(i));
    // Names are compared by position, so the right keys in the wrong order are rejected too. The
    // message counts from 1: index 0 is reported as argument 1.
    if (key != p.name)
      throw Malformed(name + ": argument " + std::to_string(i + 1) + " is \"" + key +
                      "\", expected \"" + std::string(p.name) + "\"");
    // A fixed parameter is compared as parsed JSON, so spacing in fixedJson does not matter. The
    // type and null checks are skipped for it, which lets a row fix a value to null.
    if (p.fixed) {
      if (value != Json::parse(p.fixedJson))
        throw Malformed(name + ": \"" + key + "\" must be " + std::string(p.fixedJson));
      continue;
    }
    // Null has to be settled before kindMatches, which returns false for null whatever the type.
    if (value.is_null()) {
      if (!p.nullable) throw Malformed(name + ": \"" + key + "\" must not be null");
      continue;
    }
    if (!kindMatches(p.type, value))
      throw Malformed(name + ": \"" + key + "\" is not a " + std::string(p.type));
  }
}

// Yields what follows "Bearer ", seven characters with the space. The scheme is matched
// case-sensitively, and a header of just "Bearer " gives an empty token rather than nullopt.
std::optional<std::string> bearerToken(const RecordedRequest& request) {
  auto header = request.header(QByteArrayLiteral("authorization"));
  if (!header || !header->startsWith("Bearer ")) return std::nullopt;
  return header->mid(7).toStdString();
}

// Shared by thrown exceptions and by the errors failNextFor queues, so an injected error carries
// the same status as a real one.
int statusFor(const proto::ProtocolException& e) {
  const auto name = e.protocolClassName();
  return name == "MessengerNotAuthenticatedException" || name == "InvalidTokenException" ? 401
                                                                                         : 400;
}

}  // namespace

// Returns nullopt when the request fits its table row, otherwise the reason as text. It walks the
// method table directly and needs no Dispatcher. A missing authorization header on an
// authenticated method is not reported here; answerCall answers that with 401.
std::optional<std::string> tableMismatch(const RecordedRequest& request) {
  const std::string endpoint = request.endpoint().toStdString();
  const std::string method = request.rpcMethod();
  for (const rpc::MethodInfo& m : rpc::allMethods()) {
    if (m.endpoint != endpoint || m.method != method) continue;
    try {
      checkArguments(m, request.json());
    } catch (const Malformed& e) {
      return e.what();
    }
    if (!m.authenticated && request.header(QByteArrayLiteral("authorization")))
      return endpoint + "." + method + " is sent without an authorization header";
    return std::nullopt;
  }
  return endpoint + "." + method + " is no method of the client";
}

// ---- Call

const Json* Call::find(const char* key) const {
  // The result points into args_, so it must not be kept longer than the arguments themselves. A
  // missing key gives nullptr, which the readers below pass on to the wire functions.
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::int64_t Call::integer(const char* key) const {
  return proto::wire::readInt(find(key), key);
}

// Asks isPresent first, so a value that counts as not present becomes nullopt and never reaches
// readInt. optText and optFlag work the same way.
std::optional<std::int64_t> Call::optInteger(const char* key) const {
  const Json* v = find(key);
  if (!proto::wire::isPresent(v)) return std::nullopt;
  return proto::wire::readInt(v, key);
}

std::string Call::text(const char* key) const {
  return proto::wire::readText(find(key), key);
}

std::optional<std::string> Call::optText(const char* key) const {
  const Json* v = find(key);
  if (!proto::wire::isPresent(v)) return std::nullopt;
  return proto::wire::readText(v, key);
}

bool Call::flag(const char* key) const {
  return proto::wire::readBool(find(key), key);
}

std::optional<bool> Call::optFlag(const char* key) const {
  const Json* v = find(key);
  if (!proto::wire::isPresent(v)) return std::nullopt;
  return proto::wire::readBool(v, key);
}

proto::Bytes Call::bytes(const char* key) const {
  return proto::wire::readBytes(find(key), key);
}

// ---- Dispatcher

Dispatcher::Dispatcher(Model& model, HttpTestServer& server) : model_(model) {
  // Stores pointers to the rows, not copies, so the rows behind allMethods() must outlive the
  // dispatcher. This loop has to run before registerHandlers(), or the first serve() would throw.
  for (const rpc::MethodInfo& m : rpc::allMethods())
    table_[{std::string(m.endpoint), std::string(m.method)}] = &m;
  registerHandlers();
  // The callback captures this, so the dispatcher must stay at its address and alive for as long
  // as the server can call it. It is installed last, when the handlers are in place.
  server.setFallback([this](const RecordedRequest& request) { return answer(request); });
}

void Dispatcher::serve(const std::string& endpoint, const std::string& method, Handler handler) {
  // An unknown name or a streaming method throws std::logic_error, so a misspelt registration
  // fails during construction rather than at the first call. Serving the same method twice
  // replaces the earlier handler.
  auto it = table_.find({endpoint, method});
  // Only methods of the client's table can be served.
  if (it == table_.end() || it->second->streaming)
    throw std::logic_error(endpoint + "." + method + " is no unary method of the method table");
  handlers_[{endpoint, method}] = std::move(handler);
}

// Queues one copy of the reply per time, and each matching call takes one from the front. Further
// calls append: two replies queued now and one later answer the next three calls in that order.
// The name is not checked, so a fault for a method outside the table is accepted but never
// reached.
void Dispatcher::failNext(const std::string& endpoint, const std::string& method, Reply reply,
                          int times) {
  for (int i = 0; i < times; ++i) faults_[{endpoint, method}].next.push_back(reply);
}

void Dispatcher::failAlways(const std::string& endpoint, const std::string& method, Reply reply) {
  // Stays in force until it is replaced or clearFaults() runs. Replies queued by failNext are used
  // up before this one applies.
  faults_[{endpoint, method}].always = std::move(reply);
}

// Unlike failNext, these faults need a known user, so they take effect only after the argument and
// session checks have passed.
void Dispatcher::failNextFor(UserId user, const std::string& endpoint, const std::string& method,
                             const proto::ProtocolException& error, int times) {
  for (int i = 0; i < times; ++i) {
    userFaults_[{user, {endpoint, method}}].push_back(
        Reply::typedError(std::string(error.protocolClassName()), error.toJson(), statusFor(error)));
  }
}

void Dispatcher::failGetRoom(std::int64_t roomId, Reply reply) {
  // One reply per room, replaced by a later call for the same room. It is not used up by getRoom
  // calls and lasts until clearFaults().
  roomFaults_.insert_or_assign(roomId, std::move(reply));
}

void Dispatcher::loseReplyNext(const std::string& endpoint, const std::string& method, int times) {
  // Counts add up: calling with 2 and then with 1 loses three replies.
  lostReplies_[{endpoint, method}] += times;
}

// Drops injected faults and pending holds together. Registered handlers and the download settings
// in storageFaults_ are left as they are.
void Dispatcher::clearFaults() {
  lostReplies_.clear();
  faults_.clear();
  userFaults_.clear();
  roomFaults_.clear();
  holds_.clear();
}

void Dispatcher::holdNext(const std::string& endpoint, const std::string& method,
                          std::shared_ptr<Gate> gate, int times) {
  // The queued holds share a single gate. They go into the same queue as the entries of delayNext,
  // so the two kinds apply in the order they were added.
  for (int i = 0; i < times; ++i) holds_[{endpoint, method}].push_back(Hold{gate, {}});
}

void Dispatcher::delayNext(const std::string& endpoint, const std::string& method,
                           std::chrono::milliseconds delay, int times) {
  for (int i = 0; i < times; ++i) holds_[{endpoint, method}].push_back(Hold{nullptr, delay});
}

Reply Dispatcher::answerHeld(const RecordedRequest& request) {
  // The call is answered in full before the hold is looked up, so the model has already changed
  // while the reply waits. Injected failures are held as well: failNext together with holdNext
  // gives a failure that arrives late.
  Reply reply = answerCall(request);
  auto h = holds_.find({request.endpoint().toStdString(), request.rpcMethod()});
  // A drained queue stays in the map as an empty one, so finding the key does not prove that a
  // hold is waiting.
  if (h == holds_.end() || h->second.empty()) return reply;
  Hold hold = std::move(h->second.front());
  h->second.pop_front();
  // An entry from delayNext has a null gate and one from holdNext a zero delay, so normally just
  // one of these two lines acts.
  if (hold.gate) reply.heldBy(std::move(hold.gate));
  if (hold.delay.count() > 0) reply.after(hold.delay);
  return reply;
}

bool Dispatcher::serves(const std::string& endpoint, const std::string& method) const {
  return handlers_.count({endpoint, method}) != 0;
}

std::vector<std::string> Dispatcher::servedMethods() const {
  std::vector<std::string> out;
  // Walks the method table instead of handlers_, so the names come out in table order.
  for (const rpc::MethodInfo& m : rpc::allMethods()) {
    if (serves(std::string(m.endpoint), std::string(m.method)))
      out.push_back(std::string(m.endpoint) + "." + std::string(m.method));
  }
  return out;
}

Reply Dispatcher::answer(const RecordedRequest& request) {
  // The envelopes see each request first, whatever its verb, and normal routing goes on only if
  // they return nothing.
  if (auto envelope = envelopes_.answer(request)) return *envelope;
  if (request.verb == "GET") return answerGet(request);
  if (request.verb != "POST") return textReply(405, "only POST calls and GET downloads");
  // Beats are matched by path prefix and have to branch off here, before answerHeld treats the
  // path as an endpoint of the method table.
  if (request.endpoint().startsWith(u"pulse/beat/")) return answerBeat(request);
  return answerHeld(request);
}

Reply Dispatcher::answerGet(const RecordedRequest& request) {
  // The path still carries its query string, which is why the admin routes below match a prefix
  // ending in "?". Without a query such a route falls through to the final 404.
  const QString path = request.endpoint();
  if (auto avatar = AvatarFiles::answer(path)) return *avatar;
  if (path.startsWith(u"uploaded-avatars/")) {
    // 17 is the length of "uploaded-avatars/"; the rest of the path is the key. For "media/"
    // further down the same cut is 6.
    auto file = model_.uploadedAvatar(path.mid(17).toStdString());
    if (!file) return Reply::empty(404);
    // This QByteArray constructor copies the bytes, so the reply does not depend on the local file
    // object after the return.
    return Reply::raw(200,
                      QByteArray(reinterpret_cast<const char*>(file->first.data()),
                                 static_cast<qsizetype>(file->first.size())),
                      QByteArray::fromStdString(file->second));
  }
  if (path.startsWith(u"media/")) {
    // Counted before any fault or lookup, so stalled, failed and unknown downloads are included.
    ++storageGets_;
    // Stalling wins over a configured status, and both come before the token lookup, so they apply
    // to unknown tokens too.
    if (storageFaults_.stall) return Reply::faulty(Reply::Fault::noHeaders);
    if (storageFaults_.status) return Reply::empty(*storageFaults_.status);
    const std::string token = path.mid(6).toStdString();
    auto file = model_.mediaByToken(token);
    if (!file) return Reply::empty(404);
    // A configured content type overrides the one stored with the file.
    Reply reply = Reply::raw(200,
                             QByteArray(reinterpret_cast<const char*>(file->bytes.data()),
                                        static_cast<qsizetype>(file->bytes.size())),
                             storageFaults_.contentType.value_or(QByteArray::fromStdString(file->contentType)));
    if (storageFaults_.stallAfter) {
      reply.stallAfter = storageFaults_.stallAfter;
      reply.noContentLength = true;
    }
    return reply;
  }
  // The base address answers, so a client can tell the server is there.
  if (path.isEmpty()) return textReply(200, "quorvale test server");
  if (path.startsWith(u"admin/revoke-sessions?")) {
    const QUrlQuery query(path.mid(path.indexOf(u'?') + 1));
    // FullyDecoded turns percent escapes back into characters, so %40 in the query reaches the
    // model as @.
    const std::string email =
        query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded).toStdString();
    return model_.revokeAccountTokens(email) ? Reply::empty(204) : Reply::empty(404);
  }
  // Seeds an announcement: email, kind, title, body, url (optional), severity.
  if (path.startsWith(u"admin/announce?")) {
    const QUrlQuery query(path.mid(path.indexOf(u'?') + 1));
    const auto item = [&query](const char* key) {
      return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
    };
    const auto user = model_.userIdForEmail(item("email"));
    if (!user) return Reply::empty(404);
    proto::AnnouncementView a;
    // queryItemValue gives an empty string for a missing key, so a missing kind and an empty one
    // both become "text". Severity falls back to "info" in the same way.
    a.kind = item("kind").empty() ? "text" : item("kind");
    a.title = item("title");
    a.body = item("body");
    // Tests for the key rather than the value: "url=" sets an empty url, while leaving it out
    // keeps the field unset.
    if (query.hasQueryItem(QStringLiteral("url"))) a.url = item("url");
    a.severity = item("severity").empty() ? "info" : item("severity");
    Json out = Json::object();
    out["id"] = model_.addAnnouncement(*user, std::move(a));
    return Reply::json(out);
  }
  // Posts a line as another user (a second client stand-in for end-to-end tests): email, room
  // (a room name that user sees), text.
  if (path.startsWith(u"admin/post?")) {
    const QUrlQuery query(path.mid(path.indexOf(u'?') + 1));
    const auto item = [&query](const char* key) {
      return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
    };
    const auto user = model_.userIdForEmail(item("email"));
    // Empty text gets the same 404 as an unknown email, before any room is looked up.
    if (!user || item("text").empty()) return Reply::empty(404);
    RoomQuery rooms;
    // The search narrows the list and the loop then insists on the exact name, skipping rooms that
    // have none. If several rooms share the name, the first one listed gets the message. A room
    // beyond the limit of 200 results is not found.
    rooms.search = item("room");
    rooms.limit = 200;
    for (const auto& room : model_.listRooms(*user, rooms)) {
      if (!room.name || *room.name != item("room")) continue;
      Json out = Json::object();
      out["eventId"] = model_.postMessage(room.id, *user, item("text")).matrixEventId;
      return Reply::json(out);
    }
    return Reply::empty(404);
  }
  // Both routes take an email and return a code, so they share the parsing; the prefix is tested
  // again below to choose which code to read.
  if (path.startsWith(u"admin/verification-code?") ||
      path.startsWith(u"admin/password-reset-code?")) {
    const QUrlQuery query(path.mid(path.indexOf(u'?') + 1));
    const std::string email =
        query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded).toStdString();
    auto code = path.startsWith(u"admin/verification-code?") ? model_.verificationCode(email)
                                                              : model_.passwordResetCode(email);
    if (!code) return Reply::empty(404);
    Json out = Json::object();
    out["code"] = *code;
    return Reply::json(out);
  }
  return Reply::empty(404);
}

Reply Dispatcher::answerCall(const RecordedRequest& request) {
  const Json body = request.json();
  const std::string endpoint = request.endpoint().toStdString();
  const std::string method = request.rpcMethod();
  const std::string name = endpoint + "." + method;

  // This comes before the faults, so a name outside the table gets 501 even if a fault was queued
  // for it.
  auto row = table_.find({endpoint, method});
  if (row == table_.end())
    return textReply(501, name + " is no method of the client and not served by the test server");
  const rpc::MethodInfo& info = *row->second;

  // Injected faults come ahead of the argument and session checks, so they hit a call whatever its
  // body or token. The reply is moved out before pop_front() destroys its slot.
  if (auto f = faults_.find({endpoint, method}); f != faults_.end()) {
    if (!f->second.next.empty()) {
      Reply r = std::move(f->second.next.front());
      f->second.next.pop_front();
      return r;
    }
    // Returned as a copy, so the stored reply serves the next call as well.
    if (f->second.always) return *f->second.always;
  }
  if (endpoint == "messenger" && method == "getRoom" && !roomFaults_.empty()) {
    // The body is not yet checked at this point, so the key and its type are tested here. On a
    // body that is no object, find() returns end() and the call goes on to the argument check.
    const auto id = body.find("roomId");
    if (id != body.end() && id->is_number_integer()) {
      if (auto f = roomFaults_.find(id->get<std::int64_t>()); f != roomFaults_.end()) return f->second;
    }
  }

  try {
    // Runs before the handler lookup, so a malformed call to an unserved method is answered 400,
    // not 501.
    checkArguments(info, body);
  } catch (const Malformed& e) {
    return textReply(400, e.what());
  }

  auto handler = handlers_.find({endpoint, method});
  if (handler == handlers_.end()) return textReply(501, name + " is not served by the test server");

  std::optional<UserId> user;
  if (info.authenticated) {
    auto token = bearerToken(request);
    // A missing header and a token the model does not know both leave user empty and end in the
    // same typed 401.
    if (token) user = model_.userForSessionToken(*token);
    if (!user) {
      proto::MessengerNotAuthenticatedException e(std::string("no valid messenger session"));
      return Reply::typedError(std::string(e.protocolClassName()), e.toJson(), 401);
    }
  } else if (request.header(QByteArrayLiteral("authorization"))) {
    // The reverse case is refused too: a method that needs no session must not be sent with a
    // token.
    return textReply(400, name + " is sent without an authorization header");
  }

  if (user) {
    // Sits after authentication because the key includes the user id. Other users calling the same
    // method are unaffected.
    if (auto f = userFaults_.find({*user, {endpoint, method}}); f != userFaults_.end() && !f->second.empty()) {
      Reply r = std::move(f->second.front());
      f->second.pop_front();
      return r;
    }
  }

  try {
    Call call(request, body, user);
    // The handler finishes before the lost-reply check, so its changes to the model stay while the
    // client sees the connection close without an answer. This is how a retry after a lost reply
    // can be exercised. A handler that throws skips the check and leaves the count unchanged.
    Reply served = Reply::json(handler->second(call));
    if (auto lost = lostReplies_.find({endpoint, method}); lost != lostReplies_.end() && lost->second > 0) {
      --lost->second;
      return Reply::faulty(Reply::Fault::closeBeforeHeaders);
    }
    return served;
  } catch (const proto::ProtocolException& e) {
    // Protocol exceptions travel as typed JSON with their class name; the catches below answer in
    // plain text.
    return Reply::typedError(std::string(e.protocolClassName()), e.toJson(), statusFor(e));
  } catch (const BadRequest& e) {
    return textReply(400, name + ": " + e.what());
  } catch (const Forbidden& e) {
    return textReply(403, name + ": " + e.what());
  } catch (const Conflict& e) {
    return textReply(409, name + ": " + e.what());
  } catch (const proto::DecodeFailure& e) {
    // Decoding errors and unexpected exceptions pass through redactSecrets before their text goes
    // into the reply.
    return textReply(400, name + ": bad argument: " + redactSecrets(e.what()));
  } catch (const std::exception& e) {
    // Has to remain the last catch: the first matching clause wins, and this one would otherwise
    // swallow the more specific standard exceptions and turn them into 500.
    return textReply(500, name + ": " + redactSecrets(e.what()));
  }
}

void Dispatcher::registerHandlers() {
  // Capturing m by reference in the handlers binds to the Model itself, not to this local name, so
  // the captures stay valid after the function returns. The locals null and roomQuery do end here
  // and must be captured by value.
  Model& m = model_;
  // A default-constructed Json is null; handlers without a result return a copy of it.
  const Json null;

  registerAuthHandlers();
  registerCrmHandlers();

  // ---- messenger: session
  serve("messenger", "session", [&m](const Call& c) {
    return m.openSession(c.as<proto::MessengerAuthContext>("ctx")).toJson();
  });
  serve("messenger", "refresh", [&m](const Call& c) {
    return m.refreshSession(c.as<proto::MessengerAuthContext>("ctx"), c.optText("previousToken"))
        .toJson();
  });

  // ---- messenger: rooms
  auto roomQuery = [](const Call& c) {
    // Used by listRooms and listRoomsPage, so both read the same keys. Just limit is required; the
    // other filters stay unset when not given.
    RoomQuery q;
    q.productId = c.optInteger("productId");
    q.state = c.as<std::optional<proto::RoomState>>("state");
    q.search = c.optText("search");
    q.includeArchived = c.optFlag("includeArchived");
    q.limit = c.integer("limit");
    q.cursor = c.optText("cursor");
    return q;
  };
  serve("messenger", "listRooms",
        [&m, roomQuery](const Call& c) { return listJson(m.listRooms(c.user(), roomQuery(c))); });
  serve("messenger", "listRoomsPage", [&m, roomQuery](const Call& c) {
    return m.listRoomsPage(c.user(), roomQuery(c)).toJson();
  });
  serve("messenger", "getRoom",
        [&m](const Call& c) { return m.getRoom(c.user(), c.integer("roomId")).toJson(); });
  serve("messenger", "createDirect", [&m](const Call& c) {
    return m.createDirect(c.user(), c.integer("peerMessengerUserId")).toJson();
  });
  serve("messenger", "createGroup", [&m](const Call& c) {
    return m
        .createGroup(c.user(), c.text("name"),
                     c.as<std::vector<std::int64_t>>("memberMessengerUserIds"),
                     c.optInteger("productId"))
        .toJson();
  });
  serve("messenger", "listKnownContacts",
        [&m](const Call& c) { return listJson(m.knownContacts(c.user())); });
  registerRoomHandlers();

  // ---- messenger: messages
  serve("messenger", "listMessages", [&m](const Call& c) {
    return m.listMessages(c.user(), c.integer("roomId"), c.optText("fromToken"), c.integer("limit"))
        .toJson();
  });
  serve("messenger", "sendMessage", [&m](const Call& c) {
    // roomId, body, msgType and clientTxnId are required, the remaining fields optional. The id
    // lists are optional vectors, so a list that was not given stays distinct from an empty one.
    OutgoingMessage out;
    out.roomId = c.integer("roomId");
    out.body = c.text("body");
    out.msgType = c.text("msgType");
    out.clientTxnId = c.text("clientTxnId");
    out.threadId = c.optText("threadId");
    out.replyToMatrixEventId = c.optText("replyToMatrixEventId");
    out.attachment = c.as<std::optional<proto::AttachmentRef>>("attachment");
    out.mentionedMessengerUserIds =
        c.as<std::optional<std::vector<std::int64_t>>>("mentionedMessengerUserIds");
    out.albumId = c.optText("albumId");
    out.forwardedFromName = c.optText("forwardedFromName");
    out.forwardedFromMessengerUserId = c.optInteger("forwardedFromMessengerUserId");
    out.forwardedFromRoomId = c.optInteger("forwardedFromRoomId");
    out.forwardedFromEventId = c.optText("forwardedFromEventId");
    out.sharedContactMessengerUserId = c.optInteger("sharedContactMessengerUserId");
    out.stickerId = c.optInteger("stickerId");
    out.sharedContactListMessengerUserIds =
        c.as<std::optional<std::vector<std::int64_t>>>("sharedContactListMessengerUserIds");
    out.sharedContactListLabel = c.optText("sharedContactListLabel");
    return m.sendMessage(c.user(), out).toJson();
  });
  serve("messenger", "markRead", [&m](const Call& c) {
    return Json(m.markRead(c.user(), c.integer("roomId"), c.text("matrixEventId"),
                           c.optText("threadRootEventId")));
  });
  serve("messenger", "confirmDelivery", [&m, null](const Call& c) {
    m.confirmDelivery(c.user(), c.as<std::vector<std::string>>("matrixEventIds"));
    return null;
  });

  // ---- messenger: settings, presence, language
  serve("messenger", "getNotificationSettings",
        [&m](const Call& c) { return m.notificationSettings(c.user()).toJson(); });
  serve("messenger", "setNotificationSettings", [&m, null](const Call& c) {
    // Just showMessagePreview is required. The others reach the model as nullopt when not given,
    // which is different from false.
    NotificationSettingsChange change;
    change.showMessagePreview = c.flag("showMessagePreview");
    change.sendReadReceipts = c.optFlag("sendReadReceipts");
    change.discoverable = c.optFlag("discoverable");
    change.whoCanMessageMe = c.optText("whoCanMessageMe");
    change.showCardsOnCall = c.optFlag("showCardsOnCall");
    change.presenceHidden = c.optFlag("presenceHidden");
    m.setNotificationSettings(c.user(), change);
    return null;
  });
  serve("messenger", "listAnnouncements", [&m](const Call& c) {
    // Starts as an explicit array, so a user without announcements gets [] and not null.
    Json out = Json::array();
    for (const auto& a : m.listAnnouncements(c.user())) out.push_back(a.toJson());
    return out;
  });
  serve("messenger", "markAnnouncementSeen", [&m, null](const Call& c) {
    m.markAnnouncementSeen(c.user(), c.integer("announcementId"));
    return null;
  });
  serve("messenger", "presenceHeartbeat", [&m, null](const Call& c) {
    m.presenceHeartbeat(c.user());
    return null;
  });
  serve("messenger", "setPresence", [&m, null](const Call& c) {
    m.setPresence(c.user(), c.optInteger("currentRoomId"), c.flag("foreground"));
    return null;
  });
  serve("messenger", "subscribePresence", [&m](const Call& c) {
    return listJson(m.subscribePresence(c.user(), c.as<std::vector<std::int64_t>>("userIds")));
  });
  serve("messenger", "listRoomBotCommands",
        [&m](const Call& c) { return listJson(m.listRoomBotCommands(c.user(), c.integer("roomId"))); });
  serve("messenger", "roomTaskStats",
        [&m](const Call& c) { return m.roomTaskStats(c.user(), c.integer("roomId")).toJson(); });
  serve("messenger", "getContactCard", [&m](const Call& c) {
    auto card = m.contactCardFor(c.user(), c.integer("messengerUserId"));
    // No card is a normal result here and is sent as JSON null, not as an error. The two locale
    // getters below treat a missing locale the same way.
    return card ? card->toJson() : proto::Json();
  });
  serve("messenger", "testPush", [&m](const Call& c) { return m.testPush(c.user()).toJson(); });
  serve("messenger", "myUiLocale", [&m](const Call& c) {
    auto locale = m.uiLocale(c.user());
    return locale ? Json(*locale) : Json();
  });
  serve("messenger", "setUiLocale", [&m, null](const Call& c) {
    m.setUiLocale(c.user(), c.text("locale"));
    return null;
  });
  serve("messenger", "setDisplayName", [&m, null](const Call& c) {
    m.setDisplayName(c.user(), c.text("displayName"));
    return null;
  });
  serve("messenger", "myProfileLocale", [&m](const Call& c) {
    auto locale = m.profileLocale(c.user());
    return locale ? Json(*locale) : Json();
  });
  serve("messenger", "setDefaultProfileLocale", [&m, null](const Call& c) {
    m.setDefaultProfileLocale(c.user(), c.text("locale"));
    return null;
  });

  // ---- account links of another product
  serve("connectIdentityLink", "previewLinkCode", [&m](const Call& c) {
    return m.previewLinkCode(c.user(), c.text("code")).toJson();
  });
  serve("connectIdentityLink", "redeemLinkCode", [&m](const Call& c) {
    return m.redeemLinkCode(c.user(), c.text("code")).toJson();
  });

  // ---- messenger: attachments
  serve("messenger", "uploadAttachment", [&m](const Call& c) {
    return m
        .uploadAttachment(c.user(), c.bytes("bytes"), c.text("mimeType"),
                          c.text("originalFilename"))
        .toJson();
  });
  serve("messenger", "getAttachmentUrl", [&m](const Call& c) {
    return m.attachmentUrl(c.user(), c.text("mxcUrl"), c.flag("thumbnail")).toJson();
  });
  serve("messenger", "downloadAttachment",
        [&m](const Call& c) { return m.downloadAttachment(c.user(), c.text("mxcUrl")).toJson(); });
  registerMessageIoHandlers();
  registerCallHandlers();
  registerContactHandlers();
  registerPulseHandlers();
  registerStickerHandlers();
  registerBotHandlers();
  registerIntegrationHandlers();
  registerSupportHandlers();
  registerPlatformAdminHandlers();
}

// Gives an empty string when there is no bearer header, so callers cannot tell that apart from an
// empty token.
std::string Call::session() const {
  return bearerToken(request_).value_or(std::string());
}

}  // namespace kiv::testserver
