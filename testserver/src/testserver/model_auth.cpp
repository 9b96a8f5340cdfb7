// The test server's passwords, devices and account removal of the emailAuth endpoint.
#include <algorithm>

#include <QRandomGenerator>
#include <QString>

#include "testserver/model.h"

namespace kiv::testserver {

namespace {

// Works on account rows and the email sessions that point to them. An address is trimmed and
// lowercased, then leads through accountByEmail_ to an id and from there to the row in accounts_,
// while calls by a signed-in user start from a session token. A password reset takes two calls:
// requestPasswordReset stores a code in the row, and confirmPasswordReset checks and consumes it.
// Failed password and code checks leave as EmailAuthException with a short reason. The device
// calls compare the caller's session with the others of the same account.
std::string normalised(const std::string& email) {
  return QString::fromStdString(email).trimmed().toLower().toStdString();
}

// The draw lies between 0 and 999999, and the padding keeps leading zeros, so 42 becomes "000042".
std::string sixDigits() {
  return QString::number(QRandomGenerator::system()->bounded(1'000'000))
      .rightJustified(6, u'0')
      .toStdString();
}

// The length is counted in UTF-16 units, not bytes: four Cyrillic letters take eight bytes in
// UTF-8 but count as 4 and are refused.
void requirePasswordFormat(const std::string& password) {
  if (QString::fromStdString(password).size() < 8)
    throw proto::EmailAuthException("password_too_short");
}

}  // namespace

void Model::requestPasswordReset(const std::string& email) {
  auto it = accountByEmail_.find(normalised(email));
  // The answer never tells whether the address is registered.
  if (it == accountByEmail_.end()) return;
  AccountRow& account = accounts_.at(it->second);
  // A further request overwrites the pending code and restarts its lifetime, so the earlier code
  // stops working.
  account.resetCode = sixDigits();
  account.resetCodeExpiresAt = after(options_.verificationCodeLifetime);
}

// The order of the checks decides which reason the caller sees. The password format comes last but
// before any change, so a too short password leaves the code usable for another try.
void Model::confirmPasswordReset(const std::string& email, const std::string& code,
                                 const std::string& newPassword) {
  auto it = accountByEmail_.find(normalised(email));
  if (it == accountByEmail_.end()) throw proto::EmailAuthException("code_invalid");
  AccountRow& account = accounts_.at(it->second);
  // Success clears resetCode, so without this set a code sent twice would be reported as
  // code_invalid.
  if (account.usedResetCodes.count(code)) throw proto::EmailAuthException("code_already_used");
  if (!account.resetCode || *account.resetCode != code)
    throw proto::EmailAuthException("code_invalid");
  if (expired(account.resetCodeExpiresAt)) throw proto::EmailAuthException("code_expired");
  requirePasswordFormat(newPassword);
  // The row's salt and iteration count are reused, so they must stay in step with the stored hash.
  account.passwordHash = hashPassword(newPassword, account.passwordSalt, account.iterations);
  account.usedResetCodes.insert(code);
  account.resetCode.reset();
  // Whoever knew the old password is signed out everywhere.
  for (auto& [key, session] : emailSessions_) {
    // Runs inside a loop over emailSessions_, so endEmailSession must not erase entries from that
    // map.
    if (session.account == account.id && !session.revoked) endEmailSession(session);
  }
}

// Needs the current password besides the token, and leaves the account's sessions as they are.
void Model::changePassword(const std::string& sessionToken, const std::string& currentPassword,
                           const std::string& newPassword) {
  AccountRow& account = accountForEmailSession(sessionToken);
  if (!passwordMatches(account, currentPassword))
    throw proto::EmailAuthException("invalid_credentials");
  requirePasswordFormat(newPassword);
  account.passwordHash = hashPassword(newPassword, account.passwordSalt, account.iterations);
}

// The row itself stays in accounts_ with deleted set, so an account id held elsewhere still finds
// it; only the lookup entries go.
void Model::deleteMyAccount(const std::string& sessionToken, const std::string& password) {
  AccountRow& account = accountForEmailSession(sessionToken);
  if (!passwordMatches(account, password)) throw proto::EmailAuthException("invalid_credentials");
  for (auto& [key, session] : emailSessions_) {
    if (session.account == account.id && !session.revoked) endEmailSession(session);
  }
  // The key is account.email as stored, not passed through normalised, so the row has to hold the
  // address in the form used as key.
  accountByEmail_.erase(account.email);
  // The map leads from name to user, so finding the names of one user takes a scan of all entries.
  std::erase_if(userByUsername_, [&](const auto& entry) { return entry.second == account.user; });
  account.deleted = true;
}

std::vector<proto::DeviceSessionInfo> Model::listMyDevices(const std::string& sessionToken) {
  const EmailSession& current = emailSessionFor(sessionToken);
  // The pointers lead into emailSessions_ and hold because nothing changes the map before they are
  // read.
  std::vector<const EmailSession*> live;
  for (const auto& [key, session] : emailSessions_) {
    if (session.account == current.account && !session.revoked && !expired(session.expiresAt))
      live.push_back(&session);
  }
  // Sorting by id makes the answer independent of the map's own order.
  std::sort(live.begin(), live.end(),
            [](const EmailSession* a, const EmailSession* b) { return a->id < b->id; });
  std::vector<proto::DeviceSessionInfo> out;
  for (const EmailSession* s : live) {
    out.push_back(proto::DeviceSessionInfo{.sessionId = s->id,
                                           .deviceName = s->deviceName,
                                           .platform = s->platform,
                                           .appVersion = s->appVersion,
                                           .firstSeenAt = s->firstSeenAt,
                                           .lastSeenAt = s->lastSeenAt,
                                           .isCurrent = s->id == current.id});
  }
  return out;
}

// True means that this call ended the session; an unknown or already revoked id gives false. The
// caller's own current session is accepted as target too.
bool Model::revokeDevice(const std::string& sessionToken, std::int64_t targetSessionId) {
  const EmailSession& current = emailSessionFor(sessionToken);
  for (auto& [key, session] : emailSessions_) {
    if (session.id != targetSessionId) continue;
    // Another account's session is as good as unknown.
    if (session.account != current.account || session.revoked) return false;
    endEmailSession(session);
    return true;
  }
  return false;
}

// Counts only what this call ended: with the current session, two live ones and one expired one,
// the result is 2.
std::int64_t Model::signOutAllOtherDevices(const std::string& sessionToken) {
  const EmailSession& current = emailSessionFor(sessionToken);
  std::int64_t ended = 0;
  for (auto& [key, session] : emailSessions_) {
    if (session.account != current.account || session.id == current.id || session.revoked ||
        expired(session.expiresAt))
      continue;
    endEmailSession(session);
    ++ended;
  }
  return ended;
}

// Replaces all three values, so a missing deviceName or appVersion clears the stored one instead
// of keeping it.
bool Model::updateMyDeviceInfo(const std::string& sessionToken, proto::DevicePlatform platform,
                               const std::optional<std::string>& deviceName,
                               const std::optional<std::string>& appVersion) {
  EmailSession& session = emailSessionFor(sessionToken);
  session.platform = platform;
  session.deviceName = deviceName;
  session.appVersion = appVersion;
  return true;
}

// Returns the pending code without looking at its expiry. The result is empty for an unknown
// address, before a request and after the code was used.
std::optional<std::string> Model::passwordResetCode(std::string_view email) const {
  auto it = accountByEmail_.find(normalised(std::string(email)));
  if (it == accountByEmail_.end()) return std::nullopt;
  return accounts_.at(it->second).resetCode;
}

}  // namespace kiv::testserver
