// The chat feed with 500 bubbles (markdown and links, pictures and albums, reactions) built,
// shown and scrolled from the newest to the oldest end a screen at a time, next to a plain list
// of 500 one-line rows doing the same; and a room opened with its first page of 50 such
// messages up to the first painted frame, next to a plain list of 50 rows. Offscreen, under the
// program's look (Fusion with the application's palette and style sheet, whose scroll bars are
// its own). Feeds and lists open in a window kept for the run, as chats open in the main
// window; the "NewWindow" runs open each in a window of its own, the first chat of a window.
// The headline pair is the "NewTexts" runs: each message and run has a text of its own, as a
// room opened for the first time has. The other runs repeat four bodies, so their texts are
// laid out once for all 500 rows: what a feed costs where it meets texts again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QApplication>
#include <QListWidget>
#include <QScrollBar>
#include <QStyleFactory>

#include "bench/ratio_main.h"
#include "chat/feed_view.h"
#include "frame/application_frame.h"
#include "messages/chat_message.h"
#include "theme/theme_controller.h"

namespace {

using kiv::messenger::ChatMessage;
using kiv::messenger::FeedAlbums;
using kiv::messenger::FeedView;
using kiv::messenger::MessageBubbleInputs;
using kiv::messenger::ReactionGroup;
namespace proto = kiv::proto;

constexpr int kWidth = 480;
constexpr int kHeight = 720;

int rowCount() { return qv::bench::scaled(500); }

// `run` > 0 gives every body words of its own (the run's and the message's number), so nothing
// laid out for another message or an earlier run is met again.
QList<ChatMessage> feedMessages(int n, int run = 0) {
  static const char* const kBodies[] = {
      "See **the plan** at https://quorvale.example/rooms before _Thursday_.",
      "Short one.",
      "A longer message that wraps over a few lines in a bubble of this width: `code`, **bold**, "
      "~~struck~~ and a [link](https://quorvale.example/docs) to the document.",
      "- first point\n- second point\n- third point",
  };
  QList<ChatMessage> out;
  const std::int64_t newest = 1'760'000'000'000;
  for (int i = 0; i < n; ++i) {
    proto::MessengerMessage r;
    r.matrixEventId = "$m" + std::to_string(i);
    r.roomId = 7;
    r.senderMessengerUserId = i % 3 ? 2 : 1;
    r.senderMatrixUserId = i % 3 ? "@u2:kiv" : "@me:kiv";
    r.msgType = "m.text";
    r.body = kBodies[i % 4];
    if (run > 0) r.body += " (run " + std::to_string(run) + ", message " + std::to_string(i) + ")";
    // Newest first, a few minutes apart: several days of history.
    r.serverTimestamp = proto::Timestamp::fromMillisUtc(newest - 7LL * 60'000 * i);
    if (i % 10 >= 7) {  // three pictures of one album in every ten messages
      r.msgType = "m.image";
      r.body = "photo.jpg";
      proto::AttachmentRef a;
      a.mxcUrl = "mxc://kiv/p" + std::to_string(i);
      a.mimeType = "image/jpeg";
      a.sizeBytes = 120'000;
      a.originalFilename = "photo.jpg";
      a.width = 1200;
      a.height = 800;
      r.attachment = a;
      const std::string content = "{\"kiv.album_id\":\"a" + std::to_string(i / 10) + "\"}";
      r.content = proto::Bytes(content.begin(), content.end());
    }
    out.append(ChatMessage::fromServer(r));
  }
  return out;
}

MessageBubbleInputs inputsFor(const QList<ChatMessage>& messages, int index, const FeedAlbums&) {
  MessageBubbleInputs in;
  in.isMine = messages[index].senderMessengerUserId() == 1;
  in.isGroup = true;
  in.showAvatar = !in.isMine;
  in.showSenderName = !in.isMine && index % 2 == 0;
  if (index % 4 == 1) in.reactions = {ReactionGroup{QStringLiteral("👍"), 3, true}, ReactionGroup{QStringLiteral("🎉"), 1, false}};
  return in;
}

// A shown window of the page's size that feeds and lists open in.
std::unique_ptr<QWidget> shownWindow() {
  auto window = std::make_unique<QWidget>();
  window->resize(kWidth, kHeight);
  window->show();
  QCoreApplication::processEvents();
  return window;
}

// A feed filling the window, shown, with the messages.
void showFeed(FeedView& feed, const QList<ChatMessage>& messages) {
  feed.setInputsBuilder(inputsFor);
  feed.setGeometry(0, 0, kWidth, kHeight);
  feed.show();
  feed.setMessages(messages);
}

// Floor: 500 one-line rows in a plain list, shown and scrolled a screen at a time. Feed rows
// differ in height, so the list measures each row as the feed must; one line of text is the
// least a row can show.
void BM_PlainList(benchmark::State& state) {
  const auto window = shownWindow();
  for (auto _ : state) {
    QListWidget list(window.get());
    list.setGeometry(0, 0, kWidth, kHeight);
    for (int i = 0; i < rowCount(); ++i) list.addItem(QStringLiteral("Row %1: a line of text").arg(i));
    list.show();
    QCoreApplication::processEvents();
    QScrollBar* bar = list.verticalScrollBar();
    for (int v = bar->maximum(); v >= 0; v -= std::max(1, bar->pageStep())) {
      bar->setValue(v);
      list.viewport()->repaint();
    }
    benchmark::DoNotOptimize(bar->value());
  }
}

// Shows the messages in a fresh feed and paints its first frame, then (when `scroll`) every
// screen of it from top to bottom.
void showAndScroll(benchmark::State& state, QWidget* window, const QList<ChatMessage>& messages, bool scroll) {
  FeedView feed(window);
  showFeed(feed, messages);
  QCoreApplication::processEvents();
  if (scroll) {
    const double step = std::max(1.0, feed.viewportExtent());
    for (double offset = 0; offset <= feed.maxExtent(); offset += step) {
      feed.jumpTo(offset);
      feed.viewport()->repaint();
    }
  } else {
    feed.viewport()->repaint();
  }
  if (feed.realisedCount() == 0) state.SkipWithError("the feed realised no bubble");
  benchmark::DoNotOptimize(feed.realisedCount());
}

void BM_Feed(benchmark::State& state) {
  const auto window = shownWindow();
  const QList<ChatMessage> messages = feedMessages(rowCount());
  for (auto _ : state) {
    showAndScroll(state, window.get(), messages, true);
  }
}

constexpr int kFirstPage = 50;

// Floor of opening a room: the first page arrives in a plain list, scrolled to the end, and the
// first frame is painted; one line per message is the least the page can show.
void openPlainList(QWidget* window) {
  QListWidget list(window);
  list.setGeometry(0, 0, kWidth, kHeight);
  list.show();
  for (int i = 0; i < kFirstPage; ++i) list.addItem(QStringLiteral("Row %1: a line of text").arg(i));
  list.scrollToBottom();
  // What the first frame waits for (a scroll bar showing, say) runs before it is painted.
  QCoreApplication::processEvents();
  list.viewport()->repaint();
  benchmark::DoNotOptimize(list.count());
}

void BM_OpenPlainList(benchmark::State& state) {
  const auto window = shownWindow();
  for (auto _ : state) openPlainList(window.get());
}

void BM_OpenFeed(benchmark::State& state) {
  const auto window = shownWindow();
  const QList<ChatMessage> messages = feedMessages(kFirstPage);
  for (auto _ : state) {
    showAndScroll(state, window.get(), messages, false);
  }
}

// The first chat of a window, and a plain list opened the same way.
void BM_OpenPlainListNewWindow(benchmark::State& state) {
  for (auto _ : state) openPlainList(shownWindow().get());
}

void BM_OpenFeedNewWindow(benchmark::State& state) {
  const QList<ChatMessage> messages = feedMessages(kFirstPage);
  for (auto _ : state) {
    showAndScroll(state, shownWindow().get(), messages, false);
  }
}

// The same with every body a text of its own, never seen before: a room opened for the first
// time, where no text was laid out yet.
void BM_FeedNewTexts(benchmark::State& state) {
  const auto window = shownWindow();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QList<ChatMessage> messages = feedMessages(rowCount(), ++run);
    state.ResumeTiming();
    showAndScroll(state, window.get(), messages, true);
  }
}

void BM_OpenFeedNewTexts(benchmark::State& state) {
  const auto window = shownWindow();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QList<ChatMessage> messages = feedMessages(kFirstPage, ++run);
    state.ResumeTiming();
    showAndScroll(state, window.get(), messages, false);
  }
}

