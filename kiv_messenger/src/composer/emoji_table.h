#pragma once
// The emoji the pickers offer: seven categories in a fixed order.
#include <QList>
#include <QString>
#include <QStringList>

namespace kiv::messenger {

class KivL10n;

struct EmojiCategory {
  QString key;
  QStringList emoji;  // an entry may hold several code points
};

const QList<EmojiCategory>& emojiCategories();
// The category's label in the table's language; an unknown key is shown unchanged.
QString emojiCategoryLabel(const KivL10n& strings, const QString& key);

}  // namespace kiv::messenger
