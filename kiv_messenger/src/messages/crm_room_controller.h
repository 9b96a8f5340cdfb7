#pragma once
// The CRM side of one open room: a change notifier that the room's messages controller tells
// about every message event, and that the chat screen and the CRM cards listen to.
//
//   CrmRoomController crm;
//   QObject::connect(&crm, &CrmRoomController::changed, banner, &Banner::scheduleReload);
//   crm.messageChanged(message.content);
#include <optional>

#include <QObject>

#include "protocol/wire/codec.h"

namespace kiv::messenger {

class CrmRoomController : public QObject {
  Q_OBJECT

 public:
  explicit CrmRoomController(QObject* parent = nullptr);

  // Notifies when the bytes decode (UTF-8 JSON) to an object whose "app.kiv.crm_event" or
  // "app.kiv.crm_proposal" member is itself an object; anything else is ignored.
  void messageChanged(const std::optional<proto::Bytes>& content);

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
  bool disposed_ = false;
  int revision_ = 0;
};

}  // namespace kiv::messenger
