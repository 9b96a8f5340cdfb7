// The pure monitoring rules: role ranks, the access map, monitor kinds, the last values and
// the allowlist paste reader, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pulse/probe_allowlist_paste.h"
#include "pulse/pulse_kinds.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;
using Role = std::optional<std::string>;

// Tables of inputs and expected results drive pure functions and value types; no server, event
// loop or clock takes part. Each loop names its current row with SCOPED_TRACE, so a failure tells
// which row broke. The access map test folds one list of entries into a map and then only queries
// it. The paste tests go from parseProbeTargetLine, which reads one line, to
// parseProbeAllowlistPaste, which splits a whole text, drops repeated keys and collects the lines
// it rejects.
TEST(PulseRules, AtLeastRanksOnlyKnownRoles) {
  struct Case {
    Role role;
    const char* minimum;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, "viewer", false}, {"superuser", "viewer", false}, {"", "", false},
      {"Owner", "viewer", false},      {"viewer", "viewer", true},     {"viewer", "admin", false},
      {"admin", "owner", false},       {"admin", "admin", true},       {"owner", "viewer", true},
      {"owner", "anything", true},     {"viewer", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("<none>") + " >= " + c.minimum);
    EXPECT_EQ(PulseClientRoles::atLeast(c.role, c.minimum), c.expected);
  }
}

// The inherited flag defaults to false, so a row that passes true stands out. An inherited role
// counts like a direct one: monitor 12 has nothing but an inherited admin entry and still reads as
// admin.
proto::PulseAccessEntry entry(const char* kind, std::int64_t id, const char* role,
                              bool inherited = false) {
  return {.targetKind = kind, .targetId = id, .role = role, .inherited = inherited};
}

