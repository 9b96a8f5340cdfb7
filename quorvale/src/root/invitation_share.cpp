/*
 * Composes an invitation and hands it out. The inputs are gathered from the runtime first, then
 * shareInvitation waits for a token, builds link and text from it, and offers the text to the
 * share target. The two helpers it awaits turn exceptions into plain results, no token or not
 * shared, so each failure leads to the next fallback instead of ending the flow.
 */
#include "root/invitation_share.h"

#include <QClipboard>
#include <QGuiApplication>

#include "chat_actions/message_actions.h"
#include "contacts/kiv_messenger_contacts.h"
#include "l10n/quorvale_l10n.h"
#include "root/links.h"
#include "runtime/kiv_messenger.h"

#ifndef QV_WEB_APP_URL
#define QV_WEB_APP_URL "https://app.quorvale.example/"
#endif

namespace quorvale {

namespace {

QCoro::Task<std::optional<QString>> inviteToken(InvitationInputs inputs) {
  if (!inputs.issueInviteToken) co_return std::nullopt;
  try {
    auto issuing = inputs.issueInviteToken();
    auto issued = co_await issuing;
    co_return QString::fromStdString(issued.token);
  } catch (...) {
    co_return std::nullopt;  // the web app's root serves as well
  }
}

// A missing target gives the same false as a failed share, so both end at the clipboard.
QCoro::Task<bool> shared(std::shared_ptr<kiv::messenger::ShareTarget> target, QString text) {
  if (!target) co_return false;
  try {
    co_await target->share(text, {});
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

InvitationInputs InvitationInputs::fromRuntime() {
  InvitationInputs inputs;
  auto& runtime = kiv::messenger::KivMessenger::runtime();
  if (auto session = runtime.sessionOrNull()) {
    inputs.myId = session->messengerUserId;
    if (session->displayName) inputs.myName = QString::fromStdString(*session->displayName);
  }
  if (runtime.contactsOrNull()) {
    // The contacts facade is looked up when the token is requested, not when the inputs are
    // gathered.
    inputs.issueInviteToken = [] {
      return kiv::messenger::KivMessenger::contacts().issueTrustToken(kiv::proto::TrustTokenKind::invite);
    };
  }
  return inputs;
}

QString AppConfig::webAppUrl() { return QStringLiteral(QV_WEB_APP_URL); }

// An empty token counts as none. With token "abc" and id 7 the link ends in "/i/abc?u=7"; without
// a token it is the web app's root followed by "?invite=7".
QString invitationLink(const std::optional<QString>& token, std::optional<std::int64_t> myId) {
  if (token && !token->isEmpty()) {
    QString link = AppConfig::inviteUrl(*token);
    if (myId) link += QStringLiteral("?u=") + QString::number(*myId);
    return link;
  }
  QString link = AppConfig::webAppUrl();
  if (myId) link += QStringLiteral("?invite=") + QString::number(*myId);
  return link;
}

QString invitationText(const QuorvaleL10n& strings, const std::optional<QString>& myName,
                       const QString& link) {
  // Trimming first makes a name of blanks only count as empty, so the fallback sender is used.
  const QString name = myName ? myName->trimmed() : QString();
  return strings.inviteMessage(name.isEmpty() ? strings.inviteSenderFallback() : name, link);
}

QCoro::Task<> shareInvitation(QPointer<QObject> screen, const QuorvaleL10n* strings,
                              InvitationInputs inputs,
                              std::shared_ptr<kiv::messenger::ShareTarget> target,
                              std::function<void(QString, std::chrono::milliseconds)> snack) {
  // Copied out before inputs is moved into the token request, since both are needed after it.
  const std::optional<std::int64_t> id = inputs.myId;
  const std::optional<QString> name = inputs.myName;
  auto issuing = inviteToken(std::move(inputs));
  const std::optional<QString> token = co_await issuing;
  if (!screen || !strings) co_return;
  const QString text = invitationText(*strings, name, invitationLink(token, id));
  auto sharing = shared(std::move(target), text);
  const bool ok = co_await sharing;
  // The screen may have closed during the share, so it is checked again; once it is gone, the
  // clipboard is left untouched too.
  if (ok || !screen) co_return;
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  if (snack) snack(strings->inviteCopied(), kInviteCopiedSnack);
}

}  // namespace quorvale
