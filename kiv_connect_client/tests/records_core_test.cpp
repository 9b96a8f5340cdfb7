// Rooms, messages, events, sessions, presence and calls, and the messenger's error records:
// golden JSON forms, decoding failures, copyWith, text forms and raising by name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "protocol/all.h"
#include "protocol/protocol.h"
#include "protocol/write_ban.h"

namespace kiv::proto {
namespace {

// Parses the text, decodes it as the class named by `cls`, encodes the result and returns it as
// text. `cls` may also be a container form such as `List<EmailVerificationCode>`, as one golden
// row shows. Parse and decode errors pass through to the caller, so a caller that must go on after
// a bad row has to catch them.
std::string roundTripText(std::string_view cls, std::string_view json) {
  return dumpJson(Protocol::roundTrip(cls, parseJson(json)));
}

// ---------------------------------------------------------------------------------------------
// Golden forms: decoding the input and encoding it again gives exactly the expected text.

struct Golden {
  // Shown through SCOPED_TRACE when a row fails. The rows have no other label, so keep the text
  // distinct enough to find the row by it.
  const char* what;
  // Name handed to `Protocol::roundTrip`; a container name with its element type in angle brackets
  // works as well as a bare class name.
  const char* cls;
  // Need not be in written form: keys may come in any order, booleans may be 0 or 1, times may be
  // integer milliseconds, and `__className__` may be left out.
  const char* in;
  // Leaving this null demands that the input is already in the written form: class name first,
  // keys in declaration order, defaulted keys present and times in UTC. A single reordered key
  // makes such a row fail.
  const char* out;  // nullptr: same as `in`
};

// The rows pin what the encoder adds, drops and rewrites. Absent and null optional fields are
// dropped, while empty lists, empty text and empty bytes stay. Defaulted fields are written even
// when the input lacks them. Times come out in UTC: 12:00:00+03:00 becomes 09:00:00.000Z, and the
// integer 1700000000000 is read as milliseconds, giving 2023-11-14T22:13:20.000Z. Fragments
// holding `decode(...)` use the `j` raw string delimiter, because the bracket followed by a quote
// inside them would end a plain raw string early.
const Golden kGolden[] = {
    {"room summary with required fields only, keys in any order, extra key ignored", "RoomSummary",
     R"({"roomType":"group","muted":false,"archived":true,"unreadCount":3,"id":7,"extra":1})",
     R"({"__className__":"RoomSummary","id":7,"unreadCount":3,"archived":true,"muted":false,"roomType":"group"})"},
    {"room summary: pinnedAt between muted and roomType, 0/1 booleans written as false/true", "RoomSummary",
     R"({"__className__":"RoomSummary","id":7,"unreadCount":0,"archived":1,"muted":0,"roomType":"direct",)"
     R"("pinnedAt":"2024-03-01T12:00:00+03:00","directPeerKind":"bot","name":null})",
     R"({"__className__":"RoomSummary","id":7,"unreadCount":0,"archived":true,"muted":false,)"
     R"("pinnedAt":"2024-03-01T09:00:00.000Z","roomType":"direct","directPeerKind":"bot"})"},
    {"room summary with every field", "RoomSummary",
     R"({"__className__":"RoomSummary","id":9,"name":"Ops","avatarUrl":"mxc://a/b","lastMessagePreview":"hi",)"
     R"("lastMessageThreadRootEventId":"$root","lastMessageAt":"2024-03-01T09:00:00.000Z","unreadCount":2,)"
     R"("archived":false,"muted":true,"pinnedAt":"2024-03-01T09:00:00.000123Z","productId":4,)"
     R"("productEntityType":"order","productEntityId":"A-1","roomType":"support","directPeerMessengerUserId":5,)"
     R"("directPeerKind":"user","supportRequesterName":"Ann","productKey":"shop","productName":"Shop",)"
     R"("supportTicketStage":"on_hold","supportAwaitingSince":"2024-03-01T08:00:00.000Z",)"
     R"("dismissedUntilMessage":false,"supportViewerIsRequester":true,"autoCleanupTtlSeconds":0,)"
     R"("supportOperatorRequestedAt":"2024-03-01T08:30:00.000Z","supportOperatorRequestReason":"refund",)"
     R"("supportBotAttended":true,"supportRequesterRole":" Coach "})",
     nullptr},
    {"room list page without a cursor is the last page", "RoomListPage",
     R"({"rooms":[{"id":1,"unreadCount":0,"archived":false,"muted":false,"roomType":"saved"}]})",
     R"({"__className__":"RoomListPage","rooms":[{"__className__":"RoomSummary","id":1,"unreadCount":0,)"
     R"("archived":false,"muted":false,"roomType":"saved"}]})"},
    {"room details: empty participants stay an empty list, participantsHidden defaults to false", "RoomDetails",
     R"({"id":1,"matrixRoomId":"!r:kiv","unreadCount":0,"archived":0,"muted":0,"roomType":"team",)"
     R"("participants":[],"totalParticipants":0,"viewerRole":"owner","canEscalateSupport":1})",
     R"({"__className__":"RoomDetails","id":1,"matrixRoomId":"!r:kiv","unreadCount":0,"archived":false,)"
     R"("muted":false,"roomType":"team","participants":[],"totalParticipants":0,"participantsHidden":false,)"
     R"("viewerRole":"owner","canEscalateSupport":true})"},
    {"room membership defaults", "RoomMembership",
     R"({"roomId":1,"messengerUserId":2,"participantKind":"user","joinedAt":0})",
     R"({"__className__":"RoomMembership","roomId":1,"messengerUserId":2,"participantKind":"user","role":"member",)"
     R"("joinedAt":"1970-01-01T00:00:00.000Z","archived":false,"unreadCount":0,"dismissedUntilMessage":false})"},
    {"room contentLocale and participantsHidden defaults", "Room",
     R"({"tenantId":1,"matrixRoomId":"!r:kiv","roomType":"group","ownership":"userOwned","state":"active",)"
     R"("contentLocale":null,"createdAt":0,"updatedAt":0})",
     R"({"__className__":"Room","tenantId":1,"matrixRoomId":"!r:kiv","roomType":"group","ownership":"userOwned",)"
     R"("state":"active","contentLocale":"ru","createdAt":"1970-01-01T00:00:00.000Z",)"
     R"("updatedAt":"1970-01-01T00:00:00.000Z","participantsHidden":false})"},
    {"task view unreadCount defaults to 0", "RoomTaskView",
     R"({"id":1,"roomId":2,"externalTaskUrl":"https://t/1","anchorEventId":"$a","createdAt":0})",
     R"({"__className__":"RoomTaskView","id":1,"roomId":2,"externalTaskUrl":"https://t/1","anchorEventId":"$a",)"
     R"("unreadCount":0,"createdAt":"1970-01-01T00:00:00.000Z"})"},
    {"chat folder row sortOrder defaults to 0", "ChatFolderRecord",
     R"({"ownerMessengerUserId":3,"name":"Work","createdAt":0})",
     R"({"__className__":"ChatFolderRecord","ownerMessengerUserId":3,"name":"Work","sortOrder":0,)"
     R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
    {"notification settings: crmEnabled defaults to false, whoCanMessageMe has no default",
     "NotificationSettings", R"({"showMessagePreview":1,"crmRoles":[]})",
     R"({"__className__":"NotificationSettings","showMessagePreview":true,"crmEnabled":false,"crmRoles":[]})"},

    {"message: empty content bytes stay present and empty, empty mention list stays, mentionedRoom defaults",
     "MessengerMessage",
     R"({"matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv","senderMatrixUserId":"@a:kiv",)"
     R"j("msgType":"m.text","body":"","content":"decode('', 'base64')","serverTimestamp":1700000000000,)j"
     R"("attachment":null,"mentionedMessengerUserIds":[]})",
     R"({"__className__":"MessengerMessage","matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv",)"
     R"j("senderMatrixUserId":"@a:kiv","msgType":"m.text","body":"","content":"decode('', 'base64')",)j"
     R"("serverTimestamp":"2023-11-14T22:13:20.000Z","mentionedMessengerUserIds":[],"mentionedRoom":false})"},
    {"message: content prefix is not compared; attachment carries its own class name", "MessengerMessage",
     R"({"matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv","senderMatrixUserId":"@a:kiv",)"
     R"j("msgType":"m.image","body":"pic","content":"XXXXXXXXe30=', 'base64')","serverTimestamp":0,)j"
     R"("attachment":{"mxcUrl":"mxc://s/1","mimeType":"image/png","sizeBytes":10,"originalFilename":"a.png"},)"
     R"("mentionedRoom":1})",
     R"({"__className__":"MessengerMessage","matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv",)"
     R"j("senderMatrixUserId":"@a:kiv","msgType":"m.image","body":"pic","content":"decode('e30=', 'base64')",)j"
     R"("serverTimestamp":"1970-01-01T00:00:00.000Z","attachment":{"__className__":"AttachmentRef",)"
     R"("mxcUrl":"mxc://s/1","mimeType":"image/png","sizeBytes":10,"originalFilename":"a.png"},"mentionedRoom":true})"},
    {"message page without tokens", "MessengerMessageListPage", R"({"messages":[]})",
     R"({"__className__":"MessengerMessageListPage","messages":[]})"},
    {"attachment url with integer expiry", "AttachmentUrl",
     R"({"url":"https://f/1","expiresAt":1700000000123,"contentType":"image/png"})",
     R"({"__className__":"AttachmentUrl","url":"https://f/1","expiresAt":"2023-11-14T22:13:20.123Z",)"
     R"("contentType":"image/png"})"},
    {"message index deleted defaults to false", "MessageIndex",
     R"({"tenantId":1,"roomId":2,"matrixEventId":"$e","body":"b","createdAt":0})",
     R"({"__className__":"MessageIndex","tenantId":1,"roomId":2,"matrixEventId":"$e","body":"b",)"
     R"("createdAt":"1970-01-01T00:00:00.000Z","deleted":false})"},

    {"heartbeat encodes to exactly three keys", "MessengerEvent",
     R"({"__className__":"MessengerEvent","eventType":"heartbeat","serverTimestamp":"2024-03-01T09:00:00.000Z"})",
     nullptr},
    {"heartbeat with integer time, nulls and unknown keys", "MessengerEvent",
     R"({"serverTimestamp":1700000000000,"eventType":"heartbeat","roomId":null,"message":null,)"
     R"("typingMatrixUserIds":null,"somethingNew":{"a":1}})",
     R"({"__className__":"MessengerEvent","eventType":"heartbeat","serverTimestamp":"2023-11-14T22:13:20.000Z"})"},
    {"typing with empty lists keeps them present and empty", "MessengerEvent",
     R"({"eventType":"typingChanged","serverTimestamp":0,"roomId":3,"typingMatrixUserIds":[],)"
     R"("typingDisplayNames":[],"typingBotMatrixUserIds":[]})",
     R"({"__className__":"MessengerEvent","eventType":"typingChanged","serverTimestamp":"1970-01-01T00:00:00.000Z",)"
     R"("roomId":3,"typingMatrixUserIds":[],"typingDisplayNames":[],"typingBotMatrixUserIds":[]})"},
    {"conference and pinned lists present and empty", "MessengerEvent",
     R"({"eventType":"conferenceUpdated","serverTimestamp":0,"conferenceMembers":[],"pinnedEventIds":[],)"
     R"("callCandidates":[]})",
     R"({"__className__":"MessengerEvent","eventType":"conferenceUpdated","serverTimestamp":"1970-01-01T00:00:00.000Z",)"
     R"("callCandidates":[],"conferenceMembers":[],"pinnedEventIds":[]})"},
    {"nested message, candidates and members get their class names; 0/1 booleans", "MessengerEvent",
     R"({"eventType":"callCandidates","serverTimestamp":0,"reactionRedacted":1,"presenceOnline":0,)"
     R"("message":{"matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv","senderMatrixUserId":"@a:kiv",)"
     R"("msgType":"m.text","body":"x","serverTimestamp":0},)"
     R"("callCandidates":[{"candidate":"c1","sdpMLineIndex":0}],)"
     R"("conferenceMembers":[{"messengerUserId":5,"partyId":"p","joinedAt":1700000000000}]})",
     R"({"__className__":"MessengerEvent","eventType":"callCandidates","serverTimestamp":"1970-01-01T00:00:00.000Z",)"
     R"("message":{"__className__":"MessengerMessage","matrixEventId":"$e","roomId":1,"matrixRoomId":"!r:kiv",)"
     R"("senderMatrixUserId":"@a:kiv","msgType":"m.text","body":"x","serverTimestamp":"1970-01-01T00:00:00.000Z",)"
     R"("mentionedRoom":false},"presenceOnline":false,"reactionRedacted":true,)"
     R"("callCandidates":[{"__className__":"CallIceCandidate","candidate":"c1","sdpMLineIndex":0}],)"
     R"("conferenceMembers":[{"__className__":"ConferenceMember","messengerUserId":5,"partyId":"p",)"
     R"("joinedAt":"2023-11-14T22:13:20.000Z"}]})"},

    {"auth context key order with optional keys", "MessengerAuthContext",
     R"({"deviceId":"d1","accessToken":"tok","externalUserId":"u1","identityProvider":"kiv",)"
     R"("productExternalKey":"quorvale","tenantExternalKey":"kiv"})",
     R"({"__className__":"MessengerAuthContext","tenantExternalKey":"kiv","productExternalKey":"quorvale",)"
     R"("identityProvider":"kiv","externalUserId":"u1","accessToken":"tok","deviceId":"d1"})"},
    {"auth context without optional keys", "MessengerAuthContext",
     R"({"accessToken":"tok","externalUserId":"u1","identityProvider":"guest","tenantExternalKey":"kiv"})",
     R"({"__className__":"MessengerAuthContext","tenantExternalKey":"kiv","identityProvider":"guest",)"
     R"("externalUserId":"u1","accessToken":"tok"})"},
    {"session: crmEnabled defaults to false, expiry in milliseconds", "MessengerSession",
     R"({"sessionToken":"s","messengerUserId":1,"matrixUserId":"@a:kiv","tenantId":2,"expiresAt":1700000000000})",
     R"({"__className__":"MessengerSession","sessionToken":"s","messengerUserId":1,"matrixUserId":"@a:kiv",)"
     R"("tenantId":2,"expiresAt":"2023-11-14T22:13:20.000Z","crmEnabled":false})"},
    {"messenger user defaults", "MessengerUser", R"({"tenantId":1,"matrixUserId":"@a:kiv","createdAt":0})",
     R"({"__className__":"MessengerUser","tenantId":1,"matrixUserId":"@a:kiv","showMessagePreview":true,)"
     R"("sendReadReceipts":true,"discoverable":true,"whoCanMessageMe":"everyone","showCardsOnCall":true,)"
     R"("presenceHidden":false,"createdAt":"1970-01-01T00:00:00.000Z"})"},
    {"email account: null iterations take the default", "EmailAccount",
     R"({"tenantExternalKey":"kiv","email":"a@b","passwordHash":"h","passwordSalt":"s","iterations":null,)"
     R"("verified":1,"createdAt":0})",
     R"({"__className__":"EmailAccount","tenantExternalKey":"kiv","email":"a@b","passwordHash":"h",)"
     R"("passwordSalt":"s","iterations":100000,"verified":true,"createdAt":"1970-01-01T00:00:00.000Z"})"},
    {"email account: iterations 0 stays 0", "EmailAccount",
     R"({"tenantExternalKey":"kiv","email":"a@b","passwordHash":"h","passwordSalt":"s","iterations":0,)"
     R"("createdAt":0})",
     R"({"__className__":"EmailAccount","tenantExternalKey":"kiv","email":"a@b","passwordHash":"h",)"
     R"("passwordSalt":"s","iterations":0,"verified":false,"createdAt":"1970-01-01T00:00:00.000Z"})"},
    {"verification code purpose defaults; an empty purpose stays empty", "List<EmailVerificationCode>",
     R"([{"emailAccountId":1,"code":"123456","createdAt":0,"expiresAt":0},)"
     R"({"emailAccountId":1,"code":"123456","createdAt":0,"expiresAt":0,"purpose":""}])",
     R"([{"__className__":"EmailVerificationCode","emailAccountId":1,"code":"123456",)"
     R"("createdAt":"1970-01-01T00:00:00.000Z","expiresAt":"1970-01-01T00:00:00.000Z","purpose":"verify"},)"
     R"({"__className__":"EmailVerificationCode","emailAccountId":1,"code":"123456",)"
     R"("createdAt":"1970-01-01T00:00:00.000Z","expiresAt":"1970-01-01T00:00:00.000Z","purpose":""}])"},
    {"device session info with 0/1 isCurrent", "DeviceSessionInfo",
     R"({"sessionId":4,"platform":"desktop","firstSeenAt":0,"lastSeenAt":0,"isCurrent":1})",
     R"({"__className__":"DeviceSessionInfo","sessionId":4,"platform":"desktop",)"
     R"("firstSeenAt":"1970-01-01T00:00:00.000Z","lastSeenAt":"1970-01-01T00:00:00.000Z","isCurrent":true})"},

    {"call history entry, full, in declaration order", "CallHistoryEntry",
     R"({"__className__":"CallHistoryEntry","id":1,"callId":"c","roomId":2,"productId":3,)"
     R"("callerMessengerUserId":4,"calleeMessengerUserId":5,"status":"completed",)"
     R"("startedAt":"2024-03-01T09:00:00.000Z","answeredAt":"2024-03-01T09:00:05.000Z",)"
     R"("endedAt":"2024-03-01T09:10:00.000Z","durationSeconds":595})",
     nullptr},
    {"call history entry of a missed call", "CallHistoryEntry",
     R"({"durationSeconds":null,"status":"missed","startedAt":0,"calleeMessengerUserId":5,)"
     R"("callerMessengerUserId":4,"roomId":2,"callId":"c"})",
     R"({"__className__":"CallHistoryEntry","callId":"c","roomId":2,"callerMessengerUserId":4,)"
     R"("calleeMessengerUserId":5,"status":"missed","startedAt":"1970-01-01T00:00:00.000Z"})"},
    {"ice candidate with only its candidate line", "CallIceCandidate", R"({"candidate":"c"})",
     R"({"__className__":"CallIceCandidate","candidate":"c"})"},
    {"conference state without members or screen share", "ConferenceState",
     R"({"confId":"k","roomId":1,"members":[],"createdAt":0,"updatedAt":0})",
     R"({"__className__":"ConferenceState","confId":"k","roomId":1,"members":[],)"
     R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z"})"},
    {"turn credentials with no servers", "TurnCredentials",
     R"({"urls":[],"username":"u","credential":"c","ttlSeconds":60})",
     R"({"__className__":"TurnCredentials","urls":[],"username":"u","credential":"c","ttlSeconds":60})"},
    {"presence watchers with 0/1 boolean", "PresenceWatchers", R"({"watcherIds":[1,2],"lastKnownOnline":0})",
     R"({"__className__":"PresenceWatchers","watcherIds":[1,2],"lastKnownOnline":false})"},

    {"fieldless error ignores every key", "InsufficientPowerException",
     R"({"__className__":"InsufficientPowerException","limit":"x","foo":[1]})",
     R"({"__className__":"InsufficientPowerException"})"},
    {"error with its optional hint absent", "MessengerNotAuthenticatedException", R"({"hint":null})",
     R"({"__className__":"MessengerNotAuthenticatedException"})"},
    {"write ban with integer time", "WriteBannedException", R"({"until":1700000000000})",
     R"({"__className__":"WriteBannedException","until":"2023-11-14T22:13:20.000Z"})"},
    {"attachment refusal with an empty file name", "AttachmentRejectedException",
     R"({"actualBytes":9,"filename":"","mimeType":"application/x-msdownload","reason":"blockedExtension"})",
     R"({"__className__":"AttachmentRejectedException","reason":"blockedExtension",)"
     R"("mimeType":"application/x-msdownload","filename":"","actualBytes":9})"},
};

// Runs the table in two passes per row: the input must encode to the expected text, and that text,
// decoded and encoded again, must not change. The second pass catches a written form that the
// decoder reads differently from the loose input it came from.
TEST(RecordsCoreTest, GoldenForms) {
  for (const auto& g : kGolden) {
    // Adds the row's description to failures raised in this iteration, including those from the
    // second pass, whose own output would not say which row it belongs to.
    SCOPED_TRACE(g.what);
    std::string out;
    // Catching here turns a decoding error into a failure of this one row. Without it the
    // exception would leave the test body and the remaining rows would not run.
    try {
      out = roundTripText(g.cls, g.in);
    } catch (const std::exception& e) {
      // ADD_FAILURE records the failure without leaving the function, so the `continue` after it
      // is what skips the comparisons, which would otherwise run on an empty `out`.
      ADD_FAILURE() << "decoding failed: " << e.what();
      continue;
    }
    // `out` is a std::string, so this compares characters and not pointers, and the comparison is
    // exact: key order, spacing and the number of fraction digits all count.
    EXPECT_EQ(out, g.out ? g.out : g.in);
    // The written form is itself a fixed point.
    EXPECT_EQ(roundTripText(g.cls, out), out);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding failures: which failure, and its exact message where the wire form fixes it.

enum class Fails { type, typeNotFound, invalidArgument, format };

// One input that must not decode. Each value of `Fails` stands for one exception class and is
// checked in the matching handler of the DecodingFailures test. Keep one defect per input: with
// two, the outcome can depend on which field the decoder reaches first.
struct Bad {
  const char* what;
  const char* cls;
  // Must still be valid JSON, since the row is about decoding a record. Text that does not parse
  // would fail in `parseJson`, before the class is looked at.
  const char* in;
  // Compared inside whichever handler caught the exception, so a row that fails in another way
  // than expected shows up as a mismatch of this value, with the exception's text added.
  Fails fails;
  // Looked at in the handlers for `typeNotFound` and `invalidArgument`. The handlers for `type`
  // and `format` compare the kind alone, and the rows of those kinds leave this null.
  const char* message;  // exact message; nullptr: not fixed by the wire form
};

// What a required boolean reports when it is null or absent, the two being treated alike. Other
// required fields behave differently: a missing integer, time or list ends in a TypeError, whose
// wording the tests do not pin.
constexpr const char* kNull = "No deserialization found for type Null";

// The kind of failure follows the kind of field. A bad or missing required boolean gives
// `typeNotFound`; a missing or wrongly typed integer, text, list or nested record gives `type`; an
// unknown enumeration value gives `invalidArgument`, and matching is case sensitive, so
// "Heartbeat" fails where "heartbeat" decodes. Unreadable times and Base64 give `format`. Integers
// do not accept reals, not even 12.0. An optional field may be absent, but a present value of the
// wrong form still fails.
const Bad kBad[] = {
    {"required boolean missing", "RoomSummary", R"({"id":1,"unreadCount":0,"muted":false,"roomType":"group"})",
     Fails::typeNotFound, kNull},
    {"required boolean null", "RoomSummary",
     R"({"id":1,"unreadCount":0,"archived":false,"muted":null,"roomType":"group"})", Fails::typeNotFound, kNull},
    {"boolean 2", "RoomSummary", R"({"id":1,"unreadCount":0,"archived":2,"muted":false,"roomType":"group"})",
     Fails::typeNotFound, "Expected int to be 0 or 1, but got 2"},
    {"boolean as text", "RoomSummary",
     R"({"id":1,"unreadCount":0,"archived":"true","muted":false,"roomType":"group"})", Fails::typeNotFound,
     "No deserialization found for type String"},
    {"required integer missing", "RoomSummary", R"({"id":1,"archived":false,"muted":false,"roomType":"group"})",
     Fails::type, nullptr},
    {"optional enumeration with an unknown value", "RoomSummary",
     R"({"id":1,"unreadCount":0,"archived":false,"muted":false,"roomType":"group","directPeerKind":"robot"})",
     Fails::invalidArgument, R"(Value "robot" cannot be converted to "ParticipantKind")"},
    {"required boolean missing in details", "RoomDetails",
     R"({"id":1,"matrixRoomId":"!r","unreadCount":0,"archived":0,"muted":0,"roomType":"team","participants":[],)"
     R"("totalParticipants":0,"viewerRole":"owner"})",
     Fails::typeNotFound, kNull},
    {"required list null", "RoomDetails",
     R"({"id":1,"matrixRoomId":"!r","unreadCount":0,"archived":0,"muted":0,"roomType":"team","participants":null,)"
     R"("totalParticipants":0,"viewerRole":"owner","canEscalateSupport":false})",
     Fails::type, nullptr},
    {"settings without showMessagePreview", "NotificationSettings", R"({"crmEnabled":true})", Fails::typeNotFound,
     kNull},
    {"message roomId as text", "MessengerMessage",
     R"({"matrixEventId":"$e","roomId":"1","matrixRoomId":"!r","senderMatrixUserId":"@a","msgType":"m.text",)"
     R"("body":"","serverTimestamp":0})",
     Fails::type, nullptr},
    {"message without serverTimestamp", "MessengerMessage",
     R"({"matrixEventId":"$e","roomId":1,"matrixRoomId":"!r","senderMatrixUserId":"@a","msgType":"m.text","body":""})",
     Fails::type, nullptr},
    {"message content not Base64", "MessengerMessage",
     R"({"matrixEventId":"$e","roomId":1,"matrixRoomId":"!r","senderMatrixUserId":"@a","msgType":"m.text",)"
     R"j("body":"","serverTimestamp":0,"content":"decode('e3!=', 'base64')"})j",
     Fails::format, nullptr},
    {"message page without messages", "MessengerMessageListPage", R"({"nextToken":"n"})", Fails::type, nullptr},
    {"attachment bytes without bytes", "AttachmentBytes", R"({"contentType":"image/png"})", Fails::type, nullptr},
    {"event type in another case", "MessengerEvent", R"({"eventType":"Heartbeat","serverTimestamp":0})",
     Fails::invalidArgument, R"(Value "Heartbeat" cannot be converted to "MessengerEventType")"},
    {"event without eventType", "MessengerEvent", R"({"serverTimestamp":0})", Fails::type, nullptr},
    {"event time unreadable", "MessengerEvent", R"({"eventType":"heartbeat","serverTimestamp":"yesterday"})",
     Fails::format, nullptr},
    {"event roomId as a real", "MessengerEvent", R"({"eventType":"roomUpdated","serverTimestamp":0,"roomId":12.0})",
     Fails::type, nullptr},
    {"event callId as a number", "MessengerEvent", R"({"eventType":"callAnswer","serverTimestamp":0,"callId":5})",
     Fails::type, nullptr},
    {"event presenceOnline 2", "MessengerEvent",
     R"({"eventType":"presenceUpdated","serverTimestamp":0,"presenceOnline":2})", Fails::typeNotFound,
     "Expected int to be 0 or 1, but got 2"},
    {"event text list with a null element", "MessengerEvent",
     R"({"eventType":"typingChanged","serverTimestamp":0,"typingMatrixUserIds":["@a",null]})", Fails::type,
     nullptr},
    {"event member without partyId", "MessengerEvent",
     R"({"eventType":"conferenceUpdated","serverTimestamp":0,"conferenceMembers":[{"messengerUserId":1,"joinedAt":0}]})",
     Fails::type, nullptr},
    {"event message of the wrong shape", "MessengerEvent",
     R"({"eventType":"messageCreated","serverTimestamp":0,"message":[]})", Fails::type, nullptr},
    {"session crmRoles not a list", "MessengerSession",
     R"({"sessionToken":"s","messengerUserId":1,"matrixUserId":"@a","tenantId":2,"expiresAt":0,"crmRoles":"admin"})",
     Fails::type, nullptr},
    {"session without expiresAt", "MessengerSession",
     R"({"sessionToken":"s","messengerUserId":1,"matrixUserId":"@a","tenantId":2})", Fails::type, nullptr},
    {"device session without isCurrent", "DeviceSessionInfo", R"({"sessionId":4,"firstSeenAt":0,"lastSeenAt":0})",
     Fails::typeNotFound, kNull},
    {"optional platform with an unknown value", "EmailSession",
     R"({"emailAccountId":1,"sessionToken":"s","platform":"Desktop","createdAt":0,"expiresAt":0})",
     Fails::invalidArgument, R"(Value "Desktop" cannot be converted to "DevicePlatform")"},
    {"removal without removed", "DeviceRegistrationRemoval",
     R"({"tenantId":1,"messengerUserId":2,"platform":"ios","pushService":"apns","tokenHashPrefix":"ab",)"
     R"("reason":"clientLogout","registrationCreatedAt":0,"registrationLastSeenAt":0,"removedAt":0})",
     Fails::typeNotFound, kNull},
    {"presence online 2", "PresenceInfo", R"({"messengerUserId":1,"online":2})", Fails::typeNotFound,
     "Expected int to be 0 or 1, but got 2"},
    {"call status unknown", "CallHistoryEntry",
     R"({"callId":"c","roomId":2,"callerMessengerUserId":4,"calleeMessengerUserId":5,"status":"busy","startedAt":0})",
     Fails::invalidArgument, R"(Value "busy" cannot be converted to "CallStatus")"},
    {"conference state members null", "ConferenceState",
     R"({"confId":"k","roomId":1,"members":null,"createdAt":0,"updatedAt":0})", Fails::type, nullptr},
    {"turn credentials without ttl", "TurnCredentials", R"({"urls":[],"username":"u","credential":"c"})",
     Fails::type, nullptr},
    {"rate limit seconds as a real", "RateLimitExceededException",
     R"({"retryAfterSeconds":30.0,"operation":"signIn"})", Fails::type, nullptr},
    {"rate limit without operation", "RateLimitExceededException", R"({"retryAfterSeconds":30})", Fails::type,
     nullptr},
    {"attachment refusal reason in another case", "AttachmentRejectedException",
     R"({"reason":"TooLarge","mimeType":"a/b","filename":"f"})", Fails::invalidArgument,
     R"(Value "TooLarge" cannot be converted to "AttachmentRejectReason")"},
    {"write ban without until", "WriteBannedException", R"({})", Fails::type, nullptr},
    {"bot read restriction without its required hint", "BotReadRestrictedException", R"({"operation":"read"})",
     Fails::type, nullptr},
    {"bot capability enabled missing", "BotCapabilityException", R"({"capability":"read"})", Fails::typeNotFound,
     kNull},
    {"bot capability enabled 3", "BotCapabilityException", R"({"capability":"read","enabled":3})",
     Fails::typeNotFound, "Expected int to be 0 or 1, but got 3"},
    {"bot id as text", "BotNotFoundException", R"({"botId":"3"})", Fails::type, nullptr},
    {"product in use without one count", "ProductInUseException",
     R"({"productExternalKey":"p","rooms":0,"tickets":0,"bots":0,"identities":0,"devices":0})", Fails::type,
     nullptr},
};

// Decodes each row and expects one of four exception classes. The handlers are tried in the order
// written, so if one of these classes ever derives from another, the derived one must come first
// or its rows will be counted under the base. An exception of some other class leaves the loop and
// fails the whole test.
TEST(RecordsCoreTest, DecodingFailures) {
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.what);
    try {
      // The returned value is dropped on purpose: reaching the next line at all means that the bad
      // input was accepted.
      Protocol::roundTrip(b.cls, parseJson(b.in));
      ADD_FAILURE() << "decoded";
      continue;
    } catch (const DecodeTypeNotFoundException& e) {
      EXPECT_EQ(b.fails, Fails::typeNotFound) << e.what();
      // The public `message` field and `what()` must carry the same text. This test compares
      // `what()`, while the raising test further down reads `message` directly.
      EXPECT_EQ(e.message, e.what());
      // A null message means that just the kind of failure is fixed for this row.
      if (b.message) {
        // Wrapping `what()` in a std::string makes this a comparison of text. Two plain char
        // pointers in EXPECT_EQ would be compared by address and differ even with equal contents.
        EXPECT_EQ(std::string(e.what()), b.message);
      }
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(b.fails, Fails::invalidArgument) << e.what();
      if (b.message) {
        // The expected text names the rejected value and the enumeration's type, for example:
        // Value "busy" cannot be converted to "CallStatus". Renaming an enumeration therefore
        // changes this message.
        EXPECT_EQ(std::string(e.what()), b.message);
      }
    } catch (const FormatError& e) {
      // Covers a content value that is not Base64 and a time given as "yesterday". The text is
      // added to a failure for reading and is not compared.
      EXPECT_EQ(b.fails, Fails::format) << e.what();
    } catch (const TypeError& e) {
      // The broadest group, from missing required integers to lists holding a null element. As for
      // `format`, only the kind is checked.
      EXPECT_EQ(b.fails, Fails::type) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Every record and error record: with every field present the written form equals the input;
// with only required fields it holds required and defaulted keys in declaration order.

Json sampleValue(std::string_view type, bool full);

// Builds a sample from the class entry's field list, so a field added to the schema is covered
// without a change here. Keys go in by declaration order after `__className__`, which the text
// comparisons rely on. It calls `sampleValue` for each field, which calls back for nested records.
// With `full` set, a record that contains itself, even through an optional field, would recurse
// without end.
Json sampleRecord(const ClassEntry& e, bool full) {
  Json o = Json::object();
  o["__className__"] = std::string(e.name);
  for (const auto& f : e.fields) {
    // Presence 'r' marks a required field. A reduced sample leaves out defaulted fields as well as
    // optional ones, so that the decoder has to fill in the defaults itself.
    if (full || f.presence == 'r') o[std::string(f.name)] = sampleValue(f.type, full);
  }
  return o;
}

// Maps a schema type name to one fixed value that is already in written form, since the full
// samples are compared with their own input. Lists hold a single element, and `full` is passed
// down so that nested records are reduced or complete along with the outer one.
Json sampleValue(std::string_view type, bool full) {
  if (type.starts_with("list<")) {
    Json a = Json::array();
    // Strips the five characters of `list<` and the closing bracket. For `list<int>`, nine
    // characters long, this takes three characters from position 5, giving `int`;
    // `list<list<int>>` gives `list<int>`, which the recursive call unwraps again.
    a.push_back(sampleValue(type.substr(5, type.size() - 6), full));
    return a;
  }
  // A negative value, so the round trip also shows that the sign of an integer field survives.
  if (type == "int") return -42;
  if (type == "real") return 2.5;
  // Holds a letter outside ASCII, so that text damaged on the way through decoding and encoding
  // would show up in the comparison.
  if (type == "text") return "t\u00e9xt";
  if (type == "bool") return true;
  // Must be UTC with a trailing Z and in the precision the encoder writes. A value with an offset
  // would be rewritten to UTC and no longer equal the input.
  if (type == "timestamp") return "2024-05-06T07:08:09.123456Z";
  // The Base64 text contains a slash and padding, so the encoder must use the standard alphabet
  // and keep the padding to give the same text back.
  if (type == "bytes") return "decode('AAEC/w==', 'base64')";
  // What is not a built-in type name must be a registered class: either an enumeration or a
  // record.
  const ClassEntry* e = Protocol::find(type);
  // Reached when the schema uses a type name that has no sample above and is not a registered
  // class. The exception is not caught here, so the test stops at that type instead of skipping
  // the field.
  if (!e) throw std::logic_error("unknown type " + std::string(type));
  // Enumerations travel as the plain text of their value. `back()` needs at least one element, so
  // an enumeration registered without values must not reach this line.
  if (e->kind == ClassKind::enumeration) return std::string(e->values.back());
  return sampleRecord(*e, full);
}

// Walks the whole class registry instead of a hand-written table. The full sample checks that no
// field is lost, renamed, altered or moved; the reduced one checks which keys are written when
// just the required ones were given.
TEST(RecordsCoreTest, EveryClassRoundTrips) {
  int records = 0;
  for (const auto& e : allClasses()) {
    // Enumerations have no fields and no JSON object form of their own. They are covered as field
    // values inside the records that use them.
    if (e.kind == ClassKind::enumeration) continue;
    ++records;
    SCOPED_TRACE(std::string(e.name));
    // With nothing left out, no default comes into play, so the output has to equal the input
    // character for character.
    Json full = sampleRecord(e, true);
    EXPECT_EQ(dumpJson(Protocol::roundTrip(e.name, full)), dumpJson(full));

    // Starts from required fields alone, so a key in `written` that was not in the sample can come
    // only from a default.
    Json written = Protocol::roundTrip(e.name, sampleRecord(e, false));
    std::vector<std::string> keys;
    // Collects the top-level keys in the order the object holds them. Nested records in the sample
    // are not looked into here; each class gets its own turn in the outer loop.
    for (const auto& kv : written.items()) keys.push_back(kv.key());
    std::vector<std::string> want{"__className__"};
    for (const auto& f : e.fields) {
      // Presence 'o' marks an optional field, which must stay unwritten when absent. The others
      // are expected in the output, whether they were given or took their default.
      if (f.presence != 'o') want.emplace_back(f.name);
    }
    // Comparing vectors checks order and number as well as the names, so a default written in the
    // wrong place fails too.
    EXPECT_EQ(keys, want);
  }
  // The total has to be 233, which guards against a class quietly dropping out of the registry,
  // something the loop alone could not notice. Adding or removing a record or error class means
  // changing this sum.
  EXPECT_EQ(records, 173 + 60);
}

// ---------------------------------------------------------------------------------------------
// Construction and copyWith.

Timestamp at(std::string_view iso) { return Timestamp::parse(iso); }

// Records built in code must encode like decoded ones: optional members left unset produce no key,
// and defaults are written although nobody set them.
TEST(RecordsCoreTest, RoomCreatedBuiltInCodeWritesOnlyWhatWasGiven) {
  // Designated initializers must follow the order in which the members are declared, so moving a
  // member in the record can break this code at compile time. The time is given as 12:00 at +03:00
  // and written as 09:00 in UTC.
  MessengerEvent ev{.eventType = MessengerEventType::roomCreated,
                    .serverTimestamp = at("2024-03-01T12:00:00.000+03:00"),
                    .roomId = 42,
                    .matrixRoomId = "!new:kiv"};
  EXPECT_EQ(dumpJson(ev.toJson()),
            R"({"__className__":"MessengerEvent","eventType":"roomCreated",)"
            R"("serverTimestamp":"2024-03-01T09:00:00.000Z","roomId":42,"matrixRoomId":"!new:kiv"})");

  // `crmEnabled` is not given but has a default, so it is written as false. `whoCanMessageMe` has
  // no default and appears only because it is set here; without that its key would be missing.
  NotificationSettings saved{.showMessagePreview = false, .whoCanMessageMe = "contacts"};
  EXPECT_EQ(dumpJson(saved.toJson()),
            R"({"__className__":"NotificationSettings","showMessagePreview":false,)"
            R"("whoCanMessageMe":"contacts","crmEnabled":false})");
}

// Source record for the copyWith test. It combines set optional fields with a nonzero count and
// one boolean of each value, so that a copy which loses or resets a field differs visibly from the
// original.
RoomSummary pinnedSupportRoom() {
  return RoomSummary{.id = 5,
                     .name = "Help",
                     .unreadCount = 4,
                     .archived = false,
                     .muted = true,
                     .pinnedAt = at("2024-03-01T09:00:00.000Z"),
                     .roomType = RoomType::support,
                     .supportAwaitingSince = at("2024-03-01T08:00:00.000Z"),
                     .supportOperatorRequestedAt = at("2024-03-01T08:30:00.000Z"),
                     .supportOperatorRequestReason = "refund",
                     .supportRequesterRole = "parent"};
}

// The JSON form without the given keys: what must stay equal between a record and its copy.
std::string without(Json j, std::initializer_list<const char*> keys) {
  // `j` is taken by value, so the caller's JSON is untouched. A key may already be missing: a
  // cleared field is not written, so the copy's JSON lacks the very key being removed.
  for (const char* k : keys) j.erase(k);
  return dumpJson(j);
}

// Covers what can be asked of each field in a copy: leave it out to keep it, give a value to
// replace it, or clear it. What an explicit null does depends on the field, as the two unpinning
// calls show.
TEST(RecordsCoreTest, CopyWithKeepsClearsAndSets) {
  const RoomSummary room = pinnedSupportRoom();
  // Taken before any copy is made, so the later comparison can show that copyWith did not touch
  // its source.
  const std::string before = dumpJson(room.toJson());

  // With no arguments there is nothing to change, so the copy must encode to exactly the same
  // text, optional fields included.
  EXPECT_EQ(dumpJson(room.copyWith().toJson()), before);

  // Unpin with an explicit clear; a null count keeps the count.
  RoomSummary unpinned = room.copyWith({.unreadCount = std::nullopt, .pinnedAt = cleared});
  EXPECT_FALSE(unpinned.pinnedAt);
  // The count cannot be absent in a room, so a null for it means "keep" and the 4 stays. For a
  // field that may be absent, such as the pin time, null means "clear".
  EXPECT_EQ(unpinned.unreadCount, 4);
  // With the pin time taken out of both sides, the rest must match, which shows that clearing one
  // field had no effect on its neighbours.
  EXPECT_EQ(without(unpinned.toJson(), {"pinnedAt"}), without(room.toJson(), {"pinnedAt"}));
  // For an optional field an explicit `std::nullopt` clears just like `cleared`. It is not the
  // same as leaving the field out, which keeps the old value, so passing on an empty optional
  // removes what was stored.
  unpinned = room.copyWith({.pinnedAt = std::nullopt});
  EXPECT_FALSE(unpinned.pinnedAt);
  EXPECT_EQ(dumpJson(room.toJson()), before);  // the source keeps its pin

  // Zero and false are real values here and must not be taken for "not given": the count goes from
  // 4 to 0 and `muted` from true to false.
  RoomSummary changed = room.copyWith({.unreadCount = 0,
                                       .archived = true,
                                       .muted = false,
                                       .pinnedAt = at("2024-04-01T00:00:00.000Z"),
                                       .supportOperatorRequestReason = "other"});
  EXPECT_EQ(changed.unreadCount, 0);
  EXPECT_TRUE(changed.archived);
  EXPECT_FALSE(changed.muted);
  EXPECT_EQ(changed.pinnedAt, at("2024-04-01T00:00:00.000Z"));
  EXPECT_EQ(changed.supportOperatorRequestReason, "other");
  // Not mentioned in the change list, so it must be carried over from the source.
  EXPECT_EQ(changed.supportAwaitingSince, room.supportAwaitingSince);

  // Clearing a request for a human operator.
  RoomSummary released = room.copyWith(
      {.supportAwaitingSince = cleared, .supportOperatorRequestedAt = cleared, .supportOperatorRequestReason = cleared});
  // `auto` deduces a std::initializer_list of char pointers here, which is the parameter type of
  // `without`. Its backing array lives as long as this variable, so both calls below may use it.
  const auto opKeys = {"supportAwaitingSince", "supportOperatorRequestedAt", "supportOperatorRequestReason"};
  EXPECT_EQ(without(released.toJson(), opKeys), without(room.toJson(), opKeys));
  // One condition for the three fields: a single one that is still set makes the expression true
  // and the check fail.
  EXPECT_FALSE(released.supportAwaitingSince || released.supportOperatorRequestedAt ||
               released.supportOperatorRequestReason);
}

// ---------------------------------------------------------------------------------------------
// Error records: text forms, raising by name.

struct ErrorCase {
  // Serves both as the name to look up and as the expected result of `catchableAs` and
  // `protocolClassName()`. A class listed here must therefore be in `MessengerErrors` too.
  const char* cls;
  // Decoded before the text is produced, so it needs the required fields. Optional ones may be
  // absent, and keys that are not part of the class are ignored.
  const char* json;
  // Checked in two places: against `Protocol::textForm` and against `what()` of the raised
  // exception, which have to agree.
  const char* text;
};

// The text is the class name followed by its fields in declaration order. Absent optional fields
// appear as null, enumeration values carry their type name, and text is inserted without quoting
// or escaping. A time uses a space between date and clock and is in UTC: 03:04:05.123456+02:00
// becomes 01:04:05.123456Z. Some classes print the bare name, and `RoomUnavailableException` does
// so even when the input holds a `roomId`.
const ErrorCase kErrors[] = {
    {"EmailAuthException", R"({"reason":"code_expired"})", "EmailAuthException(reason: code_expired)"},
    {"InvalidTokenException", R"({"reason":"link_invalid"})", "InvalidTokenException(reason: link_invalid)"},
    {"MessengerNotAuthenticatedException", R"({})", "MessengerNotAuthenticatedException(hint: null)"},
    {"RateLimitExceededException", R"({"retryAfterSeconds":30,"operation":"signIn"})",
     "RateLimitExceededException(retryAfterSeconds: 30, operation: signIn)"},
    {"RoomUnavailableException", R"({"roomId":1})", "RoomUnavailableException"},
    {"NotObjectRoomException", R"({})", "NotObjectRoomException"},
    {"RoomCapacityExceededException", R"({"limit":200,"current":199,"requested":5})",
     "RoomCapacityExceededException(limit: 200, current: 199, requested: 5)"},
    {"RoomDissolvePartialException", R"({"kicked":3,"total":10,"cause":"timeout"})",
     "RoomDissolvePartialException(kicked: 3, total: 10, cause: timeout)"},
    {"PinnedRoomsLimitException", R"({"limit":5})", "PinnedRoomsLimitException(limit: 5)"},
    {"InsufficientPowerException", R"({})", "InsufficientPowerException"},
    {"LastOwnerCannotDemoteException", R"({})", "LastOwnerCannotDemoteException"},
    {"WriteBannedException", R"({"until":"2024-01-02T03:04:05.123456+02:00"})",
     "WriteBannedException(until: 2024-01-02 01:04:05.123456Z)"},
    {"MessageBodyTooLargeException", R"({"actualLength":70000,"maxLength":65536})",
     "MessageBodyTooLargeException(actualLength: 70000, maxLength: 65536)"},
    {"MessageDeletedException", R"({})", "MessageDeletedException"},
    {"MessageNotEditableException", R"({})", "MessageNotEditableException"},
    {"AttachmentRejectedException", R"({"reason":"tooLarge","mimeType":"video/mp4","filename":"a.mp4"})",
     "AttachmentRejectedException(reason: AttachmentRejectReason.tooLarge, mimeType: video/mp4, filename: a.mp4, "
     "maxBytes: null, actualBytes: null)"},
    {"AttachmentAccessDeniedException", R"({"mxcUrl":"mxc://s/1"})",
     "AttachmentAccessDeniedException(mxcUrl: mxc://s/1)"},
    {"ThumbnailUnavailableException", R"({"mxcUrl":"mxc://s/1","reason":"not_image"})",
     "ThumbnailUnavailableException(mxcUrl: mxc://s/1, reason: not_image)"},
    {"StickerRejectedException", R"({"reason":"pack_full","detail":"Too many stickers, \"max\" 120"})",
     "StickerRejectedException(reason: pack_full, detail: Too many stickers, \"max\" 120)"},
    {"PeerUnavailableException", R"({})", "PeerUnavailableException"},
    {"ConferenceFullException", R"({"maxParticipants":8})", "ConferenceFullException(maxParticipants: 8)"},
    {"ScreenShareBusyException", R"({"presenterMessengerUserId":-7})",
     "ScreenShareBusyException(presenterMessengerUserId: -7)"},
    {"TeamAccessDeniedException", R"({"teamId":12})", "TeamAccessDeniedException(teamId: 12)"},
    {"TeamPeerUnknownException", R"({"messengerUserId":13})", "TeamPeerUnknownException(messengerUserId: 13)"},

    {"BotCapabilityException", R"({"capability":"readAll","enabled":1})",
     "BotCapabilityException(capability: readAll, enabled: true)"},
    {"BotLimitExceededException", R"({"limit":10})", "BotLimitExceededException(limit: 10)"},
    {"BotNotFoundException", R"({"botId":77})", "BotNotFoundException(botId: 77)"},
    {"BotReadRestrictedException", R"({"operation":"history","hint":"mentions only"})",
     "BotReadRestrictedException(operation: history, hint: mentions only)"},
    {"InvalidBotCommandsException", R"({"reason":"duplicate","detail":"/start"})",
     "InvalidBotCommandsException(reason: duplicate, detail: /start)"},
    {"WebhookSubscriptionException", R"({"code":"url_unreachable"})",
     "WebhookSubscriptionException(code: url_unreachable)"},
    {"TaskIntegrationNotConfiguredException", R"({"hint":null})", "TaskIntegrationNotConfiguredException(hint: null)"},
    {"AdapterNotConfiguredException", R"({"tenantExternalKey":"kiv"})",
     "AdapterNotConfiguredException(tenantExternalKey: kiv)"},
    {"TenantAlreadyExistsException", R"({"tenantExternalKey":"kiv"})",
     "TenantAlreadyExistsException(tenantExternalKey: kiv)"},
    {"TenantNotFoundException", R"({"tenantExternalKey":"nope"})", "TenantNotFoundException(tenantExternalKey: nope)"},
    {"InvalidExternalKeyException", R"({"externalKey":"A"})", "InvalidExternalKeyException(externalKey: A)"},
    {"ProductAlreadyExistsException", R"({"productExternalKey":"shop"})",
     "ProductAlreadyExistsException(productExternalKey: shop)"},
    {"ProductNotFoundException", R"({"tenantExternalKey":"kiv","productExternalKey":"shop"})",
     "ProductNotFoundException(tenantExternalKey: kiv, productExternalKey: shop)"},
    {"ProductNotFoundForCallerException", R"({"productExternalKey":"shop"})",
     "ProductNotFoundForCallerException(productExternalKey: shop)"},
    {"ProductInUseException",
     R"({"productExternalKey":"shop","rooms":0,"tickets":0,"bots":0,"identities":0,"devices":0,"webhooks":0})",
     "ProductInUseException(productExternalKey: shop, rooms: 0, tickets: 0, bots: 0, identities: 0, devices: 0, "
     "webhooks: 0)"},
    {"AmbiguousProductKeyException", R"({"productExternalKey":"shop"})",
     "AmbiguousProductKeyException(productExternalKey: shop)"},
    {"InvalidNotificationException", R"({"reason":"empty_title"})", "InvalidNotificationException(reason: empty_title)"},
    {"NotificationInProgressException", R"({"retryAfterSeconds":2})",
     "NotificationInProgressException(retryAfterSeconds: 2)"},
    {"NotSupportTeamMemberException", R"({"x":1})", "NotSupportTeamMemberException"},
    {"NotSupportTeamOwnerException", R"({"x":null})", "NotSupportTeamOwnerException"},
    {"OperatorEmailNotResolvedException", R"({"email":"op@example.org"})",
     "OperatorEmailNotResolvedException(email: op@example.org)"},
    {"SupportOperatorRequestDeniedException", R"({"reason":"tier"})",
     "SupportOperatorRequestDeniedException(reason: tier)"},
    {"SupportSenderLookupDeniedException", R"({"reason":"privacy"})",
     "SupportSenderLookupDeniedException(reason: privacy)"},
    {"ManagedRequestConflictException", R"({"reason":"exists"})", "ManagedRequestConflictException(reason: exists)"},
    {"ManagedRequestInvalidException", R"({"reason":"bad"})", "ManagedRequestInvalidException(reason: bad)"},
    {"ProbeTargetNotAllowedException", R"({"address":"10.0.0.1","reason":"private range"})",
     "ProbeTargetNotAllowedException(address: 10.0.0.1, reason: private range)"},
};

TEST(RecordsCoreTest, ErrorTextForms) {
  // A set, so that a row entered twice does not hide a missing class behind a correct number of
  // rows.
  std::set<std::string> names;
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.cls);
    names.insert(c.cls);
    // ASSERT and not EXPECT, because the next line dereferences the result. It leaves the test at
    // once when the name is not registered.
    ASSERT_NE(Protocol::find(c.cls), nullptr);
    // The registry must list the class as an error and not as a plain record.
    EXPECT_EQ(Protocol::find(c.cls)->kind, ClassKind::error);
    EXPECT_EQ(Protocol::textForm(c.cls, parseJson(c.json)), c.text);
  }
  // Fifty distinct names, the same number as in the `MessengerErrors` list below. A new error
  // needs a row in the table, an entry in that list and a new count here.
  EXPECT_EQ(names.size(), 50u);
}

// An empty type that just carries a list of types. Passing an object of it lets `catchableAs`
// deduce the pack, which cannot be written out at each call.
template <class... Ts>
struct TypeList {};

// The messenger's, administration and integration error records.
using MessengerErrors = TypeList<
    EmailAuthException, InvalidTokenException, MessengerNotAuthenticatedException, RateLimitExceededException,
    RoomUnavailableException, NotObjectRoomException, RoomCapacityExceededException, RoomDissolvePartialException,
    PinnedRoomsLimitException, InsufficientPowerException, LastOwnerCannotDemoteException, WriteBannedException,
    MessageBodyTooLargeException, MessageDeletedException, MessageNotEditableException, AttachmentRejectedException,
    AttachmentAccessDeniedException, ThumbnailUnavailableException, StickerRejectedException,
    PeerUnavailableException, ConferenceFullException, ScreenShareBusyException, TeamAccessDeniedException,
    TeamPeerUnknownException, BotCapabilityException, BotLimitExceededException, BotNotFoundException,
    BotReadRestrictedException, InvalidBotCommandsException, WebhookSubscriptionException,
    TaskIntegrationNotConfiguredException, AdapterNotConfiguredException, TenantAlreadyExistsException,
    TenantNotFoundException, InvalidExternalKeyException, ProductAlreadyExistsException, ProductNotFoundException,
    ProductNotFoundForCallerException, ProductInUseException, AmbiguousProductKeyException,
    InvalidNotificationException, NotificationInProgressException, NotSupportTeamMemberException,
    NotSupportTeamOwnerException, OperatorEmailNotResolvedException, SupportOperatorRequestDeniedException,
    SupportSenderLookupDeniedException, ManagedRequestConflictException, ManagedRequestInvalidException,
    ProbeTargetNotAllowedException>;

// Names of the classes in the list that `e` can be caught as.
template <class... Ts>
std::vector<std::string_view> catchableAs(const ProtocolException& e, TypeList<Ts...>) {
  // The fold below tries the listed types in order. A dynamic_cast on a pointer gives null on a
  // mismatch instead of throwing, and it succeeds for base classes too, so two related errors in
  // the list would give two names. Both arms of the conditional must be void: `push_back` returns
  // void, hence the `void()` on the other side.
  std::vector<std::string_view> out;
  ((dynamic_cast<const Ts*>(&e) ? out.push_back(Ts::kClassName) : void()), ...);
  return out;
}

// Raises every error in the table by its name and checks which handlers could catch it. Client
// code tells these errors apart by class, so an error deriving from another one would land in the
// wrong handler.
TEST(RecordsCoreTest, RaisedByNameIsCaughtAsItsOwnClassOnly) {
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.cls);
    try {
      // Decodes the JSON first and then throws the concrete class, so the row's input must be
      // complete.
      Protocol::raise(c.cls, parseJson(c.json));
      ADD_FAILURE() << "nothing was thrown";
    } catch (const ProtocolException& e) {
      // Expects exactly one entry. An empty result means that the class is missing from
      // `MessengerErrors`; more than one means that listed errors derive from each other.
      EXPECT_EQ(catchableAs(e, MessengerErrors{}), std::vector<std::string_view>{c.cls});
      EXPECT_EQ(e.protocolClassName(), c.cls);
      // The text has to be available through the standard `what()` as well, for code that knows
      // the exception only by its base.
      EXPECT_EQ(std::string(e.what()), c.text);
      // A clone throws the same concrete class again.
      try {
        // The clone is made through a base reference. A plain throw of a base reference would
        // slice the object down to the static type, so `clone()` and `raise()` both have to work
        // on the concrete class.
        e.clone()->raise();
        ADD_FAILURE() << "the clone threw nothing";
      } catch (const ProtocolException& again) {
        // On a reference to a polymorphic object typeid gives the dynamic type, so this compares
        // the concrete classes and not the type named in the two handlers.
        EXPECT_EQ(typeid(again), typeid(e));
      }
    }
  }

