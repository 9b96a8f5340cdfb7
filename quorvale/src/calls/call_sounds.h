#pragma once
// The sounds of the call screens: the ringing of an incoming call (the desktop theme's alert,
// repeated) and the looping ringback tone of an outgoing one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "async/scheduler.h"

namespace quorvale {

// Plays the alert sound and the haptic impulse once; never blocks, never throws.
using CallAlertTick = std::function<void()>;

// The program's alert: the freedesktop theme's "phone-incoming-call" through the media module
// (media/media_module.h) where both exist, a beep otherwise. Haptics do nothing on a desktop.
CallAlertTick createCallAlertTick();

// Rings for an incoming call: one tick at once, then one per interval until stopped.
class IncomingRingtone {
 public:
  IncomingRingtone(kiv::async::Scheduler& scheduler, CallAlertTick tick,
                   kiv::async::Duration interval = std::chrono::seconds(2));
  // Both idempotent.
  void start();
  void stop();
  bool isRinging() const { return ringing_; }

 private:
  void arm();
  kiv::async::Scheduler& scheduler_;
  CallAlertTick tick_;
  kiv::async::Duration interval_;
  kiv::async::TimerHandle timer_;
  bool ringing_ = false;
};

enum class CallRingbackTone { connecting, ringing };

// "CallRingbackTone.connecting" and so on.
const char* toString(CallRingbackTone tone);

// A looping tone while an outgoing call rings. None of the calls fails towards the caller.
class CallRingbackPlayer {
 public:
  virtual ~CallRingbackPlayer() = default;
  virtual void play(CallRingbackTone tone) = 0;
  virtual void stop() = 0;
  virtual void dispose() = 0;
};

// The audio player the ringback drives; every operation may throw, and the player swallows it.
class RingbackAudioOutput {
 public:
  virtual ~RingbackAudioOutput() = default;
  virtual void setSource(const char* assetPath) = 0;
  virtual void setLoopForever() = 0;
  virtual void setVolume(double volume) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
  virtual void release() = 0;
};

// The ringback over the two WAV tones of the calls assets.
class AssetRingbackPlayer final : public CallRingbackPlayer {
 public:
  // Without an output: the media module's sound effect where the program has it, else silence.
  explicit AssetRingbackPlayer(std::unique_ptr<RingbackAudioOutput> output = nullptr);
  ~AssetRingbackPlayer() override;

  static const char* assetOf(CallRingbackTone tone);

  void play(CallRingbackTone tone) override;
  void stop() override;
  void dispose() override;
  std::optional<CallRingbackTone> playing() const { return playing_; }
  bool isDisposed() const { return disposed_; }

 private:
  std::unique_ptr<RingbackAudioOutput> output_;
  std::optional<CallRingbackTone> playing_;
  bool disposed_ = false;
};

}  // namespace quorvale
