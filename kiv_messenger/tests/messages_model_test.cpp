// The message model: content decoding and records, derivations and their carry rules,
// identity, text forms, and the messages state.
#include <gtest/gtest.h>

#include <stdexcept>

#include "async/scheduler.h"
#include "messages/chat_message.h"
#include "messages/content_records.h"
#include "messages/messages_state.h"
#include "protocol/errors/write_banned_exception.h"
#include "tests/support/qt_test_text.h"


namespace kiv::messenger {
namespace {

using proto::MessengerMessage;

// Copies the characters one for one, with no terminator added and no encoding check. The decoding
// test depends on this, because its broken UTF-8 has to reach the message code unchanged.
proto::Bytes bytesOf(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

// Baseline server record that the tests adjust. Without an argument r.content stays unset, which
// is not the same as passing an empty string: that sets it to zero bytes. Both forms are tried as
// undecodable input. Later checks quote these values, for instance the text form "sent $e1
// body=hello", so changing one here breaks them.
MessengerMessage record(std::optional<std::string_view> content = std::nullopt) {
  MessengerMessage r;
  r.matrixEventId = "$e1";
  r.roomId = 7;
  r.senderMatrixUserId = "@ann:srv";
  r.senderMessengerUserId = 11;
  r.msgType = "m.text";
  r.body = "hello";
  r.serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000);
  if (content) r.content = bytesOf(*content);
  return r;
}

// The tryParse functions take the content by pointer, so tests keep the result in a named local
// and pass its address.
ContentObject obj(std::string_view json) { return ContentObject::parse(json); }

// ---- content decoding and records ----

TEST(MessageContent, UndecodableContentGivesNoContentFields) {
  // In order: no content, zero bytes, bytes that are not UTF-8, then valid JSON that is an array,
  // a string or a number, and last an object cut off after its first key. Only a complete JSON
  // object counts as content, and the message itself must still be built as sent in each case.
  const std::optional<std::string_view> inputs[] = {
      std::nullopt, std::string_view(""), std::string_view("\xff\xfe{}"), std::string_view("[1,2]"),
      std::string_view("\"text\""), std::string_view("12"), std::string_view("{\"kiv.album_id\":"),
  };
  for (const auto& in : inputs) {
    const ChatMessage m = ChatMessage::fromServer(record(in));
    EXPECT_EQ(m.status(), ChatMessageStatus::sent);
    // An optional converts to true when it holds a value, whatever the value is, so a stray
    // forwardedFromUid of 0 would fail this check too.
    EXPECT_FALSE(m.albumId() || m.forwardedFrom() || m.forwardedFromUid() || m.forwardSource() ||
                 m.statusCard() || m.sticker() || m.contactCard() || m.contactList() ||
                 m.crmProposalId() || m.crmDealId());
  }
  // Invalid UTF-8 inside an otherwise valid object is no content either.
  EXPECT_FALSE(decodeMessageContent(QByteArray("{\"kiv.album_id\":\"a\xc3\"}")));
  // C3 A9 is a complete two-byte UTF-8 sequence, so this object decodes. In the check above, C3 is
  // followed by the closing quote, which is no continuation byte, and the whole object is refused
  // rather than just the one value.
  EXPECT_TRUE(decodeMessageContent(QByteArray("{\"kiv.album_id\":\"\xc3\xa9\"}")));
}

TEST(MessageContent, TopLevelValues) {
  // An empty optional in a row means that the accessor must return nothing for that JSON.
  struct Case {
    const char* json;
    std::optional<QString> albumId;
    std::optional<QString> forwardedFrom;
    std::optional<std::int64_t> uid;
    std::optional<std::int64_t> proposal;
    std::optional<std::int64_t> deal;
  };
  // Empty strings read as absent, while a uid is taken as it stands, so 0 and -5 both survive. The
  // uid must be written as an integer: "12" and 12.0 give nothing. The CRM ids are stricter about
  // value, since a proposalId of 0 counts as absent, and a crm_event that is not an object yields
  // no deal.
  const Case cases[] = {
      {R"({"kiv.album_id":"al1","kiv.forwarded_from":"Ann","kiv.forwarded_from_uid":12})",
       QStringLiteral("al1"), QStringLiteral("Ann"), 12, {}, {}},
      {R"({"kiv.album_id":"","kiv.forwarded_from":"","kiv.forwarded_from_uid":0})", {}, {}, 0, {}, {}},
      {R"({"kiv.album_id":5,"kiv.forwarded_from_uid":-5})", {}, {}, -5, {}, {}},
      {R"({"kiv.forwarded_from_uid":"12"})", {}, {}, {}, {}, {}},
      {R"({"kiv.forwarded_from_uid":12.0})", {}, {}, {}, {}, {}},
      {R"({"app.kiv.crm_proposal":{"proposalId":7},"app.kiv.crm_event":{"dealId":3}})", {}, {}, {}, 7, 3},
      {R"({"app.kiv.crm_proposal":{"proposalId":0},"app.kiv.crm_event":{"dealId":"3"}})", {}, {}, {}, {}, {}},
      {R"({"app.kiv.crm_proposal":{"proposalId":"7"},"app.kiv.crm_event":7})", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const ChatMessage m = ChatMessage::fromServer(record(c.json));
    EXPECT_EQ(m.albumId(), c.albumId) << c.json;
    EXPECT_EQ(m.forwardedFrom(), c.forwardedFrom) << c.json;
    // Only the name makes a message forwarded. The row with uid -5 and no usable name has a
    // forwardedFromUid and still reports false.
    EXPECT_EQ(m.isForwarded(), c.forwardedFrom.has_value()) << c.json;
    EXPECT_EQ(m.forwardedFromUid(), c.uid) << c.json;
    EXPECT_EQ(m.crmProposalId(), c.proposal) << c.json;
    EXPECT_EQ(m.crmDealId(), c.deal) << c.json;
  }
}

TEST(MessageContent, ForwardSourceRoomIdIsLenient) {
  struct Case {
    const char* roomId;
    std::optional<std::int64_t> expected;
  };
  // A JSON number passes if its value is whole, so 12.0 gives 12 and 1e1 gives 10, but 12.5 fails.
  // Text is trimmed and may have a plus sign or a 0x prefix: "0x1F" is 1*16 + 15 = 31. Text with a
  // decimal point fails even when the value is whole. The result must be above zero, and the
  // twenty-digit number, which exceeds the 64-bit maximum, gives nothing instead of a wrapped id.
  const Case cases[] = {
      {"12", 12}, {"12.0", 12}, {"\"12\"", 12}, {"\" 12 \"", 12}, {"\"+12\"", 12}, {"\"0x1F\"", 31},
      {"1e1", 10}, {"12.5", {}}, {"\"12.0\"", {}}, {"0", {}}, {"-3", {}}, {"\"-3\"", {}},
      {"\"\"", {}}, {"\"0x\"", {}}, {"true", {}}, {"null", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    // roomId is pasted into the JSON as raw text, so a table entry needs its own escaped quotes to
    // become a JSON string; without them it is a number, true or null.
    const ContentObject content =
        obj(std::string(R"({"kiv.forwarded_event_id":"$src","kiv.forwarded_room_id":)") + c.roomId + "}");
    const std::optional<ForwardSource> fs = ForwardSource::tryParse(&content);
    if (c.expected) {
      // ASSERT ends the test here on failure, because the next line dereferences fs.
      ASSERT_TRUE(fs) << c.roomId;
      EXPECT_EQ(*fs, (ForwardSource{*c.expected, QStringLiteral("$src")})) << c.roomId;
    } else {
      EXPECT_FALSE(fs) << c.roomId;
    }
  }
  // A good room id is not enough: an empty event id leaves nothing to point at, so no source is
  // returned.
  const ContentObject noEvent = obj(R"({"kiv.forwarded_room_id":12,"kiv.forwarded_event_id":""})");
  EXPECT_FALSE(ForwardSource::tryParse(&noEvent));
  // A null pointer stands for a message without content and gives no result instead of being
  // dereferenced.
  EXPECT_FALSE(ForwardSource::tryParse(nullptr));
  EXPECT_EQ((ForwardSource{12, QStringLiteral("$e")}).toString(), QStringLiteral("ForwardSource(room=12, event=$e)"));
}

TEST(MessageContent, StatusCard) {
  const ContentObject empty = obj(R"({"kiv.status_card":{}})");
  // Whether the value is an object decides if there is a card. An empty object gives a card with
  // all defaults, while a string in its place gives none.
  EXPECT_EQ(StatusCardData::tryParse(&empty), StatusCardData{});
  const ContentObject notObject = obj(R"({"kiv.status_card":"x"})");
  EXPECT_FALSE(StatusCardData::tryParse(&notObject));

  struct LevelCase {
    const char* level;
    StatusCardLevel expected;
  };
  // Level names match case-sensitively, and whatever is not recognised falls back to info,
  // including "WARN" and the number 3. A bad level therefore never costs the reader the card.
  for (const LevelCase& c : {LevelCase{"\"success\"", StatusCardLevel::success},
                             LevelCase{"\"warn\"", StatusCardLevel::warn},
                             LevelCase{"\"error\"", StatusCardLevel::error},
                             LevelCase{"\"WARN\"", StatusCardLevel::info},
                             LevelCase{"\"info\"", StatusCardLevel::info}, LevelCase{"3", StatusCardLevel::info}}) {
    const ContentObject o = obj(std::string(R"({"kiv.status_card":{"level":)") + c.level + "}}");
    EXPECT_EQ(StatusCardData::tryParse(&o)->level, c.expected) << c.level;
  }

  // Of the four field entries only the first survives: the second has a numeric name, the third is
  // not an object and the fourth has no value. An empty value is allowed in a field, whereas an
  // empty text or link label becomes absent.
  const ContentObject full = obj(R"({"kiv.status_card":{"title":"Deploy","text":"","level":"warn",
      "fields":[{"name":"env","value":""},{"name":3,"value":"x"},"junk",{"name":"a"}],
      "link":{"url":"https://ci","label":""}}})");
  const StatusCardData card = *StatusCardData::tryParse(&full);
  EXPECT_EQ(card.title, QStringLiteral("Deploy"));
  EXPECT_FALSE(card.text);
  // Qt compares a null QString equal to an empty one, so QString() matches the parsed "" here.
  EXPECT_EQ(card.fields, (QList<StatusCardField>{{QStringLiteral("env"), QString()}}));
  EXPECT_EQ(card.link, (StatusCardLink{QStringLiteral("https://ci"), std::nullopt}));
  // The text form gives the number of fields kept, so fields=1 also confirms that the three bad
  // entries were dropped.
  EXPECT_EQ(card.toString(), QStringLiteral("StatusCardData(warn title=Deploy fields=1 link)"));

  // A link needs a url; a label alone does not make one. The card around it is still returned.
  const ContentObject noUrl = obj(R"({"kiv.status_card":{"link":{"url":"","label":"Open"}}})");
  EXPECT_FALSE(StatusCardData::tryParse(&noUrl)->link);
  EXPECT_EQ((StatusCardLink{QStringLiteral("u"), QStringLiteral("L")}).toString(), QStringLiteral("StatusCardLink(u 'L')"));
  EXPECT_EQ((StatusCardField{QStringLiteral("n"), QStringLiteral("v")}).toString(), QStringLiteral("StatusCardField(n: v)"));
}

TEST(MessageContent, StickerAndContacts) {
  struct StickerCase {
    const char* json;
    std::optional<StickerData> expected;
  };
  const StickerCase stickers[] = {
      {R"({"kiv.sticker":{"alias":"   "}})", std::nullopt},
      {R"({"kiv.sticker":{"alias":7}})", std::nullopt},
      {R"({"kiv.sticker":{"alias":" cat ","id":"5","packId":2}})", StickerData{std::nullopt, QStringLiteral("cat"), 2}},
      {R"({"kiv.sticker":{"alias":"\ufeffdog\u3000","id":5}})", StickerData{5, QStringLiteral("dog"), std::nullopt}},
  };
  for (const StickerCase& c : stickers) {
    const ContentObject o = obj(c.json);
    EXPECT_EQ(StickerData::tryParse(&o), c.expected) << c.json;
  }
  EXPECT_EQ((StickerData{1, QStringLiteral("cat"), 2}).toString(), QStringLiteral("StickerData(:cat: #2)"));
  EXPECT_EQ((StickerData{1, QStringLiteral("cat"), {}}).toString(), QStringLiteral("StickerData(:cat:)"));

  // A contact is only usable with a nonzero numeric messengerUserId. Its other members are
  // optional, and an empty displayName is read as absent.
  const ContentObject zero = obj(R"({"kiv.contact_card":{"messengerUserId":0}})");
  EXPECT_FALSE(SharedContactData::tryParse(&zero));
  const ContentObject card = obj(R"({"kiv.contact_card":{"messengerUserId":4,"displayName":"","avatarUrl":"mxc://a/b"}})");
  EXPECT_EQ(SharedContactData::tryParse(&card),
            (SharedContactData{4, std::nullopt, QStringLiteral("mxc://a/b")}));

  // Entries without a usable id are skipped one by one. When none remain the whole list is absent,
  // even though it has a label.
  const ContentObject allBad = obj(R"({"kiv.contact_list":{"contacts":[{"messengerUserId":0},{}],"label":"L"}})");
  EXPECT_FALSE(SharedContactListData::tryParse(&allBad));
  // The id "3" is text and is refused here, unlike the forwarded room id, which accepts digits in
  // a string. The entry with id 9 remains, and one good contact is enough to keep the list.
  const ContentObject oneGood =
      obj(R"({"kiv.contact_list":{"contacts":[{"messengerUserId":"3"},{"messengerUserId":9,"displayName":"Bo"}],"label":""}})");
  const std::optional<SharedContactListData> list = SharedContactListData::tryParse(&oneGood);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->label);
  EXPECT_EQ(list->contacts, (QList<SharedContactData>{{9, QStringLiteral("Bo"), std::nullopt}}));
}

TEST(MessageContent, MsgTypeForMime) {
  // Matching is case-sensitive, so IMAGE/PNG is treated as a plain file, as are an empty string
  // and types outside image, video and audio.
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "m.image"}, {"video/mp4", "m.video"}, {"audio/ogg", "m.audio"},
      {"IMAGE/PNG", "m.file"}, {"application/pdf", "m.file"}, {"", "m.file"},
  };
  for (const auto& [mime, type] : cases) {
    EXPECT_EQ(matrixMsgTypeForMime(QString::fromUtf8(mime)), QString::fromUtf8(type)) << mime;
  }
}

