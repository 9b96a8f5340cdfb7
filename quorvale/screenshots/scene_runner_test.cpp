// The scene runner: a scene whose wait gives up fails loudly, naming itself and what it waited
// for, and its picture of a half-built page is not kept. The waits run on a virtual clock here.
#include "screenshot_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <QImage>

#include "async/scheduler.h"
#include "async/testing.h"

namespace {

using namespace std::chrono_literals;

TEST(SceneRunner, AWaitThatGivesUpFailsTheSceneAfterTheHangGuard) {
  kiv::async::VirtualScheduler clock;
  qv::shots::setWaitClockForTesting(&clock);
  const auto guard = kiv::async::testing::kHangGuard;
  const struct {
    const char* name;
    std::chrono::milliseconds trueAfter;  // of virtual time; never when over the guard
    bool throws;
    const char* failure;  // empty: the scene keeps its picture
  } cases[] = {
      {"never", guard + 1h, false, "never: waited 60 s for the list to load (scene_runner_test.cpp:"},
      {"late", guard - 1s, false, ""},
      {"threw", 0ms, true, "threw: no server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = clock.now();
    const qv::shots::Scene scene{c.name, [&] {
      if (c.throws) throw std::runtime_error("no server");
      qv::shots::waitUntil("the list to load", [&] {
        if (clock.now() - start >= c.trueAfter) return true;
        clock.advance(1s);
        return false;
      });
      QImage picture(8, 8, QImage::Format_ARGB32);
      picture.fill(Qt::white);
      return picture;
    }};
    const auto outcome = qv::shots::renderScene(scene);
    if (*c.failure == '\0') {
      EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join(u'\n').toStdString();
      EXPECT_FALSE(outcome.image.isNull());
      continue;
    }
    ASSERT_EQ(outcome.failures.size(), 1);
    EXPECT_TRUE(outcome.failures.front().startsWith(QString::fromUtf8(c.failure)))
        << outcome.failures.front().toStdString();
    EXPECT_TRUE(outcome.image.isNull()) << "a failed scene keeps no picture";
    if (!c.throws) {
      EXPECT_GE(clock.now() - start, guard) << "gave up before the hang guard";
    }
  }
  qv::shots::setWaitClockForTesting(nullptr);
}

}  // namespace
