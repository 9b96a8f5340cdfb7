#pragma once
// Link previews: which address of a body is previewed, and the one store per session that
// batches the server requests and remembers their answers.
//
//   auto store = std::make_shared<LinkPreviewStore>(
//       std::make_shared<ClientLinkPreviewRpc>(client), scheduler);
//   auto urls = extractPreviewUrls(body);                    // at most one
//   std::optional<proto::LinkPreviewView> p = co_await store->resolve(urls.front());
//
// URLs resolved in one pass of building the feed go out together: the flush is posted to run
// soon (not a timer), then sends batches of 10, one after another. The cache keeps absences
// too and never expires. After three failed batches in a row the store asks no more; cached
// answers still resolve.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/lifetime.h"
#include "async/scheduler.h"
#include "messages/messages_rpc.h"
#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

// The address to preview in a body: the first markdown link target or bare address of its
// text chunks (fenced code skipped, inline code blanked); at most one element.
QStringList extractPreviewUrls(const QString& body);

class LinkPreviewRpc {
 public:
  virtual ~LinkPreviewRpc() = default;
  virtual QCoro::Task<std::vector<proto::LinkPreviewView>> getLinkPreviews(
      std::vector<std::string> urls) = 0;
};

// getLinkPreviews of the `messenger` endpoint through withAuthRetry; a state error before any
// request when there is no session.
class ClientLinkPreviewRpc final : public LinkPreviewRpc {
 public:
  explicit ClientLinkPreviewRpc(std::shared_ptr<rpc::Client> client,
                                SessionManagerLookup sessionManager = runtimeSessionManager());
  QCoro::Task<std::vector<proto::LinkPreviewView>> getLinkPreviews(
      std::vector<std::string> urls) override;

 private:
  std::shared_ptr<rpc::Client> client_;
  SessionManagerLookup sessionManager_;
};

class LinkPreviewStore {
 public:
  static constexpr std::size_t kBatchSize = 10;
  static constexpr int kFailureLimit = 3;

  LinkPreviewStore(std::shared_ptr<LinkPreviewRpc> rpc, async::Scheduler& scheduler);
  ~LinkPreviewStore();
  LinkPreviewStore(const LinkPreviewStore&) = delete;
  LinkPreviewStore& operator=(const LinkPreviewStore&) = delete;

  // The preview, or none when the server has none, a batch failed or the store stopped asking.
  QCoro::Task<std::optional<proto::LinkPreviewView>> resolve(QString url);
  // The cached answer (a recorded absence is none), without a request.
  std::optional<proto::LinkPreviewView> peek(const QString& url) const;
  // Whether an answer (a preview or a recorded absence) is cached.
  bool contains(const QString& url) const;

  int consecutiveFailures() const { return failures_; }
  bool isFlushScheduled() const { return flushScheduled_; }

 private:
  using Answer = std::optional<proto::LinkPreviewView>;
  static QCoro::Task<Answer> wait(async::Completion<Answer> waiter);
  static QCoro::Task<Answer> ready(Answer answer);
  static QCoro::Task<> flush(LinkPreviewStore* self, async::Alive alive);
  void scheduleFlush();
  void settle(const std::vector<std::string>& batch,
              const std::optional<std::vector<proto::LinkPreviewView>>& previews);

  std::shared_ptr<LinkPreviewRpc> rpc_;
  async::Scheduler* scheduler_;
  std::map<std::string, Answer> cache_;
  std::map<std::string, std::vector<async::Completion<Answer>>> waiters_;
  std::vector<std::string> queue_;  // insertion order, each URL once
  bool flushScheduled_ = false;
  int failures_ = 0;
  async::TimerHandle flushCall_;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
