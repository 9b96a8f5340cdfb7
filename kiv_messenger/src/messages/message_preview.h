#pragma once
// One line of plain text standing for a message wherever it is previewed or quoted: the chat
// list's rows, reply chips, the pinned banner. Markdown never shows as typed there.
#include <QString>

namespace kiv::messenger {

class ChatMessage;
class KivL10n;

// A room's stored last-message text, reduced to one line without markdown. Only a loaded
// message knows it is a sticker; a stored ":alias:" stays as typed.
QString bodyPreviewText(const QString& body);
// A loaded message: its sticker, else its body as one line of plain text (empty without body).
QString messagePreviewText(const ChatMessage& message, const KivL10n& s);

}  // namespace kiv::messenger
