#pragma once
// Handing an invitation out (the new-chat screen's "invite" action): a trust token of kind
// invite becomes a web invite link with the own id; the text goes to the share target, and to
// the clipboard with a snack bar when that fails.
//
//   shareInvitation(screen, strings, InvitationInputs::fromRuntime(), target, snack);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "protocol/all.h"

namespace kiv::messenger {
class ShareTarget;
}

namespace quorvale {

class QuorvaleL10n;

inline constexpr std::chrono::milliseconds kInviteCopiedSnack{4000};

struct InvitationInputs {
  std::optional<std::int64_t> myId;
  std::optional<QString> myName;
  // The contacts facade's issueTrustToken(invite); unset without a runtime.
  std::function<QCoro::Task<kiv::proto::TrustTokenIssued>()> issueInviteToken;

  // From the running session; both absent (and no token) without one.
  static InvitationInputs fromRuntime();
};

namespace AppConfig {
// The web app's root address (a build setting on a sub-domain of the product's), ending in "/".
QString webAppUrl();
}  // namespace AppConfig

// AppConfig::inviteUrl(token) + "?u=<id>", or without a token the web app's root +
// "?invite=<id>"; no id part when the id is unknown.
QString invitationLink(const std::optional<QString>& token, std::optional<std::int64_t> myId);
QString invitationText(const QuorvaleL10n& strings, const std::optional<QString>& myName,
                       const QString& link);

// Never fails. Stops when `screen` is gone before the text is ready; the snack bar shows only
// while it lives.
QCoro::Task<> shareInvitation(QPointer<QObject> screen, const QuorvaleL10n* strings,
                              InvitationInputs inputs,
                              std::shared_ptr<kiv::messenger::ShareTarget> target,
                              std::function<void(QString text, std::chrono::milliseconds)> snack);

}  // namespace quorvale
