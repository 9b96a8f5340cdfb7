#pragma once
// The CRM of the demo account: two spaces (the first with an agent room), a segment the demo
// user manages and one it only views, a pipeline whose stages arrive out of order, 40 deals in
// RUB and USD (some overdue, some closed), and companies with contacts, documents and activities;
// then three small spaces for the company list and the new deal form's refusals.
#include <cstdint>

#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

struct CrmDemo {
  std::int64_t salesSpace = 0;
  std::int64_t renewalsSpace = 0;
  std::int64_t agentRoom = 0;
  std::int64_t managedSegment = 0;
  std::int64_t viewedSegment = 0;
  std::int64_t pipeline = 0;
  int deals = 0;
  // The first deal: seven activities, two contacts and a document of each form.
  std::int64_t showcaseDeal = 0;
  std::int64_t showcaseCompany = 0;
  // A space of 230 companies, one without companies and one without an open stage.
  std::int64_t manyCompaniesSpace = 0;
  std::int64_t noCompaniesSpace = 0;
  std::int64_t noOpenStageSpace = 0;
  // The agent's two proposals in its room (the first about the showcase deal), and the
  // showcase deal's own room with some history.
  UserId agent = 0;
  std::int64_t firstProposal = 0;
  std::int64_t secondProposal = 0;
  std::int64_t showcaseDealRoom = 0;
};

CrmDemo seedCrmDemo(Model& model, const DemoSeed& seed);

}  // namespace kiv::testserver
