#pragma once
// A suite whose local times are in one zone. The zone is set for that suite's tests only and put
// back after them, so the other suites of the same test program keep the machine's zone (and
// show when they depend on it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qv::test {

class BerlinTimeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* before = std::getenv("TZ");
    saved() = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  static void TearDownTestSuite() {
    if (saved()) setenv("TZ", saved()->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  static std::optional<std::string>& saved() {
    static std::optional<std::string> zone;
    return zone;
  }
};

}  // namespace qv::test
