// Checks driven by the generated class table: the table itself, and a decode/encode round
// trip of every class built from its field types alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/protocol_exception.h"

namespace kiv::proto {
namespace {

// Field type names that end a lookup: the schema checks test this set first and pass any other
// name to Protocol::find. The views point at string literals, so they stay valid for the whole
// run.
const std::set<std::string_view> kPrimitives = {"int", "real", "text", "bool", "timestamp", "bytes"};

// Strips one list layer: for "list<int>" the size is 9, so substr(5, 3) gives "int". An empty
// result means "not a list", and "list<>" gives that result too. The returned view points into the
// argument, so it must not outlive that text.
std::string_view listElement(std::string_view type) {
  constexpr std::string_view open = "list<";
  if (type.size() > open.size() && type.substr(0, open.size()) == open && type.back() == '>') {
    return type.substr(open.size(), type.size() - open.size() - 1);
  }
  return {};
}

// Turns a failed lookup into an exception, so callers can use the reference without a null check.
// Primitive and list type names must be handled before this call.
const ClassEntry& entryOf(std::string_view name) {
  const ClassEntry* e = Protocol::find(name);
  if (!e) throw std::logic_error("unknown class " + std::string(name));
  return *e;
}

// Builds JSON values of a class from its field table. Every field gets a value that is
// distinct from its neighbours, so a swapped or misread field shows up as a difference.
class ValueBuilder {
 public:
  // Only required fields ("minimal") or every field ("full"); nested records are always
  // full, so they come back unchanged and can be compared as they are.
  Json build(const ClassEntry& e, bool full) const {
    Json obj = Json::object();
    // The class name goes in first and the fields follow in table order. The tests compare dumped
    // text, so this order has to match what the encoder writes.
    obj["__className__"] = std::string(e.name);
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      const FieldInfo& f = e.fields[i];
      // Presence 'r' is required, 'o' is optional and 'd' has a default. A minimal value leaves
      // out both 'o' and 'd', so the decoder has to deal with the absent keys.
      if (!full && f.presence != 'r') continue;
      obj[std::string(f.name)] = valueOf(e, f, i);
    }
    return obj;
  }

