/*
 * Holds the one process-wide room tracker, built on first use.
 */
#include "runtime/active_room.h"

namespace kiv::messenger {

ActiveRoom& ActiveRoom::instance() {
  static ActiveRoom room;
  return room;
}

}  // namespace kiv::messenger
