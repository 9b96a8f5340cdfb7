// The handlers of attachment thumbnails and link previews.
#include "testserver/dispatch.h"

namespace kiv::testserver {

void Dispatcher::registerMessageIoHandlers() {
  Model& m = model_;
  serve("messenger", "downloadAttachmentThumbnail", [&m](const Call& c) {
    return m
        .downloadAttachmentThumbnail(c.user(), c.text("mxcUrl"), c.optInteger("width"),
                                     c.optInteger("height"))
        .toJson();
  });
  serve("messenger", "getLinkPreviews", [&m](const Call& c) {
    proto::Json out = proto::Json::array();
    for (const auto& p : m.linkPreviews(c.as<std::vector<std::string>>("urls")))
      out.push_back(p.toJson());
    return out;
  });
}

}  // namespace kiv::testserver
