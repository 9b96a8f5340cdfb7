#pragma once
// The mappings of this process that carry the large-page advice ("hg" among their VmFlags), as
// the kernel lists them in /proc/self/smaps. Linux only.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

struct HintedMapping {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::string name;  // "[heap]", a file's path, or empty
};

inline std::vector<HintedMapping> largePageHintedMappings() {
  std::vector<HintedMapping> hinted;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  HintedMapping current;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      // "from-to perms offset device inode [name]"
      current = {from, to, {}};
      std::string field;
      for (int i = 0; i < 4 && head >> field; ++i) {
      }
      std::getline(head >> std::ws, current.name);
    } else if (line.rfind("VmFlags:", 0) == 0 && (line + ' ').find(" hg ") != std::string::npos) {
      hinted.push_back(current);
    }
  }
  return hinted;
}

}  // namespace qv::test
