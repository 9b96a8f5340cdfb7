#pragma once
// The chat card of an agent's CRM proposal: the description laid out as label and value rows
// (old values struck through), the proposal's status as the server reports it, its expiry, and
// the two answers "да" and "нет", which go into the chat as a reply to the proposal message.
//
//   auto* card = new CrmProposalCard(inputs, parent);   // the bubble's factory makes it
//
// The status is read once at start, 300 ms after the last CRM message of a burst in the room,
// every 120 s while the card can be seen in the foreground (CrmLiveRefresh), at once when the
// application comes back, and after an answer was sent. A final status or a refusal ends it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "crm/crm_live_refresh.h"
#include "crm/crm_rpc.h"
#include "messages/crm_room_controller.h"
#include "widgets/route_observer.h"

class QVBoxLayout;

namespace kiv::messenger {

class KivL10n;
class Navigator;
struct NavRoute;

// ---- layout of the body (pure)

struct CrmProposalLine {
  enum class Kind { heading, row };
  Kind kind = Kind::heading;
  QString text;      // the whole line, for a heading
  QString label;     // a row's label, trimmed
  QString value;     // a row's value when it is no change
  bool change = false;
  QString oldValue;  // struck through
  QString newValue;  // bold
};

struct CrmProposalLayout {
  std::vector<CrmProposalLine> lines;  // every line but the last
  QString footer;                      // the last line, small, under the divider
};

// One server line: a label and value row when it has ": " after its first character and
// either starts with two blanks or has " → " after the colon; else a heading.
CrmProposalLine crmProposalLine(const QString& line);
// The body split at line breaks, without the first line when it repeats the card's own title
// ("Предложение #" and the id) and more lines follow.
CrmProposalLayout crmProposalLayout(const QString& body, std::int64_t proposalId);

// The statuses after which nothing changes any more.
bool crmProposalIsFinal(const std::optional<QString>& status);
// The title in upper case with the id: "PROPOSAL #12".
QString crmProposalTitle(const KivL10n& strings, std::int64_t proposalId);
// The pill's text: the status's own text, the refusal, or the load-failure text for none and
// unknown statuses.
QString crmProposalStatusText(const KivL10n& strings, const std::optional<QString>& status, bool denied);

// ---- the card's state

struct CrmProposalCardInputs {
  std::int64_t proposalId = 0;
  QString body;
  QString eventId;
  // Reads the proposal's status record ("status", "expiresAt").
  std::function<QCoro::Task<CrmProposalStatus>(std::int64_t proposalId)> readStatus;
  // Sends the answer as a reply to the event; completes when sent, fails when it could not be.
  std::function<QCoro::Task<>(QString answer, QString eventId)> onReply;
  // The room's controller; the card makes and owns one when none is given.
  QPointer<CrmRoomController> room;
};

// Where a card's timers and lifecycle come from; the running runtime's when empty.
struct CrmCardEnv {
  async::Scheduler* scheduler = nullptr;
  std::optional<CrmLifecycleSource> lifecycle;
};

class CrmProposalCardModel : public QObject {
  Q_OBJECT
 public:
  static constexpr async::Duration kDebounce{300};

  CrmProposalCardModel(CrmProposalCardInputs inputs, CrmCardEnv env = {}, QObject* parent = nullptr);
  // Ends: no more reads, timers or notices; an own room controller goes too.
  ~CrmProposalCardModel() override;

  // New inputs from the host: another room controller is taken over; another proposal or
  // event starts the card afresh.
  void setInputs(CrmProposalCardInputs inputs);
  // Whether the card can be seen (its widget shown, its page on top or in no page). The status
  // is first read when the card is first seen, not before.
  void setVisible(bool visible);

  // One status read under a new generation.
  QCoro::Task<> refresh();
  // The answer "да" (yes) or "нет"; nothing when refused, replying, not proposed or already
  // answered from this room.
  QCoro::Task<> reply(bool yes);

  const CrmProposalCardInputs& inputs() const { return inputs_; }
  const std::optional<QString>& status() const { return status_; }
  const std::optional<QDateTime>& expiresAt() const { return expiresAt_; }
  bool denied() const { return denied_; }
  bool replying() const { return replying_; }
  bool isFinal() const { return crmProposalIsFinal(status_); }
  bool answered() const;
  // "Reply sent — waiting for the server" instead of the buttons.
  bool showsWaiting() const;
  bool showsButtons() const;
  CrmRoomController* room() const { return room_; }
  bool ownsRoom() const { return static_cast<bool>(ownRoom_); }
  const CrmLiveRefresh& live() const { return *live_; }

 Q_SIGNALS:
  void changed();
  // An answer could not be sent (the card shows the load-failure text in a snack bar).
  void replyFailed();

 private:
  void takeRoom(QPointer<CrmRoomController> room);
  void onRoomChanged();
  void readOnce();
  static QCoro::Task<> runRefresh(QPointer<CrmProposalCardModel> self);
  static QCoro::Task<> runReply(QPointer<CrmProposalCardModel> self, QString answer);

  CrmProposalCardInputs inputs_;
  async::Scheduler* scheduler_;
  std::unique_ptr<CrmRoomController> ownRoom_;
  QPointer<CrmRoomController> room_;
  QMetaObject::Connection roomConnection_;
  std::unique_ptr<CrmLiveRefresh> live_;
  async::Timer debounce_;
  std::optional<QString> status_;
  std::optional<QDateTime> expiresAt_;
  int generation_ = 0;
  int seenRevision_ = 0;
  bool replying_ = false;
  bool denied_ = false;
  // No status read yet for these inputs.
  bool unread_ = true;
};

// ---- the card's widget

class CrmProposalCard : public QWidget, public RouteAware {
  Q_OBJECT
 public:
  CrmProposalCard(CrmProposalCardInputs inputs, CrmCardEnv env = {}, QWidget* parent = nullptr);
  ~CrmProposalCard() override;

  CrmProposalCardModel& model() const { return *model_; }
  void setInputs(CrmProposalCardInputs inputs) { model_->setInputs(std::move(inputs)); }
  // Whether the card counts as seen now (recomputed on every change of its surroundings).
  bool computeVisible() const;

  void didPush() override;
  void didPushNext() override;
  void didPopNext() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void rebuild();
  void surroundingsChanged();
  void followPage();

  CrmProposalCardModel* model_;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
  QPointer<Navigator> navigator_;
  const NavRoute* route_ = nullptr;
  bool covered_ = false;
};

// Shows proposal cards in message bubbles from now on (start-up).
void installCrmProposalCards();

}  // namespace kiv::messenger
