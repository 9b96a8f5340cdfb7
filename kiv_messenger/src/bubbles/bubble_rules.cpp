/*
 * Decides what a message bubble shows and how, without painting anything: which kind of content it
 * has, the names, icons, labels and colours, when a long body may fold, and the sizes of previews
 * and album tiles. The functions are free and work from their arguments; what outlives a call is a
 * few static helpers built on first use. Some feed one another: the names gathered by mentionNames
 * suit highlightMentions, which recolours matching tokens in parsed text, and previewCardParts
 * takes its fallback site name through shownHost. Lookups that find nothing fall back to a plainer
 * value rather than failing.
 */
#include "bubbles/bubble_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <unicode/uspoof.h>

#include "i18n/kiv_l10n.h"
#include "messages/matrix_ids.h"
#include "messages/message_preview.h"
#include "messages/message_text.h"
#include "theme/glass_effects.h"

namespace kiv::messenger {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Keeps the alpha byte, which the QColor constructor taking a QRgb would drop in favour of full
// opacity.
QColor colorOf(Argb c) { return QColor::fromRgba(c); }

// An event id that is present but empty counts as missing.
bool hasEventId(const ChatMessage& m) { return m.matrixEventId() && !m.matrixEventId()->isEmpty(); }

}  // namespace

// The first matching test wins, so the order is the priority: a message with both a contact list
// and an album shows the contact list.
BubbleContent chooseBubbleContent(const ChatMessage& m, const BubbleContentInputs& in) {
  if (m.contactList()) return BubbleContent::contactList;
  if (m.contactCard()) return BubbleContent::contactCard;
  // The type alone is not enough: without both the sticker data and the attachment the message
  // goes on to the later tests.
  if (m.msgType() == QLatin1String("kiv.sticker") && m.sticker() && m.attachment()) return BubbleContent::sticker;
  // A proposal card needs an event id and both capabilities from the inputs. If one is lacking,
  // the message can still become a CRM event through its deal id, or fall further down the list.
  if (m.crmProposalId() && hasEventId(m) && in.hasCrmReplySender && in.hasCrmProposalCardFactory) {
    return BubbleContent::crmProposal;
  }
  if (m.crmDealId()) return BubbleContent::crmEvent;
  if (m.msgType() == QLatin1String("kiv.status_card") && m.statusCard()) return BubbleContent::statusCard;
  if (in.hasAlbumTiles) return BubbleContent::album;
  return BubbleContent::ordinary;
}

// A body that merely repeats the attachment's file name is not shown as text. A body that differs
// from the name in any way is kept as a caption.
bool shouldRenderBodyText(const ChatMessage& m) {
  if (m.body().isEmpty()) return false;
  return !(m.attachment() && m.body() == q(m.attachment()->originalFilename));
}

bool acceptsLongPress(const ChatMessage& m, bool isMine, bool selectionMode, bool hasOnLongPress) {
  if (selectionMode || !hasOnLongPress || m.isDeleted()) return false;
  // A sent message is addressed by its event id. One still pending or failed is accepted only if
  // it is the user's own and carries the client transaction id.
  if (m.status() == ChatMessageStatus::sent) return hasEventId(m);
  return isMine && m.clientTxnId().has_value();
}

// Only the user's own undeleted messages get an icon. The read count matters just for sent
// messages outside groups: 0 gives a single check, 1 or more a double check; a group shows the
// counter whatever the count.
StatusIconKind statusIconFor(const ChatMessage& m, bool isMine, bool isGroup, std::int64_t readCount) {
  if (!isMine || m.isDeleted()) return StatusIconKind::none;
  switch (m.status()) {
    case ChatMessageStatus::pending: return StatusIconKind::progress;
    case ChatMessageStatus::failed: return StatusIconKind::retry;
    case ChatMessageStatus::sent:
      if (isGroup) return StatusIconKind::readCounter;
      return readCount >= 1 ? StatusIconKind::doubleCheck : StatusIconKind::singleCheck;
  }
  return StatusIconKind::none;
}

