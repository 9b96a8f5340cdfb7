/*
 * Draws small pictures in memory and uses them to fill a test model with demo content: sticker
 * packs, and a group room holding one example of many message kinds. The two seeding functions are
 * independent and share only the sticker drawing. In the room seeding, messages go through one
 * local sender that stamps the room and a transaction id. Order matters there, because the reply,
 * forward, task badge, reactions and deletion need the event id returned by an earlier send.
 */
#include "testserver/bubbles_demo_seed.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include "testserver/avatar_files.h"

namespace kiv::testserver {

namespace {

proto::Bytes bytesOf(const QByteArray& b) { return proto::Bytes(b.begin(), b.end()); }
// Callers wrap literals in std::string_view, since a bare literal converts equally well to
// QByteArray and the overload would be ambiguous.
proto::Bytes bytesOf(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

// A landscape of bands and a sun: something a viewer recognises as a photo.
QByteArray picture(int width, int height, QColor sky, QColor ground) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  // A new QImage has uninitialised pixels; this fill covers the whole area before the sun and
  // hills go on top.
  p.fillRect(image.rect(), sky);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(255, 220, 120));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(width * 0.75, height * 0.3), height * 0.12, height * 0.12);
  p.setBrush(ground);
  QPolygonF hills;
  // The outline starts and ends at the bottom corners, so the closed polygon fills down to the
  // lower edge. Y grows downwards: 0.5 is the highest hilltop.
  hills << QPointF(0, height) << QPointF(0, height * 0.65) << QPointF(width * 0.3, height * 0.5)
        << QPointF(width * 0.6, height * 0.7) << QPointF(width, height * 0.55) << QPointF(width, height);
  p.drawPolygon(hills);
  p.end();
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

}  // namespace