// ---- derivations ----

proto::AttachmentRef attachmentRef(const char* mxc, const char* mime) {
  // Only the URL and the MIME type vary between tests: the URL matters for message equality, the
  // MIME type for the msgType that an upload sets.
  proto::AttachmentRef a;
  a.mxcUrl = mxc;
  a.mimeType = mime;
  a.sizeBytes = 10;
  return a;
}

// The adjacent raw literals join into one JSON object, so each piece but the last must end in a
// comma. A slip would make the object undecodable and empty all the content fields at once. It
// supplies a value for each of the ten content accessors checked in the first test.
const char* kRichContent =
    R"({"kiv.album_id":"al","kiv.forwarded_from":"Zed","kiv.forwarded_from_uid":3,)"
    R"("kiv.forwarded_room_id":4,"kiv.forwarded_event_id":"$o","kiv.sticker":{"alias":"cat"},)"
    R"("kiv.status_card":{"title":"T"},"kiv.contact_card":{"messengerUserId":5},)"
    R"("kiv.contact_list":{"contacts":[{"messengerUserId":6}]},)"
    R"("app.kiv.crm_proposal":{"proposalId":8},"app.kiv.crm_event":{"dealId":9}})";

// Fills the optional fields so that a derivation which wrongly drops or keeps one shows up in a
// comparison. Each call builds a new message, so tests can derive from it without affecting one
// another.
ChatMessage richMessage() {
  MessengerMessage r = record(kRichContent);
  r.clientTxnId = "txn";
  // Differs from the m.text default, which lets later tests tell a kept type (after a delete) from
  // a replaced one (after an upload).
  r.msgType = "kiv.sticker";
  r.threadId = "$root";
  r.threadReplyCount = 2;
  r.taskStage = "open";
  r.taskKey = "K-1";
  r.taskTitle = "Title";
  r.taskThreadRootEventId = "$tr";
  r.taskUrl = "https://t";
  r.replyToMessageId = "$r";
  r.attachment = attachmentRef("mxc://s/a", "image/png");
  r.editedAt = proto::Timestamp::fromMillisUtc(1'700'000'001'000);
  r.mentionedMessengerUserIds = std::vector<std::int64_t>{1, 2};
  r.senderDisplayName = "Ann";
  // The second argument is a transaction id that would take the place of the record's; nullopt
  // leaves "txn" in force. The image bytes are passed separately because they are local data and
  // not part of the server record.
  return ChatMessage::fromServer(r, std::nullopt, QByteArray("img"));
}

