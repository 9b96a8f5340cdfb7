// The engine's entry: built into the calls engine module, or into an executable that carries
// the engine itself.
#include <QtGlobal>

#include "calls/calls_engine.h"
#include "calls/gst/gst_webrtc_adapter.h"

namespace {

std::shared_ptr<kiv::messenger::WebRtcAdapter> createAdapter(std::shared_ptr<kiv::messenger::ErrorReporter> reporter,
                                                             const kiv::messenger::GstMediaOptions& media,
                                                             kiv::async::Scheduler& scheduler) {
  return std::make_shared<kiv::messenger::RealWebRtcAdapter>(std::move(reporter), media, scheduler);
}

QWidget* buildView(kiv::messenger::RtcVideoRenderer& renderer, QWidget* parent) {
  return kiv::messenger::RealWebRtcAdapter::buildView(renderer, parent);
}

const quorvale::CallsEngine kEngine{createAdapter, buildView};

}  // namespace

extern "C" Q_DECL_EXPORT const quorvale::CallsEngine* quorvale_calls_engine() {
  return &kEngine;
}
