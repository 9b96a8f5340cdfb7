// ExtraGolden fixtures of the contact, integration, Pulse and CRM records: exact key order,
// defaults, copy-with, the CRM's untagged offline copies and the CRM error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/bot_integration_created.h"
#include "protocol/contact_card.h"
#include "protocol/contact_card_info.h"
#include "protocol/contact_profile_view.h"
#include "protocol/crm/crm_access_denied.h"
#include "protocol/crm/crm_bridge_not_configured.h"
#include "protocol/crm/crm_company_details.h"
#include "protocol/crm/crm_company_view.h"
#include "protocol/crm/crm_confirmation_required.h"
#include "protocol/crm/crm_deal_view.h"
#include "protocol/crm/crm_proposal_stale.h"
#include "protocol/crm/crm_version_conflict.h"
#include "protocol/greetings/greeting.h"
#include "protocol/protocol.h"
#include "protocol/pulse_tls_probe.h"
#include "protocol/pulse_value_threshold.h"

namespace kiv::proto {
namespace {

// Short local name for parseJson. Text that is not valid JSON, or a number literal out of range,
// surfaces here as FormatError, before any record decoding starts.
Json parse(std::string_view text) { return parseJson(text); }

// Collects the keys in the object's own iteration order, so comparing two results checks the order
// of the keys as well as which ones are present.
std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Decodes `input` as `cls` through the registry and returns the written JSON text.
std::string roundTrip(std::string_view cls, std::string_view input) {
  // The class is chosen by `cls`, so a fixture may leave out "__className__" and still get it back
  // as the first key. Returning text rather than Json makes a comparison cover key order and
  // number spelling too, such as 80.0 against 80.
  return dumpJson(Protocol::roundTrip(cls, parse(input)));
}

// ---------------------------------------------------------------------------------------------
// Key order and defaults

struct ExtraGolden {
  // Registry name of the record to decode; it must match the tag at the start of `output`.
  const char* cls;
  // JSON given to the decoder. Its keys may stand in any order and the tag may be missing.
  const char* input;
  // Exact compact text expected back; a moved key or an added space fails the row.
  const char* output;
};

// Sends each row through decode and encode. The output follows the record's field order, not the
// input's, and times come out in UTC with milliseconds: 09:00:00+03:00 turns into 06:00:00.000Z,
// and the number 1714557600123 into 2024-05-01T10:00:00.123Z.
TEST(RecordsGolden, KeyOrderAndDefaults) {
  // Null has two outcomes in these rows. For an optional field, such as the title of TaskLink or
  // the width of Sticker, the key disappears from the output; for a field with a default, such as
  // sortOrder, the default is written. ContactRelation also shows that the numbers 1 and 0 are
  // accepted for booleans and written as true and false.
  const ExtraGolden cases[] = {
      // A card without its optional texts: only the required keys, in declaration order.
      {"ContactCard",
       R"({"updatedAt":"2024-05-01T10:00:00.000Z","contactsOnlyFields":[],"template":"photo",
           "createdAt":"2024-05-01T09:00:00+03:00","messengerUserId":17})",
       R"({"__className__":"ContactCard","messengerUserId":17,"template":"photo","contactsOnlyFields":[],)"
       R"("createdAt":"2024-05-01T06:00:00.000Z","updatedAt":"2024-05-01T10:00:00.000Z"})"},
      // Four defaults filled in, written between the fields given.
      {"WebhookSubscription",
       R"({"createdAt":0,"eventTypes":"message.created,user.joined","secret":"s","url":"https://h/x","tenantId":3})",
       R"({"__className__":"WebhookSubscription","tenantId":3,"url":"https://h/x","secret":"s",)"
       R"("eventTypes":"message.created,user.joined","deliveryMode":"push","enabled":true,"failureCount":0,)"
       R"("probesSinceDisabled":0,"createdAt":"1970-01-01T00:00:00.000Z"})"},
      {"TaskLink",
       R"({"createdAt":"2024-01-01T00:00:00Z","externalTaskUrl":"https://t/1","externalTaskId":"1",
           "adapterType":"yt","matrixEventId":"$e","roomId":5,"tenantId":2,"id":9,"title":null})",
       R"({"__className__":"TaskLink","id":9,"tenantId":2,"roomId":5,"matrixEventId":"$e","adapterType":"yt",)"
       R"("externalTaskId":"1","externalTaskUrl":"https://t/1","createdAt":"2024-01-01T00:00:00.000Z"})"},
      {"Sticker",
       R"({"createdAt":1714557600123,"position":2,"alias":"cat","height":64,"width":32,"sizeBytes":2048,
           "mimeType":"image/png","mxcUrl":"mxc://h/a","packId":4,"id":1})",
       R"({"__className__":"Sticker","id":1,"packId":4,"mxcUrl":"mxc://h/a","mimeType":"image/png",)"
       R"("sizeBytes":2048,"width":32,"height":64,"alias":"cat","position":2,"createdAt":"2024-05-01T10:00:00.123Z"})"},
      {"Sticker",
       R"({"packId":4,"mxcUrl":"mxc://h/a","mimeType":"image/png","sizeBytes":2048,"alias":"cat","position":0,
           "createdAt":"2024-05-01T10:00:00.123Z","width":null})",
       R"({"__className__":"Sticker","packId":4,"mxcUrl":"mxc://h/a","mimeType":"image/png",)"
       R"("sizeBytes":2048,"alias":"cat","position":0,"createdAt":"2024-05-01T10:00:00.123Z"})"},
      // Every list written even when empty, in declaration order.
      {"CrmDigest",
       R"({"pending":[],"stale":[],"overdue":[],"newActivityCount":0,"stageTransitionCount":3,"stageCounts":[],
           "to":"2024-03-08T00:00:00Z","from":"2024-03-01T00:00:00Z"})",
       R"({"__className__":"CrmDigest","from":"2024-03-01T00:00:00.000Z","to":"2024-03-08T00:00:00.000Z",)"
       R"("stageCounts":[],"stageTransitionCount":3,"newActivityCount":0,"overdue":[],"stale":[],"pending":[]})"},
      // Eight defaults of a certificate probe; null takes the default like absence.
      {"PulseTlsProbe",
       R"({"monitorId":1,"connectHost":"h","port":443,"serverName":"h","createdAt":0,"updatedAt":0,
           "timeoutSeconds":null})",
       R"({"__className__":"PulseTlsProbe","monitorId":1,"connectHost":"h","port":443,"serverName":"h",)"
       R"("timeoutSeconds":10,"validationMode":"publicPki","warnBeforeDays":30,"errorBeforeDays":14,)"
       R"("failureThreshold":2,"recoveryThreshold":1,"consecutiveFailures":0,"consecutiveSuccesses":0,)"
       R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z"})"},
      // An integer where a real is expected becomes the equal real.
      {"PulseValueThreshold",
       R"({"monitorId":1,"name":"cpu","warnAbove":80,"errorAbove":95.5,"createdAt":0})",
       R"({"__className__":"PulseValueThreshold","monitorId":1,"name":"cpu","warnAbove":80.0,"errorAbove":95.5,)"
       R"("createdAt":"1970-01-01T00:00:00.000Z"})"},
      // Only absence and null give a default; an empty text stays empty.
      {"PulseExpiryReminder", R"({"monitorId":1,"updatedAt":0})",
       R"({"__className__":"PulseExpiryReminder","monitorId":1,"thresholdDays":"30,14,7,1","updatedAt":"1970-01-01T00:00:00.000Z"})"},
      {"PulseExpiryReminder", R"({"monitorId":1,"thresholdDays":"","updatedAt":0})",
       R"({"__className__":"PulseExpiryReminder","monitorId":1,"thresholdDays":"","updatedAt":"1970-01-01T00:00:00.000Z"})"},
      {"ContactLabel", R"({"ownerMessengerUserId":1,"name":"Work","sortOrder":null,"createdAt":0})",
       R"({"__className__":"ContactLabel","ownerMessengerUserId":1,"name":"Work","sortOrder":0,"createdAt":"1970-01-01T00:00:00.000Z"})"},
      {"ContactRelation", R"({"otherMessengerUserId":2,"isContact":1,"blockedByMe":0})",
       R"({"__className__":"ContactRelation","otherMessengerUserId":2,"isContact":true,"blockedByMe":false})"},
      {"Greeting", R"({"timestamp":0,"author":"a","message":"hi"})",
       R"({"__className__":"Greeting","message":"hi","author":"a","timestamp":"1970-01-01T00:00:00.000Z"})"},
  };
  for (const auto& c : cases) {
    // Sticker and PulseExpiryReminder have two rows each, so the class name alone would not
    // identify a failing row; the input is added to the trace.
    SCOPED_TRACE(std::string(c.cls) + " " + c.input);
    // A mismatch is recorded and the loop goes on to the next row, while an exception from
    // decoding ends the whole test.
    EXPECT_EQ(roundTrip(c.cls, c.input), c.output);
  }
}

