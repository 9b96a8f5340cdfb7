#pragma once
// The CRM side of one open room: a change counter that the room's messages controller bumps
// for every message event carrying CRM data, and the set of proposals the user has answered
// from this room. The chat screen's deal banner and the proposal cards listen to it.
//
//   CrmRoomController crm;
//   QObject::connect(&crm, &CrmRoomController::changed, banner, &Banner::scheduleReload);
//   crm.messageChanged(message.content);
//   if (crm.beginReply(proposalId)) { ... send "да" ...; on failure crm.replyFailed(proposalId); }
//
// The revision and the answered set only grow for the controller's life (a failed reply takes
// its id out again); nothing resets them.
#include <cstdint>
#include <optional>
#include <set>

#include <QObject>

#include "protocol/wire/codec.h"

namespace kiv::messenger {

class CrmRoomController : public QObject {
  Q_OBJECT

 public:
  explicit CrmRoomController(QObject* parent = nullptr);

  // Counts a change when the bytes decode (UTF-8 JSON) to an object whose "app.kiv.crm_event"
  // or else "app.kiv.crm_proposal" member is itself an object; anything else is ignored.
  void messageChanged(const std::optional<proto::Bytes>& content);
  // One change of the room's CRM data: the revision grows and listeners hear it.
  void roomChanged();

  // Marks the proposal answered and notifies; false (and nobody notified) when an answer to
  // it was already started and has not failed.
  bool beginReply(std::int64_t proposalId);
  // The answer failed: the proposal may be answered again. Notifies.
  void replyFailed(std::int64_t proposalId);
  bool answered(std::int64_t proposalId) const { return answered_.count(proposalId) > 0; }

  // No notifications afterwards; idempotent.
  void dispose() { disposed_ = true; }
  bool isDisposed() const { return disposed_; }
  // Number of CRM changes seen.
  int revision() const { return revision_; }

  // Whether the content carries one of the two CRM keys as an object.
  static bool carriesCrmData(const proto::Bytes& content);

 Q_SIGNALS:
  void changed();

 private:
  void notify();

  bool disposed_ = false;
  int revision_ = 0;
  std::set<std::int64_t> answered_;
};

}  // namespace kiv::messenger
