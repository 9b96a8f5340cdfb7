#pragma once
// The test server's in-memory application state for the main road: e-mail accounts and their
// device sessions, messenger sessions, users, rooms, messages and attachments.
//
// Every server operation is one method taking typed arguments and giving a protocol record;
// refusals are thrown as the protocol's error records (EmailAuthException, InvalidTokenException,
// RoomUnavailableException, ...) or as BadRequest for arguments no client should send.
// The seeding half (createAccount, addGroupRoom, postMessage, verificationCode, advanceTime)
// is the admin API of tests and of the demo seed.
//
// Passwords are kept only as salted PBKDF2-SHA-256 digests; tokens only as SHA-256 digests.
// Nothing here writes to a log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/all.h"
#include "testserver/crm_model.h"

namespace kiv::testserver {

// The tenant every demo identity belongs to.
inline constexpr std::string_view kTenantKey = "kiv";

using UserId = std::int64_t;

// An argument that the protocol allows but the server refuses (bad paging token, limit <= 0).
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call the caller has no right to make: answered with status 403 and no record.
class Forbidden : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ModelOptions {
  // The rounds new models hash passwords with unless told otherwise: 100,000, or
  // QV_TESTSERVER_PASSWORD_ROUNDS when set. Test runs and the screenshot program lower it, since
  // under the sanitizers one hash costs seconds.
  static int initialPasswordIterations();
  static inline int defaultPasswordIterations = initialPasswordIterations();

  std::chrono::seconds messengerTokenLifetime{3600};
  std::chrono::seconds emailSessionLifetime{30 * 24 * 3600};
  std::chrono::seconds verificationCodeLifetime{15 * 60};
  std::chrono::seconds mediaUrlLifetime{10 * 60};
  int passwordIterations = defaultPasswordIterations;
  std::int64_t maxAttachmentBytes = 25 * 1024 * 1024;
  // Sticker packs: the largest image, packs per user, stickers per pack.
  std::int64_t maxStickerBytes = 512 * 1024;
  int maxStickerPacks = 30;
  int maxStickersPerPack = 120;
  std::int64_t maxMessageBodyLength = 16'000;
  std::int64_t maxPageSize = 200;
  // A refresh ends the token it replaces (otherwise that one lives until it expires).
  bool refreshRevokesPreviousToken = true;
  // A second contact request to the same person within this window is refused.
  std::chrono::seconds contactRequestWindow{60};
  std::chrono::seconds trustTokenLifetime{24 * 3600};
  // Both sides of a nearby meeting confirm within this window.
  std::chrono::seconds nearbyWindow{120};
};

struct PeopleRows;
std::shared_ptr<PeopleRows> makePeopleRows();

// What a support room carries besides its members (the admin seed sets it).
struct SupportFields {
  std::optional<std::string> requesterName;
  std::optional<std::string> requesterRole;
  std::optional<std::string> ticketStage;
  std::optional<proto::Timestamp> awaitingSince;
  std::optional<proto::Timestamp> operatorRequestedAt;
  std::optional<std::string> operatorRequestReason;
  std::optional<std::string> productKey;
  std::optional<std::string> productName;
  // The member who asked for help.
  std::int64_t requester = 0;
};

struct RoomQuery {
  std::optional<std::int64_t> productId;
  std::optional<proto::RoomState> state;
  std::optional<std::string> search;
  std::optional<bool> includeArchived;
  std::int64_t limit = 50;
  std::optional<std::string> cursor;
};

struct OutgoingMessage {
  std::int64_t roomId = 0;
  std::string body;
  std::string msgType = "m.text";
  std::string clientTxnId;
  std::optional<std::string> threadId;
  std::optional<std::string> replyToMatrixEventId;
  std::optional<proto::AttachmentRef> attachment;
  std::optional<std::vector<std::int64_t>> mentionedMessengerUserIds;
  // Set by the server when the body mentions everyone ("@room" or "@all").
  bool mentionedRoom = false;
  // Inputs the server turns into the message's content keys.
  std::optional<std::string> albumId;
  std::optional<std::string> forwardedFromName;
  std::optional<std::int64_t> forwardedFromMessengerUserId;
  std::optional<std::int64_t> forwardedFromRoomId;
  std::optional<std::string> forwardedFromEventId;
  std::optional<std::int64_t> sharedContactMessengerUserId;
  std::optional<std::int64_t> stickerId;
  std::optional<std::vector<std::int64_t>> sharedContactListMessengerUserIds;
  std::optional<std::string> sharedContactListLabel;
  // Content bytes stored as they are (admin seeds only; a client cannot send them).
  std::optional<proto::Bytes> rawContent;
};

// Changes of the notification settings; an absent value leaves the setting as it is.
struct NotificationSettingsChange {
  bool showMessagePreview = true;
  std::optional<bool> sendReadReceipts;
  std::optional<bool> discoverable;
  std::optional<std::string> whoCanMessageMe;
  std::optional<bool> showCardsOnCall;
  std::optional<bool> presenceHidden;
};

// A file served at a download address (GET <base>media/<token>).
struct MediaFile {
  proto::Bytes bytes;
  std::string contentType;
};

class BotModel;
class IntegrationModel;
class PulseModel;
class SupportModel;
class PlatformAdminModel;

class Model {
 public:
  explicit Model(ModelOptions options = {});

  const ModelOptions& options() const { return options_; }
  void setMaxAttachmentBytes(std::int64_t bytes) { options_.maxAttachmentBytes = bytes; }

  // ---- time: the real clock moved by an offset that tests control
  proto::Timestamp now() const;
  void advanceTime(std::chrono::milliseconds by);

  // The loopback server's address ("http://127.0.0.1:PORT/"), prefix of download addresses.
  void setPublicBaseUrl(std::string url) { publicBaseUrl_ = std::move(url); }
  const std::string& publicBaseUrl() const { return publicBaseUrl_; }

  // Called for every event meant for a user's event streams (every session of that user).
  std::function<void(UserId, const proto::MessengerEvent&)> onEvent;