// Entries are folded in list order, so the order of the rows for one id is part of the test.
// Folder 5 starts as viewer, is raised by owner and keeps owner when the lower admin follows.
TEST(PulseRules, AccessMapKeepsTheHighestRoleAndNeverFallsBackToTheFolder) {
  const auto map = PulseAccessMap::fromEntries({
      entry("folder", 5, "viewer"),
      entry("folder", 5, "owner"),
      entry("folder", 5, "admin"),                 // lower than owner: ignored
      entry("monitor", 7, "admin"),
      entry("monitor", 7, "admin", true),          // equal: the first stays
      entry("monitor", 8, "superuser"),
      entry("monitor", 8, "viewer"),               // a known role replaces an unknown one
      entry("monitor", 9, "viewer"),
      entry("monitor", 9, "root"),                 // an unknown role never replaces
      entry("Folder", 11, "owner"),                // not exactly "folder": a monitor
      entry("folder", 7, "viewer"),                // same id, other map
      entry("tlsProbe", 12, "admin", true),        // any other kind is a monitor
  });
  struct Case {
    const char* what;
    Role got;
    Role expected;
  };
  const Case cases[] = {
      {"folder 5", map.folderRole(5), "owner"},
      {"monitor 7", map.monitorRole(7), "admin"},
      {"folder 7", map.folderRole(7), "viewer"},
      {"monitor 8", map.monitorRole(8), "viewer"},
      {"monitor 9", map.monitorRole(9), "viewer"},
      {"Folder 11 as monitor", map.monitorRole(11), "owner"},
      {"Folder 11 as folder", map.folderRole(11), std::nullopt},
      {"kind tlsProbe", map.monitorRole(12), "admin"},
      {"monitor 5 (folder 5 has a role)", map.monitorRole(5), std::nullopt},
      {"absent folder id", map.folderRole(std::nullopt), std::nullopt},
      {"absent monitor id", map.monitorRole(std::nullopt), std::nullopt},
      {"unknown folder", map.folderRole(99), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  // Folder 5 is owner, and an equal rank is enough. Folder 7 is viewer by its own entry; the admin
  // role of monitor 7 must not leak into it through the shared id.
  EXPECT_TRUE(map.folderAtLeast(5, "owner"));
  EXPECT_FALSE(map.folderAtLeast(7, "admin"));
  // Without a role every minimum fails, even the unknown text "other". That differs from a known
  // role, which passes an unknown minimum: "owner" against "anything" is true in the rank table.
  for (const char* minimum : {"viewer", "admin", "owner", "other"}) {
    EXPECT_FALSE(map.folderAtLeast(99, minimum)) << minimum;
    EXPECT_FALSE(map.folderAtLeast(std::nullopt, minimum)) << minimum;
  }
}

// The two answers are independent: a heartbeat is editable without being a probe. Matching is
// case-sensitive, so "TlsProbe" is neither, and a missing kind behaves like an unknown one.
TEST(PulseRules, MonitorKindsAreExactTexts) {
  struct Case {
    Role kind;
    bool probe;
    bool editable;
  };
  const Case cases[] = {{"tlsProbe", true, true},  {"heartbeat", false, true},
                        {"TlsProbe", false, false}, {"Heartbeat", false, false},
                        {"synthetic", false, false}, {"", false, false},
                        {std::nullopt, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.value_or("<none>"));
    EXPECT_EQ(PulseMonitorKinds::isProbe(c.kind), c.probe);
    EXPECT_EQ(PulseMonitorKinds::isUserEditable(c.kind), c.editable);
  }
}

TEST(PulseRules, MonitorValuesKeepNumbersInDocumentOrderWithTheirKind) {
  struct Case {
    const char* what;
    std::optional<std::string> json;
    // A vector of pairs rather than a map, so the comparison also fails on a wrong order or a
    // repeated name. An empty list means that the input decodes to nothing instead of throwing.
    std::vector<std::pair<std::string, std::string>> expected;  // name, printed value
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"blank", " \t\n ", {}},
      {"bad JSON", "{\"cpu\": 0.5,", {}},
      {"an array", "[1, 2]", {}},
      {"a number", "42", {}},
      {"mixed members",
       R"({"cpu": 0.5, "host": "a", "count": 3, "up": true, "none": null, "list": [1], "o": {}})",
       {{"cpu", "0.5"}, {"count", "3"}}},
      {"document order, integer or real",
       R"({"z": 80.0, "a": 3, "m": -1.25e2, "big": 18446744073709551615})",
       {{"z", "80.0"}, {"a", "3"}, {"m", "-125.0"}, {"big", "1.8446744073709552e+19"}}},
      {"too deep", std::string(200, '[') + std::string(200, ']'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> got;
    // The printed text shows how a number was stored. -1.25e2 is real and prints as -125.0, while
    // 18446744073709551615, one below 2 to the 64th, does not fit a signed 64-bit integer and is
    // expected back as a rounded real.
    for (const auto& v : decodeMonitorValues(c.json)) got.emplace_back(v.name, v.text());
    EXPECT_EQ(got, c.expected);
  }
  // 3 and 3.0 are the same number but not the same kind, so isInteger has to come from how the
  // JSON writes the value; comparing doubles could not tell them apart.
  const auto values = decodeMonitorValues(R"({"a": 3, "b": 3.0})");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].isInteger);
  EXPECT_FALSE(values[1].isInteger);
  EXPECT_EQ(values[0].asDouble(), values[1].asDouble());
}

// ---- the paste reader

struct Line {
  QString input;
  std::optional<QString> text;  // the target's text form, or none when rejected
};

// An IPv6 address needs brackets to part it from the port, yet text() prints it without them, so
// the text form of an IPv6 target is not itself an accepted line. The mask limit follows the
// address, not the brackets: 32 for IPv4 and 128 for IPv6. Ports run from 1 to 65535, and leading
// zeros are dropped, so 00443 reads as 443.
TEST(PulseAllowlistPaste, EachLineReadsAsATargetOrIsRejected) {
  const Line lines[] = {
      {u"192.0.2.10:8896"_s, u"192.0.2.10:8896"_s},
      {u"192.0.2.0/24:443"_s, u"192.0.2.0/24:443"_s},
      {u"[2001:db8::1]:443"_s, u"2001:db8::1:443"_s},
      {u"[2001:db8::]/32:443"_s, u"2001:db8::/32:443"_s},
      {u"[2001:db8::]/128:443"_s, u"2001:db8::/128:443"_s},
      {u"[2001:db8::]/129:443"_s, std::nullopt},
      {u"192.0.2.0/33:443"_s, std::nullopt},
      {u"192.0.2.0/32:443"_s, u"192.0.2.0/32:443"_s},
      {u"192.0.2.0/0:443"_s, u"192.0.2.0/0:443"_s},
      {u"[192.0.2.10]/24:443"_s, u"192.0.2.10/24:443"_s},
      {u"[192.0.2.10]/33:443"_s, std::nullopt},
      {u"2001:db8::1:443"_s, std::nullopt},
      {u"192.0.2.10:0"_s, std::nullopt},
      {u"192.0.2.10:65536"_s, std::nullopt},
      {u"192.0.2.10:99999"_s, std::nullopt},
      {u"192.0.2.10:123456"_s, std::nullopt},
      {u"192.0.2.10:65535"_s, u"192.0.2.10:65535"_s},
      {u"192.0.2.10:00443"_s, u"192.0.2.10:443"_s},
      {u"192.0.2.10/0024:443"_s, std::nullopt},
      {u"192.0.2.10"_s, std::nullopt},
      {u"192.0.2.10:"_s, std::nullopt},
      {u"192.0.2.10 :443"_s, std::nullopt},
      {u"https://example.org:443"_s, std::nullopt},
      {u"example.org:443/path"_s, std::nullopt},
      {u"example.org:443 # web"_s, std::nullopt},
      {u"example-1.org:443"_s, u"example-1.org:443"_s},
      {u"999.300.1.1:443"_s, u"999.300.1.1:443"_s},
      {u"exa_mple.org:443"_s, std::nullopt},
      // Digits of other scripts are no digits here.
      {u"192.0.2.10:\u0664\u0664\u0663"_s, std::nullopt},
      {u"192.0.2.10/\u0662\u0664:443"_s, std::nullopt},
      {u"\u0661\u0669\u0662.0.2.10:443"_s, std::nullopt},
      {u"192.0.2.10:443\n"_s, std::nullopt},  // one line never holds a line feed
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.input.toStdString());
    const auto target = parseProbeTargetLine(l.input);
    // This has to be an ASSERT: the text check below dereferences l.text, which holds a value only
    // if both sides agree.
    ASSERT_EQ(target.has_value(), l.text.has_value());
    if (target) {
      EXPECT_EQ(target->text(), *l.text);
    }
  }
}

