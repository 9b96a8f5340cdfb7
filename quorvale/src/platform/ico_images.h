#pragma once
// The pictures of an icon file whose entries are all PNG, as the program's own icons are, each
// read as PNG. Qt's ICO reader hands a PNG entry to a reader that guesses its format, which
// loads every image plugin (TIFF, WebP, MNG and their libraries) on the first icon a start
// shows. Safe on any thread.
#include <vector>

#include <QImage>
#include <QString>

namespace quorvale {

// Empty when the file cannot be read, is not an icon file or has an entry that is not PNG;
// the caller then leaves the file to Qt's reader.
std::vector<QImage> readPngIcoImages(const QString& path);

}  // namespace quorvale
