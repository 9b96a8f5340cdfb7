/*
 * Forwards each message operation to the client's `messenger` endpoint with an auth retry around
 * it. A method moves its arguments into a lambda together with its own shared_ptr to the client,
 * then hands the lambda and the stored lookup to `retried`, which fetches the session manager and
 * returns the task from withAuthRetry. The lambda must be able to run more than once, so it owns
 * its inputs and only reads them. No method here is a coroutine or catches anything, so a throwing
 * lookup throws from the method call itself.
 */
#include "messages/messages_rpc.h"

#include <utility>

#include "client/client.h"
#include "runtime/messenger_runtime.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

namespace {

// Looks the manager up now, so a missing session fails before any request; each attempt of
// the retry calls `call` anew. The lambda holds the client, so the endpoint outlives the call.
template <class T, class F>
QCoro::Task<T> retried(const SessionManagerLookup& lookup, F call) {
  // Since `retried` has no co_await, this runs on the caller's stack before a task exists: code
  // that stores the task and awaits it later must guard the call as well as the await. `lookup` is
  // used only here, so the reference to it need not outlive this function.
  std::shared_ptr<MessengerSessionManager> manager = lookup();
  // The retry is given the manager found above, so a session change during the call does not alter
  // which manager it was handed.
  return withAuthRetry<T>(CallFn<T>(std::move(call)), std::move(manager));
}

}  // namespace

SessionManagerLookup runtimeSessionManager() {
  // Nothing is captured, so the runtime is asked at each lookup; an object built before a session
  // exists can still find a later one.
  return [] { return MessengerRuntime::instance().sessionManager(); };
}

SessionManagerLookup runtimeSessionManager(MessengerRuntime& runtime) {
  // Keeps a plain pointer, so `runtime` must outlive the last use of the returned lookup,
  // including by a ClientMessagesRpc that stores it.
  return [r = &runtime] { return r->sessionManager(); };
}

// Only stores its arguments: no lookup and no request happen here, so a missing session does not
// show until the first operation.
ClientMessagesRpc::ClientMessagesRpc(std::shared_ptr<rpc::Client> client,
                                     SessionManagerLookup sessionManager)
    : client_(std::move(client)), sessionManager_(std::move(sessionManager)) {}

QCoro::Task<proto::MessengerMessageListPage> ClientMessagesRpc::listMessages(
    std::int64_t roomId, std::optional<std::string> fromToken) {
  return retried<proto::MessengerMessageListPage>(
      sessionManager_, [c = client_, roomId, fromToken = std::move(fromToken)] {
        // The one call that passes kPageLimit. Thread pages and search pass no limit argument, so
        // changing the constant would alter only this request.
        return c->messenger.listMessages(roomId, fromToken, kPageLimit);
      });
}

QCoro::Task<proto::MessengerMessageListPage> ClientMessagesRpc::listThreadMessages(
    std::int64_t roomId, std::string threadRootEventId, std::optional<std::string> fromToken) {
  // The endpoint's method table fixes this limit at 50.
  return retried<proto::MessengerMessageListPage>(
      sessionManager_, [c = client_, roomId, root = std::move(threadRootEventId),
                        fromToken = std::move(fromToken)] {
        return c->messenger.listThreadMessages(roomId, root, fromToken);
      });
}

QCoro::Task<proto::MessengerMessage> ClientMessagesRpc::sendMessage(std::int64_t roomId,
                                                                    std::string body,
                                                                    std::string msgType,
                                                                    std::string clientTxnId,
                                                                    SendMessageOptions o) {
  // Shared contacts travel through the contacts facade, never through here.
  return retried<proto::MessengerMessage>(
      sessionManager_, [c = client_, roomId, body = std::move(body), msgType = std::move(msgType),
                        txn = std::move(clientTxnId), o = std::move(o)] {
        // The lambda is not `mutable`, so its captures are const and the first attempt cannot use
        // them up. `txn` is captured once: if attempt 2 follows attempt 1, both carry the same id.
        // The arguments are positional, with std::nullopt filling one slot between
        // forwardedFromEventId and stickerId and two after it. Keep the order in step with the
        // endpoint: forwardedFromMessengerUserId and forwardedFromRoomId share a type, so swapping
        // them would still compile.
        return c->messenger.sendMessage(roomId, body, msgType, txn, o.threadId,
                                        o.replyToMatrixEventId, o.attachment,
                                        o.mentionedMessengerUserIds, o.albumId,
                                        o.forwardedFromName, o.forwardedFromMessengerUserId,
                                        o.forwardedFromRoomId, o.forwardedFromEventId,
                                        std::nullopt, o.stickerId, std::nullopt, std::nullopt);
      });
}