  // ---- emailAuth (model_auth.cpp for passwords, devices and limits)
  proto::MessengerAuthContext signUp(const std::string& email, const std::string& password,
                                     const std::string& username,
                                     const std::optional<std::string>& displayName,
                                     proto::DevicePlatform platform,
                                     const std::optional<std::string>& deviceName,
                                     const std::optional<std::string>& appVersion);
  proto::MessengerAuthContext verifyEmail(const std::string& sessionToken, const std::string& code);
  // Beyond the resend limit: RateLimitExceededException.
  void resendVerification(const std::string& sessionToken);
  bool accountVerified(const std::string& sessionToken);
  bool usernameAvailable(const std::string& username) const;
  proto::MessengerAuthContext signIn(const std::string& email, const std::string& password,
                                     proto::DevicePlatform platform,
                                     const std::optional<std::string>& deviceName,
                                     const std::optional<std::string>& appVersion);
  void signOut(const std::string& sessionToken);
  // Answers the same whether or not the address is registered; a known one gets a new code.
  void requestPasswordReset(const std::string& email);
  // Ends every device session of the account.
  void confirmPasswordReset(const std::string& email, const std::string& code,
                            const std::string& newPassword);
  void changePassword(const std::string& sessionToken, const std::string& currentPassword,
                      const std::string& newPassword);
  // Frees the e-mail and the username and ends every session of the account.
  void deleteMyAccount(const std::string& sessionToken, const std::string& password);
  std::vector<proto::DeviceSessionInfo> listMyDevices(const std::string& sessionToken);
  bool revokeDevice(const std::string& sessionToken, std::int64_t targetSessionId);
  std::int64_t signOutAllOtherDevices(const std::string& sessionToken);
  bool updateMyDeviceInfo(const std::string& sessionToken, proto::DevicePlatform platform,
                          const std::optional<std::string>& deviceName,
                          const std::optional<std::string>& appVersion);

  // ---- messenger sessions
  proto::MessengerSession openSession(const proto::MessengerAuthContext& ctx);
  proto::MessengerSession refreshSession(const proto::MessengerAuthContext& ctx,
                                         const std::optional<std::string>& previousToken);
  // The user of a valid (known, unrevoked, unexpired) messenger session token.
  std::optional<UserId> userForSessionToken(std::string_view token) const;
  // The CRM access the user's next sessions carry (none by default).
  void setCrmAccess(UserId user, bool enabled, std::optional<std::vector<std::string>> roles);
  // The CRM behind the `crm` endpoint (crm_model.h).
  CrmModel& crm() { return crm_; }

  // ---- rooms
  std::vector<proto::RoomSummary> listRooms(UserId viewer, const RoomQuery& query,
                                            std::optional<std::string>* nextCursor = nullptr) const;
  proto::RoomListPage listRoomsPage(UserId viewer, const RoomQuery& query) const;
  proto::RoomDetails getRoom(UserId viewer, std::int64_t roomId) const;
  proto::RoomDetails createDirect(UserId viewer, UserId peer);
  proto::RoomDetails createGroup(UserId viewer, const std::string& name,
                                 const std::vector<UserId>& members,
                                 std::optional<std::int64_t> productId);
  // Everyone who shares a room with the viewer.
  std::vector<proto::RoomParticipant> knownContacts(UserId viewer) const;

  // ---- room settings and the user's own view of a room (role checks raise
  // InsufficientPowerException; the room's events go to every member)
  void renameRoom(UserId viewer, std::int64_t roomId, const std::string& newName);
  std::string setRoomAvatar(UserId viewer, std::int64_t roomId, const proto::Bytes& bytes,
                            const std::string& mimeType);
  void setRoomCustomName(UserId viewer, std::int64_t roomId, const std::string& customName);
  void setParticipantsHidden(UserId viewer, std::int64_t roomId, bool hidden);
  // The most participants a room's details list; the total still counts everyone.
  void setParticipantsListCap(std::int64_t roomId, std::optional<std::size_t> cap);
  proto::RoomDetails setRoomAutoCleanupTtl(UserId viewer, std::int64_t roomId,
                                           std::optional<std::int64_t> ttlSeconds);
  void muteRoom(UserId viewer, std::int64_t roomId, std::optional<proto::Timestamp> mutedUntil,
                std::optional<std::int64_t> muteForSeconds);
  void unmuteRoom(UserId viewer, std::int64_t roomId);
  // Beyond the pinned-rooms limit: PinnedRoomsLimitException.
  void setRoomPinned(UserId viewer, std::int64_t roomId, bool pinned);
  void setRoomArchived(UserId viewer, std::int64_t roomId, bool archived);
  void leaveRoom(UserId viewer, std::int64_t roomId);
  // Hides a support room until its next message.
  void dismissRoom(UserId viewer, std::int64_t roomId);
  void dissolveRoom(UserId viewer, std::int64_t roomId);

  // ---- members, bans and people
  void inviteToRoom(UserId viewer, std::int64_t roomId, UserId target);
  void kickUser(UserId viewer, std::int64_t roomId, UserId target);
  void banUser(UserId viewer, std::int64_t roomId, UserId target);
  void unbanUser(UserId viewer, std::int64_t roomId, UserId target);
  std::vector<proto::RoomParticipant> bannedUsers(UserId viewer, std::int64_t roomId) const;
  void setRoomMemberRole(UserId viewer, std::int64_t roomId, UserId target,
                         proto::RoomMemberRole newRole);
  void setWriteBan(UserId viewer, std::int64_t roomId, UserId target, bool banned,
                   std::optional<std::int64_t> untilSeconds);
  std::vector<proto::RoomParticipant> searchUsers(UserId viewer, const std::string& query,
                                                  std::int64_t limit,
                                                  const std::string& tenantExternalKey) const;
  proto::RoomParticipant findUserByEmail(UserId viewer, const std::string& email,
                                         const std::string& tenantExternalKey) const;

  // ---- products and support rooms
  std::vector<proto::Product> availableProducts(UserId viewer);
  // One support room per user, product and context; an existing one is returned.
  proto::RoomDetails openSupportChat(UserId viewer, const std::string& productExternalKey,
                                     const std::string& contextId);
  void releaseSupportOperator(UserId viewer, std::int64_t roomId);
  // Support escalations answer with the users configured for the room (none by default); the
  // ones not yet in the room are added. A room with senior users configured may escalate.
  void setEscalationUsers(std::int64_t roomId, std::vector<UserId> seniorOperators, std::vector<UserId> supportTeam);
  proto::EscalationResult escalateSupportRoom(UserId viewer, std::int64_t roomId);
  proto::EscalationResult escalateToSupportTeam(UserId viewer, std::int64_t roomId);
  // Direct chats with this user are refused with PeerUnavailableException.
  void setDirectChatsRefused(UserId user, bool refused);

