// What bubbles and attachment views decide, as tables without pixels.
#include <gtest/gtest.h>

#include <QTextDocument>

#include "bubbles/body_text.h"
#include "bubbles/bubble_rules.h"
#include "bubbles_test_support.h"

namespace kiv::messenger {
namespace {

using namespace testing;

TEST(BubbleContentChoice, FirstMatchingRowWins) {
  const auto att = R"("x":1)";
  (void)att;
  struct Case {
    const char* name;
    ChatMessage message;
    BubbleContentInputs inputs;
    BubbleContent expected;
  };
  // Builds a message as the server sends it, with the given content and type and an attachment.
  // The helper below does the same without one, so the two sticker cases differ in the attachment
  // alone.
  auto withAttachment = [](std::string_view content, std::string msgType) {
    auto r = record(content);
    r.msgType = std::move(msgType);
    r.attachment = attachment("image/webp", "s.webp");
    return ChatMessage::fromServer(r);
  };
  auto typed = [](std::string_view content, std::string msgType) {
    auto r = record(content);
    r.msgType = std::move(msgType);
    return ChatMessage::fromServer(r);
  };
  const BubbleContentInputs none;
  // As the cases below use them, the flags tell, in order, whether the message belongs to an
  // album, whether there is a reply sender and whether there is a factory for proposal cards.
  const BubbleContentInputs crm{false, true, true};
  const BubbleContentInputs crmNoFactory{false, true, false};
  const BubbleContentInputs album{true, false, false};
  // Messages that fit several rows fix the order: the first case holds both a list and a single
  // card and must give the list. A row whose needs are not met is passed over, not drawn empty, so
  // a proposal without a factory goes on to its deal row.
  const Case cases[] = {
      {"list beats card",
       sent(R"({"kiv.contact_list":{"contacts":[{"messengerUserId":3}]},"kiv.contact_card":{"messengerUserId":4}})"),
       none, BubbleContent::contactList},
      {"card", sent(R"({"kiv.contact_card":{"messengerUserId":4}})"), none, BubbleContent::contactCard},
      {"sticker", withAttachment(R"({"kiv.sticker":{"alias":"cat"}})", "kiv.sticker"), none, BubbleContent::sticker},
      {"sticker without attachment falls through", typed(R"({"kiv.sticker":{"alias":"cat"}})", "kiv.sticker"), none,
       BubbleContent::ordinary},
      {"proposal", sent(R"({"app.kiv.crm_proposal":{"proposalId":5}})"), crm, BubbleContent::crmProposal},
      {"proposal without a reply sender", sent(R"({"app.kiv.crm_proposal":{"proposalId":5}})"), none,
       BubbleContent::ordinary},
      {"proposal without a card factory shows its deal row",
       sent(R"({"app.kiv.crm_proposal":{"proposalId":5},"app.kiv.crm_event":{"dealId":9}})"), crmNoFactory,
       BubbleContent::crmEvent},
      {"deal row", sent(R"({"app.kiv.crm_event":{"dealId":9}})"), none, BubbleContent::crmEvent},
      {"status card", typed(R"({"kiv.status_card":{"title":"T"}})", "kiv.status_card"), none,
       BubbleContent::statusCard},
      {"status card needs its type", sent(R"({"kiv.status_card":{"title":"T"}})"), none, BubbleContent::ordinary},
      {"album", sent(), album, BubbleContent::album},
      {"ordinary", sent(), none, BubbleContent::ordinary},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseBubbleContent(c.message, c.inputs), c.expected) << c.name;
  // A proposal without an event id (still pending) is no proposal card.
  EXPECT_EQ(chooseBubbleContent(pending(), crm), BubbleContent::ordinary);
}

TEST(BubbleContentChoice, TextPartOnlyWhenBodyIsNotTheFileName) {
  // The body repeats the attachment's name, and showing it would print the name twice. Any other
  // text counts as a real caption, even one that contains the name, as below.
  auto r = record({}, "report.pdf");
  r.attachment = attachment("application/pdf", "report.pdf");
  EXPECT_FALSE(shouldRenderBodyText(ChatMessage::fromServer(r)));
  r.body = "see report.pdf";
  EXPECT_TRUE(shouldRenderBodyText(ChatMessage::fromServer(r)));
  EXPECT_FALSE(shouldRenderBodyText(sent({}, "")));
}

TEST(BubbleLongPress, OnlyForMessagesThatCanBeActedOn) {
  auto noEvent = record();
  // An empty event id counts as none at all.
  noEvent.matrixEventId = "";
  const ChatMessage deleted = sent().withDelete(proto::Timestamp::fromMillisUtc(1'700'000'100'000));
  struct Case {
    const char* name;
    ChatMessage m;
    bool mine, selection, callback, expected;
  };
  // Four things have to hold together: a callback, no selection mode, a message that is not
  // deleted, and something to address it by. That is an event id, or for one's own unsent message
  // its transaction id, which is why the same pending message fails when it is someone else's.
  const Case cases[] = {
      {"sent with event id", sent(), false, false, true, true},
      {"no callback", sent(), false, false, false, false},
      {"selection mode", sent(), false, true, true, false},
      {"deleted", deleted, false, false, true, false},
      {"sent without event id", ChatMessage::fromServer(noEvent), true, false, true, false},
      {"own pending with txn", pending(), true, false, true, true},
      {"own failed with txn", pending().failed(), true, false, true, true},
      {"pending of someone else", pending(), false, false, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsLongPress(c.m, c.mine, c.selection, c.callback), c.expected) << c.name;
}

TEST(BubbleStatusIcon, Table) {
  const ChatMessage deleted = sent().withDelete(proto::Timestamp::fromMillisUtc(1'700'000'100'000));
  struct Case {
    const char* name;
    ChatMessage m;
    bool mine, group;
    std::int64_t read;
    StatusIconKind expected;
  };
  // In a direct chat one reader is enough to go from one check to two. In a group the counter
  // appears whatever the count, zero included. Messages of others and deleted ones have no icon.
  const Case cases[] = {
      {"pending", pending(), true, false, 0, StatusIconKind::progress},
      {"failed", pending().failed(), true, false, 0, StatusIconKind::retry},
      {"direct unread", sent(), true, false, 0, StatusIconKind::singleCheck},
      {"direct read", sent(), true, false, 1, StatusIconKind::doubleCheck},
      {"group", sent(), true, true, 0, StatusIconKind::readCounter},
      {"group read", sent(), true, true, 3, StatusIconKind::readCounter},
      {"others'", sent(), false, false, 1, StatusIconKind::none},
      {"deleted", deleted, true, false, 0, StatusIconKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(statusIconFor(c.m, c.mine, c.group, c.read), c.expected) << c.name;
}

TEST(BubbleSender, NameChainAndBots) {
  // The name is looked for in steps, and each check below takes one away: the name sent with the
  // message, the member's display name, the local part of the id, and at last the whole id.
  ParticipantsByMatrixId members;
  proto::RoomParticipant p;
  p.matrixUserId = "@ann:srv";
  p.displayName = "Ann Smith";
  p.participantKind = proto::ParticipantKind::aiAgent;
  members[QStringLiteral("@ann:srv")] = p;
  auto named = record();
  named.senderDisplayName = "Annie";
  EXPECT_EQ(resolveSenderName(ChatMessage::fromServer(named), &members), QStringLiteral("Annie"));
  EXPECT_EQ(resolveSenderName(sent(), &members), QStringLiteral("Ann Smith"));
  // A null map is allowed and simply skips the member step; "@ann:srv" then gives "ann".
  EXPECT_EQ(resolveSenderName(sent(), nullptr), QStringLiteral("ann"));
  auto odd = record();
  odd.senderMatrixUserId = "@:srv";  // no well-formed local part: the id itself
  EXPECT_EQ(resolveSenderName(ChatMessage::fromServer(odd), nullptr), QStringLiteral("@:srv"));
  EXPECT_TRUE(senderIsBot(sent(), &members));
  // Whether a sender is a bot is known from the member's kind alone, so without a map the answer
  // is no.
  EXPECT_FALSE(senderIsBot(sent(), nullptr));
  members[QStringLiteral("@ann:srv")].participantKind = proto::ParticipantKind::user;
  EXPECT_FALSE(senderIsBot(sent(), &members));
}

TEST(BubbleTask, StagesLabelsColoursAndBadge) {
  ColorScheme scheme;
  // A value of its own, so that the cases show which colours come from the scheme and which are
  // fixed.
  scheme.onSurfaceVariant = 0xFF445566;
  struct Case {
    std::optional<QString> code;
    const char* label;
    QRgb colour;
  };
  // Codes are compared with their case: "NEW" is not "new" and gets the same label as a missing
  // code. The colour does not tell these apart, as all three use the scheme's neutral one.
  const Case cases[] = {
      {QStringLiteral("new"), "New", 0xFF445566},
      {QStringLiteral("in_progress"), "In progress", 0xFFFF9800},
      {QStringLiteral("accepted"), "Accepted", 0xFF4CAF50},
      {QStringLiteral("rejected"), "Rejected", 0xFFFF5252},
      {QStringLiteral("awaiting_user"), "Awaiting your reply", 0xFF3F51B5},
      {QStringLiteral("on_hold"), "On hold", 0xFF607D8B},
      {QStringLiteral("NEW"), "Filed", 0xFF445566},
      {std::nullopt, "Filed", 0xFF445566},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskStageLabel(c.code, en()), QLatin1String(c.label));
    EXPECT_EQ(taskStageColor(c.code, scheme).rgba(), c.colour) << c.label;
  }
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  EXPECT_EQ(taskStageLabel(QStringLiteral("on_hold"), *ru),
            QStringLiteral("Приостановлена"));
  auto task = record();
  task.taskUrl = "https://tasks/1";
  // The badge needs both the task's address on the message and the caller's flag; the two checks
  // below take away one of them each.
  EXPECT_TRUE(showsTaskBadge(ChatMessage::fromServer(task), true));
  EXPECT_FALSE(showsTaskBadge(ChatMessage::fromServer(task), false));
  EXPECT_FALSE(showsTaskBadge(sent(), true));
}

TEST(BubbleReplyChip, FoundMissingAndDeletedTargets) {
  // With no message to jump to, the chip stays inert even though the caller allows taps.
  const auto missing = replyChipContent(std::nullopt, nullptr, true, en());
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.tappable);
  EXPECT_EQ(missing.previewLine, QStringLiteral("Original message unavailable"));
  // An author not in the map shows the raw id.
  const auto raw = replyChipContent(sent(), nullptr, true, en());
  EXPECT_EQ(raw.nameLine, QStringLiteral("@ann:srv"));
  EXPECT_EQ(raw.previewLine, QStringLiteral("hello"));
  EXPECT_TRUE(raw.tappable);
  const auto deleted =
      replyChipContent(sent().withDelete(proto::Timestamp::fromMillisUtc(1'700'000'100'000)), nullptr, false, en());
  // The message had the text "hello" before its deletion, and the quote must not go on showing it.
  EXPECT_EQ(deleted.previewLine, QStringLiteral("Message deleted"));
  EXPECT_FALSE(deleted.tappable);
  auto file = record({}, "");
  // The body is empty, so the quote falls back to the attachment's file name.
  file.attachment = attachment("application/pdf", "a.pdf");
  EXPECT_EQ(replyChipContent(ChatMessage::fromServer(file), nullptr, false, en()).previewLine, QStringLiteral("a.pdf"));
  // The quote is plain text on one line: no markdown marks, no line break.
  EXPECT_EQ(replyChipContent(sent({}, "**Release note**\n- fixed"), nullptr, false, en()).previewLine,
            QStringLiteral("Release note fixed"));
}

TEST(BubbleColours, DerivedFromTheScheme) {
  ColorScheme scheme;
  scheme.brightness = Brightness::light;
  scheme.primary = 0xFF3050C0;
  scheme.primaryContainer = 0xFFD0DAFF;
  scheme.onPrimaryContainer = 0xFF001050;
  scheme.surfaceContainerHighest = 0xFFEEEEEE;
  scheme.onSurface = 0xFF111111;
  const auto mine = bubbleColors(scheme, {}, true, false);
  EXPECT_EQ(mine.bubble.rgba(), 0xFFD0DAFFu);
  EXPECT_EQ(mine.foreground.rgba(), 0xFF001050u);
  // The meta text is the foreground at about 85 percent opacity: 0.85 * 255 = 216.75, rounded to
  // 217.
  EXPECT_EQ(mine.meta.alpha(), 217);
  const auto others = bubbleColors(scheme, {}, false, false);
  EXPECT_EQ(others.bubble.rgba(), 0xFFEEEEEEu);
  // The last flag asks for a bubble without background: its alpha is zero, whatever the scheme
  // says.
  EXPECT_EQ(bubbleColors(scheme, {}, false, true).bubble.alpha(), 0);
  KivMessageBubbleTokens tokens;
  // A token that is set wins over the scheme's colour; the empty tokens above leave the scheme in
  // charge.
  tokens.incomingBackground = 0xFF202020;
  EXPECT_EQ(bubbleColors(scheme, tokens, false, false).bubble.rgba(), 0xFF202020u);
}

TEST(BodyFold, DecisionsByCounting) {
  // Below 250 characters the body is not laid out for measuring at all; 250 is the first length
  // that is. A true second argument rules this out whatever the length, as the 900 characters
  // show.
  EXPECT_FALSE(bodyNeedsMeasuring(QString(249, QLatin1Char('a')), false));
  EXPECT_TRUE(bodyNeedsMeasuring(QString(250, QLatin1Char('a')), false));
  EXPECT_FALSE(bodyNeedsMeasuring(QString(900, QLatin1Char('a')), true));
  // Gives a code block with the wanted number of short lines, so that the number of lines decides
  // and not the number of characters.
  auto fenced = [](int lines) {
    QStringList l;
    for (int i = 0; i < lines; ++i) l << QStringLiteral("x%1").arg(i);
    return QStringLiteral("```\n") + l.join(QLatin1Char('\n')) + QStringLiteral("\n```");
  };
  // The line break before the closing fence adds an empty last piece.
  EXPECT_TRUE(chunkedBodyFoldable(splitBodyIntoChunks(fenced(12)), false));
  EXPECT_FALSE(chunkedBodyFoldable(splitBodyIntoChunks(fenced(11)), false));
  EXPECT_FALSE(chunkedBodyFoldable(splitBodyIntoChunks(fenced(12)), true));
  EXPECT_TRUE(chunkedBodyFoldable(splitBodyIntoChunks(QString(250, QLatin1Char('a')) + fenced(1)), false));
  // The whole string is 240 + 10 = 250 characters, enough for bodyNeedsMeasuring above, yet it
  // does not fold: the decision is made on the chunks, not on the raw length with its fence marks.
  EXPECT_FALSE(chunkedBodyFoldable(splitBodyIntoChunks(QString(240, QLatin1Char('a')) + fenced(1)), false));
}

TEST(BodyFold, ThirteenLinesAtTheWidthFold) {
  QStringList lines;
  for (int i = 0; i < 13; ++i) lines << QStringLiteral("line %1 of the body, long enough to count").arg(i);
  QTextDocument document;
  fillDocument(document, InlineSpans::plain(lines.join(QLatin1Char('\n')), {}), QFont(), Qt::black);
  // The width of 2000 is there to keep each text on a single line, so the count equals the lines
  // written and does not depend on wrapping.
  EXPECT_EQ(documentLineCount(document, 2000), 13);
  // The same document is filled again: a count of 12 and not 25 shows that filling replaces the
  // old text.
  fillDocument(document, InlineSpans::plain(lines.mid(0, 12).join(QLatin1Char('\n')), {}), QFont(), Qt::black);
  EXPECT_EQ(documentLineCount(document, 2000), 12);
}

// The text of spans that carry the link colour in bold: the highlighted tokens.
QStringList highlighted(const InlineSpans& spans, const QColor& link) {
  QStringList out;
  for (const auto& s : spans) {
    // Both marks are required, since bold alone may come from the markdown and the link colour
    // alone from a link. Groups are skipped because their text belongs to the spans inside them,
    // which this loop visits too.
    if (!s.isGroup() && spans.style(s).bold && spans.style(s).color == link) out << spans.text(s).toString();
  }
  return out;
}

TEST(BodyMentions, TokensOfMembersInPlainSpansOnly) {
  ParticipantsByMessengerId members;
  proto::RoomParticipant alee;
  alee.messengerUserId = 5;
  alee.matrixUserId = "@alee:server";
  // The display name differs from the local part on purpose: "@anna" must not match, because
  // tokens are made from the Matrix id.
  alee.displayName = "Anna Lee";
  members[5] = alee;
  proto::RoomParticipant bob;
  bob.messengerUserId = 6;
  bob.matrixUserId = "@bob:server";
  members[6] = bob;
  const QColor link(0x11, 0x22, 0xee);
  struct Case {
    const char* text;
    QList<std::int64_t> ids;
    QStringList expected;
  };
  // A token is highlighted when its member's id is among the message's mentions, that member is
  // known, and the text matches the local part without regard to case. In "@alee." the token read
  // is "alee.", which matches nobody. Code and link text are left alone.
  const Case cases[] = {
      {"hi @anna and @alee", {5}, {QStringLiteral("@alee")}},
      {"hi @ALEE!", {5}, {QStringLiteral("@ALEE")}},
      {"bye @alee.", {5}, {}},  // the full stop belongs to the token
      {"code `@alee` here", {5}, {}},
      {"[@alee](https://x.example/p)", {5}, {}},
      {"@bob is not mentioned", {5}, {}},
      {"@carol is no member", {7}, {}},
      {"**hi @alee** and @alee", {5}, {QStringLiteral("@alee"), QStringLiteral("@alee")}},
  };
  for (const auto& c : cases) {
    // The inputs hold a pointer to the members, so the map has to live until bodySpans has
    // returned.
    BodyTextInputs in{QString::fromUtf8(c.text), c.ids, &members, Qt::black, link, Qt::gray, Qt::white};
    EXPECT_EQ(highlighted(bodySpans(in), link), c.expected) << c.text;
  }
  // A token inside a mark stays inside its group; what follows the group stays outside.
  BodyTextInputs nested{QStringLiteral("**hi @alee** and @alee"), QList<std::int64_t>{5}, &members, Qt::black, link,
                        Qt::gray, Qt::white};
  // The brackets stand for the group made by the asterisks, and b marks bold. The last token is
  // bold through its highlight alone, while the " and " before it stays plain.
  EXPECT_EQ(dumpSpans(bodySpans(nested)), QStringLiteral("(b\"hi \" b\"@alee\") \" and \" b\"@alee\""));
  // Without mention ids nothing is highlighted.
  BodyTextInputs none{QStringLiteral("@alee"), std::nullopt, &members, Qt::black, link, Qt::gray, Qt::white};
  EXPECT_TRUE(highlighted(bodySpans(none), link).isEmpty());
}

// Look-alike hosts (mixed scripts, or another script passing for Latin) show their ASCII form,
// as browsers do; honest names stay readable.
TEST(LinkPreviewCardParts, LookAlikeHostsShowTheirAsciiForm) {
  // Each label is judged by itself, so "www" stays beside a converted neighbour. "сосо" is
  // converted under .org but "сор" is not under .рф, where Cyrillic is expected. The "bücher"
  // literal is split because the c after the escape would be read as another hex digit.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("example.org"), QStringLiteral("example.org")},
      {QStringLiteral("xn--pple-43d.com"), QStringLiteral("xn--pple-43d.com")},     // Cyrillic "а" + "pple"
      {QString::fromUtf8("\xd0\xb0pple.com"), QStringLiteral("xn--pple-43d.com")},  // the same, decoded
      {QStringLiteral("xn--bcher-kva.de"), QString::fromUtf8("b\xc3\xbc" "cher.de")},
      {QStringLiteral("xn--r8jz45g.xn--zckzah"), QString::fromUtf8("\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88")},
      // Wholly Cyrillic: letters that all pass for Latin ones show the ASCII form; a word that
      // reads as Cyrillic stays readable.
      {QStringLiteral("аррӏе.com"), QStringLiteral("xn--80ak6aa92e.com")},
      {QStringLiteral("www.сосо.org"), QStringLiteral("www.xn--n1aahb.org")},
      {QStringLiteral("пример.рф"), QStringLiteral("пример.рф")},
      {QStringLiteral("москва.com"), QStringLiteral("москва.com")},
      {QStringLiteral("сор.рф"), QStringLiteral("сор.рф")},  // under a Cyrillic top-level name
  };
  for (const auto& [host, shown] : cases) EXPECT_EQ(shownHost(host), shown) << host.toStdString();
  proto::LinkPreviewView p;
  p.url = "https://www.xn--pple-43d.com/login";
  EXPECT_EQ(previewCardParts(p).site, QStringLiteral("xn--pple-43d.com"));
}

TEST(LinkPreviewCardParts, TrimmedPartsAndSiteLabel) {
  proto::LinkPreviewView p;
  p.url = "https://www.example.org/a";
  p.siteName = "  ";
  p.title = " Title ";
  p.description = "";
  p.imageUrl = "https://img.example.org/x.png";
  auto parts = previewCardParts(p);
  EXPECT_EQ(parts.site, QStringLiteral("example.org"));
  EXPECT_EQ(parts.title, QStringLiteral("Title"));
  EXPECT_FALSE(parts.description);
  EXPECT_EQ(parts.imageUrl, QStringLiteral("https://img.example.org/x.png"));
  // A real site name is preferred to the host, though the address has not changed.
  p.siteName = "Example";
  p.title.reset();
  p.imageUrl = "file:///etc/passwd";  // only web pictures are fetched
  parts = previewCardParts(p);
  EXPECT_EQ(parts.site, QStringLiteral("Example"));
  EXPECT_FALSE(parts.title);
  EXPECT_FALSE(parts.imageUrl);
  p.siteName.reset();
  // No host can be taken from this text, so the card has no site label and does not show the raw
  // text.
  p.url = "not a url";
  EXPECT_FALSE(previewCardParts(p).site);
}

TEST(WebUrls, OnlyHttpAndHttpsOpen) {
  EXPECT_TRUE(isOpenableWebUrl(QStringLiteral("https://example.org/x")));
  EXPECT_TRUE(isOpenableWebUrl(QStringLiteral("HTTP://example.org")));
  // The last entry has a permitted scheme but no host; the scheme alone is not enough to open an
  // address.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "", "https://"}) {
    EXPECT_FALSE(isOpenableWebUrl(QLatin1String(bad))) << bad;
  }
}

TEST(AttachmentViews, TableAspectMosaicTapsAndSizes) {
  struct Case {
    std::string mime;
    std::optional<std::string> thumb;
    AttachmentView expected;
  };
  // An image needs a thumbnail to get a preview, while a video stays a file even with one. Types
  // are compared with their case here, so "IMAGE/PNG" is a plain document.
  const Case cases[] = {
      {"image/jpeg", "mxc://t", AttachmentView::imagePreview}, {"image/jpeg", std::nullopt, AttachmentView::imageFile},
      {"audio/ogg", std::nullopt, AttachmentView::audio},       {"video/mp4", "mxc://t", AttachmentView::videoFile},
      {"IMAGE/PNG", "mxc://t", AttachmentView::documentFile},   {"application/pdf", std::nullopt, AttachmentView::documentFile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachmentViewFor(attachment(c.mime, "f", c.thumb)), c.expected) << c.mime;
  }

  auto a = attachment("image/png");
  a.width = 4000;
  a.height = 1000;
  EXPECT_DOUBLE_EQ(previewAspectRatio(a), 4.0);
  // The wide picture fills the width of 260, and the height follows: 260 / 4 = 65.
  EXPECT_EQ(previewBoxSize(4.0), QSizeF(260, 65));
  a.height = 0;
  // A zero or missing side falls back to 4:3, which also keeps zero out of the division.
  EXPECT_DOUBLE_EQ(previewAspectRatio(a), 4.0 / 3.0);
  a.height = 100;
  a.width = 0;
  EXPECT_DOUBLE_EQ(previewAspectRatio(a), 4.0 / 3.0);
  a.width.reset();
  EXPECT_DOUBLE_EQ(previewAspectRatio(a), 4.0 / 3.0);
  // For a tall picture the height is the limit: a width of 260 would need 260 / 0.5 = 520, so the
  // box stops at 320 and becomes 320 * 0.5 = 160 wide.
  EXPECT_EQ(previewBoxSize(0.5), QSizeF(160, 320));

  EXPECT_EQ(mosaicTileRects(1), (std::vector<QRect>{QRect(0, 0, 264, 264)}));
  // Two tiles and the gap fill the side, 131 + 2 + 131 = 264, so the second column and the second
  // row start at 133. The third tile stands alone in its row and is not stretched.
  EXPECT_EQ(mosaicTileRects(3),
            (std::vector<QRect>{QRect(0, 0, 131, 131), QRect(133, 0, 131, 131), QRect(0, 133, 131, 131)}));
  EXPECT_EQ(mosaicSize(3), QSize(264, 264));
  EXPECT_EQ(mosaicTileRects(7).size(), 7u);

  const auto picture = attachment("image/jpeg", "p.jpg", "mxc://t");
  const auto noThumb = attachment("image/jpeg", "p.jpg");
  const auto pdf = attachment("application/pdf", "d.pdf");
  // A tile that failed or is still uploading has no attachment yet, so null must be accepted for
  // these kinds.
  EXPECT_EQ(tileTap(TileKind::failed, nullptr), TileTap::retry);
  EXPECT_EQ(tileTap(TileKind::uploading, nullptr), std::nullopt);
  EXPECT_EQ(tileTap(TileKind::uploaded, &picture), TileTap::openImage);
  // A picture without a thumbnail opens as a file, in line with attachmentViewFor, which shows it
  // as one.
  EXPECT_EQ(tileTap(TileKind::uploaded, &noThumb), TileTap::openFile);
  EXPECT_EQ(tileTap(TileKind::uploaded, &pdf), TileTap::openFile);

  // The unit is chosen before rounding: 1048575 bytes are still below a megabyte and round to
  // "1024 KB", and one byte more gives "1.0 MB". Kilobytes are whole, megabytes have one decimal.
  const std::pair<std::int64_t, const char*> sizes[] = {{0, "0 B"},          {1023, "1023 B"},
                                                        {1024, "1 KB"},      {1048575, "1024 KB"},
                                                        {1048576, "1.0 MB"}, {52428800, "50.0 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatSize(bytes), QLatin1String(text)) << bytes;
}

TEST(GalleryAndAudioRules, ClampJumpsDurationsExtensions) {
  EXPECT_EQ(clampGalleryIndex(9, 3), 2);
  EXPECT_EQ(clampGalleryIndex(-4, 3), 0);
  // Steps do not wrap around: going back from the first picture or on from the last gives nothing,
  // and a gallery of one has nowhere to go.
  EXPECT_EQ(galleryJump(0, -1, 3), std::nullopt);
  EXPECT_EQ(galleryJump(2, 1, 3), std::nullopt);
  EXPECT_EQ(galleryJump(1, 1, 3), 2);
  EXPECT_EQ(galleryJump(0, 1, 1), std::nullopt);

  EXPECT_EQ(formatDuration(83000), QStringLiteral("01:23"));
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds; the minutes are taken within the hour, so 62
  // minutes show as 02.
  EXPECT_EQ(formatDuration(3723000), QStringLiteral("02:03"));  // hours dropped
  EXPECT_EQ(formatDuration(0), QStringLiteral("00:00"));
  // The three names for AAC and MP4 sound share one extension; a type that is not in the table,
  // here audio/flac, gets ".bin".
  const std::pair<const char*, const char*> exts[] = {{"audio/mp4", ".m4a"}, {"audio/x-m4a", ".m4a"},
                                                      {"audio/aac", ".m4a"}, {"audio/mpeg", ".mp3"},
                                                      {"audio/ogg", ".ogg"}, {"audio/webm", ".webm"},
                                                      {"audio/wav", ".wav"}, {"audio/flac", ".bin"}};
  for (const auto& [mime, ext] : exts) EXPECT_EQ(extensionForMime(QLatin1String(mime)), QLatin1String(ext)) << mime;
  // An unknown or zero duration leaves the bar empty and is never divided by. Past the end the
  // value stops at 1.0.
  EXPECT_DOUBLE_EQ(audioProgress(500, std::nullopt), 0);
  EXPECT_DOUBLE_EQ(audioProgress(500, 0), 0);
  EXPECT_DOUBLE_EQ(audioProgress(500, 1000), 0.5);
  EXPECT_DOUBLE_EQ(audioProgress(5000, 1000), 1.0);
}

}  // namespace
}  // namespace kiv::messenger