QCoro::Task<proto::AttachmentRef> ClientMessagesRpc::uploadAttachment(
    proto::Bytes bytes, std::string mimeType, std::string originalFilename) {
  // Puts the bytes behind a shared pointer so that copying the lambda copies a pointer, not the
  // file; const keeps the payload the same for each attempt.
  auto shared = std::make_shared<const proto::Bytes>(std::move(bytes));
  return retried<proto::AttachmentRef>(
      sessionManager_,
      [c = client_, shared, mime = std::move(mimeType), name = std::move(originalFilename)] {
        return c->messenger.uploadAttachment(*shared, mime, name);
      });
}

QCoro::Task<proto::AttachmentUrl> ClientMessagesRpc::getAttachmentUrl(std::string mxcUrl,
                                                                      bool thumbnail) {
  return retried<proto::AttachmentUrl>(
      sessionManager_, [c = client_, url = std::move(mxcUrl), thumbnail] {
        return c->messenger.getAttachmentUrl(url, thumbnail);
      });
}

QCoro::Task<proto::AttachmentBytes> ClientMessagesRpc::downloadAttachment(std::string mxcUrl) {
  return retried<proto::AttachmentBytes>(sessionManager_, [c = client_, url = std::move(mxcUrl)] {
    return c->messenger.downloadAttachment(url);
  });
}

QCoro::Task<proto::AttachmentBytes> ClientMessagesRpc::downloadAttachmentThumbnail(
    std::string mxcUrl, std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  return retried<proto::AttachmentBytes>(
      sessionManager_, [c = client_, url = std::move(mxcUrl), width, height] {
        // Width and height are independent: either may be absent, and no range check or default is
        // applied before they are passed on.
        return c->messenger.downloadAttachmentThumbnail(url, width, height);
      });
}

QCoro::Task<proto::MessengerMessage> ClientMessagesRpc::editMessage(
    std::int64_t roomId, std::string matrixEventId, std::string newBody,
    std::optional<std::vector<std::int64_t>> mentions) {
  return retried<proto::MessengerMessage>(
      sessionManager_, [c = client_, roomId, id = std::move(matrixEventId),
                        body = std::move(newBody), mentions = std::move(mentions)] {
        // Absent `mentions` and an empty list stay distinct up to the endpoint: std::nullopt is
        // passed as no value, an empty vector as a present list of length 0.
        return c->messenger.editMessage(roomId, id, body, mentions);
      });
}

QCoro::Task<> ClientMessagesRpc::deleteMessage(std::int64_t roomId, std::string matrixEventId) {
  // With T = void the awaited task yields no value, so completing without an exception is the only
  // sign of success.
  return retried<void>(sessionManager_, [c = client_, roomId, id = std::move(matrixEventId)] {
    return c->messenger.deleteMessage(roomId, id);
  });
}

QCoro::Task<> ClientMessagesRpc::sendTyping(std::int64_t roomId, bool typing) {
  return retried<void>(sessionManager_, [c = client_, roomId, typing] {
    return c->messenger.sendTyping(roomId, typing);
  });
}

QCoro::Task<std::string> ClientMessagesRpc::sendReaction(std::int64_t roomId,
                                                         std::string targetEventId,
                                                         std::string key) {
  return retried<std::string>(
      sessionManager_,
      [c = client_, roomId, target = std::move(targetEventId), key = std::move(key)] {
        return c->messenger.sendReaction(roomId, target, key);
      });
}

