/*
 * Builds the demo account's CRM directly in the server's model, through the seeding calls that
 * skip rights checks. Spaces, segments and roles come first, then pipelines and companies, because
 * deals, contacts and documents refer to them by id. A loop derives the deals from their index, so
 * each run gives the same mix of stages, owners and dates relative to the model's clock. The first
 * deal is then enriched and given a room, and proposals about the first two deals are posted to
 * the agent's room. The ids a caller needs are returned in CrmDemo.
 */
#include "testserver/crm_demo_seed.h"

#include <array>
#include <string>

namespace kiv::testserver {

namespace {

constexpr std::int64_t kHourMs = 3'600'000LL;

}  // namespace

CrmDemo seedCrmDemo(Model& model, const DemoSeed& seed) {
  CrmModel& crm = model.crm();
  const UserId me = seed.demo.userId;
  // Without contacts the demo user stands in for the second person, so the owner, assignee and
  // name choices below still work.
  const UserId mira = seed.contacts.empty() ? me : seed.contacts[0].userId;
  const std::string miraName = seed.contacts.empty() ? seed.demo.displayName : seed.contacts[0].displayName;
  CrmDemo demo;
  model.setCrmAccess(me, true, std::vector<std::string>{"crm_manager", "crm_viewer"});

  // The room is made before the space because addSpace takes its id as the agent room.
  demo.agentRoom = model.addGroupRoom(me, "CRM agent", {});
  model.setRoomProductEntity(demo.agentRoom, "crm_agent", std::to_string(me));
  demo.salesSpace = crm.addSpace("Northwind Sales", "RUB", "Europe/Moscow", demo.agentRoom);
  demo.managedSegment = crm.addSegment(demo.salesSpace, "Enterprise");
  demo.viewedSegment = crm.addSegment(demo.salesSpace, "Partners");
  crm.setRole(demo.managedSegment, me, "crm_manager", true, true);
  // Neither writing nor pdRead is granted here, so writes to this segment's deals are denied and
  // contactFor returns its contacts with only their ids, version and the redacted flag.
  crm.setRole(demo.viewedSegment, me, "crm_viewer", false, false);
  crm.setRole(demo.managedSegment, mira, "crm_manager", true, true);
  // Stored out of order: the client sorts them.
  demo.pipeline = crm.addPipeline(demo.salesSpace, "New business",
                                  {{"Proposal", "open", 3},
                                   {"Lead", "open", 1},
                                   {"Won", "won", 5},
                                   {"Qualified", "open", 2},
                                   {"Negotiation", "open", 4},
                                   {"Lost", "lost", 6}});
  const std::vector<std::int64_t> stages = crm.stageIds(demo.pipeline);
  // By sort order: Lead, Qualified, Proposal, Negotiation, Won, Lost.
  const std::array<std::int64_t, 6> bySort = {stages[1], stages[3], stages[0], stages[4], stages[2], stages[5]};

  demo.renewalsSpace = crm.addSpace("Service renewals", "USD", "Europe/Berlin");
  const std::int64_t renewals = crm.addSegment(demo.renewalsSpace, "Renewals");
  crm.setRole(renewals, me, "crm_manager", true, true);
  crm.addPipeline(demo.renewalsSpace, "Renewals", {{"Due", "open", 1}, {"Renewed", "won", 2}});

  // Companies with their people, documents and history.
  const char* companyNames[] = {"Aurora Logistics", "Baltic Timber",   "Cedar Health",   "Delta Foods",
                                "Everest Motors",   "Fjord Shipping", "Granite Build",  "Harbor Retail"};
  std::vector<std::int64_t> companies;
  for (const char* name : companyNames) companies.push_back(crm.addCompany(demo.managedSegment, name));
  // The demo user leads the companies, as the deals below.
  for (const std::int64_t id : companies) crm.editCompany(id, [me](proto::CrmCompanyView& c) { c.ownerUserId = me; });
  const std::int64_t anna = crm.addContact(demo.managedSegment, companies[0], std::nullopt, "Anna Petrova",
                                           "+7 495 123-45-67");
  crm.editContact(anna, [](proto::CrmContactView& c) {
    c.position = "Head of procurement";
    c.email = "anna.petrova@aurora.test";
  });
  const std::int64_t ben = crm.addContact(demo.managedSegment, companies[0], std::nullopt, "Ben Ortiz");
  crm.editContact(ben, [](proto::CrmContactView& c) { c.email = "ben@aurora.test"; });
  const std::int64_t hidden = crm.addContact(demo.managedSegment, companies[1], std::nullopt, "Chen Wu",
                                             "+49 30 555 0101");
  // The flag is set by hand because the demo user has pdRead in this segment, so contactFor hands
  // the record over as stored.
  crm.editContact(hidden, [](proto::CrmContactView& c) { c.pdRedacted = true; });
  const std::int64_t link = crm.addDocument(demo.managedSegment, companies[0], std::nullopt, "Price list");
  crm.editDocument(link, [](proto::CrmDocumentView& d) { d.url = "https://aurora.test/prices"; });
  const std::int64_t logo = crm.addDocument(demo.managedSegment, companies[0], std::nullopt, "Warehouse photo");
  crm.editDocument(logo, [](proto::CrmDocumentView& d) {
    d.mxcUrl = "mxc://quorvale.test/crm-warehouse";
    d.mimeType = "image/jpeg";
    d.originalFilename = "warehouse.jpg";
    d.sizeBytes = 183'204;
  });
  const std::int64_t pdf = crm.addDocument(demo.managedSegment, companies[0], std::nullopt, "Framework contract");
  crm.editDocument(pdf, [](proto::CrmDocumentView& d) {
    d.mxcUrl = "mxc://quorvale.test/crm-contract";
    d.mimeType = "application/pdf";
    d.originalFilename = "contract-2026.pdf";
    d.sizeBytes = 412'880;
  });

  // 40 deals over the stages, in two currencies; every fifth overdue, every seventh closed.
  const char* steps[] = {"Call back", "Send the offer", "Demo for the team", "Agree on terms", "Visit the site"};
  // Read once, so that all the dates below are measured from the same moment.
  const std::int64_t now = model.now().millis();
  std::int64_t secondDeal = 0;
  for (int i = 0; i < 40; ++i) {
    CrmModel::DealSeed deal;
    // Indices 3, 7, 11 and so on, ten of the 40, go to the segment the demo user can only view.
    deal.segmentId = i % 4 == 3 ? demo.viewedSegment : demo.managedSegment;
    // The companies belong to the managed segment, so a deal in the viewed one has none, though
    // its title still starts with a company name. Deal 3 is titled "Delta Foods — annual supply"
    // but links to no company.
    deal.companyId = deal.segmentId == demo.managedSegment ? std::optional<std::int64_t>(companies[std::size_t(i) % companies.size()])
                                                           : std::nullopt;
    deal.title = std::string(companyNames[std::size_t(i) % 8]) + " — " +
                 (i % 3 == 0 ? "annual supply" : i % 3 == 1 ? "pilot" : "expansion");
    deal.owner = i % 5 == 4 ? mira : me;
    deal.assignee = i % 6 == 5 ? mira : me;
    // The server names the people it lists, as the showcase deal below.
    const std::string ownerName = deal.owner == me ? seed.demo.displayName : miraName;
    const std::string assigneeName = *deal.assignee == me ? seed.demo.displayName : miraName;
    // Amounts are decimal text: deal 0 gets "25000", deal 1 gets "32350.50" and deal 39 gets
    // "311650.50".
    deal.amount = std::to_string(25'000 + i * 7'350) + (i % 2 ? ".50" : "");
    deal.currency = i % 3 == 2 ? "USD" : "RUB";
    deal.nextStep = steps[std::size_t(i) % 5];
    const bool overdue = i % 5 == 0;
    // Overdue steps lie further back as the index grows: deal 0 was due 26 hours ago and deal 5
    // was due 156 hours ago. The others lie ahead, deal 1 by 10 hours and deal 39 by 200.
    deal.nextStepAt = proto::Timestamp::fromMillisUtc(now + (overdue ? -(i + 1) * 26 * kHourMs : (i + 1) * 5 * kHourMs));
    const std::int64_t id = crm.addDeal(std::move(deal));
    // Closed are 6, 13, 20, 27 and 34; deal 20 is overdue by its date as well.
    const bool closed = i % 7 == 6;
    // addDeal has put the deal in the lowest open stage with no activities, so the rest is set by
    // editing the stored record. The edit runs within this call, which is why capturing the loop's
    // locals by reference works.
    crm.editDeal(id, [&, i](proto::CrmDealView& d) {
      d.ownerDisplayName = ownerName;
      d.nextStepAssigneeDisplayName = assigneeName;
      // i / 7 counts the closed deals, so they alternate: 6 is Won, 13 Lost, 20 Won. Open deals
      // cycle through the four open stages, deal 5 landing in Qualified.
      d.stageId = closed ? bySort[4 + (i / 7) % 2] : bySort[std::size_t(i) % 4];
      if (closed) {
        d.closedAt = proto::Timestamp::fromMillisUtc(now - (i + 1) * kHourMs);
        d.nextStepPending = false;
      }
      proto::CrmActivityView call;
      // Activity ids are set by hand in steps of two, leaving the odd one for the note: deal 39
      // has 10078 and 10079. The showcase activities start at 20000 to stay clear of them.
      call.id = 10'000 + i * 2;
      call.segmentId = d.segmentId;
      call.dealId = d.id;
      call.companyId = d.company ? std::optional<std::int64_t>(d.company->id) : std::nullopt;
      call.version = 1;
      call.type = proto::CrmActivityType::call;
      call.occurredAt = proto::Timestamp::fromMillisUtc(now - (i + 2) * 9 * kHourMs);
      call.summary = "Discussed volumes and delivery dates";
      call.sourceJson = "{}";
      call.authorUserId = me;
      call.authorDisplayName = seed.demo.displayName;
      // The note starts as a copy of the call, so it shares the deal, segment, company and author.
      // What differs is overwritten, including the actor: the agent, acting for the demo user.
      proto::CrmActivityView note = call;
      note.id = call.id + 1;
      note.type = proto::CrmActivityType::note;
      note.occurredAt = proto::Timestamp::fromMillisUtc(now - (i + 1) * 4 * kHourMs);
      note.summary = "Prepared the offer for the buyer";
      note.actorKind = proto::CrmActorKind::agent;
      note.onBehalfOfUserId = me;
      note.onBehalfOfDisplayName = seed.demo.displayName;
      d.activities = {call, note};
    });
    if (i == 1) secondDeal = id;
    if (i == 0) {
      demo.showcaseDeal = id;
      demo.showcaseCompany = companies[0];
    }
    ++demo.deals;
  }

  // The showcase deal: seven activities, two people and every form of document.
  crm.editDeal(demo.showcaseDeal, [&](proto::CrmDealView& d) {
    const char* summaries[] = {"Agreed on the pilot scope", "Sent the price list", "Call about volumes",
                               "Met the logistics team",   "Shared the contract draft", "Reminder about the visit"};
    // A copy, not a reference: push_back below may move the vector's storage and would leave a
    // reference dangling.
    const proto::CrmActivityView first = d.activities.front();
    // Five more on top of the call and the note make seven. They run from 30 hours ago for k = 0
    // to 150 hours ago for k = 4.
    for (int k = 0; k < 5; ++k) {
      proto::CrmActivityView a = first;
      a.id = 20'000 + k;
      a.type = k % 2 ? proto::CrmActivityType::meeting : proto::CrmActivityType::call;
      a.occurredAt = proto::Timestamp::fromMillisUtc(now - (k + 1) * 30 * kHourMs);
      a.summary = summaries[k];
      d.activities.push_back(a);
    }
    d.nextStepAssigneeDisplayName = seed.demo.displayName;
    d.ownerDisplayName = seed.demo.displayName;
    // addDeal stamped the stage change with the current time; twelve days back gives the deal some
    // time in its stage.
    d.stageChangedAt = proto::Timestamp::fromMillisUtc(now - 12 * 24 * kHourMs);
  });
  // These are separate records tied to the deal, not the company contacts of the same name:
  // dealFor gathers contacts by deal id alone.
  crm.addContact(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Anna Petrova", "+7 495 123-45-67");
  crm.addContact(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Ben Ortiz");
  const std::int64_t dealLink = crm.addDocument(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Offer page");
  crm.editDocument(dealLink, [](proto::CrmDocumentView& d) { d.url = "https://aurora.test/offer"; });
  const std::int64_t dealImage = crm.addDocument(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Site photo");
  crm.editDocument(dealImage, [](proto::CrmDocumentView& d) {
    d.mxcUrl = "mxc://quorvale.test/crm-site";
    d.mimeType = "image/png";
    d.originalFilename = "site.png";
    d.sizeBytes = 96'512;
  });
  const std::int64_t dealPdf = crm.addDocument(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Offer");
  crm.editDocument(dealPdf, [](proto::CrmDocumentView& d) {
    d.mxcUrl = "mxc://quorvale.test/crm-offer";
    d.mimeType = "application/pdf";
    d.originalFilename = "offer.pdf";
    d.sizeBytes = 254'001;
  });
  const std::int64_t both = crm.addDocument(demo.managedSegment, std::nullopt, demo.showcaseDeal, "Annex");
  crm.editDocument(both, [](proto::CrmDocumentView& d) {
    d.url = "javascript:alert(1)";  // a bad link beside a stored file: the file opens
    d.mxcUrl = "mxc://quorvale.test/crm-annex";
    d.mimeType = "application/pdf";
    d.originalFilename = "annex.pdf";
    d.sizeBytes = 12'345;
  });

  demo.manyCompaniesSpace = crm.addSpace("Field partners", "RUB");
  const std::int64_t field = crm.addSegment(demo.manyCompaniesSpace, "Field");
  crm.setRole(field, me, "crm_manager", true, true);
  crm.addPipeline(demo.manyCompaniesSpace, "Partners", {{"Contact", "open", 1}, {"Signed", "won", 2}});
  // Created in number order, so their ids rise with the names and listCompanies returns "Partner
  // 1" first.
  for (int i = 1; i <= 230; ++i) crm.addCompany(field, "Partner " + std::to_string(i));
  demo.noCompaniesSpace = crm.addSpace("New market", "EUR");
  // No company is added to this space, so listCompanies returns an empty list for it and
  // createDeal has no company id it would accept.
  const std::int64_t fresh = crm.addSegment(demo.noCompaniesSpace, "Launch");
  crm.setRole(fresh, me, "crm_manager", true, true);
  crm.addPipeline(demo.noCompaniesSpace, "Launch", {{"Lead", "open", 1}, {"Won", "won", 2}});
  demo.noOpenStageSpace = crm.addSpace("Archive", "RUB");
  const std::int64_t archive = crm.addSegment(demo.noOpenStageSpace, "Past");
  crm.setRole(archive, me, "crm_manager", true, true);
  // With only won and lost stages, createDeal refuses any stage of this space with "no open
  // stage".
  crm.addPipeline(demo.noOpenStageSpace, "Closed", {{"Won", "won", 1}, {"Lost", "lost", 2}});
  crm.addCompany(archive, "Old client");

  // The showcase deal's room: people talking, and the agent's earlier notes about the deal.
  demo.agent = model.addBotUser("CRM agent");
  model.addRoomMember(demo.agentRoom, demo.agent);
  const proto::CrmDealView& showcase = crm.deal(demo.showcaseDeal);
  demo.showcaseDealRoom = model.addGroupRoom(me, showcase.title, {mira});
  model.setRoomProductEntity(demo.showcaseDealRoom, "crm_deal", std::to_string(demo.showcaseDeal));
  // Creating the room does not link it to the deal; CrmModel::dealRoom finds it only once this is
  // recorded.
  crm.setDealRoom(demo.showcaseDeal, demo.showcaseDealRoom);
  model.addRoomMember(demo.showcaseDealRoom, demo.agent);
  // Posts as the agent a notice whose extra content names the deal, as in
  // {"app.kiv.crm_event":{"dealId":17}} for deal 17. The JSON can be joined by hand because the
  // only value in it is an integer and needs no escaping.
  const auto event = [&](const std::string& text) {
    const std::string content = R"({"app.kiv.crm_event":{"dealId":)" + std::to_string(demo.showcaseDeal) + "}}";
    model.postMessageWithContent(demo.showcaseDealRoom, demo.agent, text, "m.notice",
                                 proto::Bytes(content.begin(), content.end()));
  };
  event("Deal created from the offer request");
  model.postMessage(demo.showcaseDealRoom, mira, "They asked for the pilot volumes by Friday.");
  model.postMessage(demo.showcaseDealRoom, me, "I'll send the price list today.");
  event("Activity logged: Sent the price list");

  // Two proposals waiting in the agent's room.
  CrmModel::ProposalSeed first;
  first.dealId = demo.showcaseDeal;
  // The showcase deal is in Lead, so this proposes a move to Qualified along with the new next
  // step.
  first.stageId = bySort[1];
  first.nextStep = "Send the contract draft";
  first.expiresAt = proto::Timestamp::fromMillisUtc(now + 3 * 24 * kHourMs);
  demo.firstProposal = crm.addDealProposal(first);
  model.postCrmProposal(demo.agentRoom, demo.agent, demo.firstProposal);
  CrmModel::ProposalSeed second;
  // No stage is set, so the proposal's text has a next step line only and accepting it leaves the
  // stage alone.
  second.dealId = secondDeal;
  second.nextStep = "Book the site visit";
  second.expiresAt = proto::Timestamp::fromMillisUtc(now + 26 * kHourMs);
  demo.secondProposal = crm.addDealProposal(second);
  model.postCrmProposal(demo.agentRoom, demo.agent, demo.secondProposal);
  return demo;
}

}  // namespace kiv::testserver
