#include "platform/heap_release.h"

#include <malloc.h>

namespace quorvale {

void returnLargeBlocksToSystem() {
  // glibc would raise this threshold to the size of each large block freed, after which
  // blocks of many megabytes come from the heap and stay resident once freed. A fixed
  // threshold keeps them in their own mappings, unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace quorvale