// Tries the name carried by the message, then the participant's display name, then the local part
// of the Matrix id, and last the whole id. An empty name at one step counts as missing and leads
// to the next.
QString resolveSenderName(const ChatMessage& m, const ParticipantsByMatrixId* participants) {
  if (m.senderDisplayName() && !m.senderDisplayName()->isEmpty()) return *m.senderDisplayName();
  if (participants) {
    const auto it = participants->find(m.senderMatrixUserId());
    if (it != participants->end() && it->second.displayName && !it->second.displayName->empty()) {
      return q(*it->second.displayName);
    }
  }
  if (auto local = displayLocalPart(m.senderMatrixUserId()); local && !local->isEmpty()) return *local;
  return m.senderMatrixUserId();
}

// An unknown sender, or one whose kind is not given, counts as a person.
bool senderIsBot(const ChatMessage& m, const ParticipantsByMatrixId* participants) {
  if (!participants) return false;
  const auto it = participants->find(m.senderMatrixUserId());
  if (it == participants->end() || !it->second.participantKind) return false;
  const auto kind = *it->second.participantKind;
  return kind == proto::ParticipantKind::bot || kind == proto::ParticipantKind::integration ||
         kind == proto::ParticipantKind::aiAgent;
}

// A missing stage becomes an empty code, which matches no branch and so reads as filed, just as an
// unknown code does.
QString taskStageLabel(const std::optional<QString>& stage, const KivL10n& s) {
  const QString code = stage.value_or(QString());
  if (code == QLatin1String("new")) return s.taskStageNew();
  if (code == QLatin1String("in_progress")) return s.taskStageInProgress();
  if (code == QLatin1String("accepted")) return s.taskStageAccepted();
  if (code == QLatin1String("rejected")) return s.taskStageRejected();
  if (code == QLatin1String("awaiting_user")) return s.taskStageAwaitingUser();
  if (code == QLatin1String("on_hold")) return s.taskStageOnHold();
  return s.taskStageFiled();
}

QColor taskStageColor(const std::optional<QString>& stage, const ColorScheme& scheme) {
  const QString code = stage.value_or(QString());
  if (code == QLatin1String("in_progress")) return colorOf(0xFFFF9800);
  if (code == QLatin1String("accepted")) return colorOf(0xFF4CAF50);
  if (code == QLatin1String("rejected")) return colorOf(0xFFFF5252);
  if (code == QLatin1String("awaiting_user")) return colorOf(0xFF3F51B5);
  if (code == QLatin1String("on_hold")) return colorOf(0xFF607D8B);
  // Stages without a colour of their own, "new" among them, take the scheme's muted text colour,
  // then its normal one, then a fixed dark tone.
  return colorOf(scheme.onSurfaceVariant.value_or(scheme.onSurface.value_or(0xFF1C1B1F)));
}

bool showsTaskBadge(const ChatMessage& m, bool hasOnOpenTask) {
  return hasOnOpenTask && (m.taskStage().has_value() || m.taskUrl().has_value());
}

// Without a target only the preview line is filled, with the notice that the reply is unavailable.
// With one, the name falls back to the full Matrix id when the participant has no usable display
// name.
ReplyChipContent replyChipContent(const std::optional<ChatMessage>& target,
                                  const ParticipantsByMatrixId* participants, bool hasOnReplyTap,
                                  const KivL10n& s) {
  ReplyChipContent c;
  if (!target) {
    c.previewLine = s.bubbleReplyUnavailable();
    return c;
  }
  c.found = true;
  c.tappable = hasOnReplyTap;
  if (participants) {
    const auto it = participants->find(target->senderMatrixUserId());
    if (it != participants->end() && it->second.displayName) c.nameLine = q(*it->second.displayName);
  }
  if (c.nameLine.isEmpty()) c.nameLine = target->senderMatrixUserId();
  // Deletion is tested first, so a deleted target shows the notice even if it still has text or an
  // attachment. The file name serves only when the preview text is empty.
  if (target->isDeleted()) {
    c.previewLine = s.bubbleMessageDeleted();
  } else if (const QString plain = messagePreviewText(*target, s); !plain.isEmpty()) {
    c.previewLine = plain;
  } else if (target->attachment()) {
    c.previewLine = q(target->attachment()->originalFilename);
  }
  return c;
}