TEST(ChatMessageDerivations, FromServerCopiesRecordAndContent) {
  const ChatMessage m = richMessage();
  EXPECT_EQ(m.clientTxnId(), QStringLiteral("txn"));
  EXPECT_EQ(m.matrixEventId(), QStringLiteral("$e1"));
  EXPECT_EQ(m.senderMessengerUserId(), 11);
  EXPECT_EQ(m.threadReplyCount(), 2);
  EXPECT_EQ(m.mentionedMessengerUserIds(), (QList<std::int64_t>{1, 2}));
  EXPECT_EQ(m.forwardSource(), (ForwardSource{4, QStringLiteral("$o")}));
  EXPECT_EQ(m.sticker()->alias, QStringLiteral("cat"));
  EXPECT_EQ(m.contactCard()->messengerUserId, 5);
  EXPECT_EQ(m.contactList()->contacts.size(), 1);
  EXPECT_EQ(m.crmProposalId(), 8);
  EXPECT_EQ(m.crmDealId(), 9);
  EXPECT_EQ(m.localImageBytes(), QByteArray("img"));
  EXPECT_FALSE(m.localMimeType());
  EXPECT_FALSE(m.lastError());
  // record() has no clientTxnId, so "over" can only have come from the argument.
  EXPECT_EQ(ChatMessage::fromServer(record(), QStringLiteral("over")).clientTxnId(), QStringLiteral("over"));
}