// Number conversion works in one direction only: an integer is accepted for a real field, as 80 is
// for warnAbove, but a real is refused for an integer field.
TEST(RecordsGolden, IntegerFieldsRejectReals) {
  // Same values as the accepted PulseTlsProbe row above except timeoutSeconds, which was null
  // there and took its default. The 2.5 is therefore what causes the failure.
  const char* probe =
      R"({"monitorId":1,"connectHost":"h","port":443,"serverName":"h","createdAt":0,"updatedAt":0,"timeoutSeconds":2.5})";
  EXPECT_THROW(Protocol::roundTrip("PulseTlsProbe", parse(probe)), TypeError);
  // 1.0 has a whole value but is written as a real. It is refused all the same, so the kind of
  // number decides and nothing is rounded or narrowed.
  const char* incident = R"({"monitorId":1,"openedAt":0,"severity":"warn","escalationLevel":1.0})";
  EXPECT_THROW(Protocol::roundTrip("PulseIncident", parse(incident)), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Reals: a non-finite value has no JSON form, so the writer refuses it.

TEST(RecordsGolden, NonFiniteRealFailsAtTheWriter) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The record is built in memory because parsed JSON cannot deliver such a value. Constructing
    // it succeeds; the check happens only on writing.
    PulseValueThreshold t{.monitorId = 1, .name = "cpu", .errorBelow = bad};
    // The throw must come from toJson itself, before dumpJson is involved. Streaming `bad` shows
    // which of the three values failed.
    EXPECT_THROW(t.toJson(), RangeError) << bad;
  }
  // Finite values pass, including fractions and negatives. The two thresholds left unset are
  // omitted from the output, while createdAt, also unset, is written as the epoch.
  PulseValueThreshold ok{.monitorId = 1, .name = "cpu", .warnBelow = 0.1, .errorAbove = -3.0};
  EXPECT_EQ(dumpJson(ok.toJson()),
            R"({"__className__":"PulseValueThreshold","monitorId":1,"name":"cpu","warnBelow":0.1,)"
            R"("errorAbove":-3.0,"createdAt":"1970-01-01T00:00:00.000Z"})");
  // JSON text cannot spell an infinity; an overflowing literal is malformed input.
  EXPECT_THROW(parse(R"({"warnAbove":1e400})"), FormatError);
}

