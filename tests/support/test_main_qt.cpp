// Main for tests that need a Qt application object: widgets, timers, sockets.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "async/loop.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A private runtime directory keeps tests from sharing or warning about /tmp/runtime-*.
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  kiv::async::deleteLeftovers();
  return code;
}
