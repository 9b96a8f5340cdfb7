#pragma once
// The call layers as the program builds them: over the session's calls feature through the
// static facade, with the room-name cache, the desktop alert and the 3 s notices.
#include <memory>

#include "calls/call_overlay_model.h"
#include "calls/conference_overlay_model.h"

namespace kiv::messenger {
class CallController;
class ConferenceCallController;
class MessengerCallsFeature;
struct GstMediaOptions;
}

namespace quorvale {

// The layer's view of a call controller; the same adapter while the controller is the same.
std::shared_ptr<CallControlSurface> callControlSurfaceOf(
    const std::shared_ptr<kiv::messenger::CallController>& controller);

// The group-call layer's view of a conference controller; the same adapter while the
// controller is the same.
std::shared_ptr<ConferenceControlSurface> conferenceSurfaceOf(
    const std::shared_ptr<kiv::messenger::ConferenceCallController>& controller);

// A fresh calls feature for one session on the media engine; none where the program was built
// without it (the chat headers then offer no call buttons).
std::shared_ptr<kiv::messenger::MessengerCallsFeature> newProgramCallsFeature();
// Where the engine's audio comes from and goes to: the system's devices unless a scene or an
// end-to-end test set a test tone and a fake sink.
void setCallsMediaForTesting(const kiv::messenger::GstMediaOptions* options);

// Everything the one-to-one layer needs of the running program.
CallOverlayDeps programCallOverlayDeps();

}  // namespace quorvale