  // ---- chat folders and saved chats
  std::vector<proto::ChatFolderView> listChatFolders(UserId viewer) const;
  proto::ChatFolderView createChatFolder(UserId viewer, const std::string& name);
  proto::ChatFolderView renameChatFolder(UserId viewer, std::int64_t folderId,
                                         const std::string& name);
  void deleteChatFolder(UserId viewer, std::int64_t folderId);
  void setRoomInChatFolder(UserId viewer, std::int64_t folderId, std::int64_t roomId, bool in);
  proto::RoomDetails getOrCreateSelfRoom(UserId viewer);
  proto::RoomDetails createSavedChat(UserId viewer, const std::string& name);
  std::vector<proto::RoomSummary> listSavedChats(UserId viewer) const;
  // At most this many saved chats per user, the own one included.
  static constexpr std::size_t kSavedChatLimit = 10;

  // ---- messages
  proto::MessengerMessageListPage listMessages(UserId viewer, std::int64_t roomId,
                                               const std::optional<std::string>& fromToken,
                                               std::int64_t limit) const;
  proto::MessengerMessage sendMessage(UserId sender, const OutgoingMessage& message);
  bool markRead(UserId viewer, std::int64_t roomId, const std::string& matrixEventId,
                const std::optional<std::string>& threadRootEventId);
  // Replies whose threadId is the root, paged like listMessages.
  proto::MessengerMessageListPage listThreadMessages(UserId viewer, std::int64_t roomId,
                                                     const std::string& threadRootEventId,
                                                     const std::optional<std::string>& fromToken,
                                                     std::int64_t limit) const;
  // Only the sender edits or deletes (moderators may delete too): messageUpdated /
  // messageDeleted to every member.
  proto::MessengerMessage editMessage(UserId viewer, std::int64_t roomId,
                                      const std::string& matrixEventId, const std::string& newBody,
                                      const std::optional<std::vector<std::int64_t>>& mentioned);
  void deleteMessage(UserId viewer, std::int64_t roomId, const std::string& matrixEventId);
  // typingChanged to every member with who types now.
  void sendTyping(UserId viewer, std::int64_t roomId, bool typing);
  // The reaction's event id (the same one for a repeated key); reactionChanged to every member.
  std::string sendReaction(UserId viewer, std::int64_t roomId, const std::string& targetEventId,
                           const std::string& key);
  // The reactor's own reactions only; reactionChanged with reactionRedacted to every member.
  void removeReaction(UserId viewer, std::int64_t roomId, const std::string& reactionEventId);
  // One reactionChanged event per live reaction on the given messages.
  std::vector<proto::MessengerEvent> listReactions(UserId viewer, std::int64_t roomId,
                                                   const std::vector<std::string>& eventIds) const;
  std::vector<proto::MessengerMessage> listPinnedMessages(UserId viewer, std::int64_t roomId) const;
  // The pinned event ids after the change; pinnedMessagesChanged to every member.
  std::vector<std::string> setMessagePinned(UserId viewer, std::int64_t roomId,
                                            const std::string& matrixEventId, bool pinned);
  // Case-insensitive match on the body, newest first, at most `limit`; deleted ones left out.
  std::vector<proto::MessengerMessage> searchMessages(UserId viewer, std::int64_t roomId,
                                                      const std::string& query,
                                                      std::int64_t limit) const;
  // The same over every room the viewer is a member of, newest first across rooms.
  std::vector<proto::MessengerMessage> searchAllMessages(UserId viewer, const std::string& query,
                                                         std::int64_t limit) const;
  // One readReceiptUpdated event per member who has read something in the room.
  std::vector<proto::MessengerEvent> listReadReceipts(UserId viewer, std::int64_t roomId) const;
  bool taskIntegrationAvailable(UserId viewer, std::int64_t roomId) const;
  // Without the integration: InsufficientPowerException. taskBadgeUpdated to every member.
  proto::TaskLink createTaskFromMessage(UserId viewer, std::int64_t roomId,
                                        const std::string& matrixEventId, const std::string& body);
  // Records which messages reached the user's device; ids of messages the user cannot see
  // (unknown, or in a room the user is not a member of) are ignored.
  void confirmDelivery(UserId user, const std::vector<std::string>& matrixEventIds);

  // ---- settings, presence, language
  proto::NotificationSettings notificationSettings(UserId user) const;
  void setNotificationSettings(UserId user, const NotificationSettingsChange& change);
  void presenceHeartbeat(UserId user);
  // Keeps the latest presence the user reported (the room is stored as given).
  void setPresence(UserId user, std::optional<std::int64_t> currentRoomId, bool foreground);
  std::optional<std::string> uiLocale(UserId user) const;
  void setUiLocale(UserId user, const std::string& locale);
  // A test push to the user's registered devices: the answer set for the user, else none
  // registered (no push is ever sent from here).
  proto::PushTestResult testPush(UserId user) const;
  void setPushTestResult(UserId user, proto::PushTestResult result);

  // ---- announcements
  // Adds an announcement for the user (the admin seed); its id. `id` and `createdAt` of the
  // given view are set here.
  std::int64_t addAnnouncement(UserId user, proto::AnnouncementView announcement);
  // The user's unseen announcements for the product, oldest first.
  std::vector<proto::AnnouncementView> listAnnouncements(UserId user) const;
  // Unknown ids are refused (NotFound).
  void markAnnouncementSeen(UserId user, std::int64_t announcementId);
  bool announcementSeen(UserId user, std::int64_t announcementId) const;