BubbleColors bubbleColors(const ColorScheme& scheme, const KivMessageBubbleTokens& tokens, bool isMine,
                          bool isSticker) {
  const Argb primary = scheme.primary.value_or(0xFF6750A4);
  const Argb onSurface = scheme.onSurface.value_or(0xFF1C1B1F);
  Argb bubble;
  Argb fg;
  if (isMine) {
    bubble = scheme.primaryContainer.value_or(primary);
    // The text colour must belong to the background picked above: onPrimaryContainer is used only
    // if primaryContainer itself is set, since otherwise the bubble is painted in primary.
    fg = scheme.primaryContainer ? scheme.onPrimaryContainer.value_or(scheme.onPrimary.value_or(0xFFFFFFFF))
                                 : scheme.onPrimary.value_or(0xFFFFFFFF);
  } else {
    bubble = tokens.incomingBackground.value_or(
        scheme.surfaceContainerHighest.value_or(scheme.surface.value_or(0xFFFFFFFF)));
    fg = onSurface;
  }
  // Has to come before the colours below, because the accents and highlight surfaces are worked
  // out against the bubble as it looks over its base.
  if (tokens.surfaceBase) bubble = compositeOver(bubble, *tokens.surfaceBase);
  const Brightness brightness = scheme.brightness.value_or(Brightness::light);
  BubbleColors c;
  c.foreground = colorOf(fg);
  c.accent = colorOf(readableAccent(primary, bubble, fg));
  const Argb reply = highlightSurface(bubble, brightness, HighlightStrength::subtle);
  c.replySurface = colorOf(reply);
  // The accent is computed a second time against the reply surface, which differs from the bubble
  // behind c.accent.
  c.replyAccent = colorOf(readableAccent(primary, reply, fg));
  c.cardSurface = colorOf(highlightSurface(bubble, brightness));
  c.meta = colorOf(onHighlight(fg));
  // A sticker loses only the bubble's fill; its other colours are still derived from the bubble it
  // would have had.
  c.bubble = isSticker ? QColor(Qt::transparent) : colorOf(bubble);
  return c;
}

// Shorter texts skip the costly line layout. The length is in UTF-16 units, so an emoji outside
// the basic plane counts as two.
bool bodyNeedsMeasuring(const QString& text, bool expanded) { return !expanded && text.size() >= kFoldUnits; }

bool hasCodeChunk(const std::vector<BodyChunk>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(),
                     [](const BodyChunk& c) { return std::holds_alternative<BodyCodeChunk>(c); });
}

// Either one code block with more than kFoldLines lines or enough text in total makes the body
// foldable. Text lengths are summed over the chunks, while each code block is judged alone and
// adds nothing to the sum.
bool chunkedBodyFoldable(const std::vector<BodyChunk>& chunks, bool expanded) {
  if (expanded) return false;
  qsizetype textUnits = 0;
  for (const auto& chunk : chunks) {
    if (const auto* code = std::get_if<BodyCodeChunk>(&chunk)) {
      // Lines are line breaks plus one, so a block of exactly kFoldLines lines does not fold by
      // itself.
      if (code->text.count(QLatin1Char('\n')) + 1 > kFoldLines) return true;
    } else {
      textUnits += std::get<BodyTextChunk>(chunk).text.size();
    }
  }
  return textUnits >= kFoldUnits;
}

