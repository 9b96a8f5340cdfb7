/*
 * Holds a chat server's whole state in memory and answers its requests: accounts, sessions, rooms,
 * messages, presence and uploads. A sign-up or sign-in opens an email session; openSession trades
 * that session's token for a messenger token, and userForSessionToken turns the messenger token
 * back into a user id. Session and media tokens are map keys in digest form, so a lookup hashes
 * what the caller presents. Room requests pass through roomFor, which refuses non-members, and
 * sendMessage and postMessage both end in storeMessage, which updates unread counts and publishes
 * events through onEvent. Time comes from now(), whose offset advanceTime moves.
 */
#include "testserver/model.h"
#include "testserver/support_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QImageReader>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QString>

namespace kiv::testserver {

// Falls back to 100'000 rounds unless the variable holds a positive int: toInt clears ok when the
// variable is unset, empty or not a number, and n > 0 drops zero and negatives. "1000" gives 1000;
// "0" and "abc" give 100'000.
int ModelOptions::initialPasswordIterations() {
  const QByteArray rounds = qgetenv("QV_TESTSERVER_PASSWORD_ROUNDS");
  bool ok = false;
  const int n = rounds.toInt(&ok);
  return ok && n > 0 ? n : 100'000;
}

namespace {

// Goes into user, room and event ids and into upload addresses; ids already handed out keep the
// old name if this changes.
constexpr std::string_view kServerName = "kiv.local";
constexpr std::int64_t kTenantId = 1;

// "@room" or "@all" as a word of the body.
bool mentionsEveryone(const std::string& body) {
  // A hit needs the body's start or white space before it, and the body's end or a character that
  // is no letter or digit after it: "hi @room!" counts, "me@room" and "@roommate" do not. After a
  // failed hit the search goes on one byte further, so "@roommate @room" is still found.
  for (const std::string_view word : {std::string_view("@room"), std::string_view("@all")}) {
    for (std::size_t at = body.find(word); at != std::string::npos; at = body.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      // The cast matters: isspace and isalnum are undefined for negative values, which bytes of
      // non-ASCII text have where char is signed.
      const bool startOk = at == 0 || std::isspace(static_cast<unsigned char>(body[at - 1]));
      const bool endOk = end == body.size() || !std::isalnum(static_cast<unsigned char>(body[end]));
      if (startOk && endOk) return true;
    }
  }
  return false;
}

// Takes 32 bits at a time from the system's generator and splits them low byte first. The inner
// check on size stops in the middle of a word, so a count of 18 uses four whole words and two
// bytes of a fifth.
QByteArray randomBytes(int count) {
  QByteArray raw;
  raw.reserve(count);
  while (raw.size() < count) {
    const quint32 word = QRandomGenerator::system()->generate();
    for (int i = 0; i < 4 && raw.size() < count; ++i)
      raw.append(static_cast<char>((word >> (8 * i)) & 0xff));
  }
  return raw;
}

// URL-safe Base64 without padding, so the result can stand in a URL path as it is, which
// storeUpload and attachmentUrl rely on. 32 bytes give 43 characters, 18 bytes give 24.
std::string randomToken(int bytes = 32) {
  return randomBytes(bytes)
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

// SHA-256 as 64 hex digits. Storing and looking up must both go through here, or a token will not
// be found again.
std::string digest(std::string_view token) {
  return QCryptographicHash::hash(
             QByteArrayView(token.data(), static_cast<qsizetype>(token.size())),
             QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Works byte by byte; the lambda takes unsigned char because tolower is undefined for negative
// values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string normaliseEmail(const std::string& email) {
  return lower(QString::fromStdString(email).trimmed().toStdString());
}

bool validEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos)
    return false;
  const std::string domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  // The test for a missing dot has to stand first: for "a@" the domain is empty, and back() on an
  // empty string is undefined.
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  return email.size() <= 254 && email.find_first_of(" \t\r\n") == std::string::npos;
}

// ^[a-z0-9_]{3,20}$
bool validUsername(const std::string& username) {
  // Upper case fails here, so callers lower the name first. Counting bytes is enough, because the
  // names that pass are plain ASCII.
  if (username.size() < 3 || username.size() > 20) return false;
  return std::all_of(username.begin(), username.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The whole text has to be the number: "12" gives 12, while "", "12x", "+5" and values beyond 64
// bits give nullopt. "-3" is accepted, so a caller that needs a position checks the sign itself.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string preview(const std::string& body) {
  // As a QString the length is counted in UTF-16 units instead of UTF-8 bytes: 60 Cyrillic letters
  // take 120 bytes but stay below the limit of 100.
  QString text = QString::fromStdString(body);
  // A CRM proposal opens with the agent's heading line, which its card leaves out as well: the
  // list shows what the proposal changes.
  static const QRegularExpression proposalHeading(QStringLiteral("^\\s*Предложение #\\d+\\s*\n"));
  // Comes before the cut, so that the heading does not use up part of the 100. A heading with no
  // line break after it does not match and stays.
  text.remove(proposalHeading);
  // At most 100 characters, cut on a character boundary.
  if (text.size() > 100) text = text.left(100);
  return text.toStdString();
}

// A room's main timeline leaves thread replies out: they are listed under their root.
bool inMainTimeline(const proto::MessengerMessage& m) { return !m.threadId; }

// The room row's last message: the newest message of the main timeline that was not deleted;
// when every one was deleted, the newest of them, said to be deleted.
struct LastMessage {
  std::string preview;
  // activityMicros orders the room list by this time too, so when the newest message is marked
  // deleted the room falls back to the place of the one before it.
  proto::Timestamp at;
};
// Walks from the newest message back and returns at the first one that is in the main timeline and
// not deleted. With A, B (deleted), C (a thread reply) and D (deleted), D is remembered, C is
// skipped, B changes nothing and A is returned. Without A the answer would be D's time with the
// deleted text. A room that is empty or holds only thread replies gives nullopt.
std::optional<LastMessage> lastMessageOf(const std::vector<proto::MessengerMessage>& messages) {
  const proto::MessengerMessage* deleted = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!inMainTimeline(*it)) continue;
    if (!it->deletedAt) return LastMessage{preview(it->body), it->serverTimestamp};
    // Set once, on the first deleted message met, which is the newest because the walk runs
    // backwards.
    if (!deleted) deleted = &*it;
  }
  if (deleted) return LastMessage{"Message deleted", deleted->serverTimestamp};
  return std::nullopt;
}

}  // namespace

Model::Model(ModelOptions options) : options_(options), people_(makePeopleRows()) {}

// ---- time

proto::Timestamp Model::now() const {
  const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Adding the offset to the running clock moves new time stamps, the lifetimes made by after(),
  // and the mute and write ban checks together, while time goes on passing normally in between.
  const auto moved = real + std::chrono::duration_cast<std::chrono::microseconds>(offset_);
  return proto::Timestamp::fromMicros(moved.count(), true);
}

// Steps add up: 1000 ms and then 500 ms leave the model 1.5 seconds ahead. Time stamps already
// stored keep their values, which is how a session or a media address can be made to run out
// without waiting.
void Model::advanceTime(std::chrono::milliseconds by) {
  offset_ += by;
}

proto::Timestamp Model::after(std::chrono::seconds d) const {
  return proto::Timestamp::fromMicros(
      now().micros + std::chrono::duration_cast<std::chrono::microseconds>(d).count(), true);
}

// ---- accounts

std::string Model::hashPassword(const std::string& password, const std::string& salt,
                                int iterations) const {
  // The salt is kept as Base64 and decoded here; the 32-byte key comes back as Base64 as well. The
  // result depends on password, salt and rounds alike, so a check has to use the salt and rounds
  // stored with the account, not the current options.
  const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
      QCryptographicHash::Sha256, QByteArray::fromStdString(password),
      QByteArray::fromBase64(QByteArray::fromStdString(salt)), iterations, 32);
  return key.toBase64().toStdString();
}

