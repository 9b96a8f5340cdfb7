#pragma once
// Driving the GStreamer engine in tests: awaiting its tasks on real time, and options that
// play a live tone into a synchronised fake sink with host candidates on loopback only.
#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "async/testing.h"
#include "calls/gst/gst_webrtc_adapter.h"

namespace kiv::messenger::gsttest {

template <class T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto out = async::testing::capture(std::move(task));
  if (!async::testing::runUntil([&] { return out->done; }, limit)) {
    throw std::runtime_error("timed out");
  }
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Each peer a different pitch, so no canceller takes one for the other's echo.
inline GstMediaOptions toneOptions(double hz) {
  GstMediaOptions o;
  o.micElement = "audiotestsrc";
  o.toneHz = hz;
  o.sinkElement = "fakesink";
  o.localAddresses = {"127.0.0.1"};
  return o;
}

}  // namespace kiv::messenger::gsttest
