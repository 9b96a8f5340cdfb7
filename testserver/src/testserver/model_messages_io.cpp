// The model's attachment thumbnails, link previews and their admin seeds.
#include "testserver/model.h"

namespace kiv::testserver {

proto::AttachmentBytes Model::downloadAttachmentThumbnail(UserId userId, const std::string& mxcUrl,
                                                          std::optional<std::int64_t>,
                                                          std::optional<std::int64_t>) const {
  auto it = uploads_.find(mxcUrl);
  if (it == uploads_.end() || !canReadAttachment(userId, it->second))
    throw proto::AttachmentAccessDeniedException(mxcUrl);
  const std::string& mime = it->second.ref.mimeType;
  if (mime.rfind("image/", 0) != 0)
    throw proto::ThumbnailUnavailableException(mxcUrl, "not_an_image");
  return proto::AttachmentBytes{.bytes = it->second.bytes, .contentType = mime};
}

std::vector<proto::LinkPreviewView> Model::linkPreviews(const std::vector<std::string>& urls) const {
  std::vector<proto::LinkPreviewView> out;
  for (const std::string& url : urls) {
    if (auto it = linkPreviews_.find(url); it != linkPreviews_.end()) out.push_back(it->second);
  }
  return out;
}

proto::AttachmentRef Model::seedAttachment(UserId uploader, const std::string& mediaId,
                                           proto::Bytes bytes, const std::string& mimeType,
                                           const std::string& originalFilename) {
  Upload u;
  // The same server name as uploadAttachment's addresses.
  u.ref = proto::AttachmentRef{.mxcUrl = "mxc://kiv.local/" + mediaId,
                               .mimeType = mimeType,
                               .sizeBytes = static_cast<std::int64_t>(bytes.size()),
                               .originalFilename = originalFilename};
  u.bytes = std::move(bytes);
  u.uploader = uploader;
  proto::AttachmentRef ref = u.ref;
  uploads_[ref.mxcUrl] = std::move(u);
  return ref;
}

void Model::seedLinkPreview(proto::LinkPreviewView preview) {
  std::string url = preview.url;
  linkPreviews_[url] = std::move(preview);
}

}  // namespace kiv::testserver
