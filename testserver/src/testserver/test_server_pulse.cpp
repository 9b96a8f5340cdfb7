// The monitoring status stream: opens for a valid session with monitoring access and carries
// the events the pulse model raises for that user.
#include "testserver/pulse_model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

// Streams that are no longer open are passed over, so ending or failing a user's streams a second
// time sends nothing. An empty result from streamUser never equals a user id, so a stream without
// a valid session is skipped too.
template <class F>
void TestServer::forPulseStreams(UserId user, F&& f) {
  for (const auto& stream : http_->ws().streams()) {
    if (stream->isOpen() && stream->endpoint() == "pulse" && stream->method() == "statusStream" &&
        streamUser(*stream) == user) {
      f(*stream);
    }
  }
}

void TestServer::servePulseStreams() {
  // The session is checked before the access right, since hasAccess needs the user id the session
  // yields.
  http_->ws().onOpen("pulse", "statusStream", [this](ServerStream& stream) {
    const auto user = streamUser(stream);
    if (!user) return OpenAnswer::reject("authenticationFailed");
    if (!model_->pulse().hasAccess(*user)) return OpenAnswer::reject("authorizationDeclined");
    return OpenAnswer::success();
  });
  // Events go to the streams open at that moment and are not stored for later ones.
  model_->pulse().onEvent = [this](UserId user, const proto::PulseEvent& event) {
    pushPulseEvent(user, event);
  };
}

void TestServer::pushPulseEvent(UserId user, const proto::PulseEvent& event) {
  forPulseStreams(user, [&event](ServerStream& s) { s.push(event); });
}

void TestServer::endPulseStreams(UserId user) {
  forPulseStreams(user, [](ServerStream& s) { s.close("done"); });
}

// Differs from a normal end only in the close reason.
void TestServer::failPulseStreams(UserId user) {
  forPulseStreams(user, [](ServerStream& s) { s.close("error"); });
}

}  // namespace kiv::testserver
