#pragma once
// The signed-in user's own sticker packs on the server: six calls, no cache, no events. Each
// looks the session manager up when it runs (its state error, before any request, without
// one) and goes through withAuthRetry; the server's refusals (StickerRejectedException) and
// its answers reach the caller unchanged.
//
//   auto packs = co_await KivMessenger::stickers().listMyPacks();
//   co_await runtime.stickers().addSticker(packId, bytes, "image/png", "happy_cat");
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "protocol/sticker.h"
#include "protocol/sticker_pack.h"
#include "protocol/sticker_pack_view.h"
#include "runtime/session_request.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class KivMessengerStickers {
 public:
  using Packs = std::vector<proto::StickerPackView>;

  // The six operations, bound once.
  std::function<QCoro::Task<Packs>()> listMyPacks;
  std::function<QCoro::Task<proto::StickerPack>(QString name)> createPack;
  std::function<QCoro::Task<proto::StickerPack>(std::int64_t packId, QString name)> renamePack;
  std::function<QCoro::Task<>(std::int64_t packId)> deletePack;
  std::function<QCoro::Task<proto::Sticker>(std::int64_t packId, QByteArray bytes, QString mimeType,
                                            QString alias)>
      addSticker;
  std::function<QCoro::Task<>(std::int64_t stickerId)> removeSticker;

  // Over the client's sticker endpoint. The lookup runs at every call; empty, it is the
  // installed runtime's session manager.
  static std::shared_ptr<KivMessengerStickers> attach(std::shared_ptr<rpc::Client> client,
                                                      SessionManagerLookup sessionManager = {});
};

}  // namespace kiv::messenger
