#include "platform/heap_release.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/large_pages.h"

namespace quorvale {

namespace {

// What the start's heap grows by at once: a first screen of a large account used about 10 MB.
constexpr int kStartPad = 16 << 20;
// The C library's own defaults, back once the start is over.
constexpr int kDefaultPad = 128 * 1024;
constexpr int kDefaultTrim = 128 * 1024;
// Below any mmap threshold, so these come from the heap: at most 8 MB of them until it grows.
constexpr std::size_t kGrowBlock = 64 * 1024;
constexpr int kGrowBlocks = 128;

// The heap's mapping as the kernel lists it.
bool heapRange(std::uintptr_t* lo, std::uintptr_t* hi) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::strstr(line, "[heap]") != nullptr && std::sscanf(line, "%lx-%lx", &from, &to) == 2) {
      *lo = from;
      *hi = to;
      found = true;
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

void returnLargeBlocksToSystem() {
  // glibc would raise this threshold to the size of each large block freed, after which
  // blocks of many megabytes come from the heap and stay resident once freed. A fixed
  // threshold keeps them in their own mappings, unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void startHeapInLargePages() {
  // The heap grows once by the pad, and its free top is not trimmed back while the start runs,
  // so the part asked for below stays one mapping the start fills.
  mallopt(M_TRIM_THRESHOLD, 2 * kStartPad);
  mallopt(M_TOP_PAD, kStartPad);
  void* const before = sbrk(0);
  std::array<void*, kGrowBlocks> blocks{};
  for (void*& block : blocks) {
    if (sbrk(0) != before) break;
    block = std::malloc(kGrowBlock);
  }
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;
  if (heapRange(&lo, &hi)) kiv::messenger::adviseLargePages(reinterpret_cast<void*>(lo), hi - lo);
  for (void* block : blocks) std::free(block);
  mallopt(M_TOP_PAD, kDefaultPad);
}

void settleHeapAfterStart() {
  mallopt(M_TRIM_THRESHOLD, kDefaultTrim);
  // Large blocks the start took from the stretch (the first room list among them: the heap's
  // free top could hold it, so it did not get a mapping of its own) go back once freed, as
  // blocks in their own mappings would have.
  malloc_trim(0);
}

}  // namespace quorvale
