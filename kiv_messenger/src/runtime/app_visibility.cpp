/*
 * Keeps a single visibility object for the process, created on first use.
 */
#include "runtime/app_visibility.h"

namespace kiv::messenger {

AppVisibility& AppVisibility::instance() {
  static AppVisibility visibility;
  return visibility;
}

}  // namespace kiv::messenger