// Makes a user and an account as two rows with ids of their own, the account pointing to the user.
// The checks all come before the first write, so a refused sign-up leaves no half-made user behind
// and its name stays free. Formats are checked before availability.
Model::Account Model::createAccount(const std::string& email, const std::string& password,
                                    const std::string& username, const std::string& displayName,
                                    bool verified) {
  const std::string normalised = normaliseEmail(email);
  const std::string name = lower(username);
  if (!validEmail(normalised)) throw proto::EmailAuthException("email_invalid_format");
  // Counted in UTF-16 units: eight Cyrillic letters are enough, four are not, although those
  // already take eight bytes.
  if (QString::fromStdString(password).size() < 8)
    throw proto::EmailAuthException("password_too_short");
  if (!validUsername(name)) throw proto::EmailAuthException("username_invalid_format");
  if (accountByEmail_.count(normalised)) throw proto::EmailAuthException("email_already_taken");
  if (userByUsername_.count(name)) throw proto::EmailAuthException("username_taken");

  User u;
  u.id = nextId();
  u.username = name;
  u.displayName = displayName.empty() ? name : displayName;
  u.matrixUserId = "@" + name + ":" + std::string(kServerName);
  u.settings = proto::NotificationSettings{.showMessagePreview = true,
                                           .sendReadReceipts = true,
                                           .discoverable = true,
                                           .whoCanMessageMe = "everyone",
                                           .showCardsOnCall = true,
                                           .presenceHidden = false};
  // The id is copied out first because the row is moved into the map on the next line. The same is
  // done with accountId below.
  const UserId userId = u.id;
  users_.emplace(userId, std::move(u));
  userByUsername_.emplace(name, userId);

  AccountRow a;
  a.id = nextId();
  a.email = normalised;
  a.passwordSalt = randomBytes(16).toBase64().toStdString();
  // The number of rounds is stored per account, so accounts made under an earlier setting can
  // still be checked after the option changes.
  a.iterations = options_.passwordIterations;
  a.passwordHash = hashPassword(password, a.passwordSalt, a.iterations);
  a.verified = verified;
  a.user = userId;
  // Has to run before the row is moved into accounts_, since it writes the code into this local
  // copy.
  if (!verified) issueCode(a);
  const std::int64_t accountId = a.id;
  accountByEmail_.emplace(normalised, accountId);
  accounts_.emplace(accountId, std::move(a));
  return {accountId, userId};
}

// Draws 0 to 999999 and pads with zeros, so 42 becomes "000042". The new code overwrites the old
// one and starts its own lifetime, so just the latest code can verify the account.
void Model::issueCode(AccountRow& account) {
  account.code = QString::number(QRandomGenerator::system()->bounded(1'000'000))
                     .rightJustified(6, u'0')
                     .toStdString();
  account.codeExpiresAt = after(options_.verificationCodeLifetime);
}

// The plain token exists in the return value alone; the map keeps its digest. The session's own
// id, not the token, is what messenger tokens refer to, and endEmailSession finds them by it.
std::string Model::openEmailSession(const AccountRow& account,
                                    std::optional<proto::DevicePlatform> platform,
                                    std::optional<std::string> deviceName,
                                    std::optional<std::string> appVersion) {
  std::string token = randomToken();
  EmailSession s;
  s.id = nextId();
  s.account = account.id;
  s.expiresAt = after(options_.emailSessionLifetime);
  s.platform = platform;
  s.deviceName = std::move(deviceName);
  s.appVersion = std::move(appVersion);
  s.firstSeenAt = now();
  s.lastSeenAt = s.firstSeenAt;
  emailSessions_.emplace(digest(token), s);
  return token;
}

Model::EmailSession& Model::emailSessionFor(const std::string& sessionToken) {
  auto it = emailSessions_.find(digest(sessionToken));
  // The test against end() must come first, since the others read the row. A deleted account is
  // recognised by its flag, so its row has to stay in accounts_: at() would throw
  // std::out_of_range for a missing one. The four cases give the caller the same exception.
  if (it == emailSessions_.end() || it->second.revoked || expired(it->second.expiresAt) ||
      accounts_.at(it->second.account).deleted)
    throw proto::InvalidTokenException("session_token_invalid");
  // Use moves lastSeenAt but not expiresAt, so a session ends at its fixed time however busy it
  // is.
  it->second.lastSeenAt = now();
  return it->second;
}

// Marks rows as revoked instead of erasing them, so a second sign-out with the same token finds
// its row and passes without an error.
void Model::endEmailSession(EmailSession& session) {
  session.revoked = true;
  // The device's messenger sessions end with it.
  for (auto& [key, token] : sessionTokens_) {
    // Matched by email session, not by user, so the account's other devices stay signed in.
    if (token.emailSession == session.id) token.revoked = true;
  }
}

bool Model::passwordMatches(const AccountRow& account, const std::string& password) const {
  return hashPassword(password, account.passwordSalt, account.iterations) == account.passwordHash;
}

// externalUserId is the account's id, not the messenger user's. userForContext compares it with
// the same to_string form and the same tenant key, so the two methods have to change together.
proto::MessengerAuthContext Model::contextFor(const AccountRow& account,
                                              const std::string& token) const {
  return proto::MessengerAuthContext{.tenantExternalKey = std::string(kTenantKey),
                                     .productExternalKey = "quorvale",
                                     .identityProvider = proto::IdentityProvider::kiv,
                                     .externalUserId = std::to_string(account.id),
                                     .accessToken = token,
                                     .deviceId = std::nullopt};
}

// Returns a reference into accounts_, so changes made by verifyEmail and resendVerification reach
// the stored row. The session checks throw before an account is touched.
Model::AccountRow& Model::accountForEmailSession(const std::string& sessionToken) {
  return accounts_.at(emailSessionFor(sessionToken).account);
}

// The session opens while the address is still unverified: the client needs its token for
// verifyEmail and resendVerification. openSession refuses the account until then.
proto::MessengerAuthContext Model::signUp(const std::string& email, const std::string& password,
                                          const std::string& username,
                                          const std::optional<std::string>& displayName,
                                          proto::DevicePlatform platform,
                                          const std::optional<std::string>& deviceName,
                                          const std::optional<std::string>& appVersion) {
  Account created = createAccount(email, password, username, displayName.value_or(""), false);
  const AccountRow& account = accounts_.at(created.accountId);
  return contextFor(account, openEmailSession(account, platform, deviceName, appVersion));
}

proto::MessengerAuthContext Model::verifyEmail(const std::string& sessionToken,
                                               const std::string& code) {
  AccountRow& account = accountForEmailSession(sessionToken);
  if (account.verified) throw proto::EmailAuthException("already_verified");
  // A wrong code is reported before an expired one, so "code_expired" goes only to a caller who
  // gave the right code. An account without a code fails here as well.
  if (!account.code || *account.code != code) throw proto::EmailAuthException("code_invalid");
  if (expired(account.codeExpiresAt)) throw proto::EmailAuthException("code_expired");
  account.verified = true;
  // Clearing the code makes it work once. The session token stays the same, so the client goes on
  // with the one it has.
  account.code.reset();
  return contextFor(account, sessionToken);
}