  // The index i is the field's position in its owner and varies most of the values. Records
  // recurse through build, which ends only because class nesting has no cycle; NestingHasNoCycle
  // checks that.
  Json valueOf(const ClassEntry& owner, const FieldInfo& f, std::size_t i) const {
    if (auto el = listElement(f.type); !el.empty()) {
      Json arr = Json::array();
      if (el == "int") {
        arr.push_back(static_cast<std::int64_t>(i));
        // The magnitude is 2^53 + 1, which a double cannot hold. A decoder that went through
        // floating point would return a number ending in 992 and fail the comparison.
        arr.push_back(-9'007'199'254'740'993LL);
      } else if (el == "text") {
        arr.push_back("a");
        // A two-byte and a three-byte UTF-8 sequence, so text outside ASCII must also survive the
        // round trip.
        arr.push_back("\xc3\xa9\xe2\x82\xac");  // é€
      } else {
        // A list type other than int or text must name a class; entryOf throws for a list of some
        // other primitive. EveryFieldTypeExists keeps such lists out of the table.
        arr.push_back(build(entryOf(el), true));
      }
      return arr;
    }
    // An even i gives an odd number above 2^53, which a double would round. Position 0 gives
    // 9007199254740993, while position 1 gives 9007199254740994, which a double holds exactly.
    if (f.type == "int") return 9'007'199'254'740'993LL + static_cast<std::int64_t>(i);  // beyond 2^53
    // A quarter plus a small whole number is exact in binary, so the dumped text has no rounding
    // noise, and the fraction keeps the value from looking like an integer.
    if (f.type == "real") return 0.25 + static_cast<double>(i);
    if (f.type == "text") return "v:" + std::string(owner.name) + "." + std::string(f.name);
    if (f.type == "bool") return i % 2 == 0;
    if (f.type == "timestamp") {
      // The minute is i % 60 and the second is (i * 7) % 60; odd positions use milliseconds and
      // even ones microseconds. Position 9 gives 2024-02-29T23:09:03.123Z, since 63 % 60 is 3. The
      // longest form has 27 characters, so it fits the buffer with its terminator.
      char buf[40];
      std::snprintf(buf, sizeof buf, "2024-02-29T23:%02zu:%02zu.%s", i % 60, (i * 7) % 60,
                    i % 2 ? "123Z" : "123456Z");
      return buf;
    }
    if (f.type == "bytes") return "decode('AAEC/w==', 'base64')";
    const ClassEntry& t = entryOf(f.type);
    // The position wraps around the value list: with three values, position 4 picks index 1. The
    // list must not be empty, or the modulo divides by zero; EntriesAreWellFormed checks this.
    if (t.kind == ClassKind::enumeration) return std::string(t.values[i % t.values.size()]);
    return build(t, true);
  }
};

// The failure a field of this type raises for a value of the wrong kind, and that value.
struct WrongValue {
  Json value;
  // Compared with the name that failureOf returns, so the spelling must match one of its strings
  // exactly.
  const char* expected;
};

// The list check and the primitives come before entryOf, which would throw for those names. A text
// field gets the number 1 because "x" would be valid there; the other types get "x", which none of
// them accepts.
WrongValue wrongValueFor(std::string_view type) {
  if (!listElement(type).empty()) return {"x", "TypeError"};
  if (type == "text") return {1, "TypeError"};
  if (type == "int" || type == "real") return {"x", "TypeError"};
  if (type == "bool") return {"x", "DecodeTypeNotFoundException"};
  if (type == "timestamp") return {"x", "FormatError"};
  if (type == "bytes") return {"x", "RangeError"};
  if (entryOf(type).kind == ClassKind::enumeration) return {"x", "InvalidArgumentError"};
  return {"x", "TypeError"};
}

// Runs the round trip and names the failure it raised ("" when it succeeded).
std::string failureOf(std::string_view cls, const Json& value) {
  // Handlers are tried from top to bottom, so std::exception has to stay last or it would swallow
  // the specific types. An exception outside the named ones returns its message after "unexpected:
  // ", which matches no expected name and shows up in the test output.
  try {
    Protocol::roundTrip(cls, value);
  } catch (const DecodeTypeNotFoundException&) {
    return "DecodeTypeNotFoundException";
  } catch (const TypeError&) {
    return "TypeError";
  } catch (const FormatError&) {
    return "FormatError";
  } catch (const RangeError&) {
    return "RangeError";
  } catch (const InvalidArgumentError&) {
    return "InvalidArgumentError";
  } catch (const std::exception& e) {
    return std::string("unexpected: ") + e.what();
  }
  return {};
}

std::vector<std::string> objectKeys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Error records are JSON objects with fields, just like plain records. Enumeration values are bare
// strings, so the tests that build objects must skip them.
bool isRecordLike(const ClassEntry& e) { return e.kind != ClassKind::enumeration; }

// ---------------------------------------------------------------------------------------------
// The class table

TEST(ClassTable, HoldsEveryClassOnceInNameOrder) {
  auto all = allClasses();
  std::map<ClassKind, int> counts;
  for (const auto& e : all) ++counts[e.kind];
  // The three kinds below add up to this total: 173 + 60 + 33 = 266. Adding or removing a class
  // means changing the total and the count of its kind.
  EXPECT_EQ(all.size(), 266u);
  EXPECT_EQ(counts[ClassKind::record], 173);
  EXPECT_EQ(counts[ClassKind::error], 60);
  EXPECT_EQ(counts[ClassKind::enumeration], 33);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1].name, all[i].name) << "lookup needs strict name order";
  }
  for (const auto& e : all) {
    // Compares addresses, so find must return the table's own entry and not a neighbour or a copy.
    EXPECT_EQ(Protocol::find(e.name), &e) << e.name;
  }
  EXPECT_EQ(Protocol::find("NoSuchClass"), nullptr);
  EXPECT_EQ(Protocol::find(""), nullptr);
}

