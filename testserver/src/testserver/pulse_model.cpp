/*
 * Keeps the state of a monitoring service for a test server: a tree of folders, the monitors in it
 * (heartbeats or TLS probes), and their members, incidents, alert rules and probe allowlist. A
 * call made for a user first checks that user's access and role, then validates the input, then
 * changes the maps, and where others must hear of it sends an event through onEvent. Roles flow
 * down the folder tree: effective() works out the strongest one, and both the rights checks and
 * the choice of event recipients rest on it. Seeding and admin calls skip the rights checks and
 * set state directly. Ids for all kinds of records come from the one counter nextId_, and times
 * come from the owning Model's clock.
 */
#include "testserver/pulse_model.h"

#include <algorithm>

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QString>

namespace kiv::testserver {

namespace {

// Resets what checks have recorded, including both streak counters, and leaves the target, the
// validation settings and the warning limits alone. updateTlsProbeTarget depends on this so that a
// certificate seen at one host is not reported for another.
void clearObservations(proto::PulseTlsProbe& p) {
  p.lastCheckAt.reset();
  p.lastSuccessAt.reset();
  p.lastLatencyMs.reset();
  p.lastThumbprint.reset();
  p.lastNotBefore.reset();
  p.lastNotAfter.reset();
  p.lastSubject.reset();
  p.lastIssuer.reset();
  p.lastSans.reset();
  p.lastTlsVersion.reset();
  p.lastPolicyErrors.reset();
  p.consecutiveFailures = 0;
  p.consecutiveSuccesses = 0;
}

// Ranks grow with the rights they carry, so a check is a plain comparison: an owner passes a test
// for kAdmin or kViewer. Zero, from roleRank, means no role.
constexpr int kViewer = 1;
constexpr int kAdmin = 2;
constexpr int kOwner = 3;

// Gives 0 for text that is no role, the empty string included. setMember uses that 0 to refuse bad
// input, and removeMember passes "" to requireNotLastOwner so that a removal counts as a drop to
// no role.
int roleRank(const std::string& role) {
  if (role == "owner") return kOwner;
  if (role == "admin") return kAdmin;
  if (role == "viewer") return kViewer;
  return 0;
}

// The way back from roleRank, used for error texts and for the role shown in member and access
// lists.
const char* roleName(int rank) {
  switch (rank) {
    case kOwner: return "owner";
    case kAdmin: return "admin";
    default: return "viewer";
  }
}

// Draws 24 bytes from the system's random generator, bounded(256) giving 0 to 255 for each. Base64
// turns 3 bytes into 4 characters, so the token is "pt_" plus 32 characters, 35 in all. The URL
// alphabet uses - and _ in place of + and /, so the token can stand in a URL without escaping.
std::string newBeatToken() {
  QByteArray bytes(24, Qt::Uninitialized);
  for (auto& b : bytes) b = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return "pt_" + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                     .toStdString();
}

// SHA-256 as 64 hex characters. issueToken stores this value and tokenMatches compares against it,
// so both must go through this function or issued tokens stop matching.
std::string beatTokenHash(const std::string& token) {
  return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// An address with an optional mask as a network; none for a host name.
std::optional<std::pair<QHostAddress, int>> networkOf(const std::string& address,
                                                      std::optional<std::int64_t> prefix) {
  // setAddress only parses literals and looks nothing up, so a host name ends here with no
  // network. Without a mask the result covers the single address: 32 bits for IPv4, 128 for IPv6.
  // The mask is not checked against the family here; addProbeAllowlistEntry does that before it
  // uses one.
  QHostAddress ip;
  if (!ip.setAddress(QString::fromStdString(address))) return std::nullopt;
  const int full = ip.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
  return std::make_pair(ip, prefix ? static_cast<int>(*prefix) : full);
}

bool overlaps(const std::pair<QHostAddress, int>& a, const std::pair<QHostAddress, int>& b) {
  if (a.first.protocol() != b.first.protocol()) return false;
  return a.first.isInSubnet(b.first, b.second) || b.first.isInSubnet(a.first, a.second);
}

// Equal has_value() results mean both ids were given or neither was, and both cases are refused.
void requireOneTarget(std::optional<std::int64_t> folderId, std::optional<std::int64_t> monitorId) {
  if (folderId.has_value() == monitorId.has_value())
    throw BadRequest("give exactly one of folderId and monitorId");
}

// Accepts lists such as "30,14,7". There the commas are found at 2 and 5, the last search runs to
// the end at 6, and start becomes 7, which ends the loop. Spaces, signs and empty parts are
// refused; order and duplicates are not looked at.
void requireThresholdDays(const std::string& text) {
  if (text.empty()) throw BadRequest("thresholdDays is empty");
  std::size_t start = 0;
  // The test is <= and not < so that a trailing comma is noticed: for "30," start becomes 3, equal
  // to the size, and the empty part after the comma is then refused.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    // The order of these tests matters. std::stoi runs only on one to four digits, so it can
    // neither fail to parse nor overflow; the largest value is 9999. The last test refuses "0" and
    // "000".
    if (part.empty() || part.size() > 4 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) < 1)
      throw BadRequest("thresholdDays must be positive day counts separated by commas");
    start = comma + 1;
  }
}

}  // namespace

// Creates the PulseModel on first use and returns the same one afterwards. It holds a reference to
// this Model for the clock, the contact cards and the base URL, so it must not outlive it.
PulseModel& Model::pulse() {
  if (!pulse_) pulse_ = std::make_shared<PulseModel>(*this);
  return *pulse_;
}

PulseModel::PulseModel(Model& model) : model_(model) {}

// Rows of network, mask and reason, the shape in which addProbeAllowlistEntry reads its denied
// ranges; there the reason becomes the text of the refusal. The masks 32 and 128 name one single
// address, yet a wider entry that contains that address still overlaps it.
std::vector<PulseDeniedRange> PulseModel::defaultDeniedRanges() {
  return {{"127.0.0.0", 8, "loopback addresses are not probed"},
          {"::1", 128, "loopback addresses are not probed"},
          {"169.254.0.0", 16, "link-local addresses are not probed"},
          {"fe80::", 10, "link-local addresses are not probed"},
          {"0.0.0.0", 32, "the unspecified address is not a target"},
          {"::", 128, "the unspecified address is not a target"}};
}

// ---- rights

bool PulseModel::hasAccess(UserId user) const {
  return access_.count(user) != 0 || admins_.count(user) != 0;
}

// The gate for each call made on behalf of a user, either directly or through requireRole. It
// throws a different exception type from a missing role, so a client can tell "no monitoring at
// all" from "not on this item".
void PulseModel::requireAccess(UserId user) const {
  if (!hasAccess(user))
    throw proto::MessengerNotAuthenticatedException(std::string("no access to monitoring"));
}

// Lists the given folder and its ancestors, nearest first; no folder gives an empty list. An
// unknown id ends the walk. The size test stops a loop of parents: with two folders naming each
// other the walk ends after three entries instead of running on.
std::vector<std::int64_t> PulseModel::folderChain(std::optional<std::int64_t> folderId) const {
  std::vector<std::int64_t> chain;
  while (folderId) {
    auto it = folders_.find(*folderId);
    if (it == folders_.end() || chain.size() > folders_.size()) break;
    chain.push_back(*folderId);
    folderId = it->second.parentId;
  }
  return chain;
}