// ---------------------------------------------------------------------------------------------
// copyWith

ContactCardInfo sampleCardInfo() {
  // Base card for the copy tests. It has an email, so that keeping, clearing and replacing it give
  // three different results. `template_` carries an underscore because `template` is a C++
  // keyword, and updatedAt is one second after the epoch.
  return ContactCardInfo{.ownerMessengerUserId = 5,
                         .displayName = "Anna",
                         .template_ = "monogram",
                         .jobTitle = "Engineer",
                         .email = "anna@example.org",
                         .hasHiddenFields = true,
                         .updatedAt = Timestamp::fromMillisUtc(1000)};
}

// The email argument of copyWith has three states: not given, cleared, or set to a value. A plain
// optional could not tell the first two apart, and a copy that changes another field would then
// lose the email.
TEST(RecordsCopyWith, ContactCardInfoEmailKeepsClearsOrSets) {
  const ContactCardInfo card = sampleCardInfo();
  Json original = card.toJson();

  EXPECT_EQ(card.copyWith().toJson(), original);  // not given: kept
  // Empty braces build the argument in its "not given" state, so they keep the email. A caller who
  // wants to remove it has to pass `cleared` or std::nullopt.
  EXPECT_EQ(card.copyWith({.email = {}}).toJson(), original);

  // The qualified name is needed: the local variable `cleared` is already in scope inside its own
  // initializer and hides the constant of the same name.
  ContactCardInfo cleared = card.copyWith({.email = kiv::proto::cleared});
  EXPECT_FALSE(cleared.email.has_value());
  ContactCardInfo nulled = card.copyWith({.email = std::nullopt});
  EXPECT_FALSE(nulled.email.has_value());
  Json expected = original;
  // A cleared email is written as a missing key, not as "email":null, so the expected JSON drops
  // the key altogether.
  expected.erase("email");
  EXPECT_EQ(cleared.toJson(), expected);

  ContactCardInfo changed = card.copyWith({.email = "new@example.org"});
  // Starts again from the full original, since `expected` lost its email key above. Assigning to a
  // key that exists changes the value and leaves its position alone.
  expected = original;
  expected["email"] = "new@example.org";
  EXPECT_EQ(changed.toJson(), expected);  // differs only under "email", same key order
  EXPECT_EQ(card.email, "anna@example.org");  // the source is untouched

  // A card without e-mail gains one in place.
  ContactCardInfo none = cleared.copyWith({.email = "x@example.org"});
  // The source here is the card without an email. The key still lands in its usual place, so its
  // position comes from the record's field order and not from when the value was set.
  EXPECT_EQ(keysOf(none.toJson()), keysOf(original));
}