TEST(ClassTable, EntriesAreWellFormed) {
  for (const auto& e : allClasses()) {
    SCOPED_TRACE(std::string(e.name));
    ASSERT_NE(e.roundTrip, nullptr);
    // Errors and enumerations have a text form, plain records have none, and only errors can be
    // raised. HandlesEveryClass relies on this pointer to choose the classes it sends through
    // --text.
    EXPECT_EQ(e.textForm != nullptr, e.kind != ClassKind::record);
    EXPECT_EQ(e.raise != nullptr, e.kind == ClassKind::error);
    if (e.kind == ClassKind::enumeration) {
      EXPECT_TRUE(e.fields.empty());
      ASSERT_FALSE(e.values.empty());
      // The set drops repeats, so its size equals the list's size only when the value names are
      // all different.
      std::set<std::string_view> seen(e.values.begin(), e.values.end());
      EXPECT_EQ(seen.size(), e.values.size()) << "duplicate value names";
      continue;
    }
    EXPECT_TRUE(e.values.empty());
    std::set<std::string_view> names;
    for (const auto& f : e.fields) {
      EXPECT_TRUE(names.insert(f.name).second) << "duplicate field " << f.name;
      // build stores the class name under this key, so a field of the same name would overwrite
      // it.
      EXPECT_NE(f.name, "__className__");
      EXPECT_TRUE(f.presence == 'r' || f.presence == 'o' || f.presence == 'd') << f.name;
    }
  }
}

TEST(ClassTable, EveryFieldTypeExists) {
  for (const auto& e : allClasses()) {
    for (const auto& f : e.fields) {
      SCOPED_TRACE(std::string(e.name) + "." + std::string(f.name) + ": " + std::string(f.type));
      std::string_view el = listElement(f.type);
      // From here t is the list's element type, or the type itself when the field is not a list.
      std::string_view t = el.empty() ? f.type : el;
      if (kPrimitives.count(t)) {
        if (!el.empty()) {
          // valueOf builds lists of these two primitives only, so a new list type in the table
          // needs a branch there as well.
          EXPECT_TRUE(t == "int" || t == "text") << "no lists of other primitives";
        }
        continue;
      }
      const ClassEntry* target = Protocol::find(t);
      ASSERT_NE(target, nullptr) << "unknown type";
      EXPECT_NE(target->kind, ClassKind::error) << "error records are never nested";
      if (!el.empty()) {
        EXPECT_NE(target->kind, ClassKind::enumeration) << "no lists of enumerations";
      }
    }
  }
}

TEST(ClassTable, NestingHasNoCycle) {
  // Depth-first search with colours; a grey node met again closes a cycle.
  std::map<std::string_view, int> colour;
  std::vector<std::string_view> path;
  std::function<void(const ClassEntry&)> visit = [&](const ClassEntry& e) {
    // A class not met before starts at 0, 1 means it is on the current path and 2 means it is
    // finished. Finished classes return at once, so each class is expanded only once however many
    // others nest it.
    int& c = colour[e.name];
    if (c == 2) return;
    if (c == 1) {
      std::string cycle;
      // Prints the whole path from the starting class, so names ahead of the repeated one may only
      // lead into the cycle and not belong to it.
      for (auto p : path) cycle += std::string(p) + " -> ";
      ADD_FAILURE() << "nesting cycle: " << cycle << e.name;
      return;
    }
    c = 1;
    path.push_back(e.name);
    for (const auto& f : e.fields) {
      std::string_view el = listElement(f.type);
      std::string_view t = el.empty() ? f.type : el;
      if (kPrimitives.count(t)) continue;
      const ClassEntry* target = Protocol::find(t);
      // An unknown type is skipped here because EveryFieldTypeExists reports it. Enumerations have
      // no fields and cannot be part of a cycle.
      if (target && target->kind != ClassKind::enumeration) visit(*target);
    }
    path.pop_back();
    colour[e.name] = 2;
  };
  // Starting from each class in turn also reaches those that no other class nests.
  for (const auto& e : allClasses()) visit(e);
}

// ---------------------------------------------------------------------------------------------
// Round trip of every record and error record

TEST(SchemaRoundTrip, FullValueComesBackUnchanged) {
  ValueBuilder b;
  for (const auto& e : allClasses()) {
    if (!isRecordLike(e)) continue;
    SCOPED_TRACE(std::string(e.name));
    Json full = b.build(e, true);
    Json out = Protocol::roundTrip(e.name, full);
    // Comparing dumped text checks key order and number formatting along with the values.
    EXPECT_EQ(dumpJson(out), dumpJson(full));

    // Key order of the input does not matter, unknown keys are dropped, and the
    // object can also arrive inside a list.
    Json reversed = Json::object();
    reversed["zzUnknown"] = Json::array({1, 2});
    auto keys = objectKeys(full);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = full[*it];
    EXPECT_EQ(dumpJson(Protocol::roundTrip(e.name, reversed)), dumpJson(full));
    Json list = Json::array({full, full});
    EXPECT_EQ(dumpJson(Protocol::roundTrip("List<" + std::string(e.name) + ">", list)), dumpJson(list));
  }
}

