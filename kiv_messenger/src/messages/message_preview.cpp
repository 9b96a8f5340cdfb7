#include "messages/message_preview.h"

#include "i18n/kiv_l10n.h"
#include "messages/chat_message.h"
#include "messages/markdown_plain.h"

namespace kiv::messenger {

QString bodyPreviewText(const QString& body) {
  // A stored text cannot tell a sticker from a typed ":thumbsup:", so it stays as typed.
  return stripMarkdown(body);
}

QString messagePreviewText(const ChatMessage& message, const KivL10n& s) {
  if (message.sticker()) return s.messagePreviewSticker(message.sticker()->alias);
  return stripMarkdown(message.body());
}

}  // namespace kiv::messenger