// List fields follow value semantics: each view holds its own vectors, and changing one vector
// afterwards must not show up in another view.
TEST(RecordsCopyWith, ContactProfileViewOwnsItsLists) {
  ContactProfileView view{.contactMessengerUserId = 8,
                          .displayName = "Bo",
                          .labelIds = {1, 2},
                          .knownViaTeamNames = {"Core"},
                          .knownViaSharedRoom = true};
  // Kept as a named variable so that it can be changed after the copy is made, which would reveal
  // a copy that only refers to it.
  std::vector<std::int64_t> labels = {3};
  ContactProfileView copy = view.copyWith({.labelIds = labels});
  Json expected = view.toJson();
  expected["labelIds"] = Json::array({3});
  EXPECT_EQ(dumpJson(copy.toJson()), dumpJson(expected));  // differs only under "labelIds"

  // Neither the caller's list nor the source's lists are shared with the copy.
  labels.push_back(4);
  // By now `labels` is {3, 4} and the copy's team names are {"Core", "Ops"}. The checks below
  // expect the copy to hold {3} still and the source to hold {"Core"}.
  copy.knownViaTeamNames.push_back("Ops");
  EXPECT_EQ(copy.labelIds, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(view.knownViaTeamNames, (std::vector<std::string>{"Core"}));
  // A copy with no arguments must duplicate the lists too, so adding 9 to it leaves the source at
  // {1, 2}.
  ContactProfileView same = view.copyWith();
  same.labelIds.push_back(9);
  EXPECT_EQ(view.labelIds, (std::vector<std::int64_t>{1, 2}));
  // An empty list that is passed explicitly replaces the old one; it is not mistaken for "not
  // given".
  EXPECT_EQ(view.copyWith({.labelIds = std::vector<std::int64_t>{}}).toJson()["labelIds"], Json::array());
}

// ---------------------------------------------------------------------------------------------
// The CRM decodes its search results and offline copies directly, without class tags.

constexpr const char* kOfflineCompany =
    R"({"id":11,"spaceId":1,"segmentId":2,"version":4,"name":"Arena One","kind":"arena","ownerUserId":7,)"
    R"("tags":["north"],"notes":null,"status":"active"})";

// Deal as stored offline, with the untagged company nested in it. It has no participantUsers key,
// nextStepPending is the number 0, and the stage time is in epoch milliseconds. The amount is a
// string, so its trailing zero survives the round trip.
std::string offlineDeal() {
  return std::string(R"({"id":21,"spaceId":1,"segmentId":2,"version":9,"company":)") + kOfflineCompany +
         R"(,"pipelineId":3,"stageId":4,"title":"Cup final","ownerUserId":7,"participants":[7,8],)"
         R"("contacts":[],"amount":"-1500.50","currency":"RUB","nextStepPending":0,"nextStepState":"overdue",)"
         R"("stageChangedAt":1700000000000,"activities":[],"documents":[],"metrics":[]})";
}

// What kOfflineCompany becomes when written: the tag is added in front and the null notes are
// dropped, while the other fields keep their values.
constexpr const char* kCompanyOut =
    R"({"__className__":"CrmCompanyView","id":11,"spaceId":1,"segmentId":2,"version":4,"name":"Arena One",)"
    R"("kind":"arena","ownerUserId":7,"tags":["north"],"status":"active"})";

// Expected text for offlineDeal(). The nested company gains its own tag, nextStepPending turns
// from 0 into false, and 1700000000000 is written as 2023-11-14T22:13:20.000Z.
std::string dealOut() {
  return std::string(R"({"__className__":"CrmDealView","id":21,"spaceId":1,"segmentId":2,"version":9,"company":)") +
         kCompanyOut +
         R"(,"pipelineId":3,"stageId":4,"title":"Cup final","ownerUserId":7,"participants":[7,8],"contacts":[],)"
         R"("amount":"-1500.50","currency":"RUB","nextStepPending":false,"nextStepState":"overdue",)"
         R"("stageChangedAt":"2023-11-14T22:13:20.000Z","activities":[],"documents":[],"metrics":[]})";
}

TEST(RecordsCrmDirect, SearchResultCompanyWithoutTag) {
  CrmCompanyView company = CrmCompanyView::fromJson(parse(kOfflineCompany));
  EXPECT_EQ(company.kind, CrmCompanyKind::arena);
  EXPECT_FALSE(company.notes.has_value());
  EXPECT_EQ(dumpJson(company.toJson()), kCompanyOut);
  // Naming the type as template argument makes the tag unnecessary here as well, and both ways in
  // must give the same record.
  EXPECT_EQ(dumpJson(Protocol::deserialize<CrmCompanyView>(parse(kOfflineCompany)).toJson()), kCompanyOut);
  // The decoder itself never reads the tag.
  Json tagged = parse(kOfflineCompany);
  // A wrong tag makes the difference visible: it neither causes an error nor reaches the output,
  // where the encoder writes the record's own class name.
  tagged["__className__"] = "SomethingElse";
  EXPECT_EQ(dumpJson(CrmCompanyView::fromJson(tagged).toJson()), kCompanyOut);
}

TEST(RecordsCrmDirect, OfflineDealAndCompanyDetailsWithoutTags) {
  CrmDealView deal = CrmDealView::fromJson(parse(offlineDeal()));
  EXPECT_EQ(deal.nextStepState, CrmNextStepState::overdue);
  EXPECT_FALSE(deal.nextStepPending);
  // Stops the test if the company is unset, because the next line dereferences it.
  ASSERT_TRUE(deal.company.has_value());
  EXPECT_FALSE(deal.company->notes.has_value());
  EXPECT_TRUE(deal.contacts.empty() && deal.activities.empty() && deal.documents.empty() && deal.metrics.empty());
  // An absent list is kept apart from an empty one: participantUsers stays unset and is not
  // written, whereas contacts and the other empty lists are written as [].
  EXPECT_FALSE(deal.participantUsers.has_value());
  EXPECT_EQ(dumpJson(deal.toJson()), dealOut());

  // Wraps both fixtures in one document, so the same company appears twice: directly under the
  // details and again inside the deal.
  std::string details = std::string(R"({"company":)") + kOfflineCompany + R"(,"deals":[)" + offlineDeal() +
                        R"(],"contacts":[],"activities":[],"documents":[]})";
  CrmCompanyDetails d = CrmCompanyDetails::fromJson(parse(details));
  ASSERT_EQ(d.deals.size(), 1u);
  EXPECT_EQ(dumpJson(d.toJson()), std::string(R"({"__className__":"CrmCompanyDetails","company":)") + kCompanyOut +
                                      R"(,"deals":[)" + dealOut() + R"(],"contacts":[],"activities":[],"documents":[]})");
  // The stored text of the encoder reads back to the same text.
  EXPECT_EQ(dumpJson(CrmCompanyDetails::fromJson(d.toJson()).toJson()), dumpJson(d.toJson()));

  Json nullCompany = parse(details);
  // Company is required in the details, so null is an error here, although the deal holds its
  // company as an optional and the company accepts null notes.
  nullCompany["company"] = nullptr;
  EXPECT_THROW(CrmCompanyDetails::fromJson(nullCompany), TypeError);
  Json badActivity = parse(offlineDeal());
  // One empty object in the activities is enough to fail the whole deal; the bad element is not
  // skipped.
  badActivity["activities"] = Json::array({Json::object()});
  EXPECT_THROW(CrmDealView::fromJson(badActivity), DecodeFailure);
}

// ---------------------------------------------------------------------------------------------
// CRM error records

TEST(RecordsCrmErrors, DefaultedMessages) {
  EXPECT_EQ(Protocol::textForm("CrmAccessDenied", parse(R"({"__className__":"CrmAccessDenied"})")),
            "CrmAccessDenied(message: CRM access denied)");
  // Null counts as absent for the message, so the default text is written out.
  EXPECT_EQ(roundTrip("CrmBridgeNotConfigured", R"({"message":null})"),
            R"({"__className__":"CrmBridgeNotConfigured","message":"CRM Matrix bridge is not configured"})");
  // The default belongs to the type itself, so a record built in C++ has the same kind of message
  // without going through the decoder.
  EXPECT_EQ(CrmProposalStale{}.message, "CRM proposal stale");
  EXPECT_EQ(CrmAccessDenied{}.toString(), "CrmAccessDenied(message: CRM access denied)");
  // Only null or absence leads to the default; a value of the wrong type is refused.
  EXPECT_THROW(Protocol::roundTrip("CrmProposalStale", parse(R"({"message":5})")), TypeError);
  try {
    // raise decodes the record and throws it as its own C++ type. A try block is used because the
    // test also needs to look at what(), which carries the same text form as toString().
    Protocol::raise("CrmAccessDenied", parse(R"({"message":"no"})"));
    // Reached only if raise returns normally; without it the test would pass with nothing thrown.
    ADD_FAILURE() << "nothing was thrown";
  } catch (const CrmAccessDenied& e) {
    EXPECT_STREQ(e.what(), "CrmAccessDenied(message: no)");
  }
}

// Rules of the text form for lists of records: items are written in full inside brackets, enum
// values carry their type name, and an unset field appears as null, unlike in JSON, where its key
// is left out. The second conflict has no actualVersion and shows this.
TEST(RecordsCrmErrors, ListTextForms) {
  const struct {
    const char* cls;
    const char* input;
    const char* text;
  } cases[] = {
      {"CrmVersionConflict", R"({"conflicts":[]})", "CrmVersionConflict(conflicts: [])"},
      {"CrmConfirmationRequired", R"({"proposalId":42,"diff":[]})", "CrmConfirmationRequired(proposalId: 42, diff: [])"},
      {"CrmVersionConflict",
       R"({"conflicts":[{"entity":"deal","entityId":7,"expectedVersion":3,"actualVersion":4},
                        {"entity":"segment_member","entityId":8,"expectedVersion":1}]})",
       "CrmVersionConflict(conflicts: [CrmVersionConflictItem(entity: CrmEntityKind.deal, entityId: 7, "
       "expectedVersion: 3, actualVersion: 4), CrmVersionConflictItem(entity: CrmEntityKind.segment_member, "
       "entityId: 8, expectedVersion: 1, actualVersion: null)])"},
      // Before/after images can hold personal data: the text names the change only.
      {"CrmConfirmationRequired",
       R"({"proposalId":5,"diff":[{"seq":1,"entity":"contact","tempRef":"t1","op":"update",
           "changedFields":["phone"],"versionBefore":2,"versionAfter":3,
           "beforeJson":"{\"phone\":\"+7 900 000-00-01\"}","afterJson":"{\"phone\":\"+7 900 000-00-02\"}",
           "pdRedacted":false}]})",
       "CrmConfirmationRequired(proposalId: 5, diff: [CrmChangeView(seq: 1, entity: CrmEntityKind.contact, "
       "entityId: null, op: CrmChangeOperation.update, versionBefore: 2, versionAfter: 3)])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // In the last row the expected text also lacks tempRef, changedFields and pdRedacted, so a
    // field added to the text form of a change breaks this comparison.
    EXPECT_EQ(Protocol::textForm(c.cls, parse(c.input)), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Nested credentials stay out of debug output; a nested record that lacks one fails as a whole.

TEST(RecordsGolden, IntegrationCarriesCredentialsButDebugTextHidesThem) {
  // Only the outer object has a tag; the nested bot and subscription are decoded by the type of
  // their field.
  const char* created = R"({"__className__":"BotIntegrationCreated",
      "bot":{"messengerUserId":1,"tenantId":2,"name":"b","ownerEmail":"o@x","accessToken":"tok-123",
             "capabilities":"","createdAt":0},
      "subscription":{"tenantId":2,"url":"https://h","secret":"sec-456","eventTypes":"e","createdAt":0},
      "apiBase":"https://api"})";
  BotIntegrationCreated c = Protocol::deserialize<BotIntegrationCreated>(parse(created));
  // Both credentials must survive decoding, since hiding them applies to the debug text and not to
  // the record.
  EXPECT_EQ(c.bot.accessToken, "tok-123");
  EXPECT_EQ(c.subscription.secret, "sec-456");
  // The JSON passed in still contains both values, so leaving them out is the work of debugText.
  std::string debug = Protocol::debugText(c.toJson());
  EXPECT_EQ(debug.find("tok-123"), std::string::npos);
  EXPECT_EQ(debug.find("sec-456"), std::string::npos);
  // Shows that ordinary fields remain readable; otherwise an empty debug text would pass the two
  // checks above.
  EXPECT_NE(debug.find("https://api"), std::string::npos);

  Json noSecret = parse(created);
  // Indexing gives a reference into the document, so the key is removed in place. The outer record
  // is still complete, yet decoding it fails because a nested required field is gone.
  noSecret["subscription"].erase("secret");
  EXPECT_THROW(Protocol::roundTrip("BotIntegrationCreated", noSecret), TypeError);
}

}  // namespace
}  // namespace kiv::proto