TEST(SchemaRoundTrip, MinimalValueWritesRequiredAndDefaultedFields) {
  ValueBuilder b;
  for (const auto& e : allClasses()) {
    if (!isRecordLike(e)) continue;
    SCOPED_TRACE(std::string(e.name));
    Json minimal = b.build(e, false);
    Json out;
    // The assertion macro wraps its statement in a block of its own, so out has to be declared
    // before it. A throw here ends the test and leaves the remaining classes unchecked.
    ASSERT_NO_THROW(out = Protocol::roundTrip(e.name, minimal));

    std::vector<std::string> want = {"__className__"};
    for (const auto& f : e.fields) {
      // Defaulted fields are written although the input lacked them, while absent optional fields
      // stay out of the output. The order must follow the table.
      if (f.presence != 'o') want.emplace_back(f.name);
    }
    EXPECT_EQ(objectKeys(out), want);
    for (const auto& f : e.fields) {
      std::string k(f.name);
      if (f.presence == 'r') {
        // Only required fields have an input value to compare with. DefaultsFillAbsentKeys checks
        // what the defaults are.
        EXPECT_EQ(out[k], minimal[k]) << k;
      }
    }

    // Null in an optional or defaulted key is the same as leaving the key out.
    Json withNulls = minimal;
    for (const auto& f : e.fields) {
      if (f.presence != 'r') withNulls[std::string(f.name)] = nullptr;
    }
    EXPECT_EQ(dumpJson(Protocol::roundTrip(e.name, withNulls)), dumpJson(out));
    // What the encoder wrote for the defaults decodes to itself.
    EXPECT_EQ(dumpJson(Protocol::roundTrip(e.name, out)), dumpJson(out));
  }
}

TEST(SchemaRoundTrip, MissingOrNullRequiredFieldFails) {
  ValueBuilder b;
  for (const auto& e : allClasses()) {
    if (!isRecordLike(e)) continue;
    // Starting from a full, valid value leaves the one dropped or nulled field as the only
    // possible cause of the failure.
    Json full = b.build(e, true);
    for (const auto& f : e.fields) {
      if (f.presence != 'r') continue;
      SCOPED_TRACE(std::string(e.name) + "." + std::string(f.name));
      // A bool reports a missing value with the same exception as a value of the wrong kind,
      // unlike the other types; wrongValueFor makes the same distinction.
      const char* expected = f.type == "bool" ? "DecodeTypeNotFoundException" : "TypeError";
      Json dropped = full;
      dropped.erase(std::string(f.name));
      EXPECT_EQ(failureOf(e.name, dropped), expected);
      Json nulled = full;
      nulled[std::string(f.name)] = nullptr;
      EXPECT_EQ(failureOf(e.name, nulled), expected);
    }
  }
}

TEST(SchemaRoundTrip, ValueOfWrongKindFailsInEveryField) {
  ValueBuilder b;
  for (const auto& e : allClasses()) {
    if (!isRecordLike(e)) continue;
    Json full = b.build(e, true);
    for (const auto& f : e.fields) {
      SCOPED_TRACE(std::string(e.name) + "." + std::string(f.name) + ": " + std::string(f.type));
      WrongValue w = wrongValueFor(f.type);
      Json bad = full;
      bad[std::string(f.name)] = w.value;
      EXPECT_EQ(failureOf(e.name, bad), w.expected);
      if (auto el = listElement(f.type); !el.empty()) {
        // An element of the wrong kind, or a null element, fails the whole record.
        for (Json element : {Json(nullptr), el == "text" ? Json(1) : Json("x")}) {
          bad[std::string(f.name)] = Json::array({element});
          EXPECT_EQ(failureOf(e.name, bad), "TypeError") << dumpJson(element);
        }
      }
    }
  }
}

