/*
 * Builds the object whose six functions call the client's sticker endpoint. Each wraps one request
 * in a lambda and hands it, with the session manager lookup, to sessionRequestWith(). The
 * functions own what they need, a shared client and the lookup, and the requests hold copies of
 * the arguments, so none of them depends on the caller's variables.
 */
#include "stickers/kiv_messenger_stickers.h"

#include "client/client.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

std::shared_ptr<KivMessengerStickers> KivMessengerStickers::attach(std::shared_ptr<rpc::Client> client,
                                                                   SessionManagerLookup sm) {
  using namespace proto;
  if (!sm) sm = [] { return KivMessenger::runtime().sessionManager(); };
  auto s = std::make_shared<KivMessengerStickers>();
  s->listMyPacks = [client, sm] {
    return sessionRequestWith<Packs>(sm, [client] { return client->sticker.listMyPacks(); });
  };
  s->createPack = [client, sm](QString name) {
    return sessionRequestWith<StickerPack>(
        sm, [client, n = name.toStdString()] { return client->sticker.createPack(n); });
  };
  s->renamePack = [client, sm](std::int64_t packId, QString name) {
    return sessionRequestWith<StickerPack>(
        sm, [client, packId, n = name.toStdString()] { return client->sticker.renamePack(packId, n); });
  };
  s->deletePack = [client, sm](std::int64_t packId) {
    return sessionRequestWith<void>(sm, [client, packId] { return client->sticker.deletePack(packId); });
  };
  s->addSticker = [client, sm](std::int64_t packId, QByteArray bytes, QString mimeType, QString alias) {
    // The request passes its copies on without moving them out, so running the lambda a second
    // time sends the same bytes and names.
    return sessionRequestWith<Sticker>(
        sm, [client, packId, b = Bytes(bytes.begin(), bytes.end()), m = mimeType.toStdString(),
             a = alias.toStdString()] { return client->sticker.addSticker(packId, b, m, a); });
  };
  s->removeSticker = [client, sm](std::int64_t stickerId) {
    return sessionRequestWith<void>(sm,
                                    [client, stickerId] { return client->sticker.removeSticker(stickerId); });
  };
  return s;
}

}  // namespace kiv::messenger
