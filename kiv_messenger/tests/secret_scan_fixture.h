#pragma once
// Wraps a signed-in runtime fixture for secret scans: every log line (debug included) is kept,
// the session writes its files into a folder of the test's own, and a failed call is reported as
// a screen would report it, its text kept, so a test can look for a secret wherever it must
// not be.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "signed_in_runtime_fixture.h"

namespace kiv::messenger::testing {

namespace secret_scan {
inline QMutex mutex;
inline QStringList* lines = nullptr;

inline void keepLine(QtMsgType, const QMessageLogContext& context, const QString& message) {
  QMutexLocker lock(&mutex);
  if (lines) lines->append(QString::fromLatin1(context.category) + QStringLiteral(": ") + message);
}
}  // namespace secret_scan

template <class Base>
class SecretScanFixture : public Base {
 protected:
  // The tags a screen of this area reports its failures with.
  virtual ErrorTags reportTags() const = 0;

  MessengerRuntimeOptions runtimeOptions() override {
    return serverRuntimeOptions(this->server->baseUrl(), appSupport.path(), &this->sched);
  }
  void SetUp() override {
    ASSERT_TRUE(appSupport.isValid());
    {
      QMutexLocker lock(&secret_scan::mutex);
      secret_scan::lines = &lines;
    }
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    previous = qInstallMessageHandler(secret_scan::keepLine);
    Base::SetUp();
  }
  void TearDown() override {
    Base::TearDown();
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&secret_scan::mutex);
    secret_scan::lines = nullptr;
  }

  // Runs the call, reports its failure as a screen would, and keeps the failure's text.
  template <class T>
  void run(QCoro::Task<T> task) {
    auto out = async::testing::capture(std::move(task));
    ASSERT_TRUE(this->pump([&] { return out->done; }));
    if (!out->error) return;
    try {
      std::rethrow_exception(out->error);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
    this->runtime->reportError(out->error, reportTags());
  }

  QTemporaryDir appSupport;
  QStringList lines;
  QtMessageHandler previous = nullptr;
  std::vector<std::string> failures;
};

}  // namespace kiv::messenger::testing