  // ---- sticker packs: each user's own, packs in creation order and stickers by position.
  // Refusals are StickerRejectedException (a reason code and a readable detail); another
  // user's pack or sticker is refused like an unknown one.
  std::vector<proto::StickerPackView> listMyStickerPacks(UserId user) const;
  proto::StickerPack createStickerPack(UserId user, const std::string& name);
  proto::StickerPack renameStickerPack(UserId user, std::int64_t packId, const std::string& name);
  void deleteStickerPack(UserId user, std::int64_t packId);
  // PNG, WebP or GIF by their bytes, within maxStickerBytes; the alias of lowercase Latin
  // letters, digits and underscore, new in the pack. Width and height from the image header.
  proto::Sticker addSticker(UserId user, std::int64_t packId, proto::Bytes bytes,
                            const std::string& mimeType, const std::string& alias);
  void removeSticker(UserId user, std::int64_t stickerId);
  void setMaxStickerBytes(std::int64_t bytes) { options_.maxStickerBytes = bytes; }
  void setMaxStickerPacks(int packs) { options_.maxStickerPacks = packs; }
  void setMaxStickersPerPack(int stickers) { options_.maxStickersPerPack = stickers; }

  // ---- attachments
  proto::AttachmentRef uploadAttachment(UserId user, proto::Bytes bytes,
                                        const std::string& mimeType,
                                        const std::string& originalFilename);
  proto::AttachmentUrl attachmentUrl(UserId user, const std::string& mxcUrl, bool thumbnail);
  proto::AttachmentBytes downloadAttachment(UserId user, const std::string& mxcUrl) const;
  // Pictures are their own thumbnails (the size is not applied); other files have none.
  proto::AttachmentBytes downloadAttachmentThumbnail(UserId user, const std::string& mxcUrl,
                                                     std::optional<std::int64_t> width,
                                                     std::optional<std::int64_t> height) const;
  // The seeded previews of the URLs the server knows, in request order; unknown ones left out.
  std::vector<proto::LinkPreviewView> linkPreviews(const std::vector<std::string>& urls) const;
  // The file behind a download address token, while the address is valid.
  std::optional<MediaFile> mediaByToken(std::string_view token) const;

  // ---- admin API (tests, demo seed)
  struct Account {
    std::int64_t accountId = 0;
    UserId userId = 0;
  };
  Account createAccount(const std::string& email, const std::string& password,
                        const std::string& username, const std::string& displayName, bool verified);
  // The pending verification code of an account, as the e-mail would carry it.
  std::optional<std::string> verificationCode(std::string_view email) const;
  std::optional<UserId> userIdForEmail(std::string_view email) const;
  // The pending password-reset code of an account, as the e-mail would carry it.
  std::optional<std::string> passwordResetCode(std::string_view email) const;
  // At most `count` verification-code resends per account within `window` (default 3 in 10 min).
  void setResendLimit(int count, std::chrono::seconds window) {
    resendLimit_ = count;
    resendWindow_ = window;
  }
  std::int64_t addDirectRoom(UserId a, UserId b);
  std::int64_t addGroupRoom(UserId owner, const std::string& name,
                            const std::vector<UserId>& members);
  proto::MessengerMessage postMessage(std::int64_t roomId, UserId sender, const std::string& body);
  // A message with raw content bytes as a bot or integration would store them (status cards,
  // CRM keys, or bytes that are not JSON at all).
  proto::MessengerMessage postMessageWithContent(std::int64_t roomId, UserId sender,
                                                 const std::string& body,
                                                 const std::string& msgType, proto::Bytes content);
  // An agent's proposal as the agent posts it in its room: the proposal's text with the id under
  // "app.kiv.crm_proposal". A reply "да" or "нет" to it from a member answers the proposal; an
  // applied one posts an "app.kiv.crm_event" message to the deal's room, when it has one.
  proto::MessengerMessage postCrmProposal(std::int64_t roomId, UserId agent, std::int64_t proposalId);
  // Rooms where createTaskFromMessage works (none by default; elsewhere it fails with
  // TaskIntegrationNotConfiguredException).
  void setTaskIntegration(std::int64_t roomId, bool available);
  // Rooms where only admins and owners pin or unpin (InsufficientPowerException for others).
  void setPinningNeedsAdmin(std::int64_t roomId, bool needsAdmin);
  // The next `times` read marks in the room fail (a plain server error).
  void failMarkRead(std::int64_t roomId, int times);
  std::size_t messageCount(std::int64_t roomId) const;
  // Stored messages carrying the transaction id, in one room or in all (exactly-once checks).
  std::size_t messagesWithClientTxnId(const std::string& clientTxnId,
                                      std::optional<std::int64_t> roomId = std::nullopt) const;
  // The last presence the user set, none before the first.
  std::optional<proto::PresenceState> presence(UserId user) const;
  // The watcher hears presenceUpdated of each known user from now on; one entry per known
  // user: online while its last report was in the foreground.
  std::vector<proto::PresenceInfo> subscribePresence(UserId watcher, const std::vector<UserId>& users);
  // The bots' slash commands offered in a room (members only).
  void setRoomBotCommands(std::int64_t roomId, std::vector<proto::RoomBotCommands> commands);
  // The product entity a room belongs to (its type and id as text).
  void setRoomProductEntity(std::int64_t roomId, std::optional<std::string> type, std::optional<std::string> id);
  std::vector<proto::RoomBotCommands> listRoomBotCommands(UserId viewer, std::int64_t roomId) const;
  // The room's tasks (as listRoomTasks gives them): all of them, and those whose stage is not final.
  proto::RoomTaskStats roomTaskStats(UserId viewer, std::int64_t roomId);
  // The user's card, none for an unknown user.
  std::optional<proto::ContactCardInfo> contactCard(UserId user) const;
  // Event ids the user confirmed as delivered, each once, in order of the first confirmation.
  std::vector<std::string> deliveredEventIds(UserId user) const;
  std::size_t roomCount() const { return rooms_.size(); }
  // ---- calls (model_calls.cpp)
  // Relays one call event of a room member to every other member's streams (never to the
  // sender's own sessions), and keeps the one-to-one call history.
  void sendCallEvent(UserId sender, std::int64_t roomId, proto::CallEventType type,
                     const std::string& callId, const std::string& partyId,
                     const std::optional<std::string>& sdp,
                     const std::optional<std::vector<proto::CallIceCandidate>>& candidates,
                     const std::optional<std::string>& hangupReason,
                     const std::optional<std::string>& selectedPartyId,
                     const std::optional<std::string>& sdpType);
  // TURN credentials handed out (default: no URLs); undecodable: a reply the client cannot read.
  void setTurnCredentials(proto::TurnCredentials credentials) { turn_ = std::move(credentials); }
  void setTurnUndecodable(bool on) { turnUndecodable_ = on; }
  proto::Json turnCredentialsJson() const;
  // The lifetime put on relayed invites (60000 ms by default; none: the field stays absent).
  void setCallLifetime(std::optional<std::int64_t> ms) { callLifetime_ = ms; }
  // Invites to an unreachable user fail with PeerUnavailableException.
  void setReachable(UserId user, bool reachable);
  std::vector<proto::CallHistoryEntry> callHistory(UserId viewer, std::int64_t limit) const;
  // A finished one-to-one call in the history, as relayed events would have left it (newest
  // last); the id, call id and end time are filled in when absent.
  void seedCallHistory(proto::CallHistoryEntry entry);
  // Call events relayed so far (all members), for checks.
  std::size_t relayedCallEvents() const { return relayedCallEvents_; }

