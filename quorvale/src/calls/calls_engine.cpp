/*
 * Finds the calls media engine, loads it at most once, and offers an adapter that puts the loading
 * off until media is first needed. An executable that links the engine in is asked directly
 * through the weak symbol; otherwise the module file is opened and its entry function called.
 * Callers can test callsEngineAvailable() first at no loading cost, then make a lazy adapter,
 * whose first operation fetches the engine and builds the real one.
 */
#include "calls/calls_engine.h"

#include <stdexcept>

#include "calls/gst/gst_webrtc_adapter.h"
#include "platform/program_module.h"

// Weak: null unless the executable links the engine in.
extern "C" const quorvale::CallsEngine* quorvale_calls_engine() __attribute__((weak));

namespace quorvale {

namespace {

using kiv::messenger::RtcMediaStream;
using kiv::messenger::RtcPeerConnection;
using kiv::messenger::RtcVideoRenderer;
using kiv::messenger::ScreenShareCaps;
using kiv::messenger::ScreenShareSource;
using kiv::messenger::WebRtcAdapter;

QString modulePath() {
#ifdef QV_CALLS_ENGINE_BUILT_AT
  return programModulePath(QStringLiteral(QV_CALLS_ENGINE_FILE), QStringLiteral(QV_CALLS_ENGINE_BUILT_AT));
#else
  return programModulePath(QStringLiteral(QV_CALLS_ENGINE_FILE));
#endif
}

const CallsEngine* loadModule() {
  using Entry = const CallsEngine* (*)();
  // The name must match the extern "C" function that the module exports, and its signature must
  // match Entry, because the cast is unchecked.
  auto entry = reinterpret_cast<Entry>(loadProgramModule(modulePath(), "quorvale_calls_engine", "calls engine"));
  return entry ? entry() : nullptr;
}

// Keeps what the real adapter is built from until it is needed. The scheduler is held by reference
// and must outlive this object.
class LazyEngineAdapter final : public WebRtcAdapter {
 public:
  LazyEngineAdapter(std::shared_ptr<kiv::messenger::ErrorReporter> reporter, kiv::messenger::GstMediaOptions media,
                    kiv::async::Scheduler& scheduler)
      : reporter_(std::move(reporter)), media_(std::move(media)), scheduler_(scheduler) {}

  QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(
      kiv::messenger::IceServerList iceServers) override {
    auto made = co_await engine().createPeerConnection(std::move(iceServers));
    co_return made;
  }
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMediaAudio() override {
    auto stream = co_await engine().getUserMediaAudio();
    co_return stream;
  }
  QCoro::Task<std::shared_ptr<RtcMediaStream>> getDisplayMedia(ScreenShareCaps caps,
                                                                std::optional<std::string> sourceId) override {
    auto stream = co_await engine().getDisplayMedia(caps, std::move(sourceId));
    co_return stream;
  }
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources() override {
    auto sources = co_await engine().listScreenShareSources();
    co_return sources;
  }
  QCoro::Task<std::shared_ptr<RtcVideoRenderer>> createVideoRenderer() override {
    auto renderer = co_await engine().createVideoRenderer();
    co_return renderer;
  }
  QCoro::Task<> setSpeakerphone(bool on) override { co_await engine().setSpeakerphone(on); }

 private:
  // Throws when the module cannot be loaded: the call fails as a failed engine would.
  WebRtcAdapter& engine() {
    // A failure leaves real_ empty, so each later operation throws again. The throw happens inside
    // the calling coroutine and reaches whoever awaits its task.
    if (!real_) {
      const CallsEngine* loaded = callsEngine();
      if (!loaded) throw std::runtime_error("The calls engine could not be loaded.");
      real_ = loaded->createAdapter(reporter_, media_, scheduler_);
    }
    return *real_;
  }

  std::shared_ptr<kiv::messenger::ErrorReporter> reporter_;
  kiv::messenger::GstMediaOptions media_;
  kiv::async::Scheduler& scheduler_;
  std::shared_ptr<WebRtcAdapter> real_;
};

}  // namespace

bool callsEngineAvailable() {
  // Tests the weak function's address, without calling it. A module that is present but fails to
  // load still counts as available.
  return quorvale_calls_engine != nullptr || !modulePath().isEmpty();
}

const CallsEngine* callsEngine() {
  if (quorvale_calls_engine != nullptr) return quorvale_calls_engine();
  // The static runs loadModule() once, and a null result is kept too, so a failed load is not
  // tried again while the program runs.
  static const CallsEngine* const loaded = loadModule();
  return loaded;
}

std::shared_ptr<WebRtcAdapter> lazyEngineAdapter(std::shared_ptr<kiv::messenger::ErrorReporter> reporter,
                                                 const kiv::messenger::GstMediaOptions& media,
                                                 kiv::async::Scheduler& scheduler) {
  return std::make_shared<LazyEngineAdapter>(std::move(reporter), media, scheduler);
}

}  // namespace quorvale