TEST(SchemaRoundTrip, ErrorRecordsRaiseAsTheirClassAndHaveTextForms) {
  ValueBuilder b;
  for (const auto& e : allClasses()) {
    if (e.kind != ClassKind::error) continue;
    SCOPED_TRACE(std::string(e.name));
    Json full = b.build(e, true);
    std::string text = Protocol::textForm(e.name, full);
    if (e.fields.empty()) {
      EXPECT_EQ(text, e.name);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // An error with fields reads as its name, an opening bracket, the first field's name, a
      // colon and the value; one without fields is the bare name.
      EXPECT_EQ(text.rfind(std::string(e.name) + "(" + std::string(e.fields[0].name) + ": ", 0), 0u) << text;
      EXPECT_EQ(text.back(), ')');
    }
    try {
      // raise must leave by throwing, so reaching the next line is itself a failure. An exception
      // not derived from ProtocolException escapes the handler and fails the test.
      Protocol::raise(e.name, full);
      ADD_FAILURE() << "raise returned";
    } catch (const ProtocolException& ex) {
      EXPECT_EQ(ex.protocolClassName(), e.name);
      EXPECT_EQ(dumpJson(ex.toJson()), dumpJson(full));
      EXPECT_EQ(ex.what(), text);
      auto copy = ex.clone();
      // The clone must give the same text through its own toString.
      EXPECT_EQ(copy->toString(), text);
    }
  }
}

TEST(SchemaRoundTrip, EveryEnumerationValueRoundTrips) {
  for (const auto& e : allClasses()) {
    if (e.kind != ClassKind::enumeration) continue;
    for (auto v : e.values) {
      SCOPED_TRACE(std::string(e.name) + "." + std::string(v));
      Json value = std::string(v);
      EXPECT_EQ(Protocol::roundTrip(e.name, value), value);
      EXPECT_EQ(Protocol::textForm(e.name, value), std::string(e.name) + "." + std::string(v));
      std::string upper(v);
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Checks that value names are case-sensitive. A name is skipped when upper-casing leaves it
      // unchanged or yields another valid value, since the decoder would rightly accept both.
      if (upper != v && std::find(e.values.begin(), e.values.end(), upper) == e.values.end()) {
        try {
          Protocol::roundTrip(e.name, Json(upper));
          ADD_FAILURE() << "accepted " << upper;
        } catch (const InvalidArgumentError& ex) {
          EXPECT_EQ(std::string(ex.what()),
                    "Value \"" + upper + "\" cannot be converted to \"" + std::string(e.name) + "\"");
        }
      }
    }
    // A value that is not a string fails as a TypeError, whereas an unknown string fails as an
    // InvalidArgumentError.
    EXPECT_EQ(failureOf(e.name, Json(0)), "TypeError");
    EXPECT_EQ(failureOf(e.name, Json(nullptr)), "TypeError");
  }
}