  // ---- group calls (model_conference.cpp)
  // A room's group call: the parties present (one per joined session) and the screen sharer.
  // A party not heard from within the time-to-live drops out; an emptied conference dies and
  // the next join creates a new one. Every change goes to every session of every room member
  // as conferenceUpdated.
  proto::ConferenceState joinConference(UserId user, const std::string& session,
                                        std::int64_t roomId, const std::string& partyId);
  void leaveConference(UserId user, const std::string& session, std::int64_t roomId);
  std::optional<proto::ConferenceState> getConference(UserId viewer, std::int64_t roomId);
  // ScreenShareBusyException while another party shares.
  proto::ConferenceState startScreenShare(UserId user, const std::string& session,
                                          std::int64_t roomId, const std::string& partyId);
  void stopScreenShare(UserId user, const std::string& session, std::int64_t roomId);
  // How long a party stays without a join (default 90 s).
  void setConferenceTtl(std::chrono::milliseconds ttl) { conferenceTtl_ = ttl; }
  // Joins beyond this many parties fail with ConferenceFullException (none: no limit).
  void setConferenceMaxParticipants(std::optional<int> max) { conferenceMax_ = max; }
  // Every join from now on takes this join time (equal times), none: the clock again.
  void pinConferenceClock(std::optional<proto::Timestamp> at) { conferenceClock_ = at; }
  // Recreates the room's conference under a new id with exactly these parties.
  std::string rebirthConference(std::int64_t roomId,
                                const std::vector<proto::ConferenceMember>& members);
  // Removes one party as if it had expired.
  void dropConferenceParty(std::int64_t roomId, const std::string& partyId);
  // The room's live conference id, none without one.
  std::optional<std::string> conferenceIdOf(std::int64_t roomId) const;

  // Sends an event to the user's open event streams as if something had happened (load tests).
  void injectEvent(UserId user, const proto::MessengerEvent& event) const { publish(user, event); }
  // At most this many pinned rooms per user (default 5).
  void setPinnedRoomsLimit(std::int64_t limit) { pinnedRoomsLimit_ = limit; }
  // The next dissolveRoom removes this many members and then fails part-way.
  void failNextDissolveAfter(std::int64_t kicked) { dissolveFailsAfter_ = kicked; }
  // `count` groups owned by `owner` (room lists of many pages), newest id first in the list.
  std::vector<std::int64_t> addManyGroupRooms(UserId owner, int count);
  // Who types in a room: a typingChanged event to every member (an empty list ends typing).
  void setTyping(std::int64_t roomId, const std::vector<UserId>& typing);
  // A support room of `product` between the requester and the operators, with its fields.
  std::int64_t addSupportRoom(const std::string& name, std::int64_t productId,
                              const std::vector<UserId>& operators, SupportFields fields);
  // A contact's meta changed (labels, notes): contactMetaChanged to the user.
  void touchContactMeta(UserId user);
  // A member's role as stored, none for a non-member.
  std::optional<proto::RoomMemberRole> roleOf(std::int64_t roomId, UserId user) const;
  // A file uploaded by `uploader` under "mxc://<server>/<mediaId>" (media ids starting "s3_"
  // stand for files kept in object storage).
  proto::AttachmentRef seedAttachment(UserId uploader, const std::string& mediaId,
                                      proto::Bytes bytes, const std::string& mimeType,
                                      const std::string& originalFilename = "file");
  // What getLinkPreviews answers for preview.url.
  void seedLinkPreview(proto::LinkPreviewView preview);
  // Ends every messenger session token now (as if all had expired).
  void revokeAllSessionTokens();
  // Revokes the account's e-mail sessions and messenger session tokens: session and refresh
  // then answer InvalidTokenException. False for an unknown e-mail.
  bool revokeAccountTokens(const std::string& email);

  // ---- account links of another product
  // Codes that preview and redeem answer: kLinkCodeOk links the product "Tasker" (external
  // name "Ann T") to the caller; each kLinkCodeReason + reason is refused with that reason.
  static constexpr const char* kLinkCodeOk = "LINK-OK";
  static constexpr const char* kLinkCodeReason = "LINK-";
  proto::IdentityLinkPreview previewLinkCode(UserId user, const std::string& code) const;
  proto::IdentityLinkResult redeemLinkCode(UserId user, const std::string& code);

  // ---- profile
  void setDisplayName(UserId user, const std::string& displayName);
  std::optional<std::string> profileLocale(UserId user) const;
  void setDefaultProfileLocale(UserId user, const std::string& locale);

  // ---- monitoring (pulse_model.cpp): made on first use
  PulseModel& pulse();

