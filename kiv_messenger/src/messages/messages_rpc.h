/*
 * Splits the message calls into an abstract interface and one client-backed class, so callers can
 * depend on MessagesRpc alone. Each operation returns a QCoro task that carries the reply, if
 * there is one. The client-backed class keeps a shared client and a callable that finds the
 * session manager; it stores the callable instead of a manager so that each call starts with the
 * session current at that moment. The client, runtime and manager types are only forward-declared
 * here, so code that uses their members must include their own headers.
 */
#pragma once
// The server's message operations as the messages controller, the attachment transport and the
// outbox reach them. MessagesRpc is the seam (tests give a scriptable fake); ClientMessagesRpc
// is the one real implementation over the `messenger` endpoint of the RPC client.
//
//   auto rpc = std::make_shared<ClientMessagesRpc>(runtime.sharedClient());
//   auto page = co_await rpc->listMessages(roomId, std::nullopt);      // always 50 items
//
// ClientMessagesRpc adds three things to the endpoint: it takes the running session's manager
// (a state error before any request when there is none), runs every call through
// withAuthRetry, and fixes page, thread page and search sizes at 50. It sets no time limit;
// typed server failures reach the caller unchanged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"

namespace kiv::rpc {
// An incomplete type is enough for holding and copying a shared_ptr; creating the client or
// calling into it needs the full definition.
class Client;
}

namespace kiv::messenger {

class MessengerRuntime;
class MessengerSessionManager;

// The optional arguments of sendMessage; absent ones are sent as absent values.
struct SendMessageOptions {
  // Each optional separates absent from empty: a default-constructed options object carries no
  // values at all, while a threadId of "" counts as present and is passed on as an empty string.
  std::optional<std::string> threadId;
  std::optional<std::string> replyToMatrixEventId;
  // Holds at most one attachment. uploadAttachment yields this type, so an upload has to finish
  // before its result can be put here.
  std::optional<proto::AttachmentRef> attachment;
  std::optional<std::vector<std::int64_t>> mentionedMessengerUserIds;
  std::optional<std::string> albumId;
  // The four forwarded fields are independent: no check requires them to be set together or to
  // agree.
  std::optional<std::string> forwardedFromName;
  std::optional<std::int64_t> forwardedFromMessengerUserId;
  std::optional<std::int64_t> forwardedFromRoomId;
  std::optional<std::string> forwardedFromEventId;
  std::optional<std::int64_t> stickerId;
};

// Strings, vectors and bytes are taken by value, so an implementation can keep them for the life
// of its task, and the caller's originals may go away while it is suspended. With reference
// parameters, a suspended coroutine could be left with dangling ones.
class MessagesRpc {
 public:
  virtual ~MessagesRpc() = default;

  // The token is the only paging input; there is no size parameter, so a caller cannot ask for a
  // shorter page.
  virtual QCoro::Task<proto::MessengerMessageListPage> listMessages(
      std::int64_t roomId, std::optional<std::string> fromToken) = 0;
  virtual QCoro::Task<proto::MessengerMessageListPage> listThreadMessages(
      std::int64_t roomId, std::string threadRootEventId, std::optional<std::string> fromToken) = 0;
  // Default arguments are picked by the static type of the call, not by the object. The override
  // repeats `= {}`, and the two must stay equal, or a call through the base and one through
  // ClientMessagesRpc would send different options.
  virtual QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t roomId, std::string body,
                                                           std::string msgType,
                                                           std::string clientTxnId,
                                                           SendMessageOptions options = {}) = 0;
  // Takes the whole content in memory; pass `bytes` with std::move to avoid copying it.
  virtual QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes bytes,
                                                             std::string mimeType,
                                                             std::string originalFilename) = 0;
  virtual QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string mxcUrl,
                                                             bool thumbnail) = 0;
  virtual QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string mxcUrl) = 0;
  virtual QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(
      std::string mxcUrl, std::optional<std::int64_t> width,
      std::optional<std::int64_t> height) = 0;
  virtual QCoro::Task<proto::MessengerMessage> editMessage(
      std::int64_t roomId, std::string matrixEventId, std::string newBody,
      std::optional<std::vector<std::int64_t>> mentionedMessengerUserIds) = 0;
  virtual QCoro::Task<> deleteMessage(std::int64_t roomId, std::string matrixEventId) = 0;
  virtual QCoro::Task<> sendTyping(std::int64_t roomId, bool typing) = 0;
  virtual QCoro::Task<std::string> sendReaction(std::int64_t roomId, std::string targetEventId,
                                                std::string key) = 0;
  virtual QCoro::Task<> removeReaction(std::int64_t roomId, std::string reactionEventId) = 0;
  // The ids go in one vector, so reactions for a page of 50 messages can be asked for in one call
  // rather than 50.
  virtual QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(
      std::int64_t roomId, std::vector<std::string> eventIds) = 0;
  virtual QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(
      std::int64_t roomId) = 0;
  virtual QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t roomId,
                                                           std::string matrixEventId) = 0;
  virtual QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t roomId,
                                                             std::string matrixEventId) = 0;
  virtual QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t roomId,
                                                                           std::string query) = 0;
  virtual QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(
      std::int64_t roomId) = 0;
  // Leaving out the thread root is the same as passing std::nullopt. The override needs the same
  // default, for the reason given at sendMessage.
  virtual QCoro::Task<bool> markRead(std::int64_t roomId, std::string matrixEventId,
                                     std::optional<std::string> threadRootEventId = {}) = 0;
  // A reply of false and a failed request are distinct: the failure surfaces as an exception, so
  // callers should not rely on false to cover both.
  virtual QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t roomId) = 0;
  virtual QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t roomId,
                                                             std::string matrixEventId,
                                                             std::string body) = 0;
};

