#pragma once
// The one rule for addresses handed to the desktop's browser: http or https with a host.
#include <optional>

#include <QString>
#include <QUrl>

namespace kiv::messenger {

// The parsed address when the text is one; none otherwise.
std::optional<QUrl> openableWebUrl(const QString& url);
bool isOpenableWebUrl(const QString& url);

}  // namespace kiv::messenger