  // ---- bots (bot_model.cpp): made on first use
  BotModel& bots();
  // ---- room integrations (integration_model.cpp): made on first use
  IntegrationModel& integrations();
  // ---- products, support teams, tickets, tasks and object rooms (support_model.cpp)
  SupportModel& support();
  // ---- platform administration (platform_admin_model.cpp): made on first use
  PlatformAdminModel& platformAdmin();
  // A messenger user of kind bot (or integration), without an account; its id.
  UserId addBotUser(const std::string& name,
                    proto::ParticipantKind kind = proto::ParticipantKind::bot);
  // Membership changes made by the server itself (no role checks), with the room's events:
  // membershipJoined / membershipRemoved to every member. Joining twice changes nothing.
  void addRoomMember(std::int64_t roomId, UserId user);
  void removeRoomMember(std::int64_t roomId, UserId user);
  // The rooms the user is a member of, and every room, by ascending id.
  std::vector<std::int64_t> roomIdsOf(UserId user) const;
  std::vector<std::int64_t> allRoomIds() const;
  bool roomExists(std::int64_t roomId) const { return rooms_.count(roomId) != 0; }
  // A room as the viewer's room list would show it (the viewer need not be a member).
  proto::RoomSummary roomSummaryFor(std::int64_t roomId, UserId viewer) const;
  std::optional<std::string> emailOf(UserId user) const;
  std::string displayNameOf(UserId user) const;

  // ---- contacts (model_contacts.cpp)
  std::vector<proto::ContactRequestView> listIncomingContactRequests(UserId viewer) const;
  // Admin: `from` asks `to` to become a contact; contactRequestChanged to `to`. Its id.
  // Seeds an account that shows neither a name nor a username (the request list then sends
  // neither).
  void clearNames(UserId user);
  std::int64_t addContactRequest(UserId from, UserId to, std::optional<std::string> note = {});
  // Admin: a request disappears (answered elsewhere); contactRequestChanged to its addressee.
  void removeContactRequest(std::int64_t requestId);
  // Adds the user to the viewer's contacts; repeating it changes nothing. An unknown user or
  // the viewer itself raises PeerUnavailableException.
  void addContact(UserId viewer, UserId contact);
  bool isContact(UserId viewer, UserId contact) const;

  // ---- people (model_people.cpp): requests, relations, meta, labels, trust tokens,
  // nearby meetings, own cards, own teams, profile translations and avatars
  void sendContactRequest(UserId from, UserId to);
  proto::RoomDetails acceptContactRequest(UserId viewer, std::int64_t requestId);
  void declineContactRequest(UserId viewer, std::int64_t requestId);
  proto::ContactRelation contactRelation(UserId viewer, UserId other) const;
  proto::ContactProfileView contactProfile(UserId viewer, UserId contact) const;
  proto::ContactProfileView setContactMeta(UserId viewer, UserId contact, const std::string& customName,
                                           const std::string& note);
  void blockUser(UserId viewer, UserId target);
  void unblockUser(UserId viewer, UserId target);
  bool isBlocked(UserId by, UserId target) const;
  std::vector<proto::ContactLabel> contactLabels(UserId viewer) const;
  proto::ContactLabel createContactLabel(UserId viewer, const std::string& name);
  proto::ContactLabel renameContactLabel(UserId viewer, std::int64_t labelId, const std::string& name);
  void deleteContactLabel(UserId viewer, std::int64_t labelId);
  std::vector<proto::ContactLabelAssignment> contactLabelAssignments(UserId viewer) const;
  void setContactLabelAssigned(UserId viewer, std::int64_t labelId, UserId contact, bool assigned);
  proto::TrustTokenIssued issueTrustToken(UserId viewer, proto::TrustTokenKind kind);
  std::optional<proto::TrustRedeemResult> redeemTrustToken(UserId viewer, const std::string& token);
  proto::NearbyConfirmResult confirmNearby(UserId viewer, UserId peer);
  // The owner's card as `viewer` may see it: contacts-only fields hidden from others.
  std::optional<proto::ContactCardInfo> contactCardFor(UserId viewer, UserId owner) const;
  std::optional<proto::ContactCard> myContactCard(UserId viewer) const;
  proto::ContactCard setMyContactCard(UserId viewer, proto::ContactCard card);
  void deleteMyContactCard(UserId viewer);
  std::vector<proto::TeamView> myTeams(UserId viewer) const;
  proto::TeamView createMyTeam(UserId viewer, const std::string& name,
                               const std::optional<std::string>& description);
  void deleteMyTeam(UserId viewer, std::int64_t teamId);
  std::vector<proto::TeamMemberView> myTeamMembers(UserId viewer, std::int64_t teamId) const;
  void addMyTeamMember(UserId viewer, std::int64_t teamId, UserId member);
  void removeMyTeamMember(UserId viewer, std::int64_t teamId, UserId member);
  void leaveMyTeam(UserId viewer, std::int64_t teamId);
  // Admin: an organisation team (kind org) owned by `owner` with these members.
  std::int64_t seedOrgTeam(UserId owner, const std::string& name, const std::vector<UserId>& members);
  std::vector<proto::ProfileTranslation> profileTranslations(UserId viewer) const;
  std::optional<proto::ProfileTranslation> setProfileTranslation(
      UserId viewer, const std::string& locale, const std::optional<std::string>& displayName,
      const std::optional<std::string>& about, const std::optional<std::string>& jobTitle,
      const std::optional<std::string>& company);
  void deleteProfileTranslation(UserId viewer, const std::string& locale);
  // Stores the picture and makes it the user's avatar; its http address.
  std::string uploadUserAvatar(UserId viewer, const proto::Bytes& bytes, const std::string& mimeType);
  // An uploaded picture by the name in its address ("uploaded-avatars/<name>"), with its type.
  std::optional<std::pair<proto::Bytes, std::string>> uploadedAvatar(const std::string& name) const;
  std::optional<std::string> avatarUrlOf(UserId user) const;
  // Members of the viewer's teams (for the known contacts).
  std::set<UserId> teamMates(UserId viewer) const;
  // Admin: the picture size, duration and thumbnail of a seeded file, as an upload would
  // have found them.
  void setAttachmentDetails(const std::string& mxcUrl, std::optional<std::int64_t> width,
                            std::optional<std::int64_t> height, std::optional<std::int64_t> durationMs,
                            std::optional<std::string> thumbnailMxcUrl);
  // Admin: the task badge of a stored message, as the task integration would set it.
  void setTaskBadge(std::int64_t roomId, const std::string& matrixEventId, const std::string& stage,
                    const std::string& url, const std::string& key, const std::string& title);

