// Writes the screenshots of real screens:
//   quorvale-screenshots --out DIR [--only stem,stem] [--shard K/N] [--claims DIR] [--contrast]
//                        [--language en|ru] [--text-scale F]
// Several programs given one --claims directory share the scenes out between them: each takes
// the next scene no other has claimed, so a slow scene does not hold back a fixed share.
// --contrast also reads every picture for hard-to-see text and opaque page bodies
// (contrast_check.h) and fails when it finds any. --language shows the screens that follow the
// system's language in that one (the main scenes follow it too); --text-scale shows every
// application frame at that text size (1.3: 130 %).
#include <cstdio>
#include <cstring>
#include <ctime>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "contrast_check.h"
#include "i18n/string_table.h"
#include "screenshot_scene.h"
#include "testserver/model.h"

int main(int argc, char** argv) {
  // A private home keeps scenes from reading or writing the user's settings and caches.
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
  // Every scene starts its own test server and seeds accounts; under the sanitizers a password
  // hash of the full strength costs over a second, and the pictures do not show it.
  kiv::testserver::ModelOptions::defaultPasswordIterations = 1000;
  // The system's language is read from the environment once: set before the application starts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--language") != 0) continue;
    const bool russian = std::strcmp(argv[i + 1], "ru") == 0;
    qputenv("LANGUAGE", russian ? "ru" : "en");
    qputenv("LANG", russian ? "ru_RU.UTF-8" : "en_US.UTF-8");
    qputenv("LC_ALL", russian ? "ru_RU.UTF-8" : "en_US.UTF-8");
  }
  // Lines of programs running side by side interleave whole.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption({QStringLiteral("out"), QStringLiteral("Directory for the pictures."), QStringLiteral("dir"),
                    QStringLiteral("screenshots")});
  parser.addOption({QStringLiteral("only"), QStringLiteral("Comma-separated stems to render."),
                    QStringLiteral("stems")});
  parser.addOption({QStringLiteral("shard"),
                    QStringLiteral("Render only every N-th scene, starting at the K-th (K/N, K from 0)."),
                    QStringLiteral("K/N"), QStringLiteral("0/1")});
  parser.addOption({QStringLiteral("claims"),
                    QStringLiteral("Render only scenes not yet claimed in this directory, claiming each."),
                    QStringLiteral("dir")});
  parser.addOption({QStringLiteral("contrast"),
                    QStringLiteral("Fail on text below the contrast it needs and on opaque page bodies.")});
  parser.addOption({QStringLiteral("language"), QStringLiteral("The screens' language: en or ru."),
                    QStringLiteral("code")});
  parser.addOption({QStringLiteral("text-scale"),
                    QStringLiteral("The user's text size for every frame (1.3 is 130 %)."), QStringLiteral("factor"),
                    QStringLiteral("1")});
  parser.addHelpOption();
  parser.process(app);
  auto& options = qv::shots::shotOptions();
  if (parser.isSet(QStringLiteral("language"))) {
    const QString code = parser.value(QStringLiteral("language"));
    if (code != u"en" && code != u"ru") {
      std::fprintf(stderr, "--language wants en or ru\n");
      return 2;
    }
    options.language = code == u"ru" ? kiv::messenger::UiLanguage::ru : kiv::messenger::UiLanguage::en;
  }
  bool scaleRead = false;
  options.textScale = parser.value(QStringLiteral("text-scale")).toDouble(&scaleRead);
  if (!scaleRead || options.textScale < 0.5 || options.textScale > 2.0) {
    std::fprintf(stderr, "--text-scale wants a factor from 0.5 to 2\n");
    return 2;
  }
  qv::shots::applyTextScaleToFrames();
  const QString out = parser.value(QStringLiteral("out"));
  const QStringList only = parser.value(QStringLiteral("only")).split(u',', Qt::SkipEmptyParts);
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
    return 2;
  }
  const QStringList shard = parser.value(QStringLiteral("shard")).split(u'/');
  const int shardCount = shard.size() == 2 ? shard[1].toInt() : 0;
  const int shardIndex = shard.size() == 2 ? shard[0].toInt() : -1;
  if (shardCount < 1 || shardIndex < 0 || shardIndex >= shardCount) {
    std::fprintf(stderr, "--shard wants K/N with 0 <= K < N\n");
    return 2;
  }
  const QString claims = parser.value(QStringLiteral("claims"));
  if (!claims.isEmpty() && !QDir().mkpath(claims)) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(claims));
    return 2;
  }
  // Creating the claim file is atomic: of several programs, one gets the scene.
  const auto claim = [&claims](const QString& stem) {
    if (claims.isEmpty()) return true;
    QFile mark(claims + QStringLiteral("/") + stem);
    return mark.open(QIODevice::WriteOnly | QIODevice::NewOnly);
  };
  const bool contrast = parser.isSet(QStringLiteral("contrast"));
  if (contrast) {
    QFile list(QStringLiteral(QV_CONTRAST_KNOWN));
    if (list.open(QIODevice::ReadOnly | QIODevice::Text)) {
      qv::shots::knownContrastFindings(QString::fromUtf8(list.readAll()).split(u'\n'));
    }
  }
  QStringList failedStems;
  int written = 0;
  int unreadable = 0;
  int position = -1;
  for (const auto& scene : qv::shots::scenes()) {
    const QString stem = QString::fromStdString(scene.stem);
    if (only.isEmpty() ? scene.onRequest : !only.contains(stem)) continue;
    if (++position % shardCount != shardIndex) continue;
    if (!claim(stem)) continue;
    if (contrast) qv::shots::checkContrastFor(stem);
    QElapsedTimer wall;
    wall.start();
    const std::clock_t cpu = std::clock();
    const auto [image, failures] = qv::shots::renderScene(scene);
    for (const QString& failure : failures) std::fprintf(stderr, "%s\n", qPrintable(failure));
    qv::shots::checkContrastFor({});
    for (const QString& finding : qv::shots::takeContrastFindings()) {
      std::fprintf(stderr, "contrast: %s\n", qPrintable(finding));
      ++unreadable;
    }
    const QString path = out + QStringLiteral("/") + stem + QStringLiteral(".png");
    if (image.isNull() || !image.save(path)) {
      std::fprintf(stderr, "%s: FAILED\n", qPrintable(stem));
      failedStems << stem;
      continue;
    }
    std::printf("%s (%dx%d) %.1f s, cpu %.1f s\n", qPrintable(path), image.width(), image.height(),
                wall.elapsed() / 1000.0, double(std::clock() - cpu) / CLOCKS_PER_SEC);
    ++written;
  }
  std::printf("%d written, %lld failed%s%s\n", written, static_cast<long long>(failedStems.size()),
              failedStems.isEmpty() ? "" : ": ", qPrintable(failedStems.join(QStringLiteral(", "))));
  if (contrast) std::printf("%d contrast findings\n", unreadable);
  return failedStems.isEmpty() && unreadable == 0 ? 0 : 1;
}
