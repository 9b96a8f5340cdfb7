#pragma once
// The three link formats strangers meet through: the invite link (the program's scheme or a
// web link on the product's domain), the account-link (identity) link and the QR invite
// payload. Parsers never throw; anything that does not match, or is longer than 4 KiB, gives
// nothing. Because an invite opens a chat without asking, ids must be above 0 and tokens and
// codes 1 to 128 characters.
//
//   if (auto invite = InviteLink::tryParse(url, AppConfig::webDomain())) ...
//   QString qr = QrInvitePayload{42, "tok"}.encode();
#include <cstdint>
#include <optional>

#include <QString>
#include <QUrl>

namespace kiv::messenger {

// The longest link or payload text the parsers read.
inline constexpr int kMaxLinkLength = 4096;
// The longest trust token or account-link code accepted.
inline constexpr int kMaxLinkCodeLength = 128;

// The platform's lenient integer: surrounding white space, an optional sign, then decimal
// digits or hex digits after "0x"; nothing outside 64 bits. "010" is ten, never octal.
std::optional<std::int64_t> parseLinkInteger(const QString& text);

struct InviteLink {
  std::optional<std::int64_t> inviterId;
  std::optional<QString> trustToken;  // never empty

  // `domain` is the product's web domain (the program: AppConfig::webDomain()).
  static std::optional<InviteLink> tryParse(const QUrl& uri, const QString& domain);
  // The query rule: token "t", id "u" when present (even unparsable), else `inviteKey`.
  static std::optional<InviteLink> fromQuery(const QUrl& uri, const QString& inviteKey = QStringLiteral("u"));

  friend bool operator==(const InviteLink&, const InviteLink&) = default;
};

struct IdentityLinkRequest {
  QString code;  // trimmed, 1 to 128 characters

  static std::optional<IdentityLinkRequest> tryParse(const QUrl& uri);

  friend bool operator==(const IdentityLinkRequest&, const IdentityLinkRequest&) = default;
};

struct QrInvitePayload {
  std::int64_t messengerUserId = 0;
  std::optional<QString> trustToken;

  // "quorvale://invite?u=<id>[&t=<token, form-urlencoded>]"
  QString encode() const;
  // Only the program's own invite form; web links are not payloads.
  static std::optional<QrInvitePayload> tryDecode(const QString& text);

  friend bool operator==(const QrInvitePayload&, const QrInvitePayload&) = default;
};

}  // namespace kiv::messenger