// Collects each mentioned member's display name and the local part of the Matrix id, both in lower
// case, since splitMentions lowers a token before looking it up. Ids not among the members are
// skipped; the result is empty without ids or members.
QSet<QString> mentionNames(const std::optional<QList<std::int64_t>>& ids, const ParticipantsByMessengerId* members) {
  QSet<QString> names;
  if (!ids || ids->isEmpty() || !members) return names;
  for (const auto id : *ids) {
    const auto it = members->find(id);
    if (it == members->end()) continue;
    if (it->second.displayName && !it->second.displayName->empty()) names.insert(q(*it->second.displayName).toLower());
    if (auto local = displayLocalPart(q(it->second.matrixUserId))) names.insert(local->toLower());
  }
  return names;
}

namespace {

const QRegularExpression& mentionToken() {
  static const QRegularExpression re(QStringLiteral("@[\\p{L}\\p{N}_.\\-]+"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

// Appends `span` cut at the matching tokens: the text around them keeps the span's style, each
// token gets `token`. Offsets stay in the store the span's text lies in.
void splitMentions(const InlineSpans& spans, const InlineSpan& span, const QSet<QString>& names,
                   std::uint16_t token, InlineSpans& out) {
  // For "hi @ann, ok" with "ann" among the names, the token covers offsets 3 to 7, so the pieces
  // are "hi ", "@ann" in the token style, and ", ok".
  const QString text = spans.textString(span);
  qsizetype at = 0;
  const auto part = [&](qsizetype from, qsizetype length, std::optional<std::uint16_t> style) {
    InlineSpan piece = span;
    // Match offsets count from the start of this span's text, so the span's own start is added to
    // get back to offsets in the store.
    piece.from = span.from + static_cast<std::int32_t>(from);
    piece.length = static_cast<std::int32_t>(length);
    if (style) piece.style = *style;
    out.append(piece);
  };
  auto it = mentionToken().globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    // The leading @ is cut off for the lookup. A token that names nobody is passed over without
    // moving `at`, so it stays in the surrounding plain piece.
    if (!names.contains(match.captured().mid(1).toLower())) continue;
    if (match.capturedStart() > at) part(at, match.capturedStart() - at, std::nullopt);
    part(match.capturedStart(), match.capturedLength(), token);
    at = match.capturedEnd();
  }
  // Zero here means that nothing was highlighted: even a token at the very start moves `at` on by
  // its length. The span is then passed on whole.
  if (at == 0) {
    out.append(span);
  } else if (at < text.size()) {
    part(at, text.size() - at, std::nullopt);
  }
}

// Copies records [from, to) of `in` to `out`, plain texts cut at the tokens.
void applyMentions(const InlineSpans& spans, const std::vector<InlineSpan>& in, std::size_t from, std::size_t to,
                   const QSet<QString>& names, std::uint16_t token, InlineSpans& out) {
  for (std::size_t i = from; i < to; ++i) {
    const InlineSpan& span = in[i];
    if (span.isGroup()) {
      // A group's length counts the records that follow it. Cutting can turn one record into
      // three, so the group is opened anew and closed after its contents instead of being copied
      // with its old length.
      const std::size_t group = out.openGroup();
      const std::size_t end = i + 1 + static_cast<std::size_t>(span.length);
      applyMentions(spans, in, i + 1, end, names, token, out);
      out.closeGroup(group);
      // The recursion has handled the group's contents; the loop's increment then lands on the
      // first record after them.
      i = end - 1;
      continue;
    }
    const SpanStyle& style = spans.style(span);
    // Code stays literal, and a span that already has a tap action keeps its look and its action.
    if (!style.monospace && !style.codeBlock && span.tap == SpanTap::Kind::none && span.length > 0) {
      splitMentions(spans, span, names, token, out);
    } else {
      out.append(span);
    }
  }
}

}  // namespace

InlineSpans highlightMentions(InlineSpans spans, const QSet<QString>& names, const QColor& linkColor,
                              const std::optional<QColor>& baseColor) {
  if (names.isEmpty()) return spans;
  // The base style is the text colour alone, which the token's colour replaces.
  (void)baseColor;
  SpanStyle tokenStyle;
  tokenStyle.color = linkColor;
  tokenStyle.bold = true;
  // The style is registered once and shared by index, so every highlighted token refers to the
  // same entry.
  const std::uint16_t token = spans.addStyle(tokenStyle);
  // The records are rebuilt over the same texts and styles: a span reads its text through the
  // list, which `spans` still is while the new records are appended to it.
  const std::vector<InlineSpan> records = spans.takeRecords();
  spans.reserve(records.size());
  applyMentions(spans, records, 0, records.size(), names, token, spans);
  return spans;
}

namespace {

// Scripts that mix in one label of an honest name (Japanese, Chinese, Korean writing with Latin).
bool mixesScripts(const QString& label) {
  QSet<int> scripts;
  for (char32_t u : label.toUcs4()) {
    // Works on whole code points, so a letter stored as a surrogate pair gets its real script.
    const auto script = QChar::script(u);
    // Digits, hyphens and combining marks belong to no single script and must not count, or
    // "shop-24" would look mixed.
    if (script == QChar::Script_Common || script == QChar::Script_Inherited || script == QChar::Script_Unknown) continue;
    scripts.insert(script);
  }
  if (scripts.size() <= 1) return false;
  const QSet<int> japanese{QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hiragana, QChar::Script_Katakana};
  const QSet<int> chinese{QChar::Script_Latin, QChar::Script_Han, QChar::Script_Bopomofo};
  const QSet<int> korean{QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hangul};
  for (const auto& allowed : {japanese, chinese, korean}) {
    // This is a subset test: Latin with Han and Katakana fits the Japanese set, while Latin with
    // Cyrillic fits none and is reported as mixed.
    if (allowed.contains(scripts)) return false;
  }
  return true;
}

// The one script of a label's letters; none when it has none or several.
std::optional<QChar::Script> soleScript(const QString& label) {
  std::optional<QChar::Script> sole;
  for (char32_t u : label.toUcs4()) {
    const auto script = QChar::script(u);
    if (script == QChar::Script_Common || script == QChar::Script_Inherited || script == QChar::Script_Unknown) continue;
    // A second script settles the answer, so the rest of the label need not be read.
    if (sole && *sole != script) return std::nullopt;
    sole = script;
  }
  return sole;
}

// A label wholly in another script whose every letter passes for a Latin one ("аррӏе" in
// Cyrillic for "apple"): its confusable skeleton is plain ASCII.
bool passesForLatin(const QString& label) {
  // Opened once and kept for the life of the process. If ICU cannot open it, no label is reported
  // as passing for Latin.
  static USpoofChecker* const checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  if (!checker) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::array<UChar, 256> skeleton{};
  const int32_t length = uspoof_getSkeleton(checker, 0, reinterpret_cast<const UChar*>(label.utf16()),
                                            static_cast<int32_t>(label.size()), skeleton.data(),
                                            static_cast<int32_t>(skeleton.size()), &status);
  if (U_FAILURE(status) || length <= 0) return false;
  for (int32_t i = 0; i < length; ++i) {
    const UChar c = skeleton[static_cast<std::size_t>(i)];
    // Letters, digits and the hyphen are what an ordinary ASCII host label consists of; any other
    // character in the skeleton means the label does not read as one.
    const bool ldh = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
    if (!ldh) return false;
  }
  return true;
}

}  // namespace

// Returns the readable Unicode form of a host, or the whole host in its ASCII "xn--" form as soon
// as one label could be mistaken for another name. A host that cannot be encoded comes back as
// given, minus the bidi controls.
QString shownHost(const QString& host) {
  const QByteArray ace = QUrl::toAce(withoutBidiControls(host));
  if (ace.isEmpty()) return withoutBidiControls(host);
  // Without this flag Qt decodes only names under top-level domains on its own list; here the
  // label checks below decide instead.
  const QString unicode = QUrl::fromAce(ace, QUrl::IgnoreIDNWhitelist);
  const QStringList labels = unicode.split(u'.');
  // Under a top-level name in the same script (".рф") such a label is that script's own word.
  const auto topScript = labels.isEmpty() ? std::nullopt : soleScript(labels.last());
  for (const QString& label : labels) {
    if (mixesScripts(label)) return QString::fromLatin1(ace);
    const auto script = soleScript(label);
    // Latin labels are left out first because their skeleton is usually plain ASCII too. "аррӏе"
    // under ".com" is Cyrillic below a Latin top level and gives the ASCII form; under ".рф" the
    // scripts agree and the label stays readable.
    if (script && *script != QChar::Script_Latin && script != topScript && passesForLatin(label))
      return QString::fromLatin1(ace);
  }
  return unicode;
}

PreviewCardParts previewCardParts(const proto::LinkPreviewView& p) {
  auto trimmed = [](const std::optional<std::string>& s) -> std::optional<QString> {
    if (!s) return std::nullopt;
    QString t = q(*s).trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
  };
  PreviewCardParts parts;
  parts.site = trimmed(p.siteName);
  if (!parts.site) {
    const QUrl url(q(p.url).trimmed());
    QString host = url.isValid() ? shownHost(url.host()) : QString();
    if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
    if (!host.isEmpty()) parts.site = host;
  }
  parts.title = trimmed(p.title);
  parts.description = trimmed(p.description);
  if (p.imageUrl && !p.imageUrl->empty() && isOpenableWebUrl(q(*p.imageUrl))) parts.imageUrl = q(*p.imageUrl);
  return parts;
}

// The MIME prefix decides, but an image is previewed only when it has a thumbnail; the second
// image test catches those without one.
AttachmentView attachmentViewFor(const proto::AttachmentRef& a) {
  const QString mime = q(a.mimeType);
  if (mime.startsWith(QLatin1String("image/")) && a.thumbnailMxcUrl) return AttachmentView::imagePreview;
  if (mime.startsWith(QLatin1String("audio/"))) return AttachmentView::audio;
  if (mime.startsWith(QLatin1String("video/"))) return AttachmentView::videoFile;
  if (mime.startsWith(QLatin1String("image/"))) return AttachmentView::imageFile;
  return AttachmentView::documentFile;
}

double previewAspectRatio(const proto::AttachmentRef& a) {
  // A width of 0 would give a ratio of 0, which no box can take: it falls back like a missing one.
  if (a.width && a.height && *a.width >= 1 && *a.height >= 1) {
    return static_cast<double>(*a.width) / static_cast<double>(*a.height);
  }
  return 4.0 / 3.0;
}

// Fits a box of the given width-to-height ratio into 260 by 320, width first. A ratio of 4:3 gives
// 260 by 195; a ratio of 0.5 would be 520 high, so the height is held at 320 and the width becomes
// 160. The ratio must be above zero, as it is a divisor.
QSizeF previewBoxSize(double ratio) {
  constexpr double maxW = 260, maxH = 320;
  double w = maxW;
  double h = w / ratio;
  if (h > maxH) {
    h = maxH;
    w = h * ratio;
  }
  return {w, h};
}

std::vector<QRect> mosaicTileRects(int count, double loneRatio) {
  std::vector<QRect> rects;
  if (count <= 0) return rects;
  // A single picture with a known ratio keeps its shape; one without falls through to the grid as
  // a full-width square.
  if (count == 1 && loneRatio > 0) {
    constexpr double maxH = 320;
    double w = kAlbumWidth;
    double h = w / loneRatio;
    if (h > maxH) {
      h = maxH;
      w = h * loneRatio;
    }
    // Rounding could bring a very narrow or flat picture to 0, so each side is at least one pixel.
    rects.emplace_back(0, 0, std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h))));
    return rects;
  }
  const int columns = count == 1 ? 1 : 2;
  // The gap lies only between columns, hence one fewer than there are columns. Tiles run row by
  // row, so with three of them the last starts the second row on the left.
  const int side = (kAlbumWidth - (columns - 1) * kAlbumGap) / columns;
  for (int i = 0; i < count; ++i) {
    const int row = i / columns;
    const int col = i % columns;
    rects.emplace_back(col * (side + kAlbumGap), row * (side + kAlbumGap), side, side);
  }
  return rects;
}

