// Every enumeration: wire names round-trip, case matters, text form, shared names.
#include <gtest/gtest.h>

#include "protocol/all.h"
#include "protocol/protocol.h"

namespace kiv::proto {
namespace {

TEST(Enumerations, EveryValueRoundTripsAndHasItsTextForm) {
  int enums = 0;
  for (const ClassEntry& e : allClasses()) {
    if (e.kind != ClassKind::enumeration) continue;
    ++enums;
    // An enumeration without values would skip the loop below and pass with nothing checked.
    ASSERT_FALSE(e.values.empty()) << e.name;
    for (std::string_view v : e.values) {
      Json in = std::string(v);
      EXPECT_EQ(Protocol::roundTrip(e.name, in), in) << e.name << "." << v;
      EXPECT_EQ(Protocol::textForm(e.name, in), std::string(e.name) + "." + std::string(v));
      // Only the first letter is raised, so "owner" becomes "Owner". A name that doesn't change is
      // skipped, since it would rightly be accepted. The cast to unsigned char is needed because
      // toupper is undefined for negative char values.
      std::string upper(v);
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
      if (upper != v) {
        try {
          Protocol::roundTrip(e.name, Json(upper));
          // Reached only if the wrong spelling was accepted. A plain EXPECT_THROW would not let
          // the message be compared as well.
          ADD_FAILURE() << e.name << " accepted " << upper;
        } catch (const InvalidArgumentError& err) {
          EXPECT_EQ(std::string(err.what()),
                    "Value \"" + upper + "\" cannot be converted to \"" + std::string(e.name) + "\"");
        }
      }
    }
    // A JSON number is an error of another type than an unknown name: TypeError, not
    // InvalidArgumentError.
    EXPECT_THROW(Protocol::roundTrip(e.name, Json(0)), TypeError) << e.name;
  }
  // Pinned count; a new enumeration in the registry must raise it.
  EXPECT_EQ(enums, 33);
}

TEST(Enumerations, SharedNamesDecodeToTheAskedEnumeration) {
  EXPECT_EQ(enumFromNameOrThrow<RoomMemberRole>("owner"), RoomMemberRole::owner);
  EXPECT_EQ(enumFromNameOrThrow<TeamMemberRole>("owner"), TeamMemberRole::owner);
  EXPECT_EQ(enumFromNameOrThrow<SupportTeamRole>("owner"), SupportTeamRole::owner);
  EXPECT_EQ(enumFromNameOrThrow<RoomMemberRole>("admin"), RoomMemberRole::admin);
  // "admin" is a RoomMemberRole but no TeamMemberRole, so the lookup must stay within the
  // enumeration asked for and not fall back to another.
  EXPECT_THROW(enumFromNameOrThrow<TeamMemberRole>("admin"), InvalidArgumentError);
  EXPECT_EQ(enumFromNameOrThrow<CallEventType>("invite"), CallEventType::invite);
  EXPECT_EQ(enumFromNameOrThrow<TrustTokenKind>("invite"), TrustTokenKind::invite);
  EXPECT_EQ(enumFromNameOrThrow<ContactLinkSource>("invite"), ContactLinkSource::invite);
  EXPECT_EQ(enumFromNameOrThrow<RoomType>("system"), RoomType::system);
  EXPECT_EQ(enumFromNameOrThrow<ParticipantKind>("system"), ParticipantKind::system);
  EXPECT_EQ(enumFromNameOrThrow<CrmStageKind>("open"), CrmStageKind::open);
  EXPECT_EQ(enumFromNameOrThrow<CrmNextStepState>("open"), CrmNextStepState::open);
  EXPECT_EQ(enumName(IdentityProvider::kiv), "kiv");
  EXPECT_EQ(enumName(TenantHostingMode::kivCloud), "kivCloud");
  EXPECT_EQ(enumText(ParticipantKind::aiAgent), "ParticipantKind.aiAgent");
  EXPECT_EQ(enumText(CrmCompanyKind::foreign_partner), "CrmCompanyKind.foreign_partner");
  for (const char* bad : {"FOREIGN_PARTNER", "foreignPartner", "foreign-partner"}) {
    EXPECT_THROW(enumFromNameOrThrow<CrmCompanyKind>(bad), InvalidArgumentError) << bad;
  }
}

TEST(Enumerations, KeywordValuesKeepTheirWireName) {
  // private and public are C++ keywords, so the enumerators end in an underscore that must not
  // reach the wire.
  EXPECT_EQ(enumName(TeamKind::private_), "private");
  EXPECT_EQ(enumFromNameOrThrow<TeamKind>("private"), TeamKind::private_);
  EXPECT_EQ(enumName(CrmPdBasis::public_), "public");
}

TEST(Enumerations, EventTypesKeepDeclarationOrder) {
  constexpr auto all = allValues<MessengerEventType>();
  // The size is checked at compile time. The first and last names are the same ones the stream
  // argument tests expect at index 0 and 31.
  static_assert(all.size() == 32);
  EXPECT_EQ(enumName(all.front()), "messageCreated");
  EXPECT_EQ(enumName(all.back()), "heartbeat");
}

}  // namespace
}  // namespace kiv::proto
