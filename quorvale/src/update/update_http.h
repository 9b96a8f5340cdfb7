#pragma once
// One GET on its own access manager, read chunk by chunk as it arrives; aborted and let go on
// every path when the object goes. Redirects never go from https to http.
//
//   StreamedGet get(url);
//   co_await get.headersArrived();          // or the request's failure
//   get.status(); get.contentLength();
//   co_await get.receive([&](const QByteArray& chunk) { ... });   // until the body ends
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "async/completion.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace quorvale {

// The transfer itself failed (refused, reset, closed early); not a limit of ours.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StreamedGet {
 public:
  explicit StreamedGet(const QUrl& url);
  ~StreamedGet();
  StreamedGet(const StreamedGet&) = delete;
  StreamedGet& operator=(const StreamedGet&) = delete;

  // Completes once the status line and headers are in, or fails with the request's error.
  QCoro::Task<> headersArrived();
  int status() const;
  // None when the response names no length.
  std::optional<std::int64_t> contentLength() const;

  // Hands every chunk to `sink` until the body ends; fails with the transfer's error, with
  // what the sink threw, or with what `fail` was given.
  QCoro::Task<> receive(std::function<void(const QByteArray&)> sink);
  // Stops the transfer; `receive` fails with the error.
  void fail(std::exception_ptr error);

 private:
  void drain();
  void finish();
  std::unique_ptr<QNetworkAccessManager> manager_;
  QNetworkReply* reply_ = nullptr;
  std::function<void(const QByteArray&)> sink_;
  std::exception_ptr failure_;
  kiv::async::Completion<void> headers_;
  kiv::async::Completion<void> finished_;
};

}  // namespace quorvale
