// The start-up heap in large pages: the heap mapping asks the kernel for them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/heap_release.h"
#include "tests/support/large_page_mappings.h"

namespace {

// Only a Linux program heap of the C library's own shows it; the address sanitizer brings its
// own allocator and leaves the program heap alone.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define QV_HEAP_OF_OUR_OWN 1

// Whether the kernel gives large pages to a mapping that asks for them.
bool largePagesOnRequest() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(mode, text);
  return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
}

// Whether a mapping of the heap carries the large-page advice.
bool heapAsksForLargePages() {
  for (const auto& m : qv::test::largePageHintedMappings()) {
    if (m.name == "[heap]") return true;
  }
  return false;
}
#endif

TEST(HeapPagesTest, TheStartHeapAsksForLargePages) {
#ifndef QV_HEAP_OF_OUR_OWN
  GTEST_SKIP() << "no program heap of the C library's own here (not Linux, or sanitized)";
#else
  if (!largePagesOnRequest()) GTEST_SKIP() << "this kernel gives no large pages on request";
  ASSERT_FALSE(heapAsksForLargePages()) << "the heap asked for large pages before the call";
  // As the program's main() does.
  quorvale::returnLargeBlocksToSystem();
  quorvale::startHeapInLargePages();
  EXPECT_TRUE(heapAsksForLargePages());
  quorvale::settleHeapAfterStart();
#endif
}

}  // namespace