// Defaults of the contact, integration, support, tenant, delivery, Pulse and CRM records:
// what an absent key decodes to, written back.
TEST(SchemaRoundTrip, DefaultsFillAbsentKeys) {
  const struct {
    const char* cls;
    const char* field;
    // JSON text, parsed before the comparison, so a string default needs its own quotes inside the
    // raw literal: R"("push")" is a string and R"(0)" a number.
    const char* value;
  } defaults[] = {
      {"ContactLabel", "sortOrder", R"(0)"},
      {"Bot", "enabled", R"(true)"},
      {"Bot", "discoverable", R"(false)"},
      {"WebhookSubscription", "deliveryMode", R"("push")"},
      {"WebhookSubscription", "enabled", R"(true)"},
      {"WebhookSubscription", "failureCount", R"(0)"},
      {"WebhookSubscription", "probesSinceDisabled", R"(0)"},
      {"WebhookDelivery", "attempt", R"(0)"},
      {"WebhookDelivery", "requeueCount", R"(0)"},
      {"SupportTeam", "escalationTimeoutMinutes", R"(60)"},
      {"SupportTeamMember", "tier", R"(1)"},
      {"SupportTeamMemberView", "inherited", R"(false)"},
      {"TicketView", "unreadCount", R"(0)"},
      {"Tenant", "connectIssuedTokenEnabled", R"(false)"},
      {"TenantSupportMember", "tier", R"(1)"},
      {"Product", "deliveryTransport", R"("platformPush")"},
      {"Product", "defaultLocale", R"("ru")"},
      {"ProductNotificationSendResult", "unavailable", R"(0)"},
      {"Announcement", "kind", R"("text")"},
      {"Announcement", "severity", R"("info")"},
      {"Announcement", "enabled", R"(true)"},
      {"Announcement", "targeted", R"(false)"},
      {"DeliveryRecipientState", "attemptsTotal", R"(0)"},
      {"DeliveryRecipientState", "undeliveredTotal", R"(0)"},
      {"DeliveryUsage", "total", R"(0)"},
      {"CrmAccessDenied", "message", R"("CRM access denied")"},
      {"CrmBridgeNotConfigured", "message", R"("CRM Matrix bridge is not configured")"},
      {"CrmProposalStale", "message", R"("CRM proposal stale")"},
      {"PulseMonitor", "kind", R"("heartbeat")"},
      {"PulseMonitor", "status", R"("ok")"},
      {"PulseMonitor", "paused", R"(false)"},
      {"PulseMonitorMembership", "role", R"("viewer")"},
      {"PulseTlsProbe", "timeoutSeconds", R"(10)"},
      {"PulseTlsProbe", "validationMode", R"("publicPki")"},
      {"PulseTlsProbe", "warnBeforeDays", R"(30)"},
      {"PulseTlsProbe", "errorBeforeDays", R"(14)"},
      {"PulseTlsProbe", "failureThreshold", R"(2)"},
      {"PulseTlsProbe", "recoveryThreshold", R"(1)"},
      {"PulseTlsProbe", "consecutiveFailures", R"(0)"},
      {"PulseTlsProbe", "consecutiveSuccesses", R"(0)"},
      {"PulseExpiryReminder", "thresholdDays", R"("30,14,7,1")"},
      {"PulseFolder", "sortOrder", R"(0)"},
      {"PulseFolderMembership", "role", R"("viewer")"},
      {"PulseMemberView", "inherited", R"(false)"},
      {"PulseAccessEntry", "inherited", R"(false)"},
      {"PulseAlertRule", "minSeverity", R"("warn")"},
      {"PulseIncident", "escalationLevel", R"(0)"},
      {"IncomingWebhook", "defaultFormat", R"("text")"},
      {"IncomingWebhook", "enabled", R"(true)"},
      {"IncomingWebhook", "postCount", R"(0)"},
      {"TaskManagerConfig", "enabled", R"(true)"},
  };
  ValueBuilder b;
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& d : defaults) {
    SCOPED_TRACE(std::string(d.cls) + "." + d.field);
    listed[d.cls].insert(d.field);
    // The minimal value holds required fields only, so what appears under d.field was filled in by
    // the decoder.
    Json out = Protocol::roundTrip(d.cls, b.build(entryOf(d.cls), false));
    EXPECT_EQ(out[d.field], parseJson(d.value));
  }
  // No other field of these classes has a default.
  for (const auto& [cls, fields] : listed) {
    std::set<std::string> actual;
    for (const auto& f : entryOf(cls).fields) {
      if (f.presence == 'd') actual.emplace(f.name);
    }
    // The sets must match in both directions: a new default in a listed class fails here until it
    // gets a row above. Classes with no row are not examined.
    EXPECT_EQ(actual, fields) << cls;
  }
}

// ---------------------------------------------------------------------------------------------
// Credentials

TEST(SchemaSecrets, CredentialFieldsAreMarked) {
  // A hand-kept list that works one way: each field named here must be marked secret, but a marked
  // field missing from the list causes no failure.
  const std::vector<std::pair<std::string_view, std::string_view>> credentials = {
      {"Bot", "accessToken"},
      {"WebhookSubscription", "secret"},
      {"TaskManagerConfig", "secret"},
      {"IncomingWebhookCreated", "token"},
      {"ConnectIssuedTokenResult", "token"},
      {"TrustToken", "token"},
      {"TrustTokenIssued", "token"},
      {"IdentityLinkCodeIssued", "code"},
      {"PulseMonitorCreated", "token"},
  };
  for (const auto& [cls, field] : credentials) {
    const ClassEntry& e = entryOf(cls);
    auto it = std::find_if(e.fields.begin(), e.fields.end(), [&](const FieldInfo& f) { return f.name == field; });
    // Must stop the test here, because the next line dereferences the iterator.
    ASSERT_NE(it, e.fields.end()) << cls << "." << field;
    EXPECT_TRUE(it->secret) << cls << "." << field;
  }
}