// Finds the strongest role a user holds on a target, from the direct member row and from the rows
// of the folders above it. Viewer on a monitor and admin on folder 5 above it gives admin, with
// fromFolder 5. Being a tenant admin adds nothing here: roles come from member rows alone.
PulseModel::Effective PulseModel::effective(UserId user, Target target) const {
  Effective best;
  auto direct = members_.find(target);
  if (direct != members_.end()) {
    if (auto m = direct->second.find(user); m != direct->second.end())
      best.rank = roleRank(m->second.first);
  }
  // The walk starts one level up, at a folder's parent or a monitor's folder, because the target's
  // own row was read above. Starting at the target itself would mark a direct role as inherited.
  std::optional<std::int64_t> above;
  if (target.first) {
    auto f = folders_.find(target.second);
    if (f != folders_.end()) above = f->second.parentId;
  } else {
    auto m = monitors_.find(target.second);
    if (m != monitors_.end()) above = m->second.monitor.folderId;
  }
  for (std::int64_t id : folderChain(above)) {
    auto members = members_.find({true, id});
    if (members == members_.end()) continue;
    auto m = members->second.find(user);
    if (m == members->second.end()) continue;
    const int rank = roleRank(m->second.first);
    // Strictly greater, so on a tie the direct role wins over an inherited one and the nearer
    // folder over the farther one. This decides what member lists show as inherited.
    if (rank > best.rank) best = {rank, id};
  }
  return best;
}

// Checks access, then existence, then rank. A missing target and a missing role give the same
// error, so the answer does not reveal whether an id exists. Once this returns the target is known
// to exist, and callers rely on that when they look it up afterwards.
void PulseModel::requireRole(UserId user, Target target, int rank) const {
  requireAccess(user);
  const bool exists =
      target.first ? folders_.count(target.second) != 0 : monitors_.count(target.second) != 0;
  if (!exists || effective(user, target).rank < rank)
    throw Forbidden(std::string("needs the role ") + roleName(rank) + " on this " +
                    (target.first ? "folder" : "monitor"));
}

// The top level has no folder whose members could grant a right, so there tenant admins decide.
// Inside a folder admin on that folder is enough, held directly or inherited, and a tenant admin
// needs it too.
void PulseModel::requireCreateIn(UserId user, std::optional<std::int64_t> folderId) const {
  requireAccess(user);
  if (!folderId) {
    if (!isAdmin(user)) throw Forbidden("only tenant admins create at the top level");
    return;
  }
  requireRole(user, {true, *folderId}, kAdmin);
}

// Returns a reference into monitors_, so changes through it are stored at once and it must not be
// used after that entry is erased. An unknown id throws Forbidden, the type requireRole uses for a
// missing target.
PulseModel::MonitorRow& PulseModel::monitorRow(std::int64_t id) {
  auto it = monitors_.find(id);
  if (it == monitors_.end()) throw Forbidden("no such monitor");
  return it->second;
}

// The same lookup for the const methods, which return copies of what they read.
const PulseModel::MonitorRow& PulseModel::monitorRow(std::int64_t id) const {
  auto it = monitors_.find(id);
  if (it == monitors_.end()) throw Forbidden("no such monitor");
  return it->second;
}

// Callers that act for a user run requireRole first, so for them the throw is only a backstop.
proto::PulseFolder& PulseModel::folder(std::int64_t id) {
  auto it = folders_.find(id);
  if (it == folders_.end()) throw Forbidden("no such folder");
  return it->second;
}

// Turns the pair of optional ids into the key used by members_: true with a folder id, false with
// a monitor id. The flag keeps the two kinds apart. Existence is not checked, so requireRole has
// to follow where it matters.
PulseModel::Target PulseModel::scopeOf(std::optional<std::int64_t> folderId,
                                       std::optional<std::int64_t> monitorId) const {
  requireOneTarget(folderId, monitorId);
  return folderId ? Target{true, *folderId} : Target{false, *monitorId};
}

// ---- events

std::set<UserId> PulseModel::interested(Target target) const {
  std::set<UserId> users;
  for (UserId u : access_) {
    if (effective(u, target).rank >= kViewer) users.insert(u);
  }
  for (UserId u : admins_) {
    if (effective(u, target).rank >= kViewer) users.insert(u);
  }
  return users;
}

// Sends one event per user, after the change, with a copy of the monitor as it now stands. The
// parameter also adds users who can no longer see the monitor but must still hear of the change;
// merging into a set keeps someone in both groups from getting it twice.
void PulseModel::publishMonitor(const MonitorRow& row, const std::string& type,
                                std::optional<std::int64_t> incidentId, std::set<UserId> also) {
  if (!onEvent) return;
  std::set<UserId> users = interested({false, *row.monitor.id});
  users.merge(also);
  for (UserId u : users) {
    proto::PulseEvent event{.eventType = type,
                            .monitor = row.monitor,
                            .incidentId = incidentId,
                            .serverTimestamp = model_.now(),
                            .recipientMessengerUserId = u};
    onEvent(u, event);
  }
}

// Carries no monitor or folder, only the notice that the user's rights have changed; the client
// has to fetch its lists again to learn how.
void PulseModel::publishAccessChanged(UserId user) {
  if (!onEvent) return;
  onEvent(user, proto::PulseEvent{.eventType = "access.changed",
                                  .serverTimestamp = model_.now(),
                                  .recipientMessengerUserId = user});
}

// ---- folders

std::vector<proto::PulseFolder> PulseModel::listFolders(UserId user) const {
  requireAccess(user);
  std::vector<proto::PulseFolder> out;
  for (const auto& [id, f] : folders_) {
    if (effective(user, {true, id}).rank >= kViewer) out.push_back(f);
  }
  return out;
}

// Makes the creator a direct owner, so a new folder starts with someone who can manage its
// members, even when the creator was only admin on the parent. The member row is written before
// the event, so a client that reloads on it finds the folder.
proto::PulseFolder PulseModel::createFolder(UserId user, const std::string& name,
                                            std::optional<std::int64_t> parentId) {
  requireCreateIn(user, parentId);
  if (name.empty()) throw BadRequest("a folder needs a name");
  proto::PulseFolder f{.id = nextId_++,
                       .tenantId = tenantId_,
                       .parentId = parentId,
                       .name = name,
                       .sortOrder = 0,
                       .createdAt = model_.now()};
  folders_[*f.id] = f;
  members_[{true, *f.id}][user] = {"owner", model_.now()};
  publishAccessChanged(user);
  return f;
}

// Admin is enough to rename, while deletion needs an owner. The name is checked before the row is
// touched.
proto::PulseFolder PulseModel::renameFolder(UserId user, std::int64_t id, const std::string& name) {
  requireRole(user, {true, id}, kAdmin);
  if (name.empty()) throw BadRequest("a folder needs a name");
  proto::PulseFolder& f = folder(id);
  f.name = name;
  return f;
}

