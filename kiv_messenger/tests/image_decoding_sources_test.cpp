// Pictures from users and the server are decoded in one place, bounded by the box they are
// shown in and by a pixel budget. A screen that decodes bytes by itself (at any size, often on
// the window's thread) is found here before it ships.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// The decoder's home: the only sources that may read encoded pictures directly.
const QStringList kHomes = {
    QStringLiteral("kiv_messenger/src/messages/attachments/mxc_image_provider.cpp"),
    QStringLiteral("kiv_messenger/src/ui/image_cache.cpp"),
    // The program's own tray icons, read as the PNG pictures they hold, never bytes from outside.
    QStringLiteral("quorvale/src/platform/ico_images.cpp"),
};

// The program's own code; tests, benchmarks, screenshot scenes and the loopback server make
// their own fixtures.
const QStringList kDecoderSourceDirs = {
    QStringLiteral("kiv_messenger/src"), QStringLiteral("kiv_messenger_calls/src"),
    QStringLiteral("kiv_messenger_push/src"), QStringLiteral("kiv_connect_client/src"),
    QStringLiteral("quorvale/src"), QStringLiteral("host"),
};

TEST(ImageDecodingSources, OnlyTheDecodersHomeReadsEncodedPictures) {
  const QString root = QStringLiteral(QV_SOURCE_ROOT);
  static const QRegularExpression direct(QStringLiteral(R"(QImage::fromData|loadFromData|QImageReader)"));
  QStringList offenders;
  int scanned = 0;
  for (const QString& dir : kDecoderSourceDirs) {
    QDirIterator it(root + QLatin1Char('/') + dir, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = path.mid(root.size() + 1);
      ++scanned;
      if (kHomes.contains(relative)) continue;
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      const QString text = QString::fromUtf8(file.readAll());
      const auto match = direct.match(text);
      if (match.hasMatch()) {
        const auto line = text.left(match.capturedStart()).count(QLatin1Char('\n')) + 1;
        offenders << QStringLiteral("%1:%2 %3").arg(relative).arg(line).arg(match.captured());
      }
    }
  }
  EXPECT_GT(scanned, 100) << "the sources were not found under " << root.toStdString();
  for (const QString& home : kHomes) EXPECT_TRUE(QFile::exists(root + QLatin1Char('/') + home)) << home.toStdString();
  EXPECT_TRUE(offenders.isEmpty()) << "decode through decodeAttachmentImage / decodeFullImage instead:\n"
                                   << offenders.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