// The session manager as it is when a call starts; throws (a state error) when there is none.
using SessionManagerLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

// The manager of the process-wide runtime, or of the given one.
SessionManagerLookup runtimeSessionManager();
SessionManagerLookup runtimeSessionManager(MessengerRuntime& runtime);

// Operations change no member of this object. Each callable has its own hold on the client and
// does not refer back here, so this object may be destroyed before the tasks it returned have
// finished.
class ClientMessagesRpc final : public MessagesRpc {
 public:
  // `sessionManager` defaults to the process-wide runtime's.
  explicit ClientMessagesRpc(std::shared_ptr<rpc::Client> client,
                             SessionManagerLookup sessionManager = runtimeSessionManager());

  // Page, thread page and search size; what a caller would like is never sent.
  static constexpr std::int64_t kPageLimit = 50;

  QCoro::Task<proto::MessengerMessageListPage> listMessages(
      std::int64_t roomId, std::optional<std::string> fromToken) override;
  QCoro::Task<proto::MessengerMessageListPage> listThreadMessages(
      std::int64_t roomId, std::string threadRootEventId,
      std::optional<std::string> fromToken) override;
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t roomId, std::string body,
                                                   std::string msgType, std::string clientTxnId,
                                                   SendMessageOptions options = {}) override;
  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes bytes, std::string mimeType,
                                                     std::string originalFilename) override;
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string mxcUrl, bool thumbnail) override;
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string mxcUrl) override;
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(
      std::string mxcUrl, std::optional<std::int64_t> width,
      std::optional<std::int64_t> height) override;
  QCoro::Task<proto::MessengerMessage> editMessage(
      std::int64_t roomId, std::string matrixEventId, std::string newBody,
      std::optional<std::vector<std::int64_t>> mentionedMessengerUserIds) override;
  QCoro::Task<> deleteMessage(std::int64_t roomId, std::string matrixEventId) override;
  QCoro::Task<> sendTyping(std::int64_t roomId, bool typing) override;
  QCoro::Task<std::string> sendReaction(std::int64_t roomId, std::string targetEventId,
                                        std::string key) override;
  QCoro::Task<> removeReaction(std::int64_t roomId, std::string reactionEventId) override;
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(
      std::int64_t roomId, std::vector<std::string> eventIds) override;
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(
      std::int64_t roomId) override;
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t roomId,
                                                   std::string matrixEventId) override;
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t roomId,
                                                     std::string matrixEventId) override;
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t roomId,
                                                                   std::string query) override;
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t roomId) override;
  QCoro::Task<bool> markRead(std::int64_t roomId, std::string matrixEventId,
                             std::optional<std::string> threadRootEventId = {}) override;
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t roomId) override;
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t roomId,
                                                     std::string matrixEventId,
                                                     std::string body) override;

 private:
  // Each operation copies this pointer into its callable, so the client is released only after the
  // last holder lets go.
  std::shared_ptr<rpc::Client> client_;
  // Called once at the start of each operation. It must not be empty: calling an empty
  // std::function throws std::bad_function_call.
  SessionManagerLookup sessionManager_;
};

}  // namespace kiv::messenger
