#pragma once
// The compact time stamp of a chat-list row.
#include <functional>
#include <optional>

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "l10n/quorvale_l10n.h"

namespace quorvale {

// Where "now" and the local zone come from; tests pin both.
struct ChatClock {
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
  QTimeZone zone = QTimeZone::systemTimeZone();
};

// Monday 1 to Sunday 7; lower values count as 1, higher as 7.
QString shortWeekday(int weekday, const QuorvaleL10n& strings);

// Nothing: empty. The same day: hh:mm. Under two whole days of age: "yesterday". Under seven:
// the weekday. Otherwise dd.MM. A moment on a later calendar day than now (a clock ahead of
// ours) shows dd.MM, never "yesterday".
QString shortChatTime(const std::optional<QDateTime>& moment, const QuorvaleL10n& strings,
                      const ChatClock& clock = {});

}  // namespace quorvale