// Measures are fractions of the side, so the face scales to any size. The hue must stay within 0
// to 359, the range QColor::fromHsv accepts.
proto::Bytes demoStickerPicture(int side, int hue) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // Clears the uninitialised pixels, so the corners outside the face stay see-through; PNG keeps
  // the alpha.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = side;
  p.setPen(QPen(QColor::fromHsv(hue, 200, 120), s * 0.04));
  p.setBrush(QColor::fromHsv(hue, 150, 250));
  p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
  p.setBrush(QColor(40, 40, 40));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(s * 0.36, s * 0.4), s * 0.06, s * 0.08);
  p.drawEllipse(QPointF(s * 0.64, s * 0.4), s * 0.06, s * 0.08);
  p.setPen(QPen(QColor(40, 40, 40), s * 0.05, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The mouth turns with the hue, so every face of a pack looks a little different.
  const int span = (hue % 120) < 60 ? -140 : 140;
  // Qt counts arc angles in sixteenths of a degree, from three o'clock, positive being
  // counter-clockwise. Hue 0 sweeps from 200 degrees back to 60; hue 90 sweeps from 20 up to 160.
  p.drawArc(QRectF(s * 0.3, s * 0.45, s * 0.4, s * 0.3), span > 0 ? 20 * 16 : 200 * 16, span * 16);
  p.end();
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytesOf(out);
}

void seedDemoStickerPacks(Model& model, UserId owner) {
  const auto moods = model.createStickerPack(owner, "Moods");
  const char* aliases[] = {"sunny", "grumpy", "calm", "shy", "cheer", "sleepy", "cool", "wow"};
  int hue = 0;
  for (const char* alias : aliases) {
    model.addSticker(owner, *moods.id, demoStickerPicture(160, hue), "image/png", alias);
    // Eight aliases take hues 0, 45 and so on up to 315, which stays below the limit of 360.
    hue += 45;
  }
  // This pack gets no stickers, so the owner also has an empty one.
  model.createStickerPack(owner, "Later");
}

// Needs at least three contacts in the seed: at() throws std::out_of_range before anything is
// added to the model.
BubblesDemoRoom seedBubblesDemoRoom(Model& model, const DemoSeed& seed, const std::string& baseUrl) {
  const UserId me = seed.demo.userId;
  const UserId mira = seed.contacts.at(0).userId;
  const UserId tomas = seed.contacts.at(1).userId;
  const UserId noor = seed.contacts.at(2).userId;
  BubblesDemoRoom out;
  out.roomId = model.addGroupRoom(me, "Everything at once", {mira, tomas, noor});
  const std::int64_t room = out.roomId;
  int txn = 0;
  // Takes the message by value and fills in the copy. The counter gives each send its own id:
  // bubbles-demo-1, bubbles-demo-2 and so on.
  auto send = [&](UserId who, OutgoingMessage m) {
    m.roomId = room;
    m.clientTxnId = "bubbles-demo-" + std::to_string(++txn);
    return model.sendMessage(who, m);
  };
  auto text = [&](UserId who, std::string body) {
    OutgoingMessage m;
    m.body = std::move(body);
    return send(who, m);
  };
  // The size and thumbnail are set twice: once in the model, once on the local reference that
  // travels with the message. Changing only the local copy would leave the model's record without
  // them.
  auto image = [&](UserId who, const std::string& id, int w, int h, QColor sky, QColor ground) {
    auto ref = model.seedAttachment(who, id, bytesOf(picture(w, h, sky, ground)), "image/png", id + ".png");
    model.setAttachmentDetails(ref.mxcUrl, w, h, std::nullopt, ref.mxcUrl);  // its own thumbnail
    ref.width = w;
    ref.height = h;
    ref.thumbnailMxcUrl = ref.mxcUrl;
    return ref;
  };

  OutgoingMessage md;
  md.body =
      "**Release notes** for _today_:\n- `build` is green\n- thanks @tomas for the review\n```\nmake release\n"
      "./deploy --prod\n```\nShip it!";
  // The mention is carried by this id list, next to the plain "@tomas" in the body.
  md.mentionedMessengerUserIds = std::vector<std::int64_t>{tomas};
  const auto notes = send(mira, md);

  const std::string docs = "https://docs.example.org/guide/getting-started";
  // Stored under the same URL string that the next message contains, and before that message is
  // sent.
  model.seedLinkPreview(proto::LinkPreviewView{
      docs, "Getting started", "Install the tools, sign in and send your first message in five minutes.",
      AvatarFiles::urlFor(QString::fromStdString(baseUrl), QStringLiteral("example-docs")).toStdString(),
      "Example Docs"});
  const auto link = text(tomas, "The guide is here: " + docs);

  OutgoingMessage photo;
  photo.attachment = image(noor, "lake", 800, 600, QColor(120, 170, 220), QColor(60, 120, 80));
  photo.body = "lake.png";
  send(noor, photo);

  out.albumId = "album-weekend";
  const QColor skies[] = {QColor(250, 180, 120), QColor(90, 140, 200), QColor(200, 120, 160)};
  for (int i = 0; i < 3; ++i) {
    OutgoingMessage a;
    a.albumId = out.albumId;
    // The shared album id ties three separate messages together; only the first has a caption. The
    // ground's red part runs 70, 100, 130.
    a.attachment = image(mira, "album-" + std::to_string(i), 600, 600, skies[i], QColor(70 + 30 * i, 100, 60));
    a.body = i == 0 ? "Weekend pictures" : "";
    send(mira, a);
  }

  OutgoingMessage pdf;
  pdf.attachment = model.seedAttachment(me, "report", bytesOf(std::string_view("%PDF-1.4\n% demo\n")),
                                        "application/pdf", "Quarterly report.pdf");
  pdf.body = "Quarterly report.pdf";
  send(me, pdf);

  OutgoingMessage audio;
  audio.attachment = model.seedAttachment(tomas, "voice", bytesOf(std::string_view("OggS demo")), "audio/ogg",
                                          "voice-note.ogg");
  // 83000 ms is 1 min 23 s, given to the model and to the reference alike.
  model.setAttachmentDetails(audio.attachment->mxcUrl, std::nullopt, std::nullopt, 83000, std::nullopt);
  audio.attachment->durationMs = 83000;
  send(tomas, audio);

  OutgoingMessage status;
  status.msgType = "kiv.status_card";
  status.body = "Deploy finished";
  // The adjacent raw literals join into one JSON object with nothing between them, so the
  // separating commas must stay inside the text.
  status.rawContent = bytesOf(std::string_view(
      R"({"kiv.status_card":{"level":"success","title":"Deploy finished","text":"Version 2.4 is live.",)"
      R"("fields":[{"name":"Duration","value":"4 min 12 s"},{"name":"Commit","value":"a1b2c3d"}],)"
      R"("link":{"url":"https://ci.example.org/runs/42","label":"Open the run"}}})"));
  send(noor, status);

  OutgoingMessage card;
  card.msgType = "kiv.contact_card";
  card.sharedContactMessengerUserId = noor;
  send(mira, card);

  OutgoingMessage list;
  list.msgType = "kiv.contact_list";
  list.sharedContactListMessengerUserIds = std::vector<std::int64_t>{mira, noor};
  list.sharedContactListLabel = "Hiking crew";
  send(tomas, list);

  // Noor's own sticker: the server sends its picture with the message.
  const auto pack = model.createStickerPack(noor, "Noor's faces");
  const auto face = model.addSticker(noor, *pack.id, demoStickerPicture(256, 30), "image/png", "sunny");
  OutgoingMessage sticker;
  sticker.msgType = "kiv.sticker";
  sticker.body = ":sunny:";
  sticker.stickerId = face.id;
  send(noor, sticker);

  OutgoingMessage reply;
  reply.body = "Great work, thanks!";
  reply.replyToMatrixEventId = notes.matrixEventId;
  send(me, reply);

  OutgoingMessage forward;
  // Copies the link message's text and points back to its sender, room and event; here the source
  // room is the same room.
  forward.body = link.body;
  forward.forwardedFromName = "Tomas Lind";
  forward.forwardedFromMessengerUserId = tomas;
  forward.forwardedFromRoomId = room;
  forward.forwardedFromEventId = link.matrixEventId;
  send(mira, forward);

  const auto task = text(tomas, "Please update the onboarding screenshots.");
  model.setTaskBadge(room, task.matrixEventId, "in_progress", "https://tasks.example.org/T-17", "T-17",
                     "Update onboarding screenshots");

  // Two users share one emoji and a third picks another, so the message has counts of two and one.
  model.sendReaction(me, room, notes.matrixEventId, "👍");
  model.sendReaction(noor, room, notes.matrixEventId, "👍");
  model.sendReaction(tomas, room, notes.matrixEventId, "🎉");

  const auto gone = text(noor, "Oops, wrong chat");
  // Sent first and then deleted by its own sender, so the room also holds a deleted message.
  model.deleteMessage(noor, room, gone.matrixEventId);
  return out;
}

}  // namespace kiv::testserver
