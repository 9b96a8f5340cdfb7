// The program's own QApplication subclass for these tests, so exceptions thrown from event
// handlers go through its notify override as they do in the program.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/quorvale_application.h"

namespace {

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
      qputenv("XDG_RUNTIME_DIR", runtimeDir_.path().toUtf8());
    app_ = std::make_unique<quorvale::QuorvaleApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  QTemporaryDir runtimeDir_;
  int argc_ = 1;
  char name_[16] = "app_frame_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<quorvale::QuorvaleApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace
