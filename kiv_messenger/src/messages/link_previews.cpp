/*
 * Picks the address to preview in a body and answers preview lookups from a cache filled by
 * batched requests. A lookup that misses parks a completion under its URL, queues the URL and
 * schedules a flush. The flush takes batches off the queue, awaits each reply and settles it into
 * the cache and the parked completions. These steps share the store's state without a lock, so
 * they must not run on several threads at once.
 */
#include "messages/link_previews.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "client/client.h"
#include "messages/ecma_regex.h"
#include "messages/markdown_spans.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

namespace {

struct PreviewPatterns {
  EcmaRegex inlineCode{u"`[^`\\n]+`"};
  EcmaRegex link{u"\\[[^\\]\\n]+\\]\\((https?://[^\\s)]+)\\)"};
  EcmaRegex bareUrl{u"https?://[^\\s<>()]*[\\w/#=&%~+-]"};
};

const PreviewPatterns& previewPatterns() {
  static const PreviewPatterns p;
  return p;
}

std::optional<QString> firstUrlIn(const QString& chunk) {
  const PreviewPatterns& p = previewPatterns();
  const QString text = p.inlineCode.replaceAll(
      chunk, [](const QRegularExpressionMatch&, const QString&) { return QStringLiteral(" "); });
  const QString subject = matchableSubject(text);
  // The first match of either kind wins, so the scan ends with it.
  const QRegularExpressionMatch link = p.link.match(subject, 0);
  const QRegularExpressionMatch bare = p.bareUrl.match(subject, 0);
  if (link.hasMatch() && (!bare.hasMatch() || link.capturedStart() <= bare.capturedStart()))
    return capturedFrom(link, text, 1);
  if (bare.hasMatch()) return capturedFrom(bare, text, 0);
  return std::nullopt;
}

}  // namespace

QStringList extractPreviewUrls(const QString& body) {
  if (body.isEmpty()) return {};
  for (const BodyChunk& chunk : splitBodyIntoChunks(body)) {
    const auto* text = std::get_if<BodyTextChunk>(&chunk);
    if (text == nullptr) continue;
    if (auto url = firstUrlIn(text->text)) return {*url};
  }
  return {};
}

// ---- ClientLinkPreviewRpc

ClientLinkPreviewRpc::ClientLinkPreviewRpc(std::shared_ptr<rpc::Client> client,
                                           SessionManagerLookup sessionManager)
    : client_(std::move(client)), sessionManager_(std::move(sessionManager)) {}

QCoro::Task<std::vector<proto::LinkPreviewView>> ClientLinkPreviewRpc::getLinkPreviews(
    std::vector<std::string> urls) {
  std::shared_ptr<MessengerSessionManager> manager = sessionManager_();
  using Result = std::vector<proto::LinkPreviewView>;
  return withAuthRetry<Result>(
      CallFn<Result>([c = client_, urls = std::move(urls)] {
        // The captured list is not moved from, so a repeated call sends the same URLs.
        return c->messenger.getLinkPreviews(urls);
      }),
      std::move(manager));
}

// ---- LinkPreviewStore

LinkPreviewStore::LinkPreviewStore(std::shared_ptr<LinkPreviewRpc> rpc,
                                   async::Scheduler& scheduler)
    : rpc_(std::move(rpc)), scheduler_(&scheduler) {}

LinkPreviewStore::~LinkPreviewStore() {
  // Ended first, so a flush still awaiting its reply finds the store gone and does not touch it.
  lifetime_.end();
  flushCall_.cancel();
  // Nobody will answer these any more; a waiter must not hang for ever.
  for (auto& [url, list] : waiters_) {
    for (auto& w : list) w.complete(std::nullopt);
  }
}

QCoro::Task<LinkPreviewStore::Answer> LinkPreviewStore::ready(Answer answer) {
  co_return answer;
}