// Only an empty folder can go, so no subfolder or monitor is left pointing at a missing parent.
// Both loops run before the first change, and a refusal leaves everything as it was. The ids
// compared are optional, so top-level items do not match.
void PulseModel::deleteFolder(UserId user, std::int64_t id) {
  requireRole(user, {true, id}, kOwner);
  for (const auto& [_, f] : folders_) {
    if (f.parentId == id) throw Forbidden("the folder is not empty");
  }
  for (const auto& [_, m] : monitors_) {
    if (m.monitor.folderId == id) throw Forbidden("the folder is not empty");
  }
  // The members must be noted before their rows are erased, since those rows are the only record
  // of whom to tell. The events go out last, when the folder is already gone.
  std::set<UserId> affected;
  if (auto members = members_.find({true, id}); members != members_.end()) {
    for (const auto& [u, _] : members->second) affected.insert(u);
    members_.erase(members);
  }
  folders_.erase(id);
  for (UserId u : affected) publishAccessChanged(u);
}

// ---- monitors

std::vector<proto::PulseMonitor> PulseModel::listMonitors(UserId user) const {
  requireAccess(user);
  std::vector<proto::PulseMonitor> out;
  for (const auto& [id, row] : monitors_) {
    if (effective(user, {false, id}).rank >= kViewer) out.push_back(row.monitor);
  }
  return out;
}

// Stores the full hash by monitor id and puts its first 16 characters into the monitor, where
// clients see them. The plain token is only returned, not kept. The map holds one hash per
// monitor, so issuing again replaces the former token. The row needs its id set but need not be in
// monitors_ yet.
std::string PulseModel::issueToken(MonitorRow& row) {
  std::string token = newBeatToken();
  const std::string hash = beatTokenHash(token);
  tokenHashes_[*row.monitor.id] = hash;
  row.monitor.tokenHash = hash.substr(0, 16);
  return token;
}

// Hashes the token given and compares the whole hash, not the 16 characters shown in the monitor.
// A monitor without a stored hash, such as a TLS probe, matches no token.
bool PulseModel::tokenMatches(std::int64_t monitorId, const std::string& token) const {
  auto it = tokenHashes_.find(monitorId);
  return it != tokenHashes_.end() && it->second == beatTokenHash(token);
}

// Joins the base URL and the path as they are, so the base has to bring its own trailing slash.
// For id 12 the path is pulse/beat/12 followed by the configured suffix. This answer is where the
// caller receives the plain token.
proto::PulseMonitorCreated PulseModel::created(const MonitorRow& row, std::string token) const {
  return proto::PulseMonitorCreated{.monitor = row.monitor,
                                    .token = std::move(token),
                                    .beatUrl = model_.publicBaseUrl() + "pulse/beat/" +
                                               std::to_string(*row.monitor.id) + beatUrlSuffix_};
}

// Creates a heartbeat monitor together with its beat token. The caller must keep the token from
// the answer: later reads give only the shortened hash, and a lost one can only be replaced
// through rotateToken.
proto::PulseMonitorCreated PulseModel::createMonitor(UserId user, const std::string& name,
                                                     std::optional<std::int64_t> folderId,
                                                     std::int64_t periodSeconds,
                                                     std::int64_t graceSeconds) {
  requireCreateIn(user, folderId);
  if (name.empty() || periodSeconds < 1 || graceSeconds < 0)
    throw BadRequest("a monitor needs a name, a period of at least 1 s and a grace of 0 s or more");
  MonitorRow row;
  row.monitor = proto::PulseMonitor{.id = nextId_++,
                                    .tenantId = tenantId_,
                                    .folderId = folderId,
                                    .name = name,
                                    .periodSeconds = periodSeconds,
                                    .graceSeconds = graceSeconds,
                                    .createdBy = user,
                                    .createdAt = model_.now()};
  const std::int64_t id = *row.monitor.id;
  // Must come before the row is copied into monitors_, because it also fills in the shortened hash
  // that the stored monitor shows.
  std::string token = issueToken(row);
  monitors_[id] = row;
  // The owner row has to exist before publishMonitor runs, which picks recipients by role; for a
  // top-level monitor there is no folder from which the creator could inherit one.
  members_[{false, id}][user] = {"owner", model_.now()};
  publishAccessChanged(user);
  publishMonitor(monitors_[id], "monitor.created");
  return created(monitors_[id], std::move(token));
}

// An absent argument leaves its field alone. All given values are checked before the first is
// written, so a bad grace does not leave a new name behind.
proto::PulseMonitor PulseModel::updateMonitor(UserId user, std::int64_t id,
                                              std::optional<std::string> name,
                                              std::optional<std::int64_t> periodSeconds,
                                              std::optional<std::int64_t> graceSeconds) {
  requireRole(user, {false, id}, kAdmin);
  if ((name && name->empty()) || (periodSeconds && *periodSeconds < 1) ||
      (graceSeconds && *graceSeconds < 0))
    throw BadRequest("a monitor needs a name, a period of at least 1 s and a grace of 0 s or more");
  MonitorRow& row = monitorRow(id);
  if (name) row.monitor.name = *name;
  if (periodSeconds) row.monitor.periodSeconds = *periodSeconds;
  if (graceSeconds) row.monitor.graceSeconds = *graceSeconds;
  publishMonitor(row, "monitor.changed");
  return row.monitor;
}

// Needs owner on the monitor and the right to create at the destination, so nobody can push a
// monitor into a folder they do not administer. Direct member rows move along with it, while
// inherited roles change with the new folder.
proto::PulseMonitor PulseModel::moveMonitor(UserId user, std::int64_t id,
                                            std::optional<std::int64_t> folderId) {
  requireRole(user, {false, id}, kOwner);
  requireCreateIn(user, folderId);
  MonitorRow& row = monitorRow(id);
  // Taken before folderId changes. Users who saw the monitor only through the old folder would
  // otherwise not be told that it moved; those of the new folder are found by publishMonitor
  // afterwards.
  const std::set<UserId> before = interested({false, id});
  row.monitor.folderId = folderId;
  publishMonitor(row, "monitor.changed", std::nullopt, before);
  return row.monitor;
}

// Pausing keeps the status and only sets the flag. Each call stamps lastChangeAt, even when the
// flag already had that value.
proto::PulseMonitor PulseModel::setPaused(UserId user, std::int64_t id, bool paused) {
  requireRole(user, {false, id}, kAdmin);
  MonitorRow& row = monitorRow(id);
  row.monitor.paused = paused;
  row.monitor.lastChangeAt = model_.now();
  publishMonitor(row, "monitor.changed");
  return row.monitor;
}

// Gives the monitor a new token while id, members and history stay. TLS probes are turned away,
// since nothing sends beats for them.
proto::PulseMonitorCreated PulseModel::rotateToken(UserId user, std::int64_t id) {
  requireRole(user, {false, id}, kAdmin);
  MonitorRow& row = monitorRow(id);
  if (row.monitor.kind != "heartbeat") throw BadRequest("only heartbeat monitors have a token");
  std::string token = issueToken(row);  // the old one stops working here
  publishMonitor(row, "monitor.changed");
  return created(row, std::move(token));
}

