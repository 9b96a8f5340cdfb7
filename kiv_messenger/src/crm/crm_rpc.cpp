/*
 * Sends CRM requests and turns their answers into typed values. The public methods wrap one
 * endpoint call in a lambda and pass it to call(); where the answer is JSON text, a free coroutine
 * awaits the text and parses it. Those coroutines take the CrmRpc by value, so a temporary adapter
 * may go away while its request runs. The context read also keeps the cache copy: it writes the
 * copy after a good answer, drops it on denial and reads it back on a transport failure.
 * Activities sent directly and from the outbox meet in sendActivity.
 */
#include "crm/crm_rpc.h"

#include <utility>

#include <QJsonDocument>
#include <QPointer>
#include <QUuid>

#include "cache/messenger_cache_store.h"
#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

namespace {

std::string utf8(const QString& s) {
  return s.toStdString();
}

proto::Json parseText(const std::string& text) {
  return proto::parseJson(text);
}

// Reads the server's answer and the cached copy alike, so both pass the same checks. One entry
// that does not read fails the whole list; no partial list comes back.
std::vector<CrmSpaceInfo> readSpaces(const std::string& text) {
  const proto::Json json = parseText(text);
  if (!json.is_array()) throw proto::TypeError("CRM context: the text is no JSON list");
  std::vector<CrmSpaceInfo> out;
  out.reserve(json.size());
  for (const auto& e : json) out.push_back(CrmSpaceInfo::fromJson(e));
  return out;
}

// The result points into `json`, so the caller must keep that value alive for as long as it walks
// the list.
const proto::Json& listUnder(const proto::Json& json, const char* key) {
  if (!json.is_object()) throw proto::TypeError("CRM answer: the text is no JSON object");
  const auto it = json.find(key);
  if (it == json.end() || !it->is_array())
    throw proto::TypeError(std::string("CRM answer: \"") + key + "\" is no list");
  return *it;
}

// Accepts whole numbers that fit a signed 64-bit value. 7 passes; 7.0, "7" and a missing member
// throw, and so does 9223372036854775808, one above INT64_MAX, which is held as unsigned and would
// turn negative in the cast.
std::int64_t integerMember(const proto::Json& activity, const char* key) {
  const auto it = activity.find(key);
  if (it == activity.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
    throw std::invalid_argument(std::string("CRM activity: \"") + key + "\" is no integer");
  }
  return it->is_number_unsigned() ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                                  : it->get<std::int64_t>();
}

// A member's JSON text; a missing member counts as null.
std::string jsonMember(const proto::Json& activity, const char* key) {
  const auto it = activity.find(key);
  return it == activity.end() ? std::string("null") : proto::dumpJson(*it);
}

// The order of the tests matters: is_number() holds for integers too, so the integer test comes
// first and large ids keep their exact value instead of passing through double. Objects and arrays
// are left for the last line, which goes through JSON text.
QVariant variantOf(const proto::Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return QVariant::fromValue<qint64>(value.get<std::int64_t>());
  if (value.is_number()) return value.get<double>();
  if (value.is_null()) return QVariant();
  return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).toVariant();
}