TEST(ChatMessageDerivations, OptimisticDefaultsComeFromTheClock) {
  // The virtual clock makes the default timestamp predictable: 1,234,567,000 ms plus the 890 ms
  // advance gives the 1,234,567,890 expected below. The advance matters, since it shows that the
  // current time is read and not the start time.
  async::VirtualScheduler clock(1'234'567'000);
  clock.advance(std::chrono::milliseconds(890));
  const ChatMessage m = ChatMessage::optimistic(
      {.body = QStringLiteral("hi"), .clientTxnId = QStringLiteral("t1"), .senderMatrixUserId = QStringLiteral("@me:s"),
       .senderMessengerUserId = 3},
      clock);
  EXPECT_EQ(m.status(), ChatMessageStatus::pending);
  EXPECT_EQ(m.msgType(), QStringLiteral("m.text"));
  EXPECT_EQ(m.serverTimestamp(), proto::Timestamp::fromMillisUtc(1'234'567'890));
  EXPECT_TRUE(m.serverTimestamp().isUtc);
  EXPECT_FALSE(m.matrixEventId() || m.attachment() || m.threadId() || m.sticker() || m.editedAt());
  // A timestamp supplied by the caller with its UTC flag off must still come out marked as UTC.
  const ChatMessage local = ChatMessage::optimistic(
      {.body = QString(), .clientTxnId = QStringLiteral("t2"), .senderMatrixUserId = QStringLiteral("@me:s"),
       .serverTimestamp = proto::Timestamp::fromMicros(5, false)},
      clock);
  EXPECT_TRUE(local.serverTimestamp().isUtc);
}

TEST(ChatMessageDerivations, LastErrorSurvivesOnlyTheTaskBadge) {
  const proto::WriteBannedException banned{};
  // The exception is wrapped with its type intact, so is<> finds it both as WriteBannedException
  // and through its base, ProtocolException.
  const ChatMessage failed = richMessage().failed(ErrorValue::fromException(std::make_exception_ptr(banned)));
  ASSERT_TRUE(failed.lastError());
  EXPECT_TRUE(failed.lastError()->is<proto::WriteBannedException>());
  EXPECT_TRUE(failed.lastError()->is<proto::ProtocolException>());
  EXPECT_FALSE(failed.lastError()->text().isEmpty());
  // Without an argument, failed() still sets an error, with a fixed text, so a failed message can
  // show a reason.
  EXPECT_EQ(richMessage().failed().lastError()->text(), QStringLiteral("send failed"));
  EXPECT_EQ(ErrorValue::fromException(std::make_exception_ptr(std::runtime_error("boom"))).text(),
            QStringLiteral("boom"));

  // Each entry starts from the same failed message, so an error found afterwards was carried over
  // by that derivation.
  const ChatMessage others[] = {
      failed.retrying(),
      failed.withEdit(proto::Timestamp::fromMillisUtc(1), QStringLiteral("b")),
      failed.withServerEdit(record()),
      failed.withDelete(proto::Timestamp::fromMillisUtc(1)),
      failed.withUploadedAttachment(attachmentRef("mxc://s/b", "video/mp4")),
  };
  for (const ChatMessage& m : others) EXPECT_FALSE(m.lastError()) << m.toString().toStdString();
  EXPECT_EQ(failed.retrying().status(), ChatMessageStatus::pending);
  // Dropping the error and changing the status are separate: an edit clears lastError but leaves
  // the message failed, while retrying() also moves it back to pending.
  EXPECT_EQ(failed.withEdit(proto::Timestamp::fromMillisUtc(1), QStringLiteral("b")).status(),
            ChatMessageStatus::failed);
  EXPECT_TRUE(failed.withTaskBadge({}).lastError()->is<proto::WriteBannedException>());
}

TEST(ChatMessageDerivations, TaskBadgeOverwritesStageRootAndUrl) {
  // The update names only the stage. Key and title keep their old values when absent, but stage,
  // URL and thread root are overwritten even by nothing, so a caller who wants to keep those three
  // must pass them again.
  const ChatMessage m = richMessage().withTaskBadge({.taskStage = QStringLiteral("done")});
  EXPECT_EQ(m.taskStage(), QStringLiteral("done"));
  EXPECT_FALSE(m.taskUrl());
  EXPECT_FALSE(m.taskThreadRootEventId());
  EXPECT_EQ(m.taskKey(), QStringLiteral("K-1"));
  EXPECT_EQ(m.taskTitle(), QStringLiteral("Title"));
  // The positional values follow the declaration order: key, stage, thread root, title, URL.
  // Reordering the struct would shift them.
  const ChatMessage all = m.withTaskBadge({QStringLiteral("K-2"), std::nullopt, QStringLiteral("$x"),
                                           QStringLiteral("T2"), QStringLiteral("u")});
  EXPECT_EQ(all.taskKey(), QStringLiteral("K-2"));
  EXPECT_EQ(all.taskTitle(), QStringLiteral("T2"));
  EXPECT_FALSE(all.taskStage());
  EXPECT_EQ(all.taskThreadRootEventId(), QStringLiteral("$x"));
}

TEST(ChatMessageDerivations, ServerEditReparsesOnlyTheCards) {
  // The edit carries a new status card, sticker and album id, but only the status and contact
  // cards are read again from its content.
  MessengerMessage edit = record(R"({"kiv.status_card":{"title":"New"},"kiv.sticker":{"alias":"dog"},"kiv.album_id":"other"})");
  edit.body = "edited";
  edit.editedAt = proto::Timestamp::fromMillisUtc(1'700'000'005'000);
  edit.mentionedMessengerUserIds = std::vector<std::int64_t>{4, 5};
  const ChatMessage m = richMessage().withServerEdit(edit);
  EXPECT_EQ(m.body(), QStringLiteral("edited"));
  EXPECT_EQ(m.editedAt(), edit.editedAt);
  EXPECT_EQ(m.mentionedMessengerUserIds(), (QList<std::int64_t>{4, 5}));
  EXPECT_EQ(m.statusCard()->title, QStringLiteral("New"));
  // The edit has content without contact cards, so the old ones are cleared. What counts is
  // whether the edit has content at all, not whether it has each card.
  EXPECT_FALSE(m.contactCard());
  EXPECT_FALSE(m.contactList());
  EXPECT_EQ(m.sticker()->alias, QStringLiteral("cat"));
  EXPECT_EQ(m.albumId(), QStringLiteral("al"));
  EXPECT_EQ(m.crmProposalId(), 8);
  EXPECT_EQ(m.status(), ChatMessageStatus::sent);

  // Without content the cards stay; without editedAt the record's time is the edit time.
  MessengerMessage bare = record();
  bare.body = "again";
  const ChatMessage kept = richMessage().withServerEdit(bare);
  EXPECT_EQ(kept.statusCard()->title, QStringLiteral("T"));
  EXPECT_EQ(kept.contactCard()->messengerUserId, 5);
  EXPECT_EQ(kept.editedAt(), bare.serverTimestamp);
  // Unlike the cards, mentions are replaced even by nothing: the earlier list {1, 2} is gone
  // because the bare record has none.
  EXPECT_FALSE(kept.mentionedMessengerUserIds());
}

TEST(ChatMessageDerivations, DeleteKeepsIdentityAndDropsContent) {
  const ChatMessage before = richMessage();
  const ChatMessage m = before.withDelete(proto::Timestamp::fromMillisUtc(1'700'000'009'000));
  EXPECT_TRUE(m.body().isEmpty());
  EXPECT_EQ(m.deletedAt(), proto::Timestamp::fromMillisUtc(1'700'000'009'000));
  EXPECT_EQ(m.msgType(), QStringLiteral("kiv.sticker"));
  // Kept.
  EXPECT_EQ(m.clientTxnId(), before.clientTxnId());
  // These comparisons mean something because richMessage() fills the fields; with two empty
  // optionals they would pass whatever the delete did.
  EXPECT_EQ(m.matrixEventId(), before.matrixEventId());
  EXPECT_EQ(m.senderMatrixUserId(), before.senderMatrixUserId());
  EXPECT_EQ(m.senderMessengerUserId(), before.senderMessengerUserId());
  EXPECT_EQ(m.serverTimestamp(), before.serverTimestamp());
  EXPECT_EQ(m.threadId(), before.threadId());
  EXPECT_EQ(m.threadReplyCount(), before.threadReplyCount());
  EXPECT_EQ(m.taskKey(), before.taskKey());
  EXPECT_EQ(m.taskTitle(), before.taskTitle());
  EXPECT_EQ(m.taskStage(), before.taskStage());
  EXPECT_EQ(m.taskUrl(), before.taskUrl());
  EXPECT_EQ(m.taskThreadRootEventId(), before.taskThreadRootEventId());
  EXPECT_EQ(m.replyToMessageId(), before.replyToMessageId());
  EXPECT_EQ(m.status(), before.status());
  EXPECT_EQ(m.editedAt(), before.editedAt());
  EXPECT_EQ(m.senderDisplayName(), before.senderDisplayName());
  EXPECT_EQ(m.albumId(), before.albumId());
  EXPECT_EQ(m.forwardedFrom(), before.forwardedFrom());
  EXPECT_EQ(m.forwardedFromUid(), before.forwardedFromUid());
  EXPECT_EQ(m.forwardSource(), before.forwardSource());
  // Cleared.
  EXPECT_FALSE(m.attachment() || m.mentionedMessengerUserIds() || m.lastError() || m.crmProposalId() ||
               m.crmDealId() || m.statusCard() || m.sticker() || m.contactCard() || m.contactList() ||
               m.localImageBytes() || m.localMimeType());
}

TEST(ChatMessageDerivations, UploadedAttachmentSetsTypeAndDropsContacts) {
  // The new type follows the attachment's MIME type, video/webm to m.video, and replaces
  // kiv.sticker even though the sticker data stays. The local image bytes also survive the upload.
  const ChatMessage m = richMessage().withUploadedAttachment(attachmentRef("mxc://s/v", "video/webm"));
  EXPECT_EQ(m.msgType(), QStringLiteral("m.video"));
  EXPECT_EQ(m.attachment()->mxcUrl, "mxc://s/v");
  EXPECT_FALSE(m.contactCard() || m.contactList());
  EXPECT_EQ(m.sticker()->alias, QStringLiteral("cat"));
  EXPECT_EQ(m.localImageBytes(), QByteArray("img"));
}

// ---- identity and text forms ----

TEST(ChatMessageIdentity, EqualityAndHashUseTheTenFields) {
  const ChatMessage base = richMessage();
  // The badge passes stage, root and URL back unchanged, since leaving them out would clear them
  // and alter the identity. The upload turns msgType into m.file and drops the contact cards, yet
  // the result is still equal, so neither those nor the MIME type take part.
  const ChatMessage sameIdentity[] = {
      base.withEdit(proto::Timestamp::fromMillisUtc(5), base.body()),  // only editedAt and mentions
      base.withTaskBadge({.taskKey = QStringLiteral("K-9"), .taskStage = base.taskStage(),
                          .taskThreadRootEventId = base.taskThreadRootEventId(), .taskUrl = base.taskUrl()}),
      base.withUploadedAttachment(attachmentRef("mxc://s/a", "application/pdf")),  // same media URL
  };
  for (const ChatMessage& m : sameIdentity) {
    EXPECT_EQ(m, base);
    // Equal messages must hash alike, or lookups in hash containers would miss them.
    EXPECT_EQ(m.hashValue(), base.hashValue());
  }
  // The first four change one identity field each: body, status, media URL and task stage. The
  // delete changes several together.
  const ChatMessage different[] = {
      base.withEdit(proto::Timestamp::fromMillisUtc(5), QStringLiteral("other")),
      base.failed(),
      base.withUploadedAttachment(attachmentRef("mxc://s/zz", "image/png")),
      base.withTaskBadge({.taskStage = QStringLiteral("x"), .taskThreadRootEventId = base.taskThreadRootEventId(),
                          .taskUrl = base.taskUrl()}),
      base.withDelete(proto::Timestamp::fromMillisUtc(5)),
  };
  for (const ChatMessage& m : different) EXPECT_NE(m, base) << m.toString().toStdString();

  // The sender is part of equality but not of the hash.
  MessengerMessage r = record();
  const ChatMessage a = ChatMessage::fromServer(r);
  r.senderMatrixUserId = "@bob:srv";
  // Only the sender changed in r between the two builds. Unequal messages may share a hash; it
  // merely costs a collision in a container.
  const ChatMessage b = ChatMessage::fromServer(r);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
}

TEST(ChatMessageIdentity, TextForms) {
  async::VirtualScheduler clock;
  // The body has 25 letters and is cut after the twentieth, t, with an ellipsis added. With no
  // event id yet, the text shows <pending> in its place, after the status.
  const ChatMessage pending = ChatMessage::optimistic(
      {.body = QStringLiteral("abcdefghijklmnopqrstuvwxy"), .clientTxnId = QStringLiteral("t"),
       .senderMatrixUserId = QStringLiteral("@me:s")},
      clock);
  EXPECT_EQ(pending.toString(), QStringLiteral("ChatMessage(pending <pending> body=abcdefghijklmnopqrst\u2026)"));
  EXPECT_EQ(ChatMessage::fromServer(record()).toString(), QStringLiteral("ChatMessage(sent $e1 body=hello)"));
  EXPECT_EQ((ReactionGroup{QStringLiteral("👍"), 3, true}).toString(), QStringLiteral("ReactionGroup(👍 \u00d73 mine)"));
  EXPECT_EQ((ReactionGroup{QStringLiteral("x"), 1, false}).toString(), QStringLiteral("ReactionGroup(x \u00d71)"));
}

// ---- messages state ----

TEST(MessagesStateValues, EqualityAndCopyWith) {
  const ChatMessage m = richMessage();
  const MessagesReady ready{{m, ChatMessage::fromServer(record())}, true, false};
  // Fields not named in the patch keep their values, so the messages and hasMore come over from
  // ready.
  const MessagesReady paging = ready.copyWith({.paginating = true});
  EXPECT_EQ(paging.messages, ready.messages);
  EXPECT_TRUE(paging.hasMore);
  EXPECT_TRUE(paging.paginating);

  // Other list objects with equal messages; an editedAt change keeps equality, status does not.
  MessagesReady copy{QList<ChatMessage>{m.withEdit(proto::Timestamp::fromMillisUtc(9), m.body()),
                                        ChatMessage::fromServer(record())},
                     true, false};
  EXPECT_EQ(MessagesState(copy), MessagesState(ready));
  EXPECT_EQ(copy.hashValue(), ready.hashValue());
  // Changes the copy only. It stays different from ready until the messages are put back further
  // down.
  copy.messages[0] = m.failed();
  EXPECT_NE(MessagesState(copy), MessagesState(ready));
  // An explicit false must count as a change, so the patch has to tell false apart from a field
  // that was not given.
  EXPECT_NE(MessagesState(ready.copyWith({.hasMore = false})), MessagesState(ready));
  EXPECT_NE(MessagesState(ready), MessagesState(MessagesLoading{}));
  EXPECT_EQ(MessagesState(MessagesLoading{}), MessagesState(MessagesLoading{}));

  const ErrorValue err = ErrorValue::fromException(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_NE(MessagesState(MessagesError{err, std::nullopt}), MessagesState(MessagesError{err, ready}));
  // copy still holds the failed message here, so its messages are first replaced with those of
  // ready. The two earlier states are then equal by value, and both sides share the same err.
  EXPECT_EQ(MessagesState(MessagesError{err, ready}), MessagesState(MessagesError{err, copy.copyWith({.messages = ready.messages})}));
  // Another error object with the same text is another error.
  const ErrorValue other = ErrorValue::fromException(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_NE(MessagesState(MessagesError{err, std::nullopt}), MessagesState(MessagesError{other, std::nullopt}));
}

}  // namespace
}  // namespace kiv::messenger