  // The session code tells the two apart by class.
  const Json hint = parseJson(R"({"hint":"no session"})");
  // The checks in the outer handler run only if it is entered. The flag makes the test fail when
  // nothing was thrown or when the inner handler took the exception.
  bool caught = false;
  try {
    try {
      // The inner handler is for a different error, so the exception has to pass it and reach the
      // outer one with its hint intact.
      Protocol::raise("MessengerNotAuthenticatedException", hint);
    } catch (const InvalidTokenException&) {
      ADD_FAILURE() << "caught as InvalidTokenException";
    }
  } catch (const MessengerNotAuthenticatedException& e) {
    caught = true;
    EXPECT_EQ(e.hint, "no session");
  }
  EXPECT_TRUE(caught);

  // Naming a plain record instead of an error ends in a TypeError, whereas a name that is not
  // registered at all ends in a DecodeTypeNotFoundException, checked next.
  EXPECT_THROW(Protocol::raise("RoomSummary", Json::object()), TypeError);
  try {
    Protocol::raise("NoSuchException", Json::object());
    ADD_FAILURE() << "raised an unknown class";
  } catch (const DecodeTypeNotFoundException& e) {
    // The same wording as for an undecodable value, with the unknown class name in the place of
    // the type.
    EXPECT_EQ(e.message, "No deserialization found for type NoSuchException");
  }
  // A bad field fails decoding instead of raising the error record.
  EXPECT_THROW(Protocol::raise("WriteBannedException", Json::object()), TypeError);
}

// Fixes the boundary at the first instant of the year 9000, inclusive: one microsecond earlier is
// still temporary. The year is judged in UTC and not as written, so a text that begins with 9000
// can fall in 8999. Years past 9999 use the signed six-digit form and count as permanent.
TEST(RecordsCoreTest, WriteBanFromYear9000IsPermanent) {
  struct Case {
    const char* until;
    bool permanent;
  } cases[] = {
      {"2025-06-01T00:00:00.000Z", false},
      {"8999-12-31T23:59:59.999999Z", false},
      {"9000-01-01T00:00:00.000Z", true},
      {"9000-01-01T01:00:00.000+02:00", false},  // 8999-12-31 23:00 in UTC
      {"9999-12-31T23:59:59.999Z", true},
      {"+010000-01-01T00:00:00.000Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    Json j = Json::object();
    j["until"] = c.until;
    // The ban is made by decoding, so the offset in the text has been turned into an instant
    // before the check looks at the year.
    WriteBannedException e = WriteBannedException::fromJson(j);
    // Asked once through the error record and once through the bare time. The two functions must
    // agree, or callers holding different forms of the same ban would treat it differently.
    EXPECT_EQ(isPermanent(e), c.permanent);
    EXPECT_EQ(isPermanentWriteBan(e.until), c.permanent);
  }
}

// The secret values in both samples share the marker S3CRET, so one search covers them together.
// The samples are plain JSON whose records carry `__className__`, both at the top level and inside
// a list.
TEST(RecordsCoreTest, DebugTextHidesCredentials) {
  const Json session = parseJson(
      R"({"__className__":"MessengerSession","sessionToken":"S3CRET-1","messengerUserId":1,"matrixUserId":"@a:kiv",)"
      R"("tenantId":2,"expiresAt":0})");
  // Five classes in one list, each with its own numbered secret, so that the printed text shows
  // which class leaked its value. The field names differ: `accessToken`, `credential`, `code`,
  // `token` and `sessionToken`.
  const Json nested = parseJson(
      R"([{"__className__":"MessengerAuthContext","tenantExternalKey":"kiv","identityProvider":"kiv",)"
      R"("externalUserId":"u1","accessToken":"S3CRET-2"},)"
      R"({"__className__":"TurnCredentials","urls":["turn:x"],"username":"user-1","credential":"S3CRET-3","ttlSeconds":5},)"
      R"({"__className__":"EmailVerificationCode","emailAccountId":1,"code":"S3CRET-4","createdAt":0,"expiresAt":0},)"
      R"({"__className__":"MessengerSessionToken","token":"S3CRET-5","messengerUserId":1,"expiresAt":0,"createdAt":0},)"
      R"({"__className__":"EmailSession","emailAccountId":1,"sessionToken":"S3CRET-6","createdAt":0,"expiresAt":0}])");
  // Iterates over pointers, so the two JSON values are not copied into the initializer list.
  for (const Json* v : {&session, &nested}) {
    const std::string text = Protocol::debugText(*v);
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    // Guards against passing for the wrong reason: an empty text would contain no secret either,
    // so the replacement mark has to be present.
    EXPECT_NE(text.find("<redacted>"), std::string::npos);
  }
  // Identifiers that are not credentials must stay readable, otherwise the debug text would be of
  // little use for telling sessions apart.
  EXPECT_NE(Protocol::debugText(session).find("@a:kiv"), std::string::npos);
  // A TURN user name is half of a credential pair: hidden as well.
  EXPECT_EQ(Protocol::debugText(nested).find("user-1"), std::string::npos);
  // The external user id sits in the same record as the hidden access token, so this shows that
  // hiding works by field and does not blank the whole record.
  EXPECT_NE(Protocol::debugText(nested).find("u1"), std::string::npos);
}

}  // namespace
}  // namespace kiv::proto
