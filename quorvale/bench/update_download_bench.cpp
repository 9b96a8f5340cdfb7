// The updater's download of a 200 MB installer (and its signature) from the loopback test
// server, next to a plain QNetworkAccessManager download of the same file into a file, and the
// same at 50 MB. Wall time; counters: the peak resident memory's growth over the download (the
// in-process server's buffers included, so the updater's share is its growth less the plain
// download's: flat in the size when chunks go straight to the file) and how often the listeners
// were told (only when the shown percentage moves).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "async/loop.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "testserver/http_server.h"
#include "update/update_controller.h"
#include "update/update_installer.h"

namespace {

using namespace std::chrono_literals;
using kiv::testserver::HttpTestServer;
using kiv::testserver::Reply;

// The installer's size for a benchmark argument in MB; a smoke run takes a 25th of it.
qint64 installerBytes(std::int64_t mb) { return mb * 1024 * 1024 / (qv::bench::smokeFlag() ? 25 : 1); }

long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// The peak resident size starts again from the current one.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The site serves one installer at a time, of the size the benchmark asks for.
struct Site {
  HttpTestServer server;
  QString url;
  qint64 serving = -1;
  Site() {
    server.listen();
    url = server.baseUrl() + QStringLiteral("files/setup.bin");
    server.on(QStringLiteral("files/setup.bin.sig"), "", Reply::raw(200, QByteArray(64, 's')));
    server.on(QStringLiteral("version.json"), "",
              Reply::raw(200, QByteArray("{\"linux\":{\"build\":25,\"url\":\"") + url.toUtf8() + "\"}}"));
  }
  void serve(qint64 bytes) {
    if (bytes == serving) return;
    server.on(QStringLiteral("files/setup.bin"), "", Reply::raw(200, QByteArray(bytes, 'u'), "application/octet-stream"));
    serving = bytes;
  }
};

Site& site(const benchmark::State& state) {
  static Site s;
  s.serve(installerBytes(state.range(0)));
  return s;
}

// Floor: a plain download of the same file into a file; the installer must receive and write
// every byte, so it cannot do less.
void BM_PlainDownload(benchmark::State& state) {
  Site& s = site(state);
  QTemporaryDir dir;
  double growth = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = statusKib("VmRSS");
    QNetworkAccessManager manager;
    QFile file(dir.path() + QStringLiteral("/plain.bin"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(s.url)));
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
    kiv::async::testing::runUntil([&] { return reply->isFinished(); }, 600s);
    file.write(reply->readAll());
    file.close();
    delete reply;
    if (file.size() != installerBytes(state.range(0))) state.SkipWithError("the plain download fell short");
    growth = static_cast<double>(statusKib("VmHWM") - before);
  }
  state.counters["rss_growth_kib"] = growth;
}

void BM_InstallerDownload(benchmark::State& state) {
  Site& s = site(state);
  QTemporaryDir dir;
  double growth = 0;
  double told = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = statusKib("VmRSS");
    quorvale::UpdateSeams seams;
    seams.site = {s.server.baseUrl(), QByteArray(32, 'k')};
    seams.installer.folder = dir.path() + QStringLiteral("/quorvale_update");
    seams.runningBuild = [] { return std::optional<std::int64_t>(24); };
    seams.report = [](std::exception_ptr, const QString&, const QString&, std::int64_t) {};
    quorvale::UpdateController controller(seams);
    int changes = 0;
    QObject::connect(&controller, &quorvale::UpdateController::changed, [&] { ++changes; });
    kiv::async::testing::capture(quorvale::UpdateController::checkNow(&controller));
    kiv::async::testing::runUntil(
        [&] {
          return controller.phase() == quorvale::UpdatePhase::ready ||
                 controller.phase() == quorvale::UpdatePhase::error;
        },
        600s);
    if (controller.phase() != quorvale::UpdatePhase::ready) state.SkipWithError("download failed");
    growth = static_cast<double>(statusKib("VmHWM") - before);
    told = changes;
  }
  state.counters["rss_growth_kib"] = growth;
  state.counters["listener_calls"] = told;
  if (told == 0) state.SkipWithError("the listeners were never told");
}

// Two sizes: the memory figures are compared across them (flat in the size).
BENCHMARK(BM_PlainDownload)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InstallerDownload)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
QV_BENCH_RATIO("BM_InstallerDownload/50/iterations:1", "BM_PlainDownload/50/iterations:1",
               "a plain QNetworkAccessManager download of the same 50 MB file into a file");
QV_BENCH_RATIO("BM_InstallerDownload/200/iterations:1", "BM_PlainDownload/200/iterations:1",
               "a plain QNetworkAccessManager download of the same 200 MB file into a file");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int rc = qv::bench::runWithRatios(argc, argv);
  kiv::async::deleteLeftovers();
  return rc;
}