// Reads the spaces from the server, with the cache copy as the fallback. A handler cannot contain
// co_await, so the failure is kept in `failure` and the cache work is done after the catch block.
QCoro::Task<std::vector<CrmSpaceInfo>> readContext(CrmRpc rpc) {
  // The store as it is now; it may close while a call runs.
  QPointer<MessengerCacheStore> store = rpc.cacheStore();
  const QString key = QString::fromLatin1(kCrmContextKey);
  std::exception_ptr failure;
  try {
    auto fetching = rpc.call<std::string>([](rpc::Client& c) { return c.crm.getContext(); });
    const std::string text = co_await fetching;
    // Parsed before it is stored, so an answer that does not read cannot replace a good copy.
    std::vector<CrmSpaceInfo> spaces = readSpaces(text);
    if (store) {
      auto storing = store->putCrm(key, QString::fromStdString(text));
      co_await storing;
    }
    co_return spaces;
  } catch (...) {
    failure = std::current_exception();
  }
  // After a denial the copy must go, or a later offline start would still show the spaces. The
  // denial itself is then rethrown below, as it is no transport failure.
  if (isCrmAccessDenied(failure) && store) {
    auto removing = store->removeCrm(key);
    co_await removing;
  }
  if (!isCrmTransportFailure(failure) || !store) std::rethrow_exception(failure);
  auto reading = store->getCrm(key);
  const std::optional<QString> cached = co_await reading;
  // With no copy to show, the caller gets the failure of the request.
  if (!cached) std::rethrow_exception(failure);
  bool damaged = false;
  try {
    co_return readSpaces(utf8(*cached));
  } catch (...) {
    damaged = true;
  }
  // The copy that did not read is dropped so the next offline start does not stumble over it. The
  // caller still gets the request's failure, not the parse error.
  if (damaged && store) {
    auto removing = store->removeCrm(key);
    co_await removing;
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::vector<CrmPipelineInfo>> readPipelines(CrmRpc rpc, std::int64_t spaceId) {
  auto fetching = rpc.call<std::string>(
      [spaceId](rpc::Client& c) { return c.crm.listPipelines(spaceId); });
  const std::string text = co_await fetching;
  const proto::Json json = parseText(text);
  std::vector<CrmPipelineInfo> out;
  for (const auto& e : listUnder(json, "pipelines")) out.push_back(CrmPipelineInfo::fromJson(e));
  co_return out;
}

// Asks for the company kind alone and reads just the "companies" list of the answer.
QCoro::Task<std::vector<proto::CrmCompanyView>> readSearch(CrmRpc rpc, std::int64_t spaceId,
                                                           std::string query) {
  auto fetching = rpc.call<std::string>([spaceId, query](rpc::Client& c) {
    return c.crm.search(spaceId, query, {proto::CrmEntityKind::company});
  });
  const std::string text = co_await fetching;
  const proto::Json json = parseText(text);
  std::vector<proto::CrmCompanyView> out;
  for (const auto& e : listUnder(json, "companies")) out.push_back(proto::CrmCompanyView::fromJson(e));
  co_return out;
}

// Flattens the top level of the answer into a map: a null becomes an invalid QVariant, a nested
// object or list a variant map or list, and an empty object an empty map.
QCoro::Task<CrmProposalStatus> readProposalStatus(CrmRpc rpc, std::int64_t proposalId) {
  auto fetching = rpc.call<std::string>(
      [proposalId](rpc::Client& c) { return c.crm.getProposalStatus(proposalId); });
  const std::string text = co_await fetching;
  const proto::Json json = parseText(text);
  if (!json.is_object()) throw proto::TypeError("CRM proposal status: the text is no JSON object");
  CrmProposalStatus out;
  for (const auto& [k, v] : json.items()) out.emplace(QString::fromStdString(k), variantOf(v));
  co_return out;
}

// The checks run inside the coroutine, so a bad activity shows up as the failure of the awaited
// task, before a request is made. "fields" and "nextStep" travel as JSON text:
// {"spaceId":7,"dealVersion":3,"fields":{"a":1}} sends {"a":1} and, for the missing step, the text
// null.
QCoro::Task<proto::CrmChangesetView> sendActivity(CrmRpc rpc, proto::Json activity,
                                                  QString clientTxnId) {
  if (!activity.is_object()) throw std::invalid_argument("CRM activity: no JSON object");
  const std::int64_t spaceId = integerMember(activity, "spaceId");
  const std::int64_t dealVersion = integerMember(activity, "dealVersion");
  const std::string fields = jsonMember(activity, "fields");
  const std::string nextStep = jsonMember(activity, "nextStep");
  const std::string key = utf8(clientTxnId);
  auto sending = rpc.call<proto::CrmChangesetView>(
      [spaceId, fields, key, nextStep, dealVersion](rpc::Client& c) {
        return c.crm.addActivity(spaceId, fields, key, nextStep, dealVersion);
      });
  proto::CrmChangesetView changes = co_await sending;
  co_return changes;
}

// The row's own transaction id goes along as the key, so sending a row again repeats the same key.
// A body that does not parse fails before a request, and the returned changes are dropped.
QCoro::Task<> sendQueued(CrmRpc rpc, OutboxItem row) {
  const proto::Json activity = proto::parseJson(utf8(row.body));
  auto sending = sendActivity(std::move(rpc), activity, row.clientTxnId);
  co_await sending;
}

}  // namespace

// Rethrows to test the type, since an exception_ptr cannot be inspected directly. `error` must
// hold an exception: rethrowing a null pointer is undefined.
bool isCrmAccessDenied(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const proto::CrmAccessDenied&) {
    return true;
  } catch (...) {
  }
  return false;
}

CrmRpc::CrmRpc(std::shared_ptr<rpc::Client> client, Lookups lookups)
    : client_(std::move(client)), lookups_(std::move(lookups)) {}

// The client is fixed here, while the empty lookups follow whichever runtime is running at the
// time of a call.
CrmRpc CrmRpc::overRuntime() {
  return CrmRpc(KivMessenger::runtime().sharedClient());
}