 private:
  struct Folder {
    std::int64_t id = 0;
    std::string name;
    std::int64_t sortOrder = 0;
    std::vector<std::int64_t> roomIds;
  };
  struct User {
    UserId id = 0;
    std::string username;
    std::string displayName;
    std::string matrixUserId;
    proto::NotificationSettings settings;
    std::optional<std::string> uiLocale;
    std::optional<proto::PushTestResult> pushTest;
    std::optional<std::string> profileLocale;
    std::optional<std::string> linkedProductUser;  // the account link of the other product
    std::optional<proto::Timestamp> lastActiveAt;
    std::optional<proto::PresenceState> presence;
    std::set<UserId> presenceWatchers;
    std::vector<std::string> delivered;  // first confirmation order
    std::set<std::string, std::less<>> deliveredSet;
    std::vector<Folder> folders;
    std::optional<std::int64_t> selfRoom;
    bool crmEnabled = false;
    std::optional<std::vector<std::string>> crmRoles;
    proto::ParticipantKind kind = proto::ParticipantKind::user;
  };
  struct AccountRow {
    std::int64_t id = 0;
    std::string email;  // normalised
    std::string passwordSalt;
    std::string passwordHash;
    int iterations = 0;
    bool verified = false;
    UserId user = 0;
    std::optional<std::string> code;
    proto::Timestamp codeExpiresAt;
    std::optional<std::string> resetCode;
    proto::Timestamp resetCodeExpiresAt;
    std::set<std::string> usedResetCodes;
    std::vector<proto::Timestamp> resends;  // within the rate-limit window
    bool deleted = false;
  };
  struct EmailSession {
    std::int64_t id = 0;
    std::int64_t account = 0;
    proto::Timestamp expiresAt;
    bool revoked = false;
    std::optional<proto::DevicePlatform> platform;
    std::optional<std::string> deviceName;
    std::optional<std::string> appVersion;
    proto::Timestamp firstSeenAt;
    proto::Timestamp lastSeenAt;
  };
  struct SessionToken {
    UserId user = 0;
    std::int64_t emailSession = 0;
    proto::Timestamp expiresAt;
    bool revoked = false;
  };
  struct Member {
    UserId user = 0;
    proto::RoomMemberRole role = proto::RoomMemberRole::member;
    std::int64_t unread = 0;
    bool archived = false;
    std::optional<proto::Timestamp> mutedUntil;
    std::optional<proto::Timestamp> pinnedAt;
    std::optional<std::string> customName;
    std::optional<proto::Timestamp> writeBannedUntil;
    bool dismissed = false;
  };
  struct Room {
    std::int64_t id = 0;
    std::string matrixRoomId;
    proto::RoomType type = proto::RoomType::group;
    proto::RoomState state = proto::RoomState::active;
    std::optional<std::string> name;
    std::optional<std::int64_t> productId;
    proto::Timestamp createdAt;
    std::vector<Member> members;
    std::vector<proto::MessengerMessage> messages;  // oldest first
    std::optional<std::string> avatarUrl;
    bool participantsHidden = false;
    // How many participants the details list (all when none); the total stays full.
    std::optional<std::size_t> participantsListCap;
    std::optional<std::int64_t> autoCleanupTtlSeconds;
    std::set<UserId> banned;
    std::optional<std::string> productEntityType;  // "crm_agent", "crm_deal", ...
    std::optional<std::string> productEntityId;
    std::optional<std::string> supportKey;  // "<user>|<product>|<context>" of a support room
    bool operatorAttached = false;
    struct Reaction {
      std::string eventId;
      std::string targetEventId;
      std::string key;
      UserId reactor = 0;
    };
    std::vector<Reaction> reactions;
    std::vector<std::string> pinned;
    std::map<UserId, std::string> readUpTo;  // the last event each member marked read
    std::vector<UserId> typing;
    std::vector<proto::RoomBotCommands> botCommands;
    bool taskIntegration = false;
    bool pinningNeedsAdmin = false;
    int markReadFailures = 0;
    std::optional<SupportFields> support;
    std::vector<UserId> seniorOperators;
    std::vector<UserId> supportTeam;
  };
  struct Upload {
    proto::AttachmentRef ref;
    proto::Bytes bytes;
    UserId uploader = 0;
    std::set<std::int64_t> rooms;  // rooms whose messages carry it
  };
  struct MediaAddress {
    std::string mxcUrl;
    proto::Timestamp expiresAt;
  };

  std::int64_t nextId() { return ++lastId_; }
  proto::Timestamp after(std::chrono::seconds d) const;
  bool expired(const proto::Timestamp& t) const { return t.micros <= now().micros; }

  std::string hashPassword(const std::string& password, const std::string& salt,
                           int iterations) const;
  AccountRow& accountForEmailSession(const std::string& sessionToken);
  // The live device session of a token (InvalidTokenException otherwise); marks it seen.
  EmailSession& emailSessionFor(const std::string& sessionToken);
  std::string openEmailSession(const AccountRow& account,
                               std::optional<proto::DevicePlatform> platform = std::nullopt,
                               std::optional<std::string> deviceName = std::nullopt,
                               std::optional<std::string> appVersion = std::nullopt);
  // Ends a device session and the messenger sessions opened through it.
  void endEmailSession(EmailSession& session);
  bool passwordMatches(const AccountRow& account, const std::string& password) const;
  proto::MessengerAuthContext contextFor(const AccountRow& account, const std::string& token) const;
  void issueCode(AccountRow& account);
  UserId userForContext(const proto::MessengerAuthContext& ctx, std::int64_t* emailSession) const;
  proto::MessengerSession issueSessionToken(UserId user, std::int64_t emailSession);

  const User& user(UserId id) const;
  User& user(UserId id);
  const Room& roomFor(UserId viewer, std::int64_t roomId) const;
  Room& roomFor(UserId viewer, std::int64_t roomId);
  static const Member* memberOf(const Room& room, UserId user);
  std::int64_t createRoom(proto::RoomType type, std::optional<std::string> name,
                          std::optional<std::int64_t> productId, UserId owner,
                          const std::vector<UserId>& others);
  std::optional<std::int64_t> directRoomBetween(UserId a, UserId b) const;
  bool shareRoom(UserId a, UserId b) const;

