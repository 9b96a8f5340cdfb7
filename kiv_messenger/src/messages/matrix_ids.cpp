/*
 * Extracts the part of a Matrix user id before the first colon, either leniently or strictly.
 */
#include "messages/matrix_ids.h"

namespace kiv::messenger {

QString forwardLocalPart(const QString& matrixUserId) {
  QStringView id(matrixUserId);
  if (id.startsWith(u'@')) id = id.sliced(1);
  const qsizetype colon = id.indexOf(u':');
  if (colon >= 0) id = id.first(colon);
  // For "@:host" nothing remains, so the whole id is returned.
  return id.isEmpty() ? matrixUserId : id.toString();
}

std::optional<QString> displayLocalPart(const QString& matrixUserId) {
  if (!matrixUserId.startsWith(u'@')) return std::nullopt;
  const qsizetype colon = matrixUserId.indexOf(u':');
  // Rejects a missing colon (-1) and an empty name, as in "@:host" (1).
  if (colon < 2) return std::nullopt;
  return matrixUserId.sliced(1, colon - 1);
}

}  // namespace kiv::messenger
