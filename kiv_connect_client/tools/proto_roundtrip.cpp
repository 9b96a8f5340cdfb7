// proto-roundtrip [--text] CLASS < value.json
// proto-roundtrip [--text] --batch < lines
// Decodes one JSON value as CLASS (a record, error record, enumeration or List<CLASS>) and
// prints the re-encoded JSON on one line, or with --text the value's text form. On failure
// prints the failure text and exits 1.
// With --batch every input line is CLASS, a tab and the JSON value, and every line gets its
// own output line; the exit status is 1 when any of them failed.
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/protocol.h"

namespace {

bool convert(const std::string& cls, std::string_view json, bool text, std::string& out) {
  try {
    kiv::proto::Json value = kiv::proto::parseJson(json);
    out = text ? kiv::proto::Protocol::textForm(cls, value)
               : kiv::proto::dumpJson(kiv::proto::Protocol::roundTrip(cls, value));
    return true;
  } catch (const std::exception& e) {
    out = e.what();
    return false;
  }
}

int usage() {
  std::cerr << "usage: proto-roundtrip [--text] CLASS < value.json\n"
               "       proto-roundtrip [--text] --batch < lines (CLASS<TAB>JSON per line)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  bool batch = false;
  std::string cls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      text = true;
    } else if (a == "--batch") {
      batch = true;
    } else if (cls.empty()) {
      cls = a;
    } else {
      return usage();
    }
  }
  if (batch != cls.empty()) return usage();

  std::string out;
  if (!batch) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    bool ok = convert(cls, input, text, out);
    std::cout << out << "\n";
    return ok ? 0 : 1;
  }
  int rc = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cout << "missing tab after the class name\n";
      rc = 1;
      continue;
    }
    if (!convert(line.substr(0, tab), std::string_view(line).substr(tab + 1), text, out)) rc = 1;
    std::cout << out << "\n";
  }
  return rc;
}
