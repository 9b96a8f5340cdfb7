#pragma once
// Which of the user's available products have the user on their support team, and in which the
// user could create one. The settings page owns one and shows its support-team rows from it.
//
//   SupportTeamMenu menu;                      // over the installed runtime
//   auto products = co_await menu.load();      // members, sorted by key; cached
//   menu.candidates();                         // where a team may be created
//   menu.invalidate();                         // after a visit to a team's page
//
// A load asks for the available products and probes each with getSupportTeam, at most
// kMaxProbes at a time: an answer makes a member product, NotSupportTeamMemberException a
// candidate, any other failure drops the product. Loads never fail towards the caller; what was
// gathered is cached (also when empty) until invalidate(). A load during a pending one joins
// it. A load that began before the latest invalidate() answers its callers but leaves the
// cache and the pending mark alone, so a team just left is not listed again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "support/support_rpc.h"

namespace kiv::messenger {

struct SupportTeamProduct {
  QString externalKey;
  QString displayName;
  bool operator==(const SupportTeamProduct&) const = default;
};

class SupportTeamMenu {
 public:
  static constexpr int kMaxProbes = 8;

  struct Deps {
    // The products available to the user; the rooms facade's when empty.
    std::function<QCoro::Task<std::vector<proto::Product>>()> products;
    // An adapter without a tenant key; over the runtime's client when empty (its state error
    // without one).
    std::function<std::shared_ptr<SupportTeamRpc>()> rpc;
  };

  explicit SupportTeamMenu(Deps deps = {});
  ~SupportTeamMenu();
  SupportTeamMenu(const SupportTeamMenu&) = delete;
  SupportTeamMenu& operator=(const SupportTeamMenu&) = delete;

  QCoro::Task<std::vector<SupportTeamProduct>> load();
  // Of the last load that wrote the cache; none before.
  const std::optional<std::vector<SupportTeamProduct>>& candidates() const;
  const std::optional<std::vector<SupportTeamProduct>>& members() const;
  // Creates the product's team with the user as owner; true on success (the cache is dropped).
  QCoro::Task<bool> createTeam(QString productKey);
  void invalidate();

  // The most probes that were in flight at once, over this menu's life.
  int peakProbes() const;

  // Shared with running loads, which may outlive the menu.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::messenger
