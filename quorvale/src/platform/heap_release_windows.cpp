#include "platform/heap_release.h"

namespace quorvale {

// The Windows heap hands large blocks back to the system on its own.
void returnLargeBlocksToSystem() {}

}  // namespace quorvale
