/*
 * Picks the phrase of a typing line by how many type, whether bots are among them and how many
 * names arrived; when names are missing, a bare count stands in.
 */
#include "messages/typing_label.h"

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {

QString typingIndicatorLabel(const KivL10n& l10n, std::int64_t bots, std::int64_t count,
                             const QStringList& names) {
  if (count < 1) return QString();
  if (count == 1 && !names.isEmpty()) {
    return bots > 0 ? l10n.typingOneThinking(names.first()) : l10n.typingOne(names.first());
  }
  if (bots <= 0) {
    if (count == 2 && names.size() >= 2) return l10n.typingTwo(names[0], names[1]);
    return l10n.typingMany(count);
  }
  return l10n.typingManyMixed(count);
}

}  // namespace kiv::messenger
