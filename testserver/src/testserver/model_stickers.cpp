// The model's sticker packs: each user's own packs and stickers, the refusals of a change and
// the picture rules (format by the bytes, size limit, dimensions from the header).
#include "testserver/model.h"

#include <algorithm>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace kiv::testserver {

namespace {

// Never returns, so callers can use the iterator or optional they just tested without an else
// branch. The first argument is a fixed code to match on, the second is text for people.
[[noreturn]] void refuse(const char* reason, std::string detail) {
  throw proto::StickerRejectedException(reason, std::move(detail));
}

// The size test comes first, so input shorter than the prefix gives false instead of a read past
// the end. The cast matters where char is signed: '\x89' would be -119 there and never equal the
// byte 137.
bool startsWith(const proto::Bytes& b, std::string_view prefix, std::size_t at = 0) {
  return b.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

// What the bytes are, whatever the client called them.
std::optional<std::string> stickerMime(const proto::Bytes& b) {
  if (startsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are skipped and the format
  // tag is compared at offset 8.
  if (startsWith(b, "RIFF") && startsWith(b, "WEBP", 8)) return "image/webp";
  return std::nullopt;
}

// An empty alias needs its own test because all_of is true for an empty range. The explicit ranges
// keep the check to ASCII whatever the locale.
bool validAlias(const std::string& alias) {
  return !alias.empty() && std::all_of(alias.begin(), alias.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

}  // namespace

// A missing pack and another user's pack get the same refusal. The reference is to the stored row,
// so callers change the pack through it.
Model::StickerPackRow& Model::ownPack(UserId userId, std::int64_t packId) {
  auto it = std::find_if(stickerPacks_.begin(), stickerPacks_.end(), [&](const StickerPackRow& r) {
    return r.pack.id == packId && r.pack.ownerMessengerUserId == userId;
  });
  if (it == stickerPacks_.end()) refuse("pack_not_found", "This sticker pack does not exist");
  return *it;
}

// Searches the packs of all owners, unlike the editing methods. The result points into the stored
// pack, so don't keep it across a change to the packs; null means no such id.
const proto::Sticker* Model::stickerById(std::int64_t stickerId) const {
  for (const auto& row : stickerPacks_) {
    for (const auto& s : row.stickers) {
      if (s.id == stickerId) return &s;
    }
  }
  return nullptr;
}

std::vector<proto::StickerPackView> Model::listMyStickerPacks(UserId userId) const {
  user(userId);
  std::vector<proto::StickerPackView> out;
  for (const auto& row : stickerPacks_) {
    if (row.pack.ownerMessengerUserId == userId) out.push_back({row.pack, row.stickers});
  }
  return out;
}

proto::StickerPack Model::createStickerPack(UserId userId, const std::string& name) {
  user(userId);
  // Trimmed before the test, so a name of spaces only is refused and the stored name has no outer
  // blanks.
  const std::string n = trimmed(name);
  if (n.empty()) refuse("bad_name", "The pack needs a name");
  const auto own = std::count_if(stickerPacks_.begin(), stickerPacks_.end(), [&](const StickerPackRow& r) {
    return r.pack.ownerMessengerUserId == userId;
  });
  // Counts the packs held before this one: with a limit of 3, a user holding 2 may add another and
  // a user holding 3 may not.
  if (own >= options_.maxStickerPacks)
    refuse("too_many_packs", "You can have at most " + std::to_string(options_.maxStickerPacks) + " packs");
  proto::StickerPack pack;
  pack.id = nextId();
  pack.tenantId = 1;
  pack.ownerMessengerUserId = userId;
  pack.name = n;
  pack.createdAt = now();
  pack.updatedAt = pack.createdAt;
  stickerPacks_.push_back({pack, {}});
  return pack;
}

proto::StickerPack Model::renameStickerPack(UserId userId, std::int64_t packId, const std::string& name) {
  StickerPackRow& row = ownPack(userId, packId);
  const std::string n = trimmed(name);
  if (n.empty()) refuse("bad_name", "The pack needs a name");
  row.pack.name = n;
  row.pack.updatedAt = now();
  return row.pack;
}

void Model::deleteStickerPack(UserId userId, std::int64_t packId) {
  // Called for its check alone: it throws unless the caller owns the pack, which is why the erase
  // below can match on the id only.
  ownPack(userId, packId);
  std::erase_if(stickerPacks_, [&](const StickerPackRow& r) { return r.pack.id == packId; });
}

// All refusals come before storeUpload, so a rejected picture leaves no upload behind. When
// several rules are broken, the order of the checks decides which reason is reported. The upload
// is named from the alias and the detected type: "cat" with "image/png" becomes "cat.png", as
// substr(6) drops "image/".
proto::Sticker Model::addSticker(UserId userId, std::int64_t packId, proto::Bytes bytes,
                                 const std::string& mimeType, const std::string& alias) {
  StickerPackRow& row = ownPack(userId, packId);
  const auto mime = stickerMime(bytes);
  if (!mime) refuse("unsupported_type", "Only PNG, WebP and GIF images can be stickers");
  // Taken now because bytes is moved into storeUpload further down, while the size is still needed
  // for the sticker.
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (size > options_.maxStickerBytes)
    refuse("too_large", "The image is larger than " + std::to_string(options_.maxStickerBytes / 1024) +
                            " KB");
  if (!validAlias(alias))
    refuse("bad_alias", "The name may hold only lowercase latin letters, digits and underscore");
  if (std::any_of(row.stickers.begin(), row.stickers.end(), [&](const auto& s) { return s.alias == alias; }))
    refuse("duplicate_alias", "This pack already has a sticker named " + alias);
  if (static_cast<int>(row.stickers.size()) >= options_.maxStickersPerPack)
    refuse("too_many_stickers",
           "A pack holds at most " + std::to_string(options_.maxStickersPerPack) + " stickers");
  (void)mimeType;  // the bytes decide
  // QBuffer keeps a pointer to raw and does not copy it, so raw has to outlive the buffer.
  QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&raw);
  buffer.open(QIODevice::ReadOnly);
  const QSize dims = QImageReader(&buffer).size();
  // The sticker limits above apply, not the attachments' one.
  const proto::AttachmentRef ref = storeUpload(userId, std::move(bytes), *mime, alias + "." + mime->substr(6));
  proto::Sticker s;
  s.id = nextId();
  s.packId = packId;
  s.mxcUrl = ref.mxcUrl;
  s.mimeType = *mime;
  s.sizeBytes = size;
  // A matching signature does not mean Qt can read the header. If it can't, the sticker is still
  // added, just without dimensions.
  if (dims.isValid()) {
    s.width = dims.width();
    s.height = dims.height();
    setAttachmentDetails(ref.mxcUrl, s.width, s.height, std::nullopt, std::nullopt);
  }
  s.alias = alias;
  // Continues from the last position, not from the count: after removing the middle of 0, 1, 2 the
  // next is 3, where the count would give 2 again.
  s.position = row.stickers.empty() ? 0 : row.stickers.back().position + 1;
  s.createdAt = now();
  row.stickers.push_back(s);
  row.pack.updatedAt = s.createdAt;
  return s;
}

// Other users' packs are skipped, so their stickers are reported as not found. The remaining
// stickers keep their positions, and the uploaded picture is not touched here.
void Model::removeSticker(UserId userId, std::int64_t stickerId) {
  for (auto& row : stickerPacks_) {
    if (row.pack.ownerMessengerUserId != userId) continue;
    auto it = std::find_if(row.stickers.begin(), row.stickers.end(), [&](const auto& s) { return s.id == stickerId; });
    if (it == row.stickers.end()) continue;
    row.stickers.erase(it);
    row.pack.updatedAt = now();
    return;
  }
  refuse("sticker_not_found", "This sticker does not exist");
}

}  // namespace kiv::testserver