// Removes the monitor with what hangs on it: token hash, direct member rows, incidents and the
// rules scoped to it. Rules for a folder or for everything stay.
void PulseModel::deleteMonitor(UserId user, std::int64_t id) {
  requireRole(user, {false, id}, kOwner);
  // A copy on purpose: the events below still need the monitor's data after its entry is erased.
  // The recipients are likewise gathered first, while the monitor and its member rows still exist.
  MonitorRow row = monitorRow(id);
  const std::set<UserId> before = interested({false, id});
  monitors_.erase(id);
  tokenHashes_.erase(id);
  members_.erase({false, id});
  std::erase_if(incidents_, [id](const auto& i) { return i.second.monitorId == id; });
  std::erase_if(rules_, [id](const auto& r) { return r.second.scopeMonitorId == id; });
  // Does not go through publishMonitor, which would look for recipients in rows that are gone by
  // now.
  if (onEvent) {
    for (UserId u : before) {
      onEvent(u, proto::PulseEvent{.eventType = "monitor.deleted",
                                   .monitor = row.monitor,
                                   .serverTimestamp = model_.now(),
                                   .recipientMessengerUserId = u});
    }
  }
}

// ---- probes

void PulseModel::requireCovered(const std::string& host, std::int64_t port) const {
  const auto target = networkOf(host, std::nullopt);
  for (const auto& e : allowlist_) {
    if (e.port != port) continue;
    if (e.address == host && !e.prefixLength) return;
    // The host is a name, so only equal text counts. The continue keeps it away from the network
    // test below, which reads target.
    if (!target) {
      if (e.address == host) return;
      continue;
    }
    const auto entry = networkOf(e.address, e.prefixLength);
    if (entry && target->first.protocol() == entry->first.protocol() &&
        target->first.isInSubnet(entry->first, entry->second))
      return;
  }
  throw proto::ProbeTargetNotAllowedException(
      host, "no allowlist entry covers " + host + ":" + std::to_string(port));
}

// A monitor is a probe when its row holds probe data; heartbeats are skipped before the role is
// worked out.
std::vector<proto::PulseTlsProbe> PulseModel::listTlsProbes(UserId user) const {
  requireAccess(user);
  std::vector<proto::PulseTlsProbe> out;
  for (const auto& [id, row] : monitors_) {
    if (row.probe && effective(user, {false, id}).rank >= kViewer) out.push_back(*row.probe);
  }
  return out;
}

// Creates a monitor, its probe data and an empty expiry reminder in one step. The target is tested
// against the allowlist here and when it is changed, not later, so removing an entry leaves
// existing probes in place. No beat token is issued, so beat() refuses these monitors.
proto::PulseTlsProbe PulseModel::createTlsProbeMonitor(UserId user, const ProbeInput& in) {
  requireCreateIn(user, in.folderId);
  if (in.name.empty() || in.connectHost.empty() || in.port < 1 || in.port > 65535 ||
      in.periodSeconds < 1 || in.graceSeconds < 0 || in.timeoutSeconds < 1)
    throw BadRequest("a probe needs a name, a host, a port 1-65535 and positive periods");
  requireCovered(in.connectHost, in.port);
  MonitorRow row;
  // Taken ahead because three records share it: probe and reminder have ids of their own and point
  // back through monitorId. Callers address a probe by the monitor's id, not by the probe's.
  const std::int64_t id = nextId_++;
  row.monitor = proto::PulseMonitor{.id = id,
                                    .tenantId = tenantId_,
                                    .folderId = in.folderId,
                                    .name = in.name,
                                    .kind = "tlsProbe",
                                    .periodSeconds = in.periodSeconds,
                                    .graceSeconds = in.graceSeconds,
                                    .createdBy = user,
                                    .createdAt = model_.now()};
  row.probe = proto::PulseTlsProbe{.id = nextId_++,
                                   .monitorId = id,
                                   .connectHost = in.connectHost,
                                   .port = in.port,
                                   .serverName = in.serverName,
                                   .timeoutSeconds = in.timeoutSeconds,
                                   .validationMode = in.validationMode,
                                   .expectedSubject = in.expectedSubject,
                                   .expectedThumbprint = in.expectedThumbprint,
                                   .certificateSetKey = in.certificateSetKey,
                                   .warnBeforeDays = in.warnBeforeDays,
                                   .errorBeforeDays = in.errorBeforeDays,
                                   .failureThreshold = in.failureThreshold,
                                   .recoveryThreshold = in.recoveryThreshold,
                                   .createdAt = model_.now(),
                                   .updatedAt = model_.now()};
  row.reminder = proto::PulseExpiryReminder{
      .id = nextId_++, .monitorId = id, .updatedAt = model_.now()};
  monitors_[id] = row;
  members_[{false, id}][user] = {"owner", model_.now()};
  publishAccessChanged(user);
  publishMonitor(monitors_[id], "monitor.created");
  return *monitors_[id].probe;
}

// Gives an empty result for a heartbeat monitor, so a caller with the viewer role can ask about
// any visible monitor.
std::optional<proto::PulseTlsProbe> PulseModel::getTlsProbe(UserId user,
                                                            std::int64_t monitorId) const {
  requireRole(user, {false, monitorId}, kViewer);
  return monitorRow(monitorId).probe;
}

// Asks for owner, a step above the admin role needed for other edits, since this decides where the
// server would connect. Absent arguments keep the current values.
proto::PulseTlsProbe PulseModel::updateTlsProbeTarget(UserId user, std::int64_t monitorId,
                                                      std::optional<std::string> connectHost,
                                                      std::optional<std::int64_t> port,
                                                      std::optional<std::string> serverName) {
  requireRole(user, {false, monitorId}, kOwner);
  MonitorRow& row = monitorRow(monitorId);
  if (!row.probe) throw BadRequest("the monitor is no TLS probe");
  const std::string host = connectHost.value_or(row.probe->connectHost);
  const std::int64_t p = port.value_or(row.probe->port);
  if (host.empty() || p < 1 || p > 65535) throw BadRequest("a host and a port 1-65535 are needed");
  // Tests the combined target: with only a new port given, the old host must be covered on that
  // port too. This comes before any write, so a refusal leaves the probe and its observations
  // unchanged.
  requireCovered(host, p);
  row.probe->connectHost = host;
  row.probe->port = p;
  if (serverName) row.probe->serverName = *serverName;
  // What was seen belonged to the old target.
  clearObservations(*row.probe);
  row.probe->updatedAt = model_.now();
  publishMonitor(row, "monitor.changed");
  return *row.probe;
}

// Updates the check and evaluation times and sends the event a client waits for. Status, last
// success and certificate data stay as they were; tests set those through setStatus and
// setProbeObservations.
proto::PulseTlsProbe PulseModel::runProbeNow(UserId user, std::int64_t monitorId) {
  requireRole(user, {false, monitorId}, kAdmin);
  MonitorRow& row = monitorRow(monitorId);
  if (!row.probe) throw BadRequest("the monitor is no TLS probe");
  // The target is never contacted: the check is recorded as run.
  row.probe->lastCheckAt = model_.now();
  row.monitor.lastEvaluatedAt = model_.now();
  publishMonitor(row, "monitor.changed");
  return *row.probe;
}

