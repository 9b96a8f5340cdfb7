#pragma once
// Where an attachment's bytes come from. Files kept in object storage (media ids beginning
// "s3_") are fetched directly from the short-lived address the server hands out; everything
// else, and every storage fetch that fails for a reason other than a refusal, is downloaded
// through the server.
//
//   auto transport = AttachmentTransport::over(messagesRpc);
//   proto::AttachmentBytes file = co_await transport->full(mxcUrl);
//   proto::AttachmentBytes thumb = co_await transport->thumbnail(mxcUrl, 320, 240);
//
// The direct fetch is a plain GET on the transport's own network manager: no bearer, no
// cookies, no cached credentials, TLS errors never ignored, only http and https addresses
// (the address comes from the server; file: and qrc: would read local data), and a transfer
// that goes quiet for too long counts as a transport failure. A storage object past its bound
// is cut off as it arrives: a file then fails with AttachmentTooLargeError (the server is not
// asked for the same bytes), a thumbnail is asked of the server at the size wanted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>

#include <qcoro/qcorotask.h>

#include "client/rpc_client.h"
#include "messages/messages_rpc.h"
#include "protocol/all.h"
#include "ui/image_cache.h"

namespace kiv::messenger {

using FullDownloader = std::function<QCoro::Task<proto::AttachmentBytes>(std::string mxcUrl)>;
using ThumbnailDownloader = std::function<QCoro::Task<proto::AttachmentBytes>(
    std::string mxcUrl, std::optional<std::int64_t> width, std::optional<std::int64_t> height)>;

struct AttachmentTransportOptions {
  // A storage transfer silent for this long is abandoned (and the server path tried).
  std::chrono::milliseconds transferTimeout{30'000};
  std::optional<QSslConfiguration> tlsConfiguration;
  // The most bytes a storage object may bring: a thumbnail is a picture for a view; a file,
  // no more than the server's own download would carry.
  std::int64_t maxThumbnailBytes = kMaxEncodedImageBytes;
  std::int64_t maxFileBytes = rpc::kMaxReplyBytes;
};

// A storage object larger than its bound; the transfer was cut off.
class AttachmentTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AttachmentTransport {
 public:
  // `messages` may be null: then only the server path is used.
  AttachmentTransport(FullDownloader full, ThumbnailDownloader thumbnail,
                      std::shared_ptr<MessagesRpc> messages, AttachmentTransportOptions options = {});
  ~AttachmentTransport();
  AttachmentTransport(const AttachmentTransport&) = delete;
  AttachmentTransport& operator=(const AttachmentTransport&) = delete;

  // The downloaders over the adapter's downloadAttachment and downloadAttachmentThumbnail.
  static std::shared_ptr<AttachmentTransport> over(std::shared_ptr<MessagesRpc> messages,
                                                   AttachmentTransportOptions options = {});

  QCoro::Task<proto::AttachmentBytes> full(std::string mxcUrl);
  QCoro::Task<proto::AttachmentBytes> thumbnail(std::string mxcUrl,
                                                std::optional<std::int64_t> width,
                                                std::optional<std::int64_t> height);

  // "хранилище ответило <status> на ссылку для <mxcUrl>"
  static QString storageStatusText(int status, const std::string& mxcUrl);

 private:
  struct Core;
  static QCoro::Task<proto::AttachmentBytes> fetch(std::shared_ptr<Core> core, std::string mxcUrl,
                                                   bool thumbnail, std::optional<std::int64_t> width,
                                                   std::optional<std::int64_t> height);
  static QCoro::Task<proto::AttachmentBytes> fromStorage(std::shared_ptr<Core> core,
                                                         std::string mxcUrl, bool thumbnail);
  std::shared_ptr<Core> core_;
};

}  // namespace kiv::messenger
