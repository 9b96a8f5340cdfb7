#pragma once
// What a message bubble and its attachment views show, as plain functions of their inputs: the
// views only paint what these decide, and the tests check the decisions without pixels.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QColor>
#include <QRect>
#include <QSet>
#include <QString>

#include "utils/web_url.h"
#include "messages/chat_message.h"
#include "messages/markdown_spans.h"
#include "protocol/attachment_ref.h"
#include "protocol/link_preview_view.h"
#include "protocol/room_participant.h"
#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

class KivL10n;

using ParticipantsByMatrixId = std::map<QString, proto::RoomParticipant>;
using ParticipantsByMessengerId = std::map<std::int64_t, proto::RoomParticipant>;

// ---- bubble

enum class BubbleContent {
  contactList,
  contactCard,
  sticker,
  crmProposal,
  crmEvent,
  statusCard,
  album,
  ordinary,  // media part, then text part
};

struct BubbleContentInputs {
  bool hasAlbumTiles = false;
  bool hasCrmReplySender = false;
  // The proposal card comes from the CRM feature; without its factory that row is skipped.
  bool hasCrmProposalCardFactory = false;
};

// The content table, first matching row wins.
BubbleContent chooseBubbleContent(const ChatMessage& message, const BubbleContentInputs& inputs);

// A body that is empty, or exactly the attachment's file name, shows no text part.
bool shouldRenderBodyText(const ChatMessage& message);

// Long press and secondary click open the message actions only under these conditions.
bool acceptsLongPress(const ChatMessage& message, bool isMine, bool selectionMode, bool hasOnLongPress);

enum class StatusIconKind { none, progress, readCounter, singleCheck, doubleCheck, retry };
StatusIconKind statusIconFor(const ChatMessage& message, bool isMine, bool isGroup, std::int64_t readCount);

// Sender name: display name, participant entry, display local part, the id itself.
QString resolveSenderName(const ChatMessage& message, const ParticipantsByMatrixId* participants);
bool senderIsBot(const ChatMessage& message, const ParticipantsByMatrixId* participants);

QString taskStageLabel(const std::optional<QString>& stage, const KivL10n& strings);
QColor taskStageColor(const std::optional<QString>& stage, const ColorScheme& scheme);
bool showsTaskBadge(const ChatMessage& message, bool hasOnOpenTask);

struct ReplyChipContent {
  bool found = false;
  QString nameLine;     // empty: no name line
  QString previewLine;  // "unavailable" text when not found
  bool tappable = false;
};
ReplyChipContent replyChipContent(const std::optional<ChatMessage>& target,
                                  const ParticipantsByMatrixId* participants, bool hasOnReplyTap,
                                  const KivL10n& strings);

// The colours a bubble derives from the theme.
struct BubbleColors {
  QColor bubble;
  QColor foreground;
  QColor accent;
  QColor replySurface;
  QColor replyAccent;
  QColor cardSurface;
  QColor meta;
};
BubbleColors bubbleColors(const ColorScheme& scheme, const KivMessageBubbleTokens& tokens, bool isMine,
                          bool isSticker);

// ---- body text

inline constexpr int kFoldUnits = 250;
inline constexpr int kFoldLines = 12;

// A single text body needs measuring only from 250 units on and while folded.
bool bodyNeedsMeasuring(const QString& text, bool expanded);
// The chunked layout folds by counting alone.
bool chunkedBodyFoldable(const std::vector<BodyChunk>& chunks, bool expanded);
bool hasCodeChunk(const std::vector<BodyChunk>& chunks);

// Names a mention token may match: lower-cased display names and display local parts of the
// mentioned members.
QSet<QString> mentionNames(const std::optional<QList<std::int64_t>>& mentionedIds,
                           const ParticipantsByMessengerId* members);
// The spans with matching "@name" tokens in plain, non-monospace, non-link spans recoloured and
// set semi-bold (weight carried by `bold`, so 600 is rendered as bold).
InlineSpans highlightMentions(InlineSpans spans, const QSet<QString>& names, const QColor& linkColor,
                              const std::optional<QColor>& baseColor);

// ---- link preview card

struct PreviewCardParts {
  std::optional<QString> site;
  std::optional<QString> title;
  std::optional<QString> description;
  std::optional<QString> imageUrl;  // only http(s)
};
PreviewCardParts previewCardParts(const proto::LinkPreviewView& preview);
// A host as shown: its Unicode form, unless a label mixes scripts (a Cyrillic "а" among Latin
// letters) or is written wholly in another script with letters that all pass for Latin ones
// ("аррӏе.com"; not under a top-level name of that script, ".рф"), then its ASCII form
// ("xn--…"), as browsers do; never with bidirectional controls.
QString shownHost(const QString& host);

// Only http and https addresses are handed to the desktop: isOpenableWebUrl (utils/web_url.h).

// ---- attachments

enum class AttachmentView { imagePreview, audio, videoFile, imageFile, documentFile };
// A picture shows as one only with its thumbnail; without, it is a file row.
AttachmentView attachmentViewFor(const proto::AttachmentRef& attachment);

// width / height when both are at least 1; 4:3 otherwise.
double previewAspectRatio(const proto::AttachmentRef& attachment);
// The preview box keeping the ratio within 260 x 320.
QSizeF previewBoxSize(double aspectRatio);

inline constexpr int kAlbumWidth = 264;
inline constexpr int kAlbumGap = 2;
// The tiles in album order: squares, two to a row. A lone tile keeps `loneRatio` (width /
// height) in a box of at most 264 x 320, as a single picture keeps its shape.
std::vector<QRect> mosaicTileRects(int tileCount, double loneRatio = 1.0);
QSize mosaicSize(int tileCount, double loneRatio = 1.0);

enum class TileTap { retry, openImage, openFile };
enum class TileKind { uploading, failed, uploaded };
std::optional<TileTap> tileTap(TileKind kind, const proto::AttachmentRef* attachment);

QString formatSize(std::int64_t bytes);

// ---- gallery

int clampGalleryIndex(int index, int count);
// The index after a jump, or none when the jump does not move.
std::optional<int> galleryJump(int current, int delta, int count);

// ---- audio

QString formatDuration(std::int64_t millis);
QString extensionForMime(const QString& mimeType);
// 0 without a total under 1 ms; otherwise position / total clamped to 0..1.
double audioProgress(std::int64_t positionMs, std::optional<std::int64_t> totalMs);

}  // namespace kiv::messenger