// ---- thresholds and reminders

std::vector<proto::PulseValueThreshold> PulseModel::listValueThresholds(
    UserId user, std::int64_t monitorId) const {
  requireRole(user, {false, monitorId}, kViewer);
  return monitorRow(monitorId).thresholds;
}

// Adds or replaces the limits for one value name, so a name occurs at most once in the list. All
// four limits are overwritten: leaving one out clears it and does not keep the old number. The id
// and creation time survive a replacement.
proto::PulseValueThreshold PulseModel::setValueThreshold(UserId user, std::int64_t monitorId,
                                                         const std::string& name,
                                                         std::optional<double> warnBelow,
                                                         std::optional<double> errorBelow,
                                                         std::optional<double> warnAbove,
                                                         std::optional<double> errorAbove) {
  requireRole(user, {false, monitorId}, kAdmin);
  if (name.empty()) throw BadRequest("a threshold needs a value name");
  auto& list = monitorRow(monitorId).thresholds;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.name == name; });
  if (it == list.end()) {
    list.push_back(proto::PulseValueThreshold{
        .id = nextId_++, .monitorId = monitorId, .name = name, .createdAt = model_.now()});
    // push_back may move the vector's storage, which makes the old iterator invalid, so it is
    // taken anew before the writes below.
    it = list.end() - 1;
  }
  it->warnBelow = warnBelow;
  it->errorBelow = errorBelow;
  it->warnAbove = warnAbove;
  it->errorAbove = errorAbove;
  return *it;
}

// A name that has no threshold is accepted and changes nothing.
void PulseModel::removeValueThreshold(UserId user, std::int64_t monitorId, const std::string& name) {
  requireRole(user, {false, monitorId}, kAdmin);
  std::erase_if(monitorRow(monitorId).thresholds, [&](const auto& t) { return t.name == name; });
}

// Empty for a heartbeat unless setReminderNotified has made a reminder for it; probes get theirs
// when they are created.
std::optional<proto::PulseExpiryReminder> PulseModel::getExpiryReminder(
    UserId user, std::int64_t monitorId) const {
  requireRole(user, {false, monitorId}, kViewer);
  return monitorRow(monitorId).reminder;
}

// Checks the text before a missing reminder is created, so bad input leaves no new record. The
// list is stored as given, not sorted or rewritten.
proto::PulseExpiryReminder PulseModel::setExpiryThresholds(UserId user, std::int64_t monitorId,
                                                           const std::string& thresholdDays) {
  requireRole(user, {false, monitorId}, kAdmin);
  MonitorRow& row = monitorRow(monitorId);
  if (!row.probe) throw BadRequest("the monitor is no TLS probe");
  requireThresholdDays(thresholdDays);
  if (!row.reminder)
    row.reminder = proto::PulseExpiryReminder{.id = nextId_++, .monitorId = monitorId};
  row.reminder->thresholdDays = thresholdDays;
  row.reminder->updatedAt = model_.now();
  return *row.reminder;
}

// ---- incidents

std::vector<proto::PulseIncident> PulseModel::listIncidents(UserId user, std::int64_t monitorId,
                                                            std::int64_t limit) const {
  requireRole(user, {false, monitorId}, kViewer);
  // Needed for the loop below as well: it compares the size after adding, which is at least 1, so
  // a limit of 0 would never match and would return everything.
  if (limit < 1) throw BadRequest("limit must be at least 1");
  std::vector<proto::PulseIncident> out;
  for (auto it = incidents_.rbegin(); it != incidents_.rend(); ++it) {
    if (it->second.monitorId != monitorId) continue;
    out.push_back(it->second);
    if (static_cast<std::int64_t>(out.size()) == limit) break;
  }
  return out;
}

// The first user to acknowledge stays on record; a repeat returns the incident unchanged and sends
// no event. Rights come from the incident's monitor, which can only be known after the lookup, so
// general access is checked first. Acknowledging does not resolve the incident.
proto::PulseIncident PulseModel::ackIncident(UserId user, std::int64_t incidentId) {
  requireAccess(user);
  auto it = incidents_.find(incidentId);
  if (it == incidents_.end()) throw Forbidden("no such incident");
  requireRole(user, {false, it->second.monitorId}, kAdmin);
  if (!it->second.ackedBy) {
    it->second.ackedBy = user;
    it->second.ackedAt = model_.now();
    publishMonitor(monitorRow(it->second.monitorId), "incident.acked", incidentId);
  }
  return it->second;
}

// ---- rules

std::vector<proto::PulseAlertRule> PulseModel::listRules(UserId user) const {
  requireAccess(user);
  std::vector<proto::PulseAlertRule> out;
  for (const auto& [id, r] : rules_) {
    // This start value stands only for rules without a scope, which tenant admins see. For a
    // scoped rule it is overwritten by the role on the folder or monitor, so a tenant admin
    // without a role there does not see the rule.
    bool visible = isAdmin(user);
    if (r.scopeFolderId) visible = effective(user, {true, *r.scopeFolderId}).rank >= kViewer;
    if (r.scopeMonitorId) visible = effective(user, {false, *r.scopeMonitorId}).rank >= kViewer;
    if (visible) out.push_back(r);
  }
  return out;
}

// A rule covers one folder, one monitor or, with neither id, everything; who may make it depends
// on which. requireRole also makes sure that the scope exists. Rules are only stored and listed:
// openIncident does not consult them.
proto::PulseAlertRule PulseModel::createRule(UserId user, const RuleInput& in) {
  requireAccess(user);
  if (in.scopeFolderId && in.scopeMonitorId)
    throw BadRequest("a rule covers a folder, a monitor or everything");
  if (in.scopeFolderId) {
    requireRole(user, {true, *in.scopeFolderId}, kAdmin);
  } else if (in.scopeMonitorId) {
    requireRole(user, {false, *in.scopeMonitorId}, kAdmin);
  } else if (!isAdmin(user)) {
    throw Forbidden("only tenant admins make rules for everything");
  }
  if (in.minSeverity.empty()) throw BadRequest("minSeverity is empty");
  proto::PulseAlertRule r{.id = nextId_++,
                          .tenantId = tenantId_,
                          .scopeFolderId = in.scopeFolderId,
                          .scopeMonitorId = in.scopeMonitorId,
                          .minSeverity = in.minSeverity,
                          .roomId = in.roomId,
                          .botMessengerUserId = kAlertBotUserId,
                          .escalateAfterMinutes = in.escalateAfterMinutes,
                          .level1UserIds = in.level1UserIds,
                          .escalate2AfterMinutes = in.escalate2AfterMinutes,
                          .level2UserIds = in.level2UserIds,
                          .createdAt = model_.now()};
  rules_[*r.id] = r;
  return r;
}

// Asks for the same rights as createRule, based on the stored scope, so anyone who could make a
// rule for that scope can remove it, not just its creator.
void PulseModel::deleteRule(UserId user, std::int64_t id) {
  requireAccess(user);
  auto it = rules_.find(id);
  if (it == rules_.end()) throw Forbidden("no such rule");
  const auto& r = it->second;
  if (r.scopeFolderId) {
    requireRole(user, {true, *r.scopeFolderId}, kAdmin);
  } else if (r.scopeMonitorId) {
    requireRole(user, {false, *r.scopeMonitorId}, kAdmin);
  } else if (!isAdmin(user)) {
    throw Forbidden("only tenant admins delete rules for everything");
  }
  // Has to stay last, because r above refers into this entry.
  rules_.erase(it);
}