BENCHMARK(BM_PlainList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Feed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPlainList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPlainListNewWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFeedNewWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedNewTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFeedNewTexts)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_FeedNewTexts", "BM_PlainList",
               "500 one-line text rows in a QListWidget, shown and scrolled a screen at a time");
QV_BENCH_RATIO("BM_OpenFeedNewTexts", "BM_OpenPlainList",
               "50 one-line text rows added to a shown QListWidget, scrolled to the end, first "
               "frame painted");
QV_BENCH_RATIO("BM_Feed", "BM_PlainList",
               "500 one-line text rows in a QListWidget, shown and scrolled a screen at a time");
QV_BENCH_RATIO("BM_OpenFeed", "BM_OpenPlainList",
               "50 one-line text rows added to a shown QListWidget, scrolled to the end, first "
               "frame painted");
QV_BENCH_RATIO("BM_OpenFeedNewWindow", "BM_OpenPlainListNewWindow",
               "a new window shown, then the 50-row QListWidget opened in it as above");

// The program's look, set for the whole application as the application frame sets it.
void useProgramLook() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const auto bundle = kiv::messenger::buildSdkTheme(kiv::messenger::QuorvaleThemeId::sunset);
  QApplication::setPalette(quorvale::applicationPalette(*bundle));
  qApp->setStyleSheet(quorvale::applicationStyleSheet(*bundle));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  useProgramLook();
  std::vector<char*> args(argv, argv + argc);
  // Measured runs warm up first (glyphs, the window's first frames) and open enough rooms per
  // repetition that one descheduled open does not move the median; given options still win.
  char minTime[] = "--benchmark_min_time=1";
  char warmUp[] = "--benchmark_min_warmup_time=0.3";
  if (!qv::bench::detectSmoke(argc, argv)) args.insert(args.begin() + 1, {minTime, warmUp});
  return qv::bench::runWithRatios(static_cast<int>(args.size()), args.data());
}