// Reduces the targets to their text forms, in order, so a table row can state them as plain
// strings and compare with one ==.
std::vector<QString> texts(const ProbeAllowlistPaste& paste) {
  std::vector<QString> out;
  for (const auto& t : paste.targets) out.push_back(t.text());
  return out;
}

TEST(PulseAllowlistPaste, TextsSplitAtLineFeedsSkipCommentsAndKeepTheFirstOfAKey) {
  struct Case {
    const char* what;
    QString text;
    std::vector<QString> targets;
    QStringList rejected;
  };
  const Case cases[] = {
      {"empty", u""_s, {}, {}},
      {"blank lines", u"\n  \n\t\r\n"_s, {}, {}},
      {"comments", u"# one\n   # two\n#192.0.2.1:443"_s, {}, {}},
      {"same key, other mask: the first line's",
       u"192.0.2.0/24:443\n192.0.2.0/16:443\n192.0.2.0:443"_s, {u"192.0.2.0/24:443"_s}, {}},
      {"case makes other keys", u"Example.org:443\nexample.org:443"_s,
       {u"Example.org:443"_s, u"example.org:443"_s}, {}},
      {"CR LF like LF", u"192.0.2.1:443\r\n  bad line \r\n192.0.2.2:443\r\n"_s,
       {u"192.0.2.1:443"_s, u"192.0.2.2:443"_s}, {u"bad line"_s}},
      {"a lone CR does not split", u"192.0.2.1:443\r192.0.2.2:443"_s, {},
       {u"192.0.2.1:443\r192.0.2.2:443"_s}},
      {"rejected lines trimmed, in order, repeats kept",
       u"  nope  \n192.0.2.1:443 # x\nnope\n\u00a0192.0.2.3:443\u2003"_s, {u"192.0.2.3:443"_s},
       {u"nope"_s, u"192.0.2.1:443 # x"_s, u"nope"_s}},
      {"a rejected repeat of a key is still rejected",
       u"192.0.2.1:443\n192.0.2.1/40:443"_s, {u"192.0.2.1:443"_s}, {u"192.0.2.1/40:443"_s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto paste = parseProbeAllowlistPaste(c.text);
    EXPECT_EQ(texts(paste), c.targets);
    EXPECT_EQ(paste.rejectedLines, c.rejected);
    // Emptiness is judged by the targets alone, so a text made up of rejected lines counts as
    // empty although rejectedLines is filled.
    EXPECT_EQ(paste.isEmpty(), c.targets.empty());
  }
  const auto onlyRejected = parseProbeAllowlistPaste(u"junk\nmore junk"_s);
  EXPECT_TRUE(onlyRejected.isEmpty());
  EXPECT_EQ(onlyRejected.rejectedLines.size(), 2);

  // A paste far longer than the blocks its line feeds are counted in, nearly all line feeds:
  // every target is kept, none twice.
  QString big;
  // Splitting i into i / 256 and i % 256 gives each i its own address. The last one, 39,999, is
  // 156 * 256 + 63 and becomes 10.0.156.63. Three line feeds per target make 120,000 in all.
  for (int i = 0; i < 40'000; ++i) big += u"10.0.%1.%2:443\n\n\n"_s.arg(i / 256).arg(i % 256);
  big += u"10.0.0.0:443"_s;
  const auto many = parseProbeAllowlistPaste(big);
  ASSERT_EQ(many.targets.size(), 40'000u);
  EXPECT_EQ(many.targets.back().text(), u"10.0.156.63:443"_s);
  EXPECT_TRUE(many.rejectedLines.isEmpty());
}

}  // namespace
}  // namespace kiv::messenger