QCoro::Task<LinkPreviewStore::Answer> LinkPreviewStore::wait(async::Completion<Answer> waiter) {
  Answer answer = co_await waiter;
  co_return answer;
}

QCoro::Task<std::optional<proto::LinkPreviewView>> LinkPreviewStore::resolve(QString url) {
  const std::string key = url.toStdString();
  if (auto it = cache_.find(key); it != cache_.end()) return ready(it->second);
  // Checked after the cache, so known answers survive the limit. Nothing new is queued from here
  // on; only a batch that was already queued or in flight can still succeed and reset the count.
  if (failures_ >= kFailureLimit) return ready(std::nullopt);
  async::Completion<Answer> waiter;
  waiters_[key].push_back(waiter);
  if (std::find(queue_.begin(), queue_.end(), key) == queue_.end()) queue_.push_back(key);
  scheduleFlush();
  return wait(std::move(waiter));
}

std::optional<proto::LinkPreviewView> LinkPreviewStore::peek(const QString& url) const {
  auto it = cache_.find(url.toStdString());
  return it == cache_.end() ? std::nullopt : it->second;
}

bool LinkPreviewStore::contains(const QString& url) const {
  return cache_.count(url.toStdString()) != 0;
}

void LinkPreviewStore::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  // Runs soon, after the work in progress, so one pass of the feed goes out together.
  flushCall_ = scheduler_->callAfter(async::Duration::zero(), [this] {
    // Dropping the task does not stop it: a QCoro coroutine starts at once and runs on by itself.
    // Hence flush is static and gets a lifetime watch.
    auto running = flush(this, lifetime_.watch());
    (void)running;
  });
}

QCoro::Task<> LinkPreviewStore::flush(LinkPreviewStore* self, async::Alive alive) {
  // Cleared before the first await, so a URL queued during a request can schedule another flush.
  self->flushScheduled_ = false;
  while (alive && !self->queue_.empty()) {
    const std::size_t n = std::min(kBatchSize, self->queue_.size());
    std::vector<std::string> batch(self->queue_.begin(), self->queue_.begin() + n);
    // Removed before the await, so an overlapping flush cannot send the same entries; 23 queued
    // URLs leave as 10, 10 and 3.
    self->queue_.erase(self->queue_.begin(), self->queue_.begin() + n);
    // This local reference keeps the RPC object alive if the store is destroyed during the
    // request.
    std::shared_ptr<LinkPreviewRpc> rpc = self->rpc_;
    std::optional<std::vector<proto::LinkPreviewView>> previews;
    try {
      auto asking = rpc->getLinkPreviews(batch);
      std::vector<proto::LinkPreviewView> got = co_await asking;
      previews = std::move(got);
    } catch (...) {
      previews.reset();
    }
    if (!alive) co_return;
    self->settle(batch, previews);
  }
}

// A successful reply caches an empty answer for each batch URL it lacks. A failed batch caches
// nothing, so its waiters get none but a later resolve may ask again.
void LinkPreviewStore::settle(const std::vector<std::string>& batch,
                              const std::optional<std::vector<proto::LinkPreviewView>>& previews) {
  std::map<std::string, const proto::LinkPreviewView*> byUrl;
  if (previews) {
    failures_ = 0;
    for (const auto& p : *previews) byUrl.emplace(p.url, &p);
  } else {
    ++failures_;
  }
  for (const std::string& url : batch) {
    Answer answer;
    if (previews) {
      if (auto it = byUrl.find(url); it != byUrl.end()) answer = *it->second;
      cache_[url] = answer;
    }
    auto w = waiters_.find(url);
    if (w == waiters_.end()) continue;
    // Taken out of the map before completing, so a waiter that calls resolve again cannot alter
    // the list being walked.
    std::vector<async::Completion<Answer>> list = std::move(w->second);
    waiters_.erase(w);
    for (auto& waiter : list) waiter.complete(answer);  // already completed ones are skipped
  }
}

}  // namespace kiv::messenger
