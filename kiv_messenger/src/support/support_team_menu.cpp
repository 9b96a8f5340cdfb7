/*
 * Sorts the user's products into those whose support team answers and those that refuse the user
 * as a non-member, and caches both lists. load() returns the cached members, joins the load in
 * progress, or starts a detached gather() that probes the products through a few workers. All of
 * it works on a shared State, so a gather can finish after the menu is gone. invalidate() and
 * createTeam() raise the generation, and a gather writes the cache only if the generation is still
 * the one it started with.
 */
#include "support/support_team_menu.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "async/completion.h"
#include "async/detach.h"
#include "chat_actions/exception_kind.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

// members without a value means nothing is cached; an empty list is a cached result and stops
// further probing.
struct SupportTeamMenu::State {
  Deps deps;
  std::optional<std::vector<SupportTeamProduct>> members;
  std::optional<std::vector<SupportTeamProduct>> candidates;
  std::optional<async::Completion<std::vector<SupportTeamProduct>>> pending;
  std::uint64_t generation = 0;
  int peak = 0;
};

namespace {

using Products = std::vector<SupportTeamProduct>;

enum class Probe : std::uint8_t { none, member, candidate };

struct ProbeRun {
  std::vector<proto::Product> products;
  std::vector<Probe> outcome;
  std::shared_ptr<SupportTeamRpc> rpc;
  std::size_t next = 0;
  int inFlight = 0;
  int* peak = nullptr;
};

// Takes the next product until none is left; a few of these run side by side.
QCoro::Task<> probeWorker(std::shared_ptr<ProbeRun> run, std::shared_ptr<int> peakHolder) {
  while (run->next < run->products.size()) {
    // No wait lies between the check and this step, so workers resumed on one thread each get a
    // different index; results go back by index, whatever order the answers come in.
    const std::size_t i = run->next++;
    ++run->inFlight;
    *peakHolder = std::max(*peakHolder, run->inFlight);
    Probe result = Probe::none;
    try {
      auto asking = run->rpc->getSupportTeam(QString::fromStdString(run->products[i].externalKey));
      const proto::SupportTeamView team = co_await asking;
      (void)team;
      result = Probe::member;
    } catch (...) {
      result = failedWith<proto::NotSupportTeamMemberException>(std::current_exception()) ? Probe::candidate : Probe::none;
    }
    --run->inFlight;
    run->outcome[i] = result;
  }
}

// Case counts: "B" sorts before "a".
Products sortedByKey(Products list) {
  // Plain code-unit order of the keys, as the server's own sorting would give.
  std::stable_sort(list.begin(), list.end(), [](const SupportTeamProduct& a, const SupportTeamProduct& b) {
    return QString::compare(a.externalKey, b.externalKey, Qt::CaseSensitive) < 0;
  });
  return list;
}

}  // namespace

SupportTeamMenu::SupportTeamMenu(Deps deps) : state_(std::make_shared<State>()) {
  if (!deps.products) {
    deps.products = []() -> QCoro::Task<std::vector<proto::Product>> {
      return KivMessenger::rooms().availableProducts();
    };
  }
  if (!deps.rpc) {
    // Called for each gather and createTeam, inside their try blocks, so a failure to get the
    // client is caught there.
    deps.rpc = []() -> std::shared_ptr<SupportTeamRpc> {
      return std::make_shared<ClientSupportTeamRpc>(KivMessenger::runtime().sharedClient());
    };
  }
  state_->deps = std::move(deps);
}

SupportTeamMenu::~SupportTeamMenu() = default;

const std::optional<Products>& SupportTeamMenu::candidates() const { return state_->candidates; }
const std::optional<Products>& SupportTeamMenu::members() const { return state_->members; }
int SupportTeamMenu::peakProbes() const { return state_->peak; }

void SupportTeamMenu::invalidate() {
  state_->members.reset();
  state_->candidates.reset();
  // Callers already waiting hold their own copy of the completion and still get their answer; the
  // next load() starts a new gather.
  state_->pending.reset();
  ++state_->generation;
}

namespace {

QCoro::Task<> gather(std::shared_ptr<SupportTeamMenu::State> state, async::Completion<Products> done);

}  // namespace

QCoro::Task<Products> SupportTeamMenu::load() {
  std::shared_ptr<State> state = state_;
  if (state->members) {
    Products cached = *state->members;
    co_return cached;
  }
  // Held here: a gather that finishes at once clears the pending mark before this awaits it.
  std::optional<async::Completion<Products>> waiting = state->pending;
  if (!waiting) {
    async::Completion<Products> done;
    // Set before gather() is called, because a QCoro task starts running at the call and may reach
    // its check of pending straight away.
    state->pending = done;
    waiting = done;
    auto gathering = gather(state, done);
    async::detach(std::move(gathering));
  }
  const async::Completion<Products> joined = *waiting;
  Products members = co_await joined;
  co_return members;
}

namespace {

QCoro::Task<> gather(std::shared_ptr<SupportTeamMenu::State> state, async::Completion<Products> done) {
  const std::uint64_t generation = state->generation;
  Products members;
  Products candidates;
  try {
    auto run = std::make_shared<ProbeRun>();
    run->rpc = state->deps.rpc();
    auto listing = state->deps.products();
    auto awaited = co_await listing;
    run->products = std::move(awaited);
    run->outcome.assign(run->products.size(), Probe::none);
    auto peak = std::make_shared<int>(0);
    std::vector<QCoro::Task<>> workers;
    // With 20 products 8 workers run, with 3 products 3, and with none the lists stay empty.
    const std::size_t count = std::min<std::size_t>(run->products.size(), SupportTeamMenu::kMaxProbes);
    workers.reserve(count);
    // Each worker starts when it is created, so they overlap; the loop below only waits for them
    // in turn.
    for (std::size_t w = 0; w < count; ++w) workers.push_back(probeWorker(run, peak));
    for (auto& worker : workers) co_await worker;
    state->peak = std::max(state->peak, *peak);
    for (std::size_t i = 0; i < run->products.size(); ++i) {
      const auto& p = run->products[i];
      SupportTeamProduct product{QString::fromStdString(p.externalKey), QString::fromStdString(p.displayName)};
      if (run->outcome[i] == Probe::member) members.push_back(product);
      if (run->outcome[i] == Probe::candidate) candidates.push_back(product);
    }
  } catch (...) {
    // No runtime, no rooms facade, or the product list failed: what was gathered stands.
  }
  members = sortedByKey(std::move(members));
  candidates = sortedByKey(std::move(candidates));
  if (state->generation == generation) {
    state->members = members;
    state->candidates = candidates;
    if (state->pending && *state->pending == done) state->pending.reset();
  }
  // Comes after the cache is written, and also for an outdated gather, or its callers would wait
  // forever.
  done.complete(std::move(members));
}

}  // namespace

QCoro::Task<bool> SupportTeamMenu::createTeam(QString productKey) {
  std::shared_ptr<State> state = state_;
  try {
    std::shared_ptr<SupportTeamRpc> rpc = state->deps.rpc();
    auto creating = rpc->createTeam(productKey);
    const proto::SupportTeamView team = co_await creating;
    (void)team;
  } catch (...) {
    co_return false;
  }
  // Reached only after success; a failed creation returns above and leaves the cached lists in
  // place.
  state->members.reset();
  state->candidates.reset();
  state->pending.reset();
  ++state->generation;
  co_return true;
}

}  // namespace kiv::messenger