// Limits resends with a sliding window. Take a limit of 3, a window of 60 seconds and resends at
// 0, 10 and 20 seconds: a call at 30 finds three entries and is told to wait 30 seconds, while a
// call at 60 drops the first entry and passes. The code sent at sign-up is not counted.
void Model::resendVerification(const std::string& sessionToken) {
  AccountRow& account = accountForEmailSession(sessionToken);
  if (account.verified) throw proto::EmailAuthException("already_verified");
  const std::int64_t windowMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(resendWindow_).count();
  const std::int64_t nowMicros = now().micros;
  std::erase_if(account.resends, [&](const proto::Timestamp& t) {
    return t.micros + windowMicros <= nowMicros;
  });
  if (static_cast<int>(account.resends.size()) >= resendLimit_) {
    const std::int64_t freeAt = account.resends.front().micros + windowMicros;
    // Rounded up to whole seconds, so a client that waits as told finds the slot free: 1'200'000
    // microseconds left are reported as 2 seconds.
    const std::int64_t waitSeconds = std::max<std::int64_t>(1, (freeAt - nowMicros + 999'999) / 1'000'000);
    throw proto::RateLimitExceededException(waitSeconds, std::string("resendVerification"));
  }
  // Only granted resends are recorded, so refused attempts do not prolong the wait.
  account.resends.push_back(now());
  issueCode(account);
}

bool Model::accountVerified(const std::string& sessionToken) {
  return accountForEmailSession(sessionToken).verified;
}

// A malformed name throws instead of giving false, so a caller can tell "taken" from "not
// allowed". The name is lowered as in createAccount, so "Ann_1" is reported taken when "ann_1"
// exists.
bool Model::usernameAvailable(const std::string& username) const {
  const std::string name = lower(username);
  if (!validUsername(name)) throw proto::EmailAuthException("username_invalid_format");
  return userByUsername_.count(name) == 0;
}

proto::MessengerAuthContext Model::signIn(const std::string& email, const std::string& password,
                                          proto::DevicePlatform platform,
                                          const std::optional<std::string>& deviceName,
                                          const std::optional<std::string>& appVersion) {
  auto it = accountByEmail_.find(normaliseEmail(email));
  if (it == accountByEmail_.end()) {
    // Spend the same work as for a known address.
    (void)hashPassword(password, "c2JsnDOngXMyZKg1d5YikY==", options_.passwordIterations);
    throw proto::EmailAuthException("invalid_credentials");
  }
  const AccountRow& account = accounts_.at(it->second);
  const QByteArray expected = QByteArray::fromStdString(account.passwordHash);
  const QByteArray actual =
      QByteArray::fromStdString(hashPassword(password, account.passwordSalt, account.iterations));
  // The same exception as for an unknown address, so this answer does not tell which of the two
  // was wrong. An unverified account may sign in; userForContext is where verification is asked
  // for.
  if (expected != actual) throw proto::EmailAuthException("invalid_credentials");
  return contextFor(account, openEmailSession(account, platform, deviceName, appVersion));
}

// Looks the session up directly instead of through emailSessionFor, so a session that has already
// expired can still be ended together with its messenger tokens.
void Model::signOut(const std::string& sessionToken) {
  auto it = emailSessions_.find(digest(sessionToken));
  if (it == emailSessions_.end()) throw proto::InvalidTokenException("session_token_invalid");
  endEmailSession(it->second);
}

// Gives nullopt for an unknown address and also for an account without a pending code, such as one
// already verified.
std::optional<std::string> Model::verificationCode(std::string_view email) const {
  auto it = accountByEmail_.find(normaliseEmail(std::string(email)));
  if (it == accountByEmail_.end()) return std::nullopt;
  return accounts_.at(it->second).code;
}

std::optional<UserId> Model::userIdForEmail(std::string_view email) const {
  auto it = accountByEmail_.find(normaliseEmail(std::string(email)));
  if (it == accountByEmail_.end()) return std::nullopt;
  return accounts_.at(it->second).user;
}

// ---- messenger sessions

UserId Model::userForContext(const proto::MessengerAuthContext& ctx,
                             std::int64_t* emailSession) const {
  if (ctx.tenantExternalKey != kTenantKey || ctx.identityProvider != proto::IdentityProvider::kiv)
    throw proto::InvalidTokenException("identity_not_accepted");
  auto it = emailSessions_.find(digest(ctx.accessToken));
  if (it == emailSessions_.end() || it->second.revoked || expired(it->second.expiresAt))
    throw proto::InvalidTokenException("access_token_invalid");
  const AccountRow& account = accounts_.at(it->second.account);
  // The token alone would name the account; the id in the context has to agree with it, so a valid
  // token cannot be combined with another account's id.
  if (std::to_string(account.id) != ctx.externalUserId)
    throw proto::InvalidTokenException("access_token_invalid");
  // Checked last, so this reason reaches only a caller whose token and id were accepted. The
  // client can then ask for the code instead of signing in again.
  if (!account.verified) throw proto::EmailAuthException("email_not_verified");
  *emailSession = it->second.id;
  // The output parameter is written just before this return, so after an exception it still holds
  // the caller's value. It has to point to a variable.
  return account.user;
}

// Each call adds a new token row and leaves earlier ones working, so a user can hold several at
// once. The row remembers its email session so that endEmailSession can find it. The CRM fields
// and the display name are copied into the answer, so later changes reach a client with its next
// session.
proto::MessengerSession Model::issueSessionToken(UserId userId, std::int64_t emailSession) {
  std::string token = randomToken();
  SessionToken row{userId, emailSession, after(options_.messengerTokenLifetime), false};
  sessionTokens_.emplace(digest(token), row);
  const User& u = user(userId);
  return proto::MessengerSession{.sessionToken = token,
                                 .messengerUserId = u.id,
                                 .matrixUserId = u.matrixUserId,
                                 .tenantId = kTenantId,
                                 .productId = std::nullopt,
                                 .displayName = u.displayName,
                                 .avatarUrl = avatarUrlOf(u.id),
                                 .expiresAt = row.expiresAt,
                                 .crmEnabled = u.crmEnabled,
                                 .crmRoles = u.crmRoles};
}

// Replaces both values, so passing no roles clears the ones set before.
void Model::setCrmAccess(UserId userId, bool enabled, std::optional<std::vector<std::string>> roles) {
  User& u = user(userId);
  u.crmEnabled = enabled;
  u.crmRoles = std::move(roles);
}

proto::MessengerSession Model::openSession(const proto::MessengerAuthContext& ctx) {
  std::int64_t emailSession = 0;
  const UserId userId = userForContext(ctx, &emailSession);
  return issueSessionToken(userId, emailSession);
}

proto::MessengerSession Model::refreshSession(const proto::MessengerAuthContext& ctx,
                                              const std::optional<std::string>& previousToken) {
  std::int64_t emailSession = 0;
  const UserId userId = userForContext(ctx, &emailSession);
  SessionToken* previous = nullptr;
  if (previousToken) {
    // Expired is fine (that is what a refresh is for); unknown or someone else's is not.
    auto it = sessionTokens_.find(digest(*previousToken));
    // The token must belong to the same user as the context; otherwise one user could end
    // another's session by refreshing with their token.
    if (it == sessionTokens_.end() || it->second.user != userId)
      throw proto::InvalidTokenException("previous_token_invalid");
    previous = &it->second;
  }
  // The new token is stored before the old one is revoked. The previous pointer is used after this
  // insertion, so sessionTokens_ has to be a container that keeps its elements in place, as the
  // standard maps do.
  proto::MessengerSession session = issueSessionToken(userId, emailSession);
  if (previous && options_.refreshRevokesPreviousToken) previous->revoked = true;
  return session;
}

// Reads the token's own row and not the email session behind it. That is why ending an email
// session has to mark the messenger rows too.
std::optional<UserId> Model::userForSessionToken(std::string_view token) const {
  auto it = sessionTokens_.find(digest(token));
  if (it == sessionTokens_.end() || it->second.revoked || expired(it->second.expiresAt))
    return std::nullopt;
  return it->second.user;
}

// Email sessions stay as they are, so clients can get new messenger tokens through openSession or
// refreshSession without signing in again.
void Model::revokeAllSessionTokens() {
  for (auto& [key, token] : sessionTokens_) token.revoked = true;
}

// Ends the account's sessions on every device: email sessions by account id, messenger tokens by
// user id. The address is compared as given with the stored form, so it has to be passed trimmed
// and in lower case. Returns false when no account has it.
bool Model::revokeAccountTokens(const std::string& email) {
  const AccountRow* account = nullptr;
  for (const auto& [id, row] : accounts_) {
    if (row.email == email) account = &row;
  }
  if (!account) return false;
  for (auto& [key, session] : emailSessions_) {
    if (session.account == account->id) session.revoked = true;
  }
  for (auto& [key, token] : sessionTokens_) {
    if (token.user == account->user) token.revoked = true;
  }
  return true;
}

namespace {
// The reasons a code may ask for after the kLinkCodeReason prefix; a suffix not listed here ends
// as plain "link_invalid".
const char* const kLinkReasons[] = {"link_email_account_required", "link_already_linked",
                                    "link_other_account_linked", "link_invalid"};
constexpr const char* kLinkedProduct = "Tasker";
constexpr const char* kLinkedName = "Ann T";
}  // namespace

proto::IdentityLinkPreview Model::previewLinkCode(UserId userId, const std::string& code) const {
  // rfind with position 0 is a prefix test. A code made of the prefix and a listed reason throws
  // that reason, so each refusal can be produced on demand. The good code is let through even if
  // it starts with the same prefix.
  if (code.rfind(kLinkCodeReason, 0) == 0 && code != kLinkCodeOk) {
    const std::string reason = code.substr(std::string(kLinkCodeReason).size());
    for (const char* r : kLinkReasons) {
      if (reason == r) throw proto::InvalidTokenException(reason);
    }
  }
  if (code != kLinkCodeOk) throw proto::InvalidTokenException(std::string("link_invalid"));
  return proto::IdentityLinkPreview{.productDisplayName = kLinkedProduct,
                                    .externalDisplayName = kLinkedName,
                                    .alreadyLinkedToMe = user(userId).linkedProductUser.has_value()};
}

// Runs the preview first, so a bad code throws before the user is changed. Being linked already is
// no refusal: redeeming again writes the same name and gives the same answer.
proto::IdentityLinkResult Model::redeemLinkCode(UserId userId, const std::string& code) {
  const proto::IdentityLinkPreview preview = previewLinkCode(userId, code);
  user(userId).linkedProductUser = kLinkedName;
  return proto::IdentityLinkResult{.productDisplayName = preview.productDisplayName,
                                    .externalDisplayName = preview.externalDisplayName,
                                    .roomsReapplied = 0};
}

void Model::setDisplayName(UserId userId, const std::string& displayName) {
  // The limit is in bytes, so 128 Latin letters fit but only 64 Cyrillic ones. Rooms read the name
  // when asked, while stored messages keep the sender's name from the time of sending.
  if (displayName.empty() || displayName.size() > 128) throw BadRequest("not a display name");
  user(userId).displayName = displayName;
}

std::optional<std::string> Model::profileLocale(UserId userId) const {
  return user(userId).profileLocale;
}

void Model::setDefaultProfileLocale(UserId userId, const std::string& locale) {
  if (locale.empty() || locale.size() > 35) throw BadRequest("not a locale");
  user(userId).profileLocale = locale;
}

// ---- users and rooms

const Model::User& Model::user(UserId id) const {
  // at() throws std::out_of_range for an unknown id. Callers use this as an existence check, as in
  // (void)user(a).
  return users_.at(id);
}

Model::User& Model::user(UserId id) {
  return users_.at(id);
}

// Null means the user is not in the room. The pointer leads into room.members, so it must not be
// kept across a change of that vector.
const Model::Member* Model::memberOf(const Room& room, UserId user) {
  for (const Member& m : room.members) {
    if (m.user == user) return &m;
  }
  return nullptr;
}

const Model::Room& Model::roomFor(UserId viewer, std::int64_t roomId) const {
  auto it = rooms_.find(roomId);
  // An unknown room and a room the viewer is not in give the same exception, so the answer does
  // not reveal that the room exists.
  if (it == rooms_.end() || !memberOf(it->second, viewer)) throw proto::RoomUnavailableException();
  return it->second;
}

Model::Room& Model::roomFor(UserId viewer, std::int64_t roomId) {
  // Shares the check with the const overload. Casting const away is sound because this overload
  // runs on a Model that is not const.
  return const_cast<Room&>(static_cast<const Model*>(this)->roomFor(viewer, roomId));
}

// The order of a and b does not matter. createDirect and addDirectRoom both ask here first, which
// keeps a pair of users to one direct room.
std::optional<std::int64_t> Model::directRoomBetween(UserId a, UserId b) const {
  for (const auto& [id, room] : rooms_) {
    if (room.type == proto::RoomType::direct && memberOf(room, a) && memberOf(room, b)) return id;
  }
  return std::nullopt;
}

bool Model::shareRoom(UserId a, UserId b) const {
  return std::any_of(rooms_.begin(), rooms_.end(), [&](const auto& entry) {
    return memberOf(entry.second, a) && memberOf(entry.second, b);
  });
}

// Builds and stores the room but publishes nothing: createDirect and createGroup announce it
// themselves, addDirectRoom and addGroupRoom do not. It does not check that the users exist
// either, so callers do that before.
std::int64_t Model::createRoom(proto::RoomType type, std::optional<std::string> name,
                               std::optional<std::int64_t> productId, UserId owner,
                               const std::vector<UserId>& others) {
  Room room;
  room.id = nextId();
  room.matrixRoomId = "!room" + std::to_string(room.id) + ":" + std::string(kServerName);
  room.type = type;
  room.name = std::move(name);
  room.productId = productId;
  room.createdAt = now();
  room.members.push_back(Member{owner, proto::RoomMemberRole::owner});
  for (UserId other : others) {
    // memberOf also sees the members added by earlier turns of the loop, so a list of 5, 5 and the
    // owner adds user 5 once and keeps the owner's role.
    if (other == owner || memberOf(room, other)) continue;
    // Both sides of a direct room are owners, so neither has rights over it that the other lacks.
    room.members.push_back(Member{other, type == proto::RoomType::direct
                                             ? proto::RoomMemberRole::owner
                                             : proto::RoomMemberRole::member});
  }
  const std::int64_t id = room.id;
  rooms_.emplace(id, std::move(room));
  return id;
}

std::int64_t Model::addDirectRoom(UserId a, UserId b) {
  (void)user(a);
  (void)user(b);
  if (auto existing = directRoomBetween(a, b)) return *existing;
  return createRoom(proto::RoomType::direct, std::nullopt, std::nullopt, a, {b});
}

std::int64_t Model::addGroupRoom(UserId owner, const std::string& name,
                                 const std::vector<UserId>& members) {
  (void)user(owner);
  // Every member is looked up before the room is made, so an unknown id throws without leaving a
  // room with a member who does not exist.
  for (UserId m : members) (void)user(m);
  return createRoom(proto::RoomType::group, name, std::nullopt, owner, members);
}

proto::RoomParticipant Model::participant(const Member& m) const {
  const User& u = user(m.user);
  return proto::RoomParticipant{.messengerUserId = u.id,
                                .matrixUserId = u.matrixUserId,
                                .displayName = u.displayName,
                                .avatarUrl = avatarUrlOf(u.id),
                                .role = m.role,
                                .username = u.username,
                                .writeBannedUntil = m.writeBannedUntil,
                                .participantKind = u.kind};
}

std::optional<std::string> Model::roomNameFor(const Room& room, UserId viewer) const {
  // The viewer's own name for the room wins, but an empty one counts as none. Next, a direct room
  // takes the other member's display name, so its two members see different names. Anything else,
  // including a direct room with nobody else in it, uses the room's own name.
  if (const Member* me = memberOf(room, viewer); me && me->customName && !me->customName->empty())
    return me->customName;
  if (room.type == proto::RoomType::direct) {
    for (const Member& m : room.members) {
      if (m.user != viewer) return user(m.user).displayName;
    }
  }
  return room.name;
}

// A room with nothing to show counts from its creation, so a new empty room appears near the top
// instead of at the end.
std::int64_t Model::activityMicros(const Room& room) {
  const auto last = lastMessageOf(room.messages);
  return last ? last->at.micros : room.createdAt.micros;
}

proto::RoomSummary Model::summary(const Room& room, UserId viewer) const {
  // May be null, and the fields below then fall back to no unread messages, not archived and not
  // muted.
  const Member* me = memberOf(room, viewer);
  proto::RoomSummary s;
  s.id = room.id;
  s.name = roomNameFor(room, viewer);
  if (auto last = lastMessageOf(room.messages)) {
    s.lastMessagePreview = std::move(last->preview);
    s.lastMessageAt = last->at;
  }
  s.unreadCount = me ? me->unread : 0;
  s.archived = me && me->archived;
  // A mute ends by the clock alone: once now() reaches mutedUntil the room reads as unmuted,
  // though the stored time is still there.
  s.muted = me && me->mutedUntil && now().micros < me->mutedUntil->micros;
  s.avatarUrl = room.avatarUrl;
  if (me) s.pinnedAt = me->pinnedAt;
  if (me && me->dismissed) s.dismissedUntilMessage = true;
  s.productId = room.productId;
  s.roomType = room.type;
  s.autoCleanupTtlSeconds = room.autoCleanupTtlSeconds;
  if (room.support) {
    const SupportFields& f = *room.support;
    s.supportRequesterName = f.requesterName;
    s.supportRequesterRole = f.requesterRole;
    s.supportTicketStage = f.ticketStage;
    s.supportAwaitingSince = f.awaitingSince;
    s.supportOperatorRequestedAt = f.operatorRequestedAt;
    s.supportOperatorRequestReason = f.operatorRequestReason;
    s.productKey = f.productKey;
    s.productName = f.productName;
    s.supportViewerIsRequester = f.requester == viewer;
  }
  if (room.type == proto::RoomType::direct) {
    for (const Member& m : room.members) {
      if (m.user == viewer) continue;
      s.directPeerMessengerUserId = m.user;
      s.directPeerKind = user(m.user).kind;
    }
  }
  return s;
}

void Model::setRoomProductEntity(std::int64_t roomId, std::optional<std::string> type,
                                 std::optional<std::string> id) {
  Room& room = rooms_.at(roomId);
  room.productEntityType = std::move(type);
  room.productEntityId = std::move(id);
}

proto::RoomDetails Model::details(const Room& room, UserId viewer) const {
  const Member* me = memberOf(room, viewer);
  proto::RoomDetails d;
  d.id = room.id;
  d.matrixRoomId = room.matrixRoomId;
  d.name = roomNameFor(room, viewer);
  if (auto last = lastMessageOf(room.messages)) {
    d.lastMessagePreview = std::move(last->preview);
    d.lastMessageAt = last->at;
  }
  d.unreadCount = me ? me->unread : 0;
  d.archived = me && me->archived;
  d.muted = me && me->mutedUntil && now().micros < me->mutedUntil->micros;
  d.avatarUrl = room.avatarUrl;
  d.participantsHidden = room.participantsHidden;
  d.autoCleanupTtlSeconds = room.autoCleanupTtlSeconds;
  d.productId = room.productId;
  d.productEntityType = room.productEntityType;
  d.productEntityId = room.productEntityId;
  d.roomType = room.type;
  // A hidden member list is for admins; others see only themselves.
  const bool admin = me && me->role != proto::RoomMemberRole::member;
  for (const Member& m : room.members) {
    // The hidden check comes before the cap, so members left out here do not use up places in a
    // capped list.
    if (room.participantsHidden && !admin && m.user != viewer) continue;
    if (room.participantsListCap && d.participants.size() >= *room.participantsListCap) break;
    d.participants.push_back(participant(m));
  }
  // Counts every member, also those hidden or cut off above, so a client can see that the list it
  // got is shorter than the room.
  d.totalParticipants = static_cast<std::int64_t>(room.members.size());
  d.viewerRole = me ? me->role : proto::RoomMemberRole::member;
  d.canEscalateSupport = !room.seniorOperators.empty();
  return d;
}

std::vector<proto::RoomSummary> Model::listRooms(UserId viewer, const RoomQuery& query,
                                                 std::optional<std::string>* nextCursor) const {
  // The upper bound also keeps the limit + 1 further down small enough not to overflow.
  if (query.limit <= 0 || query.limit > options_.maxPageSize)
    throw BadRequest("limit must be between 1 and " + std::to_string(options_.maxPageSize));
  // Newest activity first; the cursor is the (activity, id) key of the last row given.
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  // A cursor reads "c<microseconds>_<room id>": "c1700_42" gives 1700 and 42. Parts that are
  // missing or not numbers, as in "c_42", are refused instead of starting again from the first
  // page.
  if (query.cursor) {
    const std::string& c = *query.cursor;
    const auto sep = c.find('_');
    std::optional<std::int64_t> a, b;
    if (c.size() > 1 && c[0] == 'c' && sep != std::string::npos) {
      a = parseInt(std::string_view(c).substr(1, sep - 1));
      b = parseInt(std::string_view(c).substr(sep + 1));
    }
    if (!a || !b) throw BadRequest("unknown room list cursor");
    after = std::make_pair(*a, *b);
  }
  // Trimmed, so a search of blanks alone filters nothing.
  const QString search = query.search ? QString::fromStdString(*query.search).trimmed() : QString();

  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, const Room*>> rows;
  for (const auto& [id, room] : rooms_) {
    const Member* me = memberOf(room, viewer);
    if (!me) continue;
    if (me->archived && !query.includeArchived.value_or(false)) continue;
    if (query.productId && room.productId != query.productId) continue;
    if (query.state && room.state != *query.state) continue;
    if (!search.isEmpty()) {
      // Compares with the name this viewer sees, so a direct room is found by the other person's
      // name and a renamed room by its custom name.
      const QString name = QString::fromStdString(roomNameFor(room, viewer).value_or(""));
      if (!name.contains(search, Qt::CaseInsensitive)) continue;
    }
    const std::pair<std::int64_t, std::int64_t> key{activityMicros(room), id};
    // Strictly below the cursor, with the id deciding between equal times: after (1700, 42) comes
    // (1700, 41), while (1700, 42) itself is not repeated. A room that gets a message between two
    // pages moves above the cursor and is absent from the later pages.
    if (after && !(key < *after)) continue;
    rows.push_back({key, &room});
  }
  // Only the first page (and one more row, to know whether more follow) needs its order: a
  // page of a large account costs one pass over its rooms, not a sort of all of them.
  const auto newest = [](const auto& x, const auto& y) { return x.first > y.first; };
  // With 120 matching rooms and a limit of 50 this is 51; with 30 rooms it is 30.
  const auto wanted = static_cast<std::ptrdiff_t>(
      std::min(rows.size(), static_cast<std::size_t>(query.limit) + 1));
  // nth_element gathers the newest rows in front in no particular order, and the sort then orders
  // just those. With no rows, begin() + (wanted - 1) would point before the start, hence the
  // guard.
  if (wanted > 0) {
    std::nth_element(rows.begin(), rows.begin() + (wanted - 1), rows.end(), newest);
    std::sort(rows.begin(), rows.begin() + wanted, newest);
  }
  rows.resize(static_cast<std::size_t>(wanted));

  std::vector<proto::RoomSummary> out;
  std::optional<std::pair<std::int64_t, std::int64_t>> lastKey;
  bool more = false;
  for (const auto& [key, room] : rows) {
    // Reached only by the extra row, which proves that another page exists and is not given out
    // itself.
    if (static_cast<std::int64_t>(out.size()) == query.limit) {
      more = true;
      break;
    }
    out.push_back(summary(*room, viewer));
    lastKey = key;
  }
  // The caller may pass null. Otherwise the cursor is cleared first, so on the last page it is
  // empty whatever the string held before.
  if (nextCursor) {
    nextCursor->reset();
    if (more && lastKey)
      *nextCursor = "c" + std::to_string(lastKey->first) + "_" + std::to_string(lastKey->second);
  }
  return out;
}

proto::RoomListPage Model::listRoomsPage(UserId viewer, const RoomQuery& query) const {
  proto::RoomListPage page;
  page.rooms = listRooms(viewer, query, &page.nextCursor);
  return page;
}

proto::RoomDetails Model::getRoom(UserId viewer, std::int64_t roomId) const {
  return details(roomFor(viewer, roomId), viewer);
}

proto::RoomDetails Model::createDirect(UserId viewer, UserId peer) {
  auto it = users_.find(peer);
  // Writing to oneself, an unknown peer and a peer listed in refusingDirect_ give one and the same
  // exception. This stands before the search for an existing room, so a refusing peer is
  // unavailable even where a room already exists.
  if (peer == viewer || it == users_.end() || refusingDirect_.count(peer)) throw proto::PeerUnavailableException();
  // An existing room is returned before the peer's "contacts" setting is looked at, so tightening
  // that setting does not close chats already begun. No event is published in this case.
  if (auto existing = directRoomBetween(viewer, peer)) return details(rooms_.at(*existing), viewer);
  if (it->second.settings.whoCanMessageMe == "contacts" && !shareRoom(viewer, peer) &&
      !isContact(peer, viewer))
    throw proto::PeerUnavailableException();
  const std::int64_t id =
      createRoom(proto::RoomType::direct, std::nullopt, std::nullopt, viewer, {peer});
  // Published after the room is in rooms_, so a handler that asks for the room at once will find
  // it.
  publishRoomCreated(rooms_.at(id));
  return details(rooms_.at(id), viewer);
}

proto::RoomDetails Model::createGroup(UserId viewer, const std::string& name,
                                      const std::vector<UserId>& members,
                                      std::optional<std::int64_t> productId) {
  // The trimmed name is used for this check only; the room keeps the name as given, outer blanks
  // included.
  if (QString::fromStdString(name).trimmed().isEmpty()) throw BadRequest("a group needs a name");
  for (UserId m : members) {
    // Unknown members are refused before createRoom runs, so nothing is stored or announced for a
    // group that fails.
    if (!users_.count(m)) throw proto::PeerUnavailableException();
  }
  const std::int64_t id = createRoom(proto::RoomType::group, name, productId, viewer, members);
  publishRoomCreated(rooms_.at(id));
  return details(rooms_.at(id), viewer);
}

std::vector<proto::RoomParticipant> Model::knownContacts(UserId viewer) const {
  // Users already listed. insert(...).second is false for a repeat, so someone who shares three
  // rooms with the viewer appears once.
  std::set<UserId> seen;
  std::vector<proto::RoomParticipant> out;
  for (const auto& [id, room] : rooms_) {
    if (!memberOf(room, viewer)) continue;
    for (const Member& m : room.members) {
      // Bots share rooms but are nobody's contact.
      if (m.user == viewer || user(m.user).kind == proto::ParticipantKind::bot ||
          !seen.insert(m.user).second)
        continue;
      proto::RoomParticipant p = participant(m);
      // The role belongs to the room the person happened to be found in and says nothing about a
      // contact, so it is reset.
      p.role = proto::RoomMemberRole::member;
      out.push_back(std::move(p));
    }
  }
  // Manual contacts and team mates are known without a shared room.
  std::set<UserId> more;
  // A set joins the two sources, so somebody who is both a contact and a team mate is taken once;
  // seen then drops those already found through a room.
  if (auto it = contacts_.find(viewer); it != contacts_.end()) more = it->second;
  for (UserId mate : teamMates(viewer)) more.insert(mate);
  for (UserId id : more) {
    // The test against users_ is needed because participant() throws for an unknown id, and a
    // contact list may name one.
    if (id == viewer || !users_.count(id) || !seen.insert(id).second) continue;
    proto::RoomParticipant p = participant(Member{.user = id});
    p.role = proto::RoomMemberRole::member;
    out.push_back(std::move(p));
  }
  return out;
}

// ---- messages

proto::MessengerMessage Model::viewOf(const proto::MessengerMessage& m, UserId viewer) const {
  proto::MessengerMessage v = m;
  // The transaction id serves the sender's client to match its own pending message, so other
  // viewers get the message without it.
  if (v.senderMessengerUserId != viewer) v.clientTxnId.reset();
  return v;
}

proto::MessengerMessageListPage Model::listMessages(UserId viewer, std::int64_t roomId,
                                                    const std::optional<std::string>& fromToken,
                                                    std::int64_t limit) const {
  const Room& room = roomFor(viewer, roomId);
  if (limit <= 0 || limit > options_.maxPageSize)
    throw BadRequest("limit must be between 1 and " + std::to_string(options_.maxPageSize));
  // The main timeline only; a thread's replies page through listThreadMessages.
  std::vector<const proto::MessengerMessage*> timeline;
  // Pages are cut from this filtered list, so positions in tokens count main timeline messages and
  // not places in room.messages.
  timeline.reserve(room.messages.size());
  for (const auto& m : room.messages)
    if (inMainTimeline(m)) timeline.push_back(&m);
  const auto size = static_cast<std::int64_t>(timeline.size());
  // "b<n>": the page before position n, going back in time; "a<n>": the page from position n
  // on, going forward. Either way the page lists the newest message first.
  std::int64_t begin = 0, end = size;
  // With 120 messages and a limit of 50, the first page covers positions 70 to 119 and gives
  // "b70"; that token covers 20 to 69 and gives "b20" and "a70". Positions count from the oldest
  // message, so new messages at the end do not shift a token already handed out.
  if (fromToken) {
    const std::string& t = *fromToken;
    std::optional<std::int64_t> pos =
        t.size() > 1 ? parseInt(std::string_view(t).substr(1)) : std::nullopt;
    // A position equal to size is allowed: "a120" with 120 messages gives an empty page, and the
    // same token finds the newer messages once there are some.
    if (!pos || *pos < 0 || *pos > size || (t[0] != 'b' && t[0] != 'a'))
      throw BadRequest("unknown paging token");
    if (t[0] == 'b') {
      end = *pos;
      begin = std::max<std::int64_t>(0, end - limit);
    } else {
      begin = *pos;
      end = std::min(size, begin + limit);
    }
  } else {
    begin = std::max<std::int64_t>(0, end - limit);
  }
  proto::MessengerMessageListPage page;
  // The index is signed on purpose: when begin is 0 the loop ends as i reaches -1, which an
  // unsigned index could not.
  for (std::int64_t i = end - 1; i >= begin; --i)
    page.messages.push_back(viewOf(*timeline[static_cast<std::size_t>(i)], viewer));
  if (begin > 0) page.nextToken = "b" + std::to_string(begin);
  if (end < size) page.prevToken = "a" + std::to_string(end);
  return page;
}

// Stores a message without checking rights or limits; the callers do that. It appends first, then
// updates unread counts, the resend index and the attachment's rooms, and publishes last, so a
// handler that reads the room back finds it complete.
proto::MessengerMessage Model::storeMessage(Room& room, UserId sender,
                                            const OutgoingMessage& message) {
  const User& from = user(sender);
  proto::MessengerMessage m;
  m.matrixEventId = "$ev" + std::to_string(++lastEvent_) + ":" + std::string(kServerName);
  m.roomId = room.id;
  m.matrixRoomId = room.matrixRoomId;
  m.senderMessengerUserId = sender;
  m.senderMatrixUserId = from.matrixUserId;
  m.msgType = message.msgType;
  m.body = message.body;
  m.threadId = message.threadId;
  m.replyToMessageId = message.replyToMatrixEventId;
  m.serverTimestamp = now();
  // Left unset for messages without a transaction, such as those from postMessage.
  if (!message.clientTxnId.empty()) m.clientTxnId = message.clientTxnId;
  m.attachment = message.attachment;
  m.mentionedMessengerUserIds = message.mentionedMessengerUserIds;
  m.mentionedRoom = message.mentionedRoom || mentionsEveryone(message.body);
  m.senderDisplayName = from.displayName;
  m.content = message.rawContent ? message.rawContent : contentFor(message);
  room.messages.push_back(m);
  for (Member& member : room.members) {
    // Unread counts the main timeline, where reading marks it; threads keep no read state.
    if (member.user != sender && inMainTimeline(m)) ++member.unread;
    member.dismissed = false;  // a dismissed room comes back with its next message
  }
  // Remembers the place in room.messages, not a copy, so a resend returns the message in its
  // present state. This holds as long as messages stay at their index: removing one from the
  // vector would make later entries point to the wrong message.
  if (!message.clientTxnId.empty())
    sentByTxn_[{sender, message.clientTxnId}] = {room.id, room.messages.size() - 1};
  // Sending opens the file to the room: canReadAttachment lets in the members of the rooms listed
  // here.
  if (m.attachment) {
    if (auto it = uploads_.find(m.attachment->mxcUrl); it != uploads_.end())
      it->second.rooms.insert(room.id);
  }
  // The sender gets the event too, with the transaction id that viewOf removes for others. The
  // handler is called inside this loop, so it must not add or remove members of this room.
  for (const Member& member : room.members) {
    proto::MessengerEvent event{.eventType = proto::MessengerEventType::messageCreated,
                                .serverTimestamp = m.serverTimestamp,
                                .roomId = room.id,
                                .matrixRoomId = room.matrixRoomId,
                                .message = viewOf(m, member.user)};
    publish(member.user, event);
  }
  return m;
}

// Checks a client's message and passes it to storeMessage. The ban is tested before the search for
// an earlier send, so a banned user's resend is refused as well; the length is tested after it, so
// a resend is answered without being measured again.
proto::MessengerMessage Model::sendMessage(UserId sender, const OutgoingMessage& message) {
  Room& room = roomFor(sender, message.roomId);
  if (message.clientTxnId.empty()) throw BadRequest("clientTxnId must not be empty");
  // A write ban holds until it ends; one without an end runs to the year 9999.
  if (const Member* me = memberOf(room, sender); me && me->writeBannedUntil && now().micros < me->writeBannedUntil->micros)
    throw proto::WriteBannedException(*me->writeBannedUntil);
  if (message.msgType.empty()) throw BadRequest("msgType must not be empty");
  // A resend of the same transaction gives back what the first one stored.
  if (auto it = sentByTxn_.find({sender, message.clientTxnId}); it != sentByTxn_.end())
    return rooms_.at(it->second.first).messages.at(it->second.second);
  // Measured in UTF-16 units, not bytes, so the limit is the same for Latin and Cyrillic text.
  const auto length = static_cast<std::int64_t>(QString::fromStdString(message.body).size());
  if (length > options_.maxMessageBodyLength)
    throw proto::MessageBodyTooLargeException(length, options_.maxMessageBodyLength);
  // A copy, because the attachment is replaced below by the server's own record of the upload:
  // type, size and name come from there and not from what the client sent.
  OutgoingMessage stored = message;
  if (message.stickerId) {
    // Only the sender's own stickers; the room's members may then download its picture.
    const proto::Sticker* sticker = stickerById(*message.stickerId);
    // A sticker that does not exist and one from another user's pack are refused alike. When a
    // sticker is given, an attachment in the same message is ignored.
    const bool own = sticker && std::any_of(stickerPacks_.begin(), stickerPacks_.end(), [&](const auto& r) {
                       return r.pack.id == sticker->packId && r.pack.ownerMessengerUserId == sender;
                     });
    if (!own) throw proto::StickerRejectedException("sticker_not_found", "This sticker does not exist");
    stored.attachment = uploads_.at(sticker->mxcUrl).ref;
  } else if (message.attachment) {
    auto it = uploads_.find(message.attachment->mxcUrl);
    // An unknown address and a file the sender may not read give the same exception.
    if (it == uploads_.end() || !canReadAttachment(sender, it->second))
      throw proto::AttachmentAccessDeniedException(message.attachment->mxcUrl);
    stored.attachment = it->second.ref;
  }
  proto::MessengerMessage sent = storeMessage(room, sender, stored);
  // Runs after the message is stored, so whatever it does comes later than the message it reacts
  // to. Resends return further up and do not get here, so one message is handed over once. The
  // result was copied before and stays as it was sent.
  answerCrmProposal(sender, stored);
  return sent;
}

// Posts for a user without the checks of sendMessage: no write ban, length limit or transaction
// id, and answerCrmProposal is not called. The sender still has to be a member.
proto::MessengerMessage Model::postMessage(std::int64_t roomId, UserId sender,
                                           const std::string& body) {
  Room& room = roomFor(sender, roomId);
  OutgoingMessage m;
  m.roomId = roomId;
  m.body = body;
  return storeMessage(room, sender, m);
}

// Counts everything stored, thread replies and deleted messages included, so it can exceed what
// listMessages pages through. An unknown room gives 0.
std::size_t Model::messageCount(std::int64_t roomId) const {
  auto it = rooms_.find(roomId);
  return it == rooms_.end() ? 0 : it->second.messages.size();
}

std::size_t Model::messagesWithClientTxnId(const std::string& clientTxnId,
                                           std::optional<std::int64_t> roomId) const {
  std::size_t n = 0;
  for (const auto& [id, room] : rooms_) {
    if (roomId && id != *roomId) continue;
    // The stored id is optional, and an unset one equals no string, so messages sent without a
    // transaction are not counted.
    n += static_cast<std::size_t>(std::count_if(
        room.messages.begin(), room.messages.end(),
        [&](const proto::MessengerMessage& m) { return m.clientTxnId == clientTxnId; }));
  }
  return n;
}

void Model::confirmDelivery(UserId userId, const std::vector<std::string>& matrixEventIds) {
  User& u = user(userId);
  for (const std::string& id : matrixEventIds) {
    // deliveredSet answers "already confirmed" quickly, and delivered keeps the order of first
    // confirmation. Both are written together below, so an id confirmed twice is listed once.
    if (u.deliveredSet.count(id)) continue;
    const bool visible = std::any_of(rooms_.begin(), rooms_.end(), [&](const auto& entry) {
      const Room& room = entry.second;
      return memberOf(room, userId) &&
             std::any_of(room.messages.begin(), room.messages.end(),
                         [&](const proto::MessengerMessage& m) { return m.matrixEventId == id; });
    });
    // An event the user cannot see is passed over without an error and without being remembered,
    // so it can still be confirmed after the user joins its room.
    if (!visible) continue;
    u.deliveredSet.insert(id);
    u.delivered.push_back(id);
  }
}

std::vector<std::string> Model::deliveredEventIds(UserId userId) const {
  return user(userId).delivered;
}

bool Model::markRead(UserId viewer, std::int64_t roomId, const std::string& matrixEventId,
                     const std::optional<std::string>& threadRootEventId) {
  Room& room = roomFor(viewer, roomId);
  // Makes the next calls fail on demand: with 2, two calls throw and the third goes through. It
  // comes before any change, so a failed call leaves the read state as it was.
  if (room.markReadFailures > 0) {
    --room.markReadFailures;
    throw std::runtime_error("read mark not stored");
  }
  auto pos = std::find_if(room.messages.begin(), room.messages.end(),
                          [&](const auto& m) { return m.matrixEventId == matrixEventId; });
  // False tells the caller that the event is not in this room; nothing is stored or published.
  if (pos == room.messages.end()) return false;
  if (threadRootEventId) return true;  // thread read state is not kept
  room.readUpTo[viewer] = matrixEventId;
  Member* me = nullptr;
  for (Member& m : room.members) {
    if (m.user == viewer) me = &m;
  }
  // Recounted from the marked message instead of lowered, so marking an older one raises the
  // number again. With messages 1 to 5, the fourth written by the viewer, marking 2 leaves 3 and
  // 5, so 2 unread. The pointer is not null here, because roomFor has already made sure that the
  // viewer is a member.
  me->unread = std::count_if(std::next(pos), room.messages.end(), [&](const auto& m) {
    return m.senderMessengerUserId != viewer && inMainTimeline(m);
  });
  const proto::Timestamp at = now();
  // Goes to the viewer whatever their receipt setting is; the setting governs only what the others
  // learn.
  publish(viewer, proto::MessengerEvent{.eventType = proto::MessengerEventType::roomUnreadChanged,
                                        .serverTimestamp = at,
                                        .roomId = room.id,
                                        .unreadCount = me->unread});
  // An unset preference counts as on.
  if (user(viewer).settings.sendReadReceipts.value_or(true)) {
    for (const Member& m : room.members) {
      if (m.user == viewer) continue;
      publish(m.user,
              proto::MessengerEvent{.eventType = proto::MessengerEventType::readReceiptUpdated,
                                    .serverTimestamp = at,
                                    .roomId = room.id,
                                    .readReceiptEventId = matrixEventId,
                                    .readReceiptUserId = viewer,
                                    .readReceiptMatrixUserId = user(viewer).matrixUserId});
    }
  }
  return true;
}

// ---- announcements

std::int64_t Model::addAnnouncement(UserId userId, proto::AnnouncementView announcement) {
  (void)user(userId);
  // The id and time the caller filled in are overwritten. The row takes the announcement by move,
  // so the id is read back from the stored row.
  announcement.id = ++lastId_;
  announcement.createdAt = now();
  announcements_.push_back({userId, std::move(announcement), false});
  return announcements_.back().view.id;
}

std::vector<proto::AnnouncementView> Model::listAnnouncements(UserId userId) const {
  std::vector<proto::AnnouncementView> out;
  for (const AnnouncementRow& row : announcements_)
    if (row.user == userId && !row.seen) out.push_back(row.view);
  return out;
}

void Model::markAnnouncementSeen(UserId userId, std::int64_t announcementId) {
  for (AnnouncementRow& row : announcements_) {
    if (row.user == userId && row.view.id == announcementId) {
      // The row stays in the list, so announcementSeen can still answer and marking twice is no
      // error. An announcement of another user counts as unknown.
      row.seen = true;
      return;
    }
  }
  throw BadRequest("unknown announcement " + std::to_string(announcementId));
}

bool Model::announcementSeen(UserId userId, std::int64_t announcementId) const {
  for (const AnnouncementRow& row : announcements_)
    if (row.user == userId && row.view.id == announcementId) return row.seen;
  return false;
}

// ---- settings

proto::NotificationSettings Model::notificationSettings(UserId userId) const {
  return user(userId).settings;
}

// The value is checked before anything is written, so a bad request changes no setting.
void Model::setNotificationSettings(UserId userId, const NotificationSettingsChange& change) {
  if (change.whoCanMessageMe && *change.whoCanMessageMe != "everyone" &&
      *change.whoCanMessageMe != "contacts")
    throw BadRequest("whoCanMessageMe must be \"everyone\" or \"contacts\"");
  proto::NotificationSettings& s = user(userId).settings;
  // Written on each call, unlike the fields below, which keep their value when the change leaves
  // them out. A caller therefore has to send the current preview setting along with any other
  // change.
  s.showMessagePreview = change.showMessagePreview;
  if (change.sendReadReceipts) s.sendReadReceipts = change.sendReadReceipts;
  if (change.discoverable) s.discoverable = change.discoverable;
  if (change.whoCanMessageMe) s.whoCanMessageMe = change.whoCanMessageMe;
  if (change.showCardsOnCall) s.showCardsOnCall = change.showCardsOnCall;
  if (change.presenceHidden) s.presenceHidden = change.presenceHidden;
}

// Moves the time of last activity without telling watchers; setPresence is what publishes.
void Model::presenceHeartbeat(UserId userId) {
  user(userId).lastActiveAt = now();
}

void Model::setPresence(UserId userId, std::optional<std::int64_t> currentRoomId,
                        bool foreground) {
  User& u = user(userId);
  const proto::Timestamp at = now();
  u.presence = proto::PresenceState{.messengerUserId = userId,
                                    .currentRoomId = currentRoomId,
                                    .foreground = foreground,
                                    .lastSeenAt = at};
  // Set when the app goes to the background too, so for an offline user it holds the moment they
  // left, unless a heartbeat came later.
  u.lastActiveAt = at;
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::presenceUpdated;
  e.serverTimestamp = at;
  e.presenceUserId = userId;
  e.presenceOnline = foreground;
  e.presenceLastActiveAt = at;
  // Watchers are plain ids, so those without a user are skipped before an event is sent.
  for (UserId watcher : u.presenceWatchers)
    if (users_.count(watcher)) publish(watcher, e);
}

std::optional<proto::PresenceState> Model::presence(UserId userId) const {
  return user(userId).presence;
}

// Subscribes and returns the present state in one step, so a watcher needs no second request for
// the starting values. Unknown ids are left out, so the answer can be shorter than the list and
// has to be matched by id, not by position.
std::vector<proto::PresenceInfo> Model::subscribePresence(UserId watcher, const std::vector<UserId>& ids) {
  std::vector<proto::PresenceInfo> out;
  for (UserId id : ids) {
    auto it = users_.find(id);
    if (it == users_.end()) continue;
    it->second.presenceWatchers.insert(watcher);
    proto::PresenceInfo info;
    info.messengerUserId = id;
    // A user who has not reported presence yet counts as offline.
    info.online = it->second.presence && it->second.presence->foreground;
    info.lastActiveAt = it->second.lastActiveAt;
    out.push_back(info);
  }
  return out;
}

void Model::setRoomBotCommands(std::int64_t roomId, std::vector<proto::RoomBotCommands> commands) {
  rooms_.at(roomId).botCommands = std::move(commands);
}

std::vector<proto::RoomBotCommands> Model::listRoomBotCommands(UserId viewer, std::int64_t roomId) const {
  return roomFor(viewer, roomId).botCommands;
}

proto::RoomTaskStats Model::roomTaskStats(UserId viewer, std::int64_t roomId) {
  // Counted from the list the room's tasks page shows, so the button's badge and the page agree.
  proto::RoomTaskStats stats;
  for (const auto& task : support().listRoomTasks(viewer, roomId)) {
    ++stats.total;
    // Active means neither accepted nor rejected: with one accepted task, one rejected and two at
    // other stages, total is 4 and active is 2.
    if (task.stage != "accepted" && task.stage != "rejected") ++stats.active;
  }
  return stats;
}

std::optional<proto::ContactCardInfo> Model::contactCard(UserId userId) const {
  auto it = users_.find(userId);
  if (it == users_.end()) return std::nullopt;
  proto::ContactCardInfo card;
  card.ownerMessengerUserId = userId;
  card.displayName = it->second.displayName;
  card.template_ = "classic";
  // Takes the time of last activity, or a default Timestamp for a user who has not been active
  // yet.
  card.updatedAt = it->second.lastActiveAt.value_or(proto::Timestamp{});
  return card;
}

std::optional<std::string> Model::uiLocale(UserId userId) const {
  return user(userId).uiLocale;
}

proto::PushTestResult Model::testPush(UserId userId) const {
  // Answers with a default result until setPushTestResult has stored one for this user.
  return user(userId).pushTest.value_or(proto::PushTestResult{});
}

void Model::setPushTestResult(UserId userId, proto::PushTestResult result) {
  user(userId).pushTest = std::move(result);
}

void Model::setUiLocale(UserId userId, const std::string& locale) {
  if (locale.empty() || locale.size() > 35) throw BadRequest("not a locale");
  user(userId).uiLocale = locale;
}

// ---- attachments

bool Model::canReadAttachment(UserId userId, const Upload& upload) const {
  // The uploader may read the file before it was sent anywhere. For others the room members are
  // looked up on each request, so someone who is no longer a member loses access to files they did
  // not upload themselves.
  if (upload.uploader == userId) return true;
  return std::any_of(upload.rooms.begin(), upload.rooms.end(), [&](std::int64_t roomId) {
    auto it = rooms_.find(roomId);
    return it != rooms_.end() && memberOf(it->second, userId);
  });
}

// Checks the declared type and the size, then hands over to storeUpload, which checks neither. A
// type needs only a "/" in it and is not compared with the bytes.
proto::AttachmentRef Model::uploadAttachment(UserId userId, proto::Bytes bytes,
                                             const std::string& mimeType,
                                             const std::string& originalFilename) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (mimeType.empty() || mimeType.find('/') == std::string::npos)
    throw proto::AttachmentRejectedException(proto::AttachmentRejectReason::unsupportedType,
                                             mimeType, originalFilename, std::nullopt,
                                             std::nullopt);
  // A file of exactly the maximum size passes. The exception carries the limit and the actual
  // size, so the client can show both.
  if (size > options_.maxAttachmentBytes)
    throw proto::AttachmentRejectedException(proto::AttachmentRejectReason::tooLarge, mimeType,
                                             originalFilename, options_.maxAttachmentBytes, size);
  return storeUpload(userId, std::move(bytes), mimeType, originalFilename);
}

proto::AttachmentRef Model::storeUpload(UserId userId, proto::Bytes bytes,
                                        const std::string& mimeType,
                                        const std::string& originalFilename) {
  Upload u;
  u.ref = proto::AttachmentRef{
      .mxcUrl = "mxc://" + std::string(kServerName) + "/" + randomToken(18),
      .mimeType = mimeType,
      .sizeBytes = static_cast<std::int64_t>(bytes.size()),
      .originalFilename = originalFilename};
  // Images are served as their own thumbnails (attachmentUrl), so their address is the thumbnail's.
  if (mimeType.rfind("image/", 0) == 0) {
    // attachmentUrl serves thumbnails for the same types, so the "image/" test there and this one
    // have to agree.
    u.ref.thumbnailMxcUrl = u.ref.mxcUrl;
    // Its size, so that a preview keeps the picture's shape: read from the header, none when
    // the bytes are no picture this server can read.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    // The data is a view of the upload's bytes and not a copy, so the bytes may be moved into the
    // row only after this block, when the reader and the buffer are gone.
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (const QSize size = reader.size(); size.isValid() && !size.isEmpty()) {
      // Shown upright: a quarter turn in the picture's orientation swaps its sides.
      const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
      // A picture stored as 4000 by 3000 with a quarter turn is reported as 3000 by 4000. The flag
      // is also part of the 270 degree value, so turns to either side are covered.
      u.ref.width = turned ? size.height() : size.width();
      u.ref.height = turned ? size.width() : size.height();
    }
  }
  u.bytes = std::move(bytes);
  u.uploader = userId;
  // Copied before the row is moved into the map, because the copy supplies the key and the return
  // value.
  proto::AttachmentRef ref = u.ref;
  uploads_.emplace(ref.mxcUrl, std::move(u));
  return ref;
}

// Rights are checked here, when the address is made. mediaByToken goes by the token and its
// expiry, so the address can be fetched without a session until mediaUrlLifetime has passed. Each
// call makes a new address and leaves earlier ones working.
proto::AttachmentUrl Model::attachmentUrl(UserId userId, const std::string& mxcUrl,
                                          bool thumbnail) {
  auto it = uploads_.find(mxcUrl);
  if (it == uploads_.end() || !canReadAttachment(userId, it->second))
    throw proto::AttachmentAccessDeniedException(mxcUrl);
  const std::string& mime = it->second.ref.mimeType;
  // Images are their own thumbnails here; other files have none.
  if (thumbnail && mime.rfind("image/", 0) != 0)
    throw proto::ThumbnailUnavailableException(mxcUrl, "not_an_image");
  std::string token = randomToken();
  MediaAddress address{mxcUrl, after(options_.mediaUrlLifetime)};
  mediaTokens_.emplace(digest(token), address);
  // publicBaseUrl_ has to end with a slash, since "media/" is joined to it directly.
  return proto::AttachmentUrl{.url = publicBaseUrl_ + "media/" + token,
                              .expiresAt = address.expiresAt,
                              .contentType = mime};
}

proto::AttachmentBytes Model::downloadAttachment(UserId userId, const std::string& mxcUrl) const {
  auto it = uploads_.find(mxcUrl);
  if (it == uploads_.end() || !canReadAttachment(userId, it->second))
    throw proto::AttachmentAccessDeniedException(mxcUrl);
  return proto::AttachmentBytes{.bytes = it->second.bytes, .contentType = it->second.ref.mimeType};
}

// An unknown token, an expired one and an upload that is gone all give nullopt, so the three look
// the same to the caller.
std::optional<MediaFile> Model::mediaByToken(std::string_view token) const {
  auto it = mediaTokens_.find(digest(token));
  if (it == mediaTokens_.end() || expired(it->second.expiresAt)) return std::nullopt;
  auto upload = uploads_.find(it->second.mxcUrl);
  if (upload == uploads_.end()) return std::nullopt;
  return MediaFile{upload->second.bytes, upload->second.ref.mimeType};
}

// ---- events

void Model::publish(UserId userId, const proto::MessengerEvent& event) const {
  // Without a handler the event is dropped, not queued, so onEvent has to be set before the
  // actions whose events are wanted.
  if (onEvent) onEvent(userId, event);
}

// Goes to every member, the creator included, and carries the room's creation time, so each of
// them gets the same time stamp.
void Model::publishRoomCreated(const Room& room) const {
  for (const Member& m : room.members) {
    publish(m.user, proto::MessengerEvent{.eventType = proto::MessengerEventType::roomCreated,
                                          .serverTimestamp = room.createdAt,
                                          .roomId = room.id,
                                          .matrixRoomId = room.matrixRoomId});
  }
}

}  // namespace kiv::testserver
