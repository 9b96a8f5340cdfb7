#pragma once
// The local part of a protocol user id ("@", local part, ":", server). Two rules are in use and
// must not be mixed up: forwarding names a sender leniently, the views only show a well-formed
// local part.
#include <optional>

#include <QString>

namespace kiv::messenger {

// For the forwarded-from name: without a leading "@", cut before the first ":"; the whole id
// when that leaves nothing ("a:b" gives "a", "@:b" gives "@:b").
QString forwardLocalPart(const QString& matrixUserId);

// For display: the text between a leading "@" and the first ":" when that ":" stands at index
// 2 or later; otherwise none ("a:b", "@:b" and "@ann" have none).
std::optional<QString> displayLocalPart(const QString& matrixUserId);

}  // namespace kiv::messenger