// The lookups keep a bare pointer, so the runtime object must outlive this CrmRpc and its copies.
CrmRpc CrmRpc::over(MessengerRuntime& runtime) {
  MessengerRuntime* r = &runtime;
  return CrmRpc(runtime.sharedClient(),
                Lookups{.sessionManager = [r] { return r->sessionManager(); },
                        .cacheStore = [r] { return r->cacheStore(); }});
}

// Seven characters of prefix and 36 of UUID make a key of 43 characters.
QString CrmRpc::newIdempotencyKey() {
  return QStringLiteral("crm-ui:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

SessionManagerLookup CrmRpc::sessionManagerLookup() const {
  if (lookups_.sessionManager) return lookups_.sessionManager;
  return [] { return KivMessenger::runtime().sessionManager(); };
}

MessengerCacheStore* CrmRpc::cacheStore() const {
  return lookups_.cacheStore ? lookups_.cacheStore() : KivMessenger::runtime().cacheStore();
}

QCoro::Task<std::vector<CrmSpaceInfo>> CrmRpc::context() const {
  return readContext(*this);
}

QCoro::Task<std::vector<CrmPipelineInfo>> CrmRpc::pipelines(std::int64_t spaceId) const {
  return readPipelines(*this, spaceId);
}

QCoro::Task<proto::CrmDealPage> CrmRpc::deals(std::int64_t spaceId,
                                              std::optional<std::string> cursor,
                                              std::optional<std::int64_t> assigneeId, bool overdue,
                                              std::optional<std::int64_t> ownerUserId,
                                              std::optional<std::int64_t> segmentId,
                                              std::optional<std::string> text) const {
  // Captured by copy, because this function returns before the answer arrives and its parameters
  // go with it. listDeals takes the owner and the segment before the assignee, unlike this method;
  // the three share one type, so a swapped pair would still compile.
  return call<proto::CrmDealPage>([=](rpc::Client& c) {
    return c.crm.listDeals(spaceId, cursor, ownerUserId, segmentId, assigneeId,
                           std::optional<bool>(overdue), text);
  });
}

QCoro::Task<proto::CrmDealView> CrmRpc::deal(std::int64_t dealId) const {
  return call<proto::CrmDealView>([dealId](rpc::Client& c) { return c.crm.getDeal(dealId); });
}

QCoro::Task<proto::CrmCompanyDetails> CrmRpc::company(std::int64_t companyId) const {
  return call<proto::CrmCompanyDetails>(
      [companyId](rpc::Client& c) { return c.crm.getCompany(companyId); });
}

QCoro::Task<std::vector<proto::CrmCompanyView>> CrmRpc::companies(
    std::int64_t spaceId, std::optional<std::int64_t> afterCompanyId) const {
  // The method table types this cursor as text: the last id goes as its decimal text.
  std::optional<std::string> cursor;
  if (afterCompanyId) cursor = std::to_string(*afterCompanyId);
  return call<std::vector<proto::CrmCompanyView>>(
      [spaceId, cursor](rpc::Client& c) { return c.crm.listCompanies(spaceId, cursor); });
}

QCoro::Task<std::vector<proto::CrmCompanyView>> CrmRpc::searchCompanies(std::int64_t spaceId,
                                                                        QString query) const {
  return readSearch(*this, spaceId, utf8(query));
}

QCoro::Task<std::vector<proto::CrmUserView>> CrmRpc::assignableUsers(
    std::int64_t spaceId, std::int64_t segmentId) const {
  return call<std::vector<proto::CrmUserView>>([spaceId, segmentId](rpc::Client& c) {
    return c.crm.getAssignableUsers(spaceId, segmentId);
  });
}

QCoro::Task<CrmProposalStatus> CrmRpc::proposalStatus(std::int64_t proposalId) const {
  return readProposalStatus(*this, proposalId);
}

QCoro::Task<proto::CrmChangesetView> CrmRpc::activity(proto::Json activity,
                                                      QString clientTxnId) const {
  return sendActivity(*this, std::move(activity), std::move(clientTxnId));
}

QCoro::Task<proto::AttachmentUrl> CrmRpc::attachmentUrl(QString mxcUrl, bool thumbnail) const {
  const std::string address = utf8(mxcUrl);
  return call<proto::AttachmentUrl>([address, thumbnail](rpc::Client& c) {
    return c.messenger.getAttachmentUrl(address, thumbnail);
  });
}

std::function<QCoro::Task<>(OutboxItem)> CrmRpc::outboxSender() const {
  // The sender holds its own copy of the adapter and may outlive the one it was made from.
  return [rpc = *this](OutboxItem row) { return sendQueued(rpc, std::move(row)); };
}

}  // namespace kiv::messenger
