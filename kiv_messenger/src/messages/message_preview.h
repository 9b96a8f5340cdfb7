#pragma once
// One line of plain text standing for a message wherever it is previewed or quoted: the chat
// list's rows, reply chips, the pinned banner. Markdown never shows as typed there.
#include <QString>

namespace kiv::messenger {

class ChatMessage;
class KivL10n;

// A sticker, named by its alias.
QString stickerPreviewText(const QString& alias, const KivL10n& s);
// A room's stored last-message text: the ":alias:" body a sticker is sent with reads as the
// sticker; any other text is reduced to one line without markdown.
QString bodyPreviewText(const QString& body, const KivL10n& s);
// A loaded message: its sticker, else its body as one line of plain text (empty without body).
QString messagePreviewText(const ChatMessage& message, const KivL10n& s);

}  // namespace kiv::messenger
