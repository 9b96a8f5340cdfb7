#pragma once
// Shared by the sign-in tests: every log line is captured, and at the end of each test scanned
// for the passwords, codes and tokens that test used.
#include <QMutex>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

#include "errors/error_reporter.h"
#include "runtime/messenger_runtime.h"

namespace quorvale::test {

class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  void start() {
    QMutexLocker lock(&mutex_);
    lines_.clear();
    if (!installed_) {
      previous_ = qInstallMessageHandler(&LogCapture::handler);
      installed_ = true;
    }
  }
  QStringList lines() {
    QMutexLocker lock(&mutex_);
    return lines_;
  }

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    auto& self = instance();
    {
      QMutexLocker lock(&self.mutex_);
      self.lines_.append(text);
    }
    if (self.previous_) self.previous_(type, context, text);
  }
  QMutex mutex_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
  bool installed_ = false;
};

// Base fixture: registers secrets as the test meets them and scans the captured lines (and
// the error reports) at its end.
class SecretScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().start();
    reporter_ = std::make_shared<kiv::messenger::RecordingErrorReporter>();
    kiv::messenger::MessengerRuntime::instance().configureErrorReporter(reporter_);
  }
  void TearDown() override {
    const QStringList lines = LogCapture::instance().lines();
    for (const QString& secret : secrets_) {
      if (secret.size() < 4) continue;
      for (const QString& line : lines)
        EXPECT_FALSE(line.contains(secret)) << "a secret reached the log: " << line.toStdString();
      for (const auto& entry : reporter_->entries)
        EXPECT_EQ(entry.text.find(secret.toStdString()), std::string::npos)
            << "a secret reached an error report: " << entry.text;
    }
  }
  void secret(const QString& value) { secrets_.append(value); }
  const std::vector<kiv::messenger::RecordingErrorReporter::Entry>& reports() const {
    return reporter_->entries;
  }
  void clearReports() { reporter_->entries.clear(); }

 private:
  QStringList secrets_;
  std::shared_ptr<kiv::messenger::RecordingErrorReporter> reporter_;
};

}  // namespace quorvale::test
