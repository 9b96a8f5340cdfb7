#pragma once
// A group room of the demo account holding one message of every kind a bubble shows.
#include <cstdint>
#include <string>

#include "testserver/test_server.h"

namespace kiv::testserver {

struct BubblesDemoRoom {
  std::int64_t roomId = 0;
  std::string albumId;  // the album's messages share it
};

// `baseUrl` is the server's address, for the link preview's picture.
BubblesDemoRoom seedBubblesDemoRoom(Model& model, const DemoSeed& seed, const std::string& baseUrl);

// A small generated sticker picture (PNG): a round face of the colour, `side` pixels square.
proto::Bytes demoStickerPicture(int side, int hue);
// The user's sticker packs of the demo: "Moods" with eight pictures, then an empty "Later".
void seedDemoStickerPacks(Model& model, UserId owner);

}  // namespace kiv::testserver
