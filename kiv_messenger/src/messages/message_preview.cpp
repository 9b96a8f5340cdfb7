#include "messages/message_preview.h"

#include <QRegularExpression>

#include "i18n/kiv_l10n.h"
#include "messages/chat_message.h"
#include "messages/markdown_plain.h"

namespace kiv::messenger {

QString stickerPreviewText(const QString& alias, const KivL10n& s) { return s.messagePreviewSticker(alias); }

QString bodyPreviewText(const QString& body, const KivL10n& s) {
  // Sticker aliases are lower-case latin letters, digits and underscores.
  static const QRegularExpression stickerBody(QStringLiteral("^:([a-z0-9_]+):$"));
  const QRegularExpressionMatch m = stickerBody.match(body.trimmed());
  if (m.hasMatch()) return stickerPreviewText(m.captured(1), s);
  return stripMarkdown(body);
}

QString messagePreviewText(const ChatMessage& message, const KivL10n& s) {
  if (message.sticker()) return stickerPreviewText(message.sticker()->alias, s);
  return stripMarkdown(message.body());
}

}  // namespace kiv::messenger
