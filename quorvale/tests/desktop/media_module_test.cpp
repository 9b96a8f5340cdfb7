// The media stack is a module loaded on the first recording, playback, sound or scan: a start
// that only installs it and builds audio rows loads none of it, what is made without it fails
// the way a program without the stack does, and the module loads into an executable that is
// not the program. The QR encoder and reader are one too, loaded on the first code drawn or read,
// and so is OpenSSL, loaded on the first installer signature checked or made.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <stdexcept>

#include "bubbles/audio_player.h"
#include "composer/audio_recorder.h"
#include "media/media_module.h"
#include "meet/qr_code.h"
#include "meet/qr_scan.h"
#include "update/installer_signature.h"

namespace quorvale {
namespace {

QByteArray mappedFiles() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) throw std::runtime_error("no /proc/self/maps");
  return maps.readAll();
}

bool mediaStackMapped() {
  const QByteArray all = mappedFiles();
  return all.contains("libQt6Multimedia") || all.contains("quorvale-media");
}

bool qrLibrariesMapped() {
  const QByteArray all = mappedFiles();
  return all.contains("libZXing") || all.contains("libqrencode") || all.contains("quorvale-qr");
}

// One process-wide sequence: the hooks and the loaded module are process-wide.
TEST(MediaModule, LoadsOnFirstUseAndIsMissedGracefully) {
  ASSERT_FALSE(mediaStackMapped()) << "the program links the media stack again";

  // Nothing installed: as a program built without the media stack.
  auto player = kiv::messenger::makeAudioPlayer();
  ASSERT_TRUE(player);
  EXPECT_THROW(player->setSource(QStringLiteral("/nonexistent.m4a")), std::runtime_error);
  EXPECT_FALSE(kiv::messenger::systemAudioRecorderFactory()());
  auto camera = makeCameraFrameSource();
  ASSERT_TRUE(camera->error());
  EXPECT_EQ(*camera->error(), QrCameraError::noCamera);
  camera->start();
  EXPECT_FALSE(camera->isActive());
  EXPECT_EQ(camera->cameraCount(), 0);

  // Installed, and rows built: still nothing loaded until a file is to be played.
  ASSERT_TRUE(mediaModuleAvailable());
  installMediaModule();
  auto rowPlayer = kiv::messenger::makeAudioPlayer();
  ASSERT_TRUE(rowPlayer);
  rowPlayer->play();
  rowPlayer->pause();
  rowPlayer->seekToZero();
  EXPECT_FALSE(mediaStackMapped());

  // The first ask loads it, with none of the program's code needed.
  const MediaModule* media = mediaModule();
  ASSERT_TRUE(media);
  EXPECT_TRUE(mediaStackMapped());
  EXPECT_TRUE(media->makePlayer());
  EXPECT_EQ(mediaModule(), media);
}

// One process-wide sequence: the loaded module is process-wide.
TEST(QrModule, LoadsOnTheFirstCodeDrawnOrRead) {
  ASSERT_FALSE(qrLibrariesMapped()) << "the program links the QR libraries again";
  // A frame that holds nothing to read loads nothing.
  EXPECT_TRUE(readQrCodes(QImage()).empty());
  ASSERT_TRUE(qrModuleAvailable());
  EXPECT_FALSE(qrLibrariesMapped());

  const QImage code = renderQrCode(QStringLiteral("https://quorvale.example/u/42"), 240);
  EXPECT_TRUE(qrLibrariesMapped());
  ASSERT_FALSE(code.isNull());
  const auto reads = readQrCodes(code);
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(reads[0].text, QStringLiteral("https://quorvale.example/u/42"));
  EXPECT_EQ(qrModule(), qrModule());
}

bool signatureModuleMapped() { return mappedFiles().contains("quorvale-signature"); }

#ifdef QV_PROGRAM_FILE
// The program's own libraries, as the loader would map them before main: this test program
// links other code (the test server) that needs libcrypto.
TEST(SignatureModule, TheProgramDoesNotLoadLibcryptoBeforeMain) {
  QProcess ldd;
  ldd.start(QStringLiteral("ldd"), {QStringLiteral(QV_PROGRAM_FILE)});
  ASSERT_TRUE(ldd.waitForFinished(-1));
  const QByteArray libraries = ldd.readAllStandardOutput();
  ASSERT_TRUE(libraries.contains("libQt6Core")) << libraries.constData();
  EXPECT_FALSE(libraries.contains("libcrypto.so")) << libraries.constData();
}
#endif

// One process-wide sequence: the loaded module is process-wide. The vector is the first of
// RFC 8032 (an empty message); a signature is deterministic, so making it checks signing too.
TEST(SignatureModule, LoadsOnTheFirstSignatureCheckedOrMade) {
  ASSERT_FALSE(signatureModuleMapped());
  const QByteArray seed =
      QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const QByteArray publicKey =
      QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const QByteArray signature = QByteArray::fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // PKCS #8 around the seed, as `openssl genpkey -algorithm ed25519` writes it.
  const QByteArray pem = "-----BEGIN PRIVATE KEY-----\n" +
                         (QByteArray::fromHex("302e020100300506032b657004220420") + seed).toBase64() +
                         "\n-----END PRIVATE KEY-----\n";

  const SignatureModule* module = signatureModule();
  ASSERT_TRUE(module);
  EXPECT_TRUE(signatureModuleMapped());
  EXPECT_EQ(signatureModule(), module);
  EXPECT_EQ(module->sign(pem, QByteArray()), signature);
  EXPECT_TRUE(module->sign("not a key", QByteArray()).isEmpty());

  QByteArray flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  const struct {
    const char* what;
    QByteArray message, signature, key;
    bool valid;
  } cases[] = {
      {"the vector", {}, signature, publicKey, true},
      {"another message", "x", signature, publicKey, false},
      {"a flipped bit", {}, flipped, publicKey, false},
      {"a short signature", {}, signature.left(63), publicKey, false},
      {"a short key", {}, signature, publicKey.left(31), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module->verify(c.message, c.signature, c.key), c.valid) << c.what;
  }
  module->endThread();
}

}  // namespace
}  // namespace quorvale