// Collects the text values of secret and of other fields, at any depth.
void collectTexts(const Json& v, std::set<std::string>& secret, std::set<std::string>& open) {
  if (v.is_array()) {
    for (const auto& x : v) collectTexts(x, secret, open);
    return;
  }
  if (!v.is_object()) return;
  // The object names its own class, which selects the field table to read it with. Nested objects
  // therefore need the class key too, and build writes it at every level.
  const ClassEntry& e = entryOf(v["__className__"].get<std::string>());
  for (const auto& f : e.fields) {
    auto it = v.find(std::string(f.name));
    if (it == v.end()) continue;
    // Only fields of type text are collected; timestamps, bytes and enumeration values are strings
    // as well but are left out. The generated text contains the owner and field name, so a hit in
    // the debug text points to one field.
    if (it->is_string() && f.type == "text") (f.secret ? secret : open).insert(it->get<std::string>());
    collectTexts(*it, secret, open);
  }
}

TEST(SchemaSecrets, DebugTextHidesEveryCredentialAtAnyDepth) {
  ValueBuilder b;
  int withSecrets = 0;
  for (const auto& e : allClasses()) {
    if (!isRecordLike(e)) continue;
    SCOPED_TRACE(std::string(e.name));
    Json full = b.build(e, true);
    std::set<std::string> secret, open;
    collectTexts(full, secret, open);
    // Wrapping the record in an array makes the redaction work through a list as well as through
    // nested records.
    std::string text = Protocol::debugText(Json::array({full}));
    for (const auto& s : secret) EXPECT_EQ(text.find(s), std::string::npos) << s;
    // Open texts must still be present, so hiding everything would not pass.
    for (const auto& s : open) EXPECT_NE(text.find(s), std::string::npos) << s;
    if (!secret.empty()) {
      ++withSecrets;
      EXPECT_NE(text.find("<redacted>"), std::string::npos);
    }
  }
  // If the table lost its secret marks, the loops above would have nothing to look for and would
  // pass. This lower bound catches that and still lets more credential records be added.
  EXPECT_GE(withSecrets, 10);  // the credential records and those that nest them
}

// ---------------------------------------------------------------------------------------------
// The command-line tool handles every class the same way as the registry.

std::vector<std::string> runTool(const std::string& args, const std::string& input) {
  // popen in read mode gives only the tool's output, so the input goes through a file. The process
  // id in its name keeps test processes running side by side from overwriting each other's input.
  auto in = std::filesystem::temp_directory_path() /
            ("proto_roundtrip_in_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string cmd = std::string("\"") + QV_PROTO_ROUNDTRIP + "\" " + args + " < \"" + in.string() + "\"";
  std::string out;
  // If the pipe cannot be opened, out stays empty and the caller's comparison fails. Only standard
  // output is read here.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(in);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Keeps only lines that end in a newline: "a\nb" gives just "a". The tool therefore has to end
  // its last line too.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

TEST(ProtoRoundtripTool, HandlesEveryClass) {
  ValueBuilder b;
  std::string input, textInput;
  std::vector<std::string> want, wantText;
  for (const auto& e : allClasses()) {
    std::string name(e.name);
    // Enumerations send their last value and the other kinds a minimal object, so the tool must
    // fill in defaults just as the registry does.
    Json v = e.kind == ClassKind::enumeration ? Json(std::string(e.values.back())) : b.build(e, false);
    input += name + "\t" + dumpJson(v) + "\n";
    // The expected line comes from the registry in this process, so the test compares the two
    // paths and does not judge the values themselves.
    want.push_back(dumpJson(Protocol::roundTrip(e.name, v)));
    if (e.textForm) {
      textInput += name + "\t" + dumpJson(v) + "\n";
      wantText.push_back(Protocol::textForm(e.name, v));
    }
  }
  // An unknown class must yield a message on its own output line, which keeps the answers in step
  // with the input lines.
  input += "NoSuchClass\t{}\n";
  want.push_back("No deserialization found for type NoSuchClass");
  EXPECT_EQ(runTool("--batch", input), want);
  EXPECT_EQ(runTool("--text --batch", textInput), wantText);
  // The single-value form.
  EXPECT_EQ(runTool("CrmStageKind", "\"won\""), std::vector<std::string>{"\"won\""});
  EXPECT_EQ(runTool("--text CrmStageKind", "\"won\""), std::vector<std::string>{"CrmStageKind.won"});
}

}  // namespace
}  // namespace kiv::proto