QCoro::Task<> ClientMessagesRpc::removeReaction(std::int64_t roomId,
                                                std::string reactionEventId) {
  return retried<void>(sessionManager_, [c = client_, roomId, id = std::move(reactionEventId)] {
    return c->messenger.removeReaction(roomId, id);
  });
}

QCoro::Task<std::vector<proto::MessengerEvent>> ClientMessagesRpc::listReactions(
    std::int64_t roomId, std::vector<std::string> eventIds) {
  return retried<std::vector<proto::MessengerEvent>>(
      sessionManager_, [c = client_, roomId, ids = std::move(eventIds)] {
        // An empty `ids` is not short-circuited: the endpoint is still called.
        return c->messenger.listReactions(roomId, ids);
      });
}

QCoro::Task<std::vector<proto::MessengerMessage>> ClientMessagesRpc::listPinnedMessages(
    std::int64_t roomId) {
  return retried<std::vector<proto::MessengerMessage>>(
      sessionManager_, [c = client_, roomId] { return c->messenger.listPinnedMessages(roomId); });
}

QCoro::Task<std::vector<std::string>> ClientMessagesRpc::pinMessage(std::int64_t roomId,
                                                                    std::string matrixEventId) {
  return retried<std::vector<std::string>>(
      sessionManager_, [c = client_, roomId, id = std::move(matrixEventId)] {
        return c->messenger.pinMessage(roomId, id);
      });
}

QCoro::Task<std::vector<std::string>> ClientMessagesRpc::unpinMessage(std::int64_t roomId,
                                                                      std::string matrixEventId) {
  return retried<std::vector<std::string>>(
      sessionManager_, [c = client_, roomId, id = std::move(matrixEventId)] {
        return c->messenger.unpinMessage(roomId, id);
      });
}

QCoro::Task<std::vector<proto::MessengerMessage>> ClientMessagesRpc::searchMessages(
    std::int64_t roomId, std::string query) {
  // The endpoint's method table fixes this limit at 50.
  return retried<std::vector<proto::MessengerMessage>>(
      sessionManager_, [c = client_, roomId, query = std::move(query)] {
        // An empty `query` is forwarded too; neither trimming nor a minimum length is applied
        // here.
        return c->messenger.searchMessages(roomId, query);
      });
}

QCoro::Task<std::vector<proto::MessengerEvent>> ClientMessagesRpc::listReadReceipts(
    std::int64_t roomId) {
  return retried<std::vector<proto::MessengerEvent>>(
      sessionManager_, [c = client_, roomId] { return c->messenger.listReadReceipts(roomId); });
}

QCoro::Task<bool> ClientMessagesRpc::markRead(std::int64_t roomId, std::string matrixEventId,
                                              std::optional<std::string> threadRootEventId) {
  return retried<bool>(sessionManager_, [c = client_, roomId, id = std::move(matrixEventId),
                                         root = std::move(threadRootEventId)] {
    // An absent `root` is passed on as absent, not replaced by `id`.
    return c->messenger.markRead(roomId, id, root);
  });
}

QCoro::Task<bool> ClientMessagesRpc::isTaskIntegrationAvailable(std::int64_t roomId) {
  return retried<bool>(sessionManager_, [c = client_, roomId] {
    return c->messenger.isTaskIntegrationAvailable(roomId);
  });
}

QCoro::Task<proto::TaskLink> ClientMessagesRpc::createTaskFromMessage(std::int64_t roomId,
                                                                      std::string matrixEventId,
                                                                      std::string body) {
  return retried<proto::TaskLink>(
      sessionManager_,
      [c = client_, roomId, id = std::move(matrixEventId), body = std::move(body)] {
        // `body` goes out as the caller gave it; nothing here compares it with the text of message
        // `id`.
        return c->messenger.createTaskFromMessage(roomId, id, body);
      });
}

}  // namespace kiv::messenger