QSize mosaicSize(int count, double loneRatio) {
  const auto rects = mosaicTileRects(count, loneRatio);
  if (rects.empty()) return {kAlbumWidth, 0};
  if (count == 1) return rects.front().size();
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, so 1 is
  // added to get the height. The last tile is always in the lowest row.
  return {kAlbumWidth, rects.back().bottom() + 1};
}

std::optional<TileTap> tileTap(TileKind kind, const proto::AttachmentRef* a) {
  switch (kind) {
    case TileKind::uploading: return std::nullopt;
    case TileKind::failed: return TileTap::retry;
    case TileKind::uploaded:
      // An uploaded tile whose attachment is null opens as a file, as does an image without a
      // thumbnail.
      if (a && attachmentViewFor(*a) == AttachmentView::imagePreview) return TileTap::openImage;
      return TileTap::openFile;
  }
  return std::nullopt;
}

// Steps are powers of 1024. Kilobytes are rounded to whole numbers, so 1536 bytes read "2 KB",
// while megabytes keep one decimal: 1572864 bytes read "1.5 MB".
QString formatSize(std::int64_t bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < 1048576) return QString::number(std::llround(static_cast<double>(bytes) / 1024.0)) + QStringLiteral(" KB");
  return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

int clampGalleryIndex(int index, int count) {
  // Handled first because std::clamp requires its upper bound not to lie below the lower one, and
  // count - 1 would be negative.
  if (count <= 0) return 0;
  return std::clamp(index, 0, count - 1);
}

