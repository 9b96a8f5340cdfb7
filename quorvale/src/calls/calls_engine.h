#pragma once
// The calls media engine (GStreamer's WebRTC) lives in a module of its own, loaded on the first
// call rather than with the program: its libraries (the media framework, ICE and their TLS and
// HTTP stacks) are about a third of what the program would load at every start.
//
//   if (callsEngineAvailable()) ...            // cheap: nothing is loaded
//   auto adapter = callsEngine()->createAdapter(reporter, media, scheduler);
#include <memory>

class QWidget;

namespace kiv::async {
class Scheduler;
}

namespace kiv::messenger {
class ErrorReporter;
class RtcVideoRenderer;
class WebRtcAdapter;
struct GstMediaOptions;
}  // namespace kiv::messenger

namespace quorvale {

struct CallsEngine {
  std::shared_ptr<kiv::messenger::WebRtcAdapter> (*createAdapter)(
      std::shared_ptr<kiv::messenger::ErrorReporter> reporter, const kiv::messenger::GstMediaOptions& media,
      kiv::async::Scheduler& scheduler);
  // A renderer's view (owned by `parent`).
  QWidget* (*buildView)(kiv::messenger::RtcVideoRenderer& renderer, QWidget* parent);
};

// Whether the engine is linked in or its module lies beside the program (or in the build
// tree); loads nothing.
bool callsEngineAvailable();
// The engine, its module loaded on the first ask; null when it cannot be loaded (the reason is
// logged once).
const CallsEngine* callsEngine();

// A media adapter that makes the engine's own on its first use: a session starts with calls
// offered, and the engine loads when a call needs it.
std::shared_ptr<kiv::messenger::WebRtcAdapter> lazyEngineAdapter(
    std::shared_ptr<kiv::messenger::ErrorReporter> reporter, const kiv::messenger::GstMediaOptions& media,
    kiv::async::Scheduler& scheduler);

}  // namespace quorvale

// Defined by the engine's module, or by an executable that links the engine in.
extern "C" const quorvale::CallsEngine* quorvale_calls_engine();
