// proto-roundtrip [--text] CLASS < value.json
// Decodes one JSON value as CLASS (a record, error record, enumeration or List<CLASS>) and
// prints the re-encoded JSON on one line, or with --text the value's text form. On failure
// prints the failure text and exits 1.
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/protocol.h"

int main(int argc, char** argv) {
  bool text = false;
  std::string cls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      text = true;
    } else if (cls.empty()) {
      cls = a;
    } else {
      std::cerr << "usage: proto-roundtrip [--text] CLASS < value.json\n";
      return 2;
    }
  }
  if (cls.empty()) {
    std::cerr << "usage: proto-roundtrip [--text] CLASS < value.json\n";
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    kiv::proto::Json value = kiv::proto::parseJson(input);
    if (text) {
      std::cout << kiv::proto::Protocol::textForm(cls, value) << "\n";
    } else {
      std::cout << kiv::proto::dumpJson(kiv::proto::Protocol::roundTrip(cls, value)) << "\n";
    }
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return 1;
  }
  return 0;
}
