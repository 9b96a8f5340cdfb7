// The handlers of the sticker endpoint "sticker"; the rules live in the model.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Names on the wire are shorter than the model's, for example createPack for createStickerPack,
// since the endpoint already says "sticker".
void Dispatcher::registerStickerHandlers() {
  Model& m = model_;
  using proto::Json;
  const char* ep = "sticker";
  serve(ep, "listMyPacks", [&m](const Call& c) { return listJson(m.listMyStickerPacks(c.user())); });
  serve(ep, "createPack", [&m](const Call& c) { return m.createStickerPack(c.user(), c.text("name")).toJson(); });
  serve(ep, "renamePack", [&m](const Call& c) {
    return m.renameStickerPack(c.user(), c.integer("packId"), c.text("name")).toJson();
  });
  serve(ep, "deletePack", [&m](const Call& c) {
    m.deleteStickerPack(c.user(), c.integer("packId"));
    return Json();
  });
  // mimeType and alias are both texts, so their order has to match the model's parameters.
  serve(ep, "addSticker", [&m](const Call& c) {
    return m.addSticker(c.user(), c.integer("packId"), c.bytes("bytes"), c.text("mimeType"), c.text("alias"))
        .toJson();
  });
  // Only the sticker's id is given, so it must identify the sticker without its pack.
  serve(ep, "removeSticker", [&m](const Call& c) {
    m.removeSticker(c.user(), c.integer("stickerId"));
    return Json();
  });
}

}  // namespace kiv::testserver
