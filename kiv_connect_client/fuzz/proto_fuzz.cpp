// libFuzzer target: decode JSON text as a protocol class named by the input.
//
// Input: the class name (a record, error record, enumeration or List<Name>) on the first
// line, the JSON text after it. A name the registry does not know picks a class from its
// bytes, so mutated names still reach a decoder.
//
// Beyond "no crash": anything the registry accepts must encode to JSON that decodes back to
// the same JSON, and debug text must be safe on any value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "protocol/protocol_exception.h"

namespace {

using kiv::proto::ClassKind;
using kiv::proto::DecodeFailure;
using kiv::proto::Json;
using kiv::proto::Protocol;

constexpr std::string_view kListOpen = "List<";

std::string_view elementName(std::string_view name) {
  if (name.size() > kListOpen.size() + 1 && name.substr(0, kListOpen.size()) == kListOpen &&
      name.back() == '>') {
    return name.substr(kListOpen.size(), name.size() - kListOpen.size() - 1);
  }
  return name;
}

std::string pickName(std::string_view line) {
  if (Protocol::find(elementName(line))) return std::string(line);
  auto all = kiv::proto::allClasses();
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : line) h = (h ^ c) * 16777619u;
  std::string name(all[h % all.size()].name);
  if ((h >> 24) & 1) return std::string(kListOpen) + name + ">";
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string name = pickName(input.substr(0, nl));

  Json value;
  try {
    value = kiv::proto::parseJson(input.substr(nl + 1));
  } catch (const kiv::proto::FormatError&) {
    return 0;
  }
  (void)Protocol::debugText(value);

  Json out;
  try {
    out = Protocol::roundTrip(name, value);
  } catch (const DecodeFailure&) {
    return 0;
  }
  // Decoding what the encoder wrote gives the same JSON again. A failure to decode it
  // escapes as an exception, which libFuzzer reports like a crash.
  const std::string text = kiv::proto::dumpJson(out);
  if (kiv::proto::dumpJson(Protocol::roundTrip(name, kiv::proto::parseJson(text))) != text) {
    std::abort();  // encoding is not stable
  }
  (void)Protocol::debugText(out);

  const kiv::proto::ClassEntry* entry = Protocol::find(name);
  if (entry && entry->textForm) (void)Protocol::textForm(name, value);
  if (entry && entry->kind == ClassKind::error) {
    try {
      Protocol::raise(name, value);
    } catch (const kiv::proto::ProtocolException& e) {
      if (kiv::proto::dumpJson(e.toJson()) != text) std::abort();  // raised record differs
      (void)e.what();
    }
  }
  return 0;
}
