#pragma once
// The "is typing" line of a chat and of a chat-list row, in the string table's language.
#include <cstdint>

#include <QString>
#include <QStringList>

namespace kiv::messenger {

class KivL10n;

// `count` people type, `bots` of them bots; `names` are their display names as the caller has
// them (only the first one or two are used). Empty below one typer.
QString typingIndicatorLabel(const KivL10n& l10n, std::int64_t bots, std::int64_t count,
                             const QStringList& names);

}  // namespace kiv::messenger