// Does not wrap around: a step past either end gives no index. In a gallery of 3, a step of 1 from
// index 2 gives none.
std::optional<int> galleryJump(int current, int delta, int count) {
  const int target = current + delta;
  if (target < 0 || target >= count) return std::nullopt;
  return target;
}

QString formatDuration(std::int64_t millis) {
  // A negative time shows as zero, and fractions of a second are cut off: 65900 ms gives 65
  // seconds, shown as "01:05".
  const std::int64_t totalSeconds = std::max<std::int64_t>(0, millis) / 1000;
  const auto minutes = (totalSeconds / 60) % 60;
  const auto seconds = totalSeconds % 60;
  return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

QString extensionForMime(const QString& mime) {
  static const std::pair<const char*, const char*> table[] = {
      {"mp4", ".m4a"}, {"m4a", ".m4a"}, {"aac", ".m4a"}, {"mpeg", ".mp3"},
      {"ogg", ".ogg"}, {"webm", ".webm"}, {"wav", ".wav"}};
  for (const auto& [needle, ext] : table) {
    // Looks for the name anywhere in the type, so parameters after it do no harm:
    // "audio/webm;codecs=opus" gives ".webm". The first table entry found wins.
    if (mime.contains(QLatin1String(needle))) return QLatin1String(ext);
  }
  return QStringLiteral(".bin");
}

// An unknown or zero length gives 0, which also avoids dividing by zero. A position beyond the end
// is held at 1; 1500 of 6000 ms gives 0.25.
double audioProgress(std::int64_t positionMs, std::optional<std::int64_t> totalMs) {
  if (!totalMs || *totalMs < 1) return 0;
  return std::clamp(static_cast<double>(positionMs) / static_cast<double>(*totalMs), 0.0, 1.0);
}

}  // namespace kiv::messenger
