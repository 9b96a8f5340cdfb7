#include "platform/heap_release.h"

namespace quorvale {

// The Windows heap hands large blocks back to the system on its own.
void returnLargeBlocksToSystem() {}

// The Windows heap has no large pages for a program without a special privilege.
void startHeapInLargePages() {}
void settleHeapAfterStart() {}

}  // namespace quorvale