// ---- members

std::vector<proto::PulseMemberView> PulseModel::listMembers(
    UserId user, std::optional<std::int64_t> folderId,
    std::optional<std::int64_t> monitorId) const {
  const Target target = scopeOf(folderId, monitorId);
  requireRole(user, target, kViewer);
  std::set<UserId> people;
  if (auto direct = members_.find(target); direct != members_.end()) {
    for (const auto& [u, _] : direct->second) people.insert(u);
  }
  // at() cannot miss here, since requireRole has already found the target.
  std::optional<std::int64_t> above =
      target.first ? folders_.at(target.second).parentId : monitorRow(target.second).monitor.folderId;
  for (std::int64_t id : folderChain(above)) {
    if (auto m = members_.find({true, id}); m != members_.end()) {
      for (const auto& [u, _] : m->second) people.insert(u);
    }
  }
  std::vector<proto::PulseMemberView> out;
  for (UserId u : people) {
    const Effective e = effective(u, target);
    proto::PulseMemberView v{.messengerUserId = u,
                             .role = roleName(e.rank),
                             .inherited = e.fromFolder.has_value(),
                             .inheritedFromFolderId = e.fromFolder};
    if (auto card = model_.contactCard(u)) v.displayName = card->displayName;
    v.avatarUrl = model_.avatarUrlOf(u);
    // The date comes from the row that grants the role shown. For a direct viewer who is admin
    // through folder 5, the view says admin, inherited from 5, with the date of the row on folder
    // 5.
    const Target from = e.fromFolder ? Target{true, *e.fromFolder} : target;
    if (auto m = members_.find(from); m != members_.end()) {
      if (auto row = m->second.find(u); row != m->second.end()) v.addedAt = row->second.second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Throws if the change would leave the target without an owner. It passes at once when the new
// role is owner or when the member is no direct owner, as then no owner is lost. The target must
// exist, because at() is used below; both callers have run requireRole before.
void PulseModel::requireNotLastOwner(Target target, UserId member, const std::string& newRole) const {
  if (roleRank(newRole) == kOwner) return;
  auto direct = members_.find(target);
  if (direct == members_.end()) return;
  auto m = direct->second.find(member);
  if (m == direct->second.end() || roleRank(m->second.first) != kOwner) return;
  // Owners that stay: other direct owners, and owners inherited from above.
  for (const auto& [u, row] : direct->second) {
    if (u != member && roleRank(row.first) == kOwner) return;
  }
  std::optional<std::int64_t> above =
      target.first ? folders_.at(target.second).parentId : monitors_.at(target.second).monitor.folderId;
  for (std::int64_t id : folderChain(above)) {
    if (auto f = members_.find({true, id}); f != members_.end()) {
      for (const auto& [u, row] : f->second) {
        // Any owner above will do, the member included: someone who also owns a parent folder
        // remains owner of the target after losing the direct row. That is why u is not compared
        // with member here.
        if (roleRank(row.first) == kOwner) return;
      }
    }
  }
  throw proto::LastOwnerCannotDemoteException();
}

// Adds a member or changes a role. It does not grant access to monitoring: until grantAccess or
// setTenantAdmin is called for the member, the role has no effect on what they can open.
void PulseModel::setMember(UserId user, std::optional<std::int64_t> folderId,
                           std::optional<std::int64_t> monitorId, UserId member,
                           const std::string& role) {
  const Target target = scopeOf(folderId, monitorId);
  requireRole(user, target, kOwner);
  if (roleRank(role) == 0) throw BadRequest("role must be owner, admin or viewer");
  if (!model_.contactCard(member)) throw BadRequest("no such user");
  // Must run before the row is touched, because it reads the member's present role from it.
  requireNotLastOwner(target, member, role);
  auto& row = members_[target][member];
  // An empty role marks a row that operator[] has just created. Only then is the date set, so a
  // later change of role keeps the day the member was added.
  if (row.first.empty()) row.second = model_.now();
  row.first = role;
  publishAccessChanged(member);
}

// Takes away the direct row only; a role inherited from a folder above remains. Removing someone
// without a direct row does nothing and sends no event.
void PulseModel::removeMember(UserId user, std::optional<std::int64_t> folderId,
                              std::optional<std::int64_t> monitorId, UserId member) {
  const Target target = scopeOf(folderId, monitorId);
  requireRole(user, target, kOwner);
  // The empty role ranks 0, so removal passes the same test as a demotion.
  requireNotLastOwner(target, member, "");
  auto direct = members_.find(target);
  if (direct == members_.end() || direct->second.erase(member) == 0) return;
  publishAccessChanged(member);
}

// Gives the user's own strongest role on each visible folder and then each visible monitor, with
// inherited ones marked, so a client can decide what to offer without asking per item.
std::vector<proto::PulseAccessEntry> PulseModel::listMyAccess(UserId user) const {
  requireAccess(user);
  std::vector<proto::PulseAccessEntry> out;
  auto add = [&](bool isFolder, std::int64_t id) {
    const Effective e = effective(user, {isFolder, id});
    if (e.rank < kViewer) return;
    out.push_back(proto::PulseAccessEntry{.targetKind = isFolder ? "folder" : "monitor",
                                          .targetId = id,
                                          .role = roleName(e.rank),
                                          .inherited = e.fromFolder.has_value()});
  };
  for (const auto& [id, _] : folders_) add(true, id);
  for (const auto& [id, _] : monitors_) add(false, id);
  return out;
}

// ---- allowlist

std::vector<proto::PulseProbeAllowlistEntry> PulseModel::listProbeAllowlist(UserId user) const {
  requireAccess(user);
  return allowlist_;
}

proto::PulseProbeAllowlistEntry PulseModel::addProbeAllowlistEntry(
    UserId user, const std::string& address, std::optional<std::int64_t> prefixLength,
    std::int64_t port, std::optional<std::string> note) {
  requireAccess(user);
  if (!isAdmin(user)) throw Forbidden("only tenant admins edit the allowlist");
  if (address.empty()) throw proto::ProbeTargetNotAllowedException(address, "the address is empty");
  if (port < 1 || port > 65535)
    throw proto::ProbeTargetNotAllowedException(address, "the port must be 1 to 65535");
  const auto network = networkOf(address, std::nullopt);
  if (prefixLength) {
    const int bound = network && network->first.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
    if (!network || *prefixLength < 0 || *prefixLength > bound)
      throw proto::ProbeTargetNotAllowedException(address, "the mask does not fit the address");
  }
  if (network) {
    // The given mask takes the place of the full length that networkOf filled in, so the whole
    // wanted network is compared and not just its first address.
    const auto wanted = std::make_pair(network->first, prefixLength ? static_cast<int>(*prefixLength)
                                                                   : network->second);
    for (const auto& d : denied_) {
      const auto range = networkOf(d.network, d.prefixLength);
      if (range && overlaps(wanted, *range))
        throw proto::ProbeTargetNotAllowedException(address, d.reason);
    }
  } else {
    // Names are not resolved, so loopback can only be recognised by its reserved name. Lower case
    // catches "LocalHost", and the suffix with its dot catches "app.localhost" but not
    // "mylocalhost".
    const QString host = QString::fromStdString(address).toLower();
    if (host == u"localhost" || host.endsWith(u".localhost"))
      throw proto::ProbeTargetNotAllowedException(address, "loopback addresses are not probed");
  }
  // One entry per address and port: adding it again answers the one there.
  for (const auto& e : allowlist_) {
    if (e.address == address && e.port == port) return e;
  }
  seedAllowlistEntry(address, prefixLength, port, std::move(note));
  // seedAllowlistEntry notes the first tenant admin as creator; here the acting user is known and
  // replaces that. The stored entry is returned, as the copy handed back by the seeding call still
  // has the former value.
  allowlist_.back().createdBy = user;
  return allowlist_.back();
}

// An id that is not in the list is ignored. Probes made under the entry keep their target until
// someone changes it.
void PulseModel::removeProbeAllowlistEntry(UserId user, std::int64_t id) {
  requireAccess(user);
  if (!isAdmin(user)) throw Forbidden("only tenant admins edit the allowlist");
  std::erase_if(allowlist_, [id](const auto& e) { return e.id == id; });
}

// ---- admin

void PulseModel::grantAccess(UserId user, bool granted) {
  if (granted) {
    access_.insert(user);
  } else {
    access_.erase(user);
  }
  publishAccessChanged(user);
}

// Tenant admins may create at the top level, edit the allowlist and handle rules for everything.
// On existing folders and monitors they still need a member row.
void PulseModel::setTenantAdmin(UserId user, bool admin) {
  if (admin) {
    admins_.insert(user);
  } else {
    admins_.erase(user);
  }
  publishAccessChanged(user);
}

// Sets a role without an acting user and without the last-owner check. The caller must name an
// existing target and pass owner, admin or viewer, as neither is checked here. Unlike setMember it
// renews the date each time.
void PulseModel::grantRole(UserId user, std::optional<std::int64_t> folderId,
                           std::optional<std::int64_t> monitorId, const std::string& role) {
  const Target target = scopeOf(folderId, monitorId);
  auto& row = members_[target][user];
  row = {role, model_.now()};
  publishAccessChanged(user);
}

// Sets the status as if an evaluation had run. An absent text clears the old one.
void PulseModel::setStatus(std::int64_t monitorId, const std::string& status,
                           std::optional<std::string> statusText) {
  MonitorRow& row = monitorRow(monitorId);
  // Compared before the new status is written, so lastChangeAt marks a real change, while
  // lastEvaluatedAt moves on each call.
  if (row.monitor.status != status) row.monitor.lastChangeAt = model_.now();
  row.monitor.status = status;
  row.monitor.statusText = std::move(statusText);
  row.monitor.lastEvaluatedAt = model_.now();
  publishMonitor(row, "monitor.changed");
}

// Stores the text unchecked and counts as a beat for lastBeatAt, but leaves the status alone,
// unlike beat().
void PulseModel::setValues(std::int64_t monitorId, std::optional<std::string> valuesJson) {
  MonitorRow& row = monitorRow(monitorId);
  row.monitor.lastValuesJson = std::move(valuesJson);
  row.monitor.lastValuesAt = model_.now();
  row.monitor.lastBeatAt = model_.now();
  publishMonitor(row, "monitor.changed");
}

// Resolving an unknown or already resolved incident does nothing, so the first time stays and the
// event goes out once.
void PulseModel::resolveIncident(std::int64_t incidentId) {
  auto it = incidents_.find(incidentId);
  if (it == incidents_.end() || it->second.resolvedAt) return;
  it->second.resolvedAt = model_.now();
  publishMonitor(monitorRow(it->second.monitorId), "incident.resolved", incidentId);
}

// Takes over the observed fields only; target, settings and streak counters in seen are ignored.
// Fields that are empty in seen clear the stored ones. A monitor without a probe is skipped
// silently.
void PulseModel::setProbeObservations(std::int64_t monitorId, const proto::PulseTlsProbe& seen) {
  MonitorRow& row = monitorRow(monitorId);
  if (!row.probe) return;
  proto::PulseTlsProbe& p = *row.probe;
  p.lastCheckAt = seen.lastCheckAt;
  p.lastSuccessAt = seen.lastSuccessAt;
  p.lastLatencyMs = seen.lastLatencyMs;
  p.lastThumbprint = seen.lastThumbprint;
  p.lastNotBefore = seen.lastNotBefore;
  p.lastNotAfter = seen.lastNotAfter;
  p.lastSubject = seen.lastSubject;
  p.lastIssuer = seen.lastIssuer;
  p.lastSans = seen.lastSans;
  p.lastTlsVersion = seen.lastTlsVersion;
  p.lastPolicyErrors = seen.lastPolicyErrors;
  publishMonitor(row, "monitor.changed");
}

// Records which day threshold was last announced; an empty value clears it. Creates the reminder
// where there is none, and sends no event.
void PulseModel::setReminderNotified(std::int64_t monitorId, std::optional<std::int64_t> threshold) {
  MonitorRow& row = monitorRow(monitorId);
  if (!row.reminder) row.reminder = proto::PulseExpiryReminder{.id = nextId_++, .monitorId = monitorId};
  row.reminder->lastNotifiedThreshold = threshold;
  row.reminder->updatedAt = model_.now();
}

// Looks the monitor up first, so an unknown id throws before a number is used or an incident
// stored. The monitor's own status is not changed.
std::int64_t PulseModel::openIncident(std::int64_t monitorId, const std::string& severity) {
  MonitorRow& row = monitorRow(monitorId);
  const std::int64_t id = nextId_++;
  incidents_[id] = proto::PulseIncident{
      .id = id, .monitorId = monitorId, .openedAt = model_.now(), .severity = severity};
  publishMonitor(row, "incident.opened", id);
  return id;
}

// Appends an entry without the rights, range and duplicate checks of addProbeAllowlistEntry, which
// calls this after making them. With no tenant admin set, the creator is recorded as 0.
proto::PulseProbeAllowlistEntry PulseModel::seedAllowlistEntry(
    const std::string& address, std::optional<std::int64_t> prefixLength, std::int64_t port,
    std::optional<std::string> note) {
  const UserId by = admins_.empty() ? 0 : *admins_.begin();
  proto::PulseProbeAllowlistEntry e{.id = nextId_++,
                                    .address = address,
                                    .prefixLength = prefixLength,
                                    .port = port,
                                    .note = std::move(note),
                                    .createdBy = by,
                                    .createdAt = model_.now()};
  allowlist_.push_back(e);
  return e;
}


// Takes a beat from a monitored service, which proves itself by its token and not as a user. An
// unknown monitor and a wrong token both give false, so the sender cannot tell them apart. An
// accepted beat sets the status to ok and clears the status text.
bool PulseModel::beat(std::int64_t monitorId, const std::string& token, const std::string& body,
                      const std::string& requestTarget) {
  if (!monitors_.count(monitorId) || !tokenMatches(monitorId, token)) return false;
  MonitorRow& row = monitorRow(monitorId);
  // Only an object of numbers is kept as the last values; anything else is a bare beat.
  try {
    // {"lag": 42} is kept; {"lag": "42"}, an empty object or a list leaves the earlier values and
    // their time as they were. Text that is no JSON throws and is caught below, because a beat
    // without usable values must still count.
    const proto::Json doc = proto::Json::parse(body);
    bool numbers = doc.is_object() && !doc.empty();
    for (const auto& [key, value] : doc.items()) numbers = numbers && value.is_number();
    if (numbers) {
      row.monitor.lastValuesJson = doc.dump();
      row.monitor.lastValuesAt = model_.now();
    }
  } catch (const std::exception&) {
  }
  if (row.monitor.status != "ok") row.monitor.lastChangeAt = model_.now();
  row.monitor.status = "ok";
  row.monitor.statusText.reset();
  row.monitor.lastBeatAt = model_.now();
  row.monitor.lastEvaluatedAt = model_.now();
  // Reached only by accepted beats, so the log of request targets shows what got through.
  beatLog_.push_back(requestTarget);
  publishMonitor(row, "monitor.beat");
  return true;
}

// Builds a fixed scene with a spread of states for display. The owner becomes tenant admin first,
// because creating at the top level would be refused otherwise.
void PulseModel::seedDemoMonitors(UserId owner) {
  setTenantAdmin(owner);
  const auto at = [this](std::int64_t daysFromNow, std::int64_t hours = 0) {
    // Timestamps count microseconds and one hour is 3,600,000,000 of them. at(9) lies 216 hours
    // ahead and at(0, -2) two hours back.
    return proto::Timestamp::fromMicros(model_.now().micros + (daysFromNow * 24 + hours) * 3'600'000'000LL);
  };
  const std::int64_t production = *createFolder(owner, "Production", std::nullopt).id;
  const std::int64_t web = *createFolder(owner, "Web frontends", production).id;
  const std::int64_t databases = *createFolder(owner, "Databases", production).id;
  const std::int64_t staging = *createFolder(owner, "Staging", std::nullopt).id;
  createFolder(owner, "Archive", std::nullopt);
  // Creates the monitor the normal way and then writes the state straight into its row, which
  // sends no further event. A negative beatMinutesAgo means that no beat has come in yet.
  auto heartbeat = [&](const std::string& name, std::optional<std::int64_t> folder, std::int64_t period,
                       const std::string& status, std::optional<std::string> text, std::int64_t beatMinutesAgo) {
    const std::int64_t id = *createMonitor(owner, name, folder, period, 120).monitor.id;
    MonitorRow& row = monitorRow(id);
    row.monitor.status = status;
    row.monitor.statusText = std::move(text);
    if (beatMinutesAgo >= 0)
      row.monitor.lastBeatAt = proto::Timestamp::fromMicros(model_.now().micros - beatMinutesAgo * 60'000'000LL);
    return id;
  };
  heartbeat("Nightly backup", databases, 86400, "ok", std::nullopt, 300);
  heartbeat("Replica lag", databases, 60, "warn", std::string("lag 42 s"), 1);
  // The numbers are chosen to fit the status: a period of 300 s plus the grace of 120 s gives 420
  // s, and the last beat is 12 minutes or 720 s old.
  heartbeat("Billing queue", production, 300, "late", std::nullopt, 12);
  heartbeat("Payments API", web, 60, "down", std::nullopt, 25);
  heartbeat("Checkout", web, 60, "ok", std::nullopt, 0);
  heartbeat("Search indexer", staging, 900, "error", std::string("exit code 137"), 40);
  const std::int64_t paused = heartbeat("Legacy cron", staging, 3600, "down", std::nullopt, 5000);
  monitorRow(paused).monitor.paused = true;
  heartbeat("Mail relay", std::nullopt, 300, "ok", std::nullopt, 2);
  heartbeat("New service", std::nullopt, 300, "unknown", std::nullopt, -1);
  // The probes' targets are allowed only while they are made: the allowlist stays as it was.
  const std::int64_t allowed = *seedAllowlistEntry("192.0.2.0", 24, 443, std::nullopt).id;
  auto probe = [&](const std::string& name, std::optional<std::int64_t> folder, const std::string& host,
                   std::optional<proto::Timestamp> notAfter, const std::string& status) {
    ProbeInput in;
    in.name = name;
    in.connectHost = host;
    in.port = 443;
    in.serverName = name;
    in.folderId = folder;
    in.periodSeconds = 86400;
    in.graceSeconds = 120;
    in.timeoutSeconds = 10;
    in.validationMode = "publicPki";
    in.warnBeforeDays = 30;
    in.errorBeforeDays = 14;
    const std::int64_t id = createTlsProbeMonitor(owner, in).monitorId;
    // createTlsProbeMonitor returns only a copy of the probe, so the stored row is fetched to set
    // its status and the certificate's end date.
    MonitorRow& row = monitorRow(id);
    row.monitor.status = status;
    row.probe->lastCheckAt = at(0, -2);
    row.probe->lastNotAfter = notAfter;
  };
  probe("shop.example.org", web, "192.0.2.10", at(9), "warn");
  probe("api.example.org", web, "192.0.2.11", at(62), "ok");
  probe("old.example.org", staging, "192.0.2.12", at(-3), "error");
  probe("status.example.org", std::nullopt, "192.0.2.13", std::nullopt, "ok");
  // Possible because coverage is tested when a probe is created or retargeted; the four probes
  // stay after the entry is gone.
  removeProbeAllowlistEntry(owner, allowed);
}

// Fills the tree for tests with many items: four chains of nested folders, each depth levels deep,
// with count monitors dealt out over them in turn. With count above 0, depth must be at least 1,
// because the modulo below needs a folder to choose from.
void PulseModel::seedBulkMonitors(UserId owner, int count, int depth) {
  setTenantAdmin(owner);
  std::vector<std::int64_t> leaves;
  for (int top = 0; top < 4; ++top) {
    std::optional<std::int64_t> parent;
    for (int level = 0; level < depth; ++level) {
      parent = createFolder(owner, "Level " + std::to_string(level) + "." + std::to_string(top), parent).id;
      // Each level is added, not just the deepest, so monitors sit at all depths.
      leaves.push_back(*parent);
    }
  }
  static const char* const statuses[] = {"ok", "ok", "ok", "late", "warn", "error", "down"};
  for (int i = 0; i < count; ++i) {
    // With depth 3 there are 12 folders, and monitor 13 goes to index 1, the folder "Level 1.0".
    // Its status is entry 13 % 7 = 6, "down". Three of the seven entries are "ok", so that status
    // is the most frequent in a large set.
    const std::int64_t folder = leaves[static_cast<std::size_t>(i) % leaves.size()];
    const std::int64_t id = *createMonitor(owner, "Service " + std::to_string(i), folder, 300, 60).monitor.id;
    monitorRow(id).monitor.status = statuses[i % 7];
  }
}

}  // namespace kiv::testserver