  proto::RoomParticipant participant(const Member& m) const;
  proto::RoomSummary summary(const Room& room, UserId viewer) const;
  proto::RoomDetails details(const Room& room, UserId viewer) const;
  std::optional<std::string> roomNameFor(const Room& room, UserId viewer) const;
  static std::int64_t activityMicros(const Room& room);
  // The message as a viewer sees it: the transaction id goes back to its sender only.
  proto::MessengerMessage viewOf(const proto::MessengerMessage& m, UserId viewer) const;
  proto::MessengerMessage storeMessage(Room& room, UserId sender, const OutgoingMessage& message);
  // A reply to a proposal's message that answers it.
  void answerCrmProposal(UserId sender, const OutgoingMessage& message);
  bool canReadAttachment(UserId user, const Upload& upload) const;
  // The content object the server stores for a send's inputs (none when it has none).
  std::optional<proto::Bytes> contentFor(const OutgoingMessage& message) const;
  proto::MessengerMessage& messageRef(Room& room, const std::string& matrixEventId);
  void publishMessageChange(const Room& room, proto::MessengerEventType type,
                            const proto::MessengerMessage& m) const;
  void publish(UserId user, const proto::MessengerEvent& event) const;
  void publishRoomCreated(const Room& room) const;
  void publishToMembers(const Room& room, const proto::MessengerEvent& event) const;
  proto::MessengerEvent roomEvent(proto::MessengerEventType type, const Room& room) const;
  proto::MessengerEvent membershipEvent(const Room& room, const char* field) const;
  Member& memberRef(Room& room, UserId user);
  // The viewer's role must be at least `least`: InsufficientPowerException otherwise.
  const Member& requireRole(const Room& room, UserId viewer, proto::RoomMemberRole least) const;
  void removeMember(Room& room, UserId user, proto::MessengerEventType type);
  Folder& folderOf(UserId viewer, std::int64_t folderId);
  void publishFoldersChanged(UserId viewer) const;

  ModelOptions options_;
  std::chrono::milliseconds offset_{0};
  std::string publicBaseUrl_ = "http://127.0.0.1/";
  std::shared_ptr<PulseModel> pulse_;
  std::shared_ptr<BotModel> bots_;
  std::shared_ptr<IntegrationModel> integrations_;
  std::shared_ptr<SupportModel> support_;
  std::shared_ptr<PlatformAdminModel> platformAdmin_;
  std::int64_t lastId_ = 0;
  std::int64_t lastEvent_ = 0;

  std::map<UserId, User> users_;
  std::map<UserId, std::set<UserId>> contacts_;
  std::shared_ptr<PeopleRows> people_;
  PeopleRows& people() const { return *people_; }
  struct ContactRequestRow {
    std::int64_t id = 0;
    UserId from = 0;
    UserId to = 0;
    std::optional<std::string> note;
  };
  std::vector<ContactRequestRow> contactRequests_;
  struct AnnouncementRow {
    UserId user = 0;
    proto::AnnouncementView view;
    bool seen = false;
  };
  std::vector<AnnouncementRow> announcements_;
  std::map<std::int64_t, AccountRow> accounts_;
  std::map<std::string, std::int64_t, std::less<>> accountByEmail_;
  std::map<std::string, UserId, std::less<>> userByUsername_;
  std::map<std::string, EmailSession, std::less<>> emailSessions_;  // by token digest
  std::map<std::string, SessionToken, std::less<>> sessionTokens_;  // by token digest
  std::map<std::int64_t, Room> rooms_;
  std::int64_t pinnedRoomsLimit_ = 5;
  int resendLimit_ = 3;
  std::chrono::seconds resendWindow_{600};
  std::optional<std::int64_t> dissolveFailsAfter_;
  // (sender, clientTxnId) -> (room, index of the stored message)
  std::map<std::pair<UserId, std::string>, std::pair<std::int64_t, std::size_t>> sentByTxn_;
  std::map<std::string, Upload, std::less<>> uploads_;            // by mxc address
  struct StickerPackRow {
    proto::StickerPack pack;
    std::vector<proto::Sticker> stickers;  // by position
  };
  std::vector<StickerPackRow> stickerPacks_;  // in creation order
  // Keeps bytes as an upload without the attachment checks (callers apply their own).
  proto::AttachmentRef storeUpload(UserId userId, proto::Bytes bytes, const std::string& mimeType,
                                   const std::string& originalFilename);
  StickerPackRow& ownPack(UserId user, std::int64_t packId);
  // The sticker behind a send: its record when it exists (whoever owns it), else none.
  const proto::Sticker* stickerById(std::int64_t stickerId) const;
  std::map<std::string, MediaAddress, std::less<>> mediaTokens_;  // by token digest
  std::map<std::string, proto::LinkPreviewView, std::less<>> linkPreviews_;  // by URL
  std::int64_t lastTask_ = 0;
  proto::TurnCredentials turn_{{}, "", "", 0};
  bool turnUndecodable_ = false;
  std::optional<std::int64_t> callLifetime_ = 60000;
  std::set<UserId> unreachable_;
  std::set<UserId> refusingDirect_;
  proto::EscalationResult escalate(UserId viewer, std::int64_t roomId, bool team);
  std::vector<proto::CallHistoryEntry> callHistory_;  // oldest first
  struct ConferenceParty {
    proto::ConferenceMember member;
    std::string session;  // the joining session; empty for parties a test placed
    proto::Timestamp lastSeenAt;
  };
  struct Conference {
    std::string confId;
    proto::Timestamp createdAt;
    proto::Timestamp updatedAt;
    std::vector<ConferenceParty> parties;  // in join order
    std::optional<std::string> sharerPartyId;
  };
  std::map<std::int64_t, Conference> conferences_;  // by room
  std::chrono::milliseconds conferenceTtl_{90000};
  std::optional<int> conferenceMax_;
  std::optional<proto::Timestamp> conferenceClock_;
  std::int64_t lastConference_ = 0;
  proto::ConferenceState conferenceState(std::int64_t roomId, const Conference& c) const;
  void publishConference(std::int64_t roomId, const Conference& c) const;
  // Drops expired parties; an emptied conference is announced and removed.
  void pruneConference(std::int64_t roomId);
  std::size_t relayedCallEvents_ = 0;
  CrmModel crm_{[this] { return now(); }};
};

}  // namespace kiv::testserver
