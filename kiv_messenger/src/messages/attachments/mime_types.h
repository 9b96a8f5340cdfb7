#pragma once
// MIME types of picked and dropped files, and which media URLs live in object storage.
#include <QString>

namespace kiv::messenger {

// By the text after the last "." of the whole lower-cased name (a path whose folder has a dot
// but whose file has none gives an unlisted suffix); "application/octet-stream" when unlisted.
QString guessMimeFromExtension(const QString& fileName);

// "mxc://" + server + "/" + a media id starting with "s3_" (case-sensitive); the "/" is the
// first one at or after index 6.
bool isStorageBackedMxc(const QString& mxcUrl);

}  // namespace kiv::messenger
