#pragma once
// Profile pictures served over plain http, as a CDN would: GET /avatars/<name>.png answers a
// PNG drawn from the name (the same name always gives the same picture), cacheable for an
// hour. Unknown shapes of path answer nothing so the caller's 404 holds.
#include <optional>

#include <QByteArray>
#include <QString>

#include "testserver/http_server.h"

namespace kiv::testserver {

class AvatarFiles {
 public:
  // The address of a picture under the server's base address ("http://127.0.0.1:N/").
  static QString urlFor(const QString& baseUrl, const QString& name);
  // The answer for a GET path without its leading "/" (e.g. "avatars/ann.png"), or none when
  // the path is not an avatar's.
  static std::optional<Reply> answer(const QString& path);
  // The PNG bytes of a picture, `size` pixels square.
  static QByteArray png(const QString& name, int size = 256);
};

}  // namespace kiv::testserver
