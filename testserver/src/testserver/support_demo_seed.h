#pragma once
// The support side of the demo account: products (one key held by two tenants), a team the
// demo user owns with operators, a bot, an escalation operator and a tenant-support member,
// a team it only serves on, a product where it could create one; tickets and tasks of every
// kind and stage, with and without threads, unread as many replies as their threads hold; a
// room with its own tasks; object rooms named and nameless, joined and not.
#include <cstdint>
#include <vector>

#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

struct SupportDemo {
  // Owned by the demo user / served as an operator / without a team.
  std::string ownedProduct = "acme";
  std::string servedProduct = "helpdesk";
  std::string candidateProduct = "orbit";
  // A key of two tenants ("kiv" and "partner").
  std::string sharedProduct = "shared";
  std::int64_t tasksRoom = 0;
  std::vector<std::int64_t> objectRooms;
  int tickets = 0;
  int tasks = 0;
};

SupportDemo seedSupportDemo(Model& model, const DemoSeed& seed);

}  // namespace kiv::testserver
