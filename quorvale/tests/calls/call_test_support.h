/*
 * Lets a test drive a call layer without a real call: set() stores a state and notifies the
 * listeners, and the layer reads it back through state(). Commands go the other way, each adding a
 * word to the fake's `calls` and leaving the state alone, so a test checks what was asked and then
 * calls set() itself to move the call on. The two lookups at the end find the outcome in the
 * widget tree by object name.
 */
#pragma once
// Fakes of the call layers' controllers and players, and a look into a layer's widgets.
#include <algorithm>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "async/completion.h"
#include "async/stream.h"
#include "calls/call_overlay_model.h"
#include "calls/conference_overlay_model.h"

namespace quorvale::testing {

class FakeCallController final : public CallControlSurface {
 public:
  const kiv::messenger::call::CallState& state() const override { return state_; }
  kiv::async::Subscription onChanged(std::function<void()> listener) override {
    // Listeners take no argument, so the wrapper drops the broadcast's bool; the news is in
    // state().
    return changes_.listen([listener = std::move(listener)](const bool&) { listener(); });
  }
  void accept() override { calls.push_back("accept"); }
  void decline() override { calls.push_back("decline"); }
  void hangup() override { calls.push_back("hangup"); }
  void toggleMute() override { calls.push_back("toggleMute"); }
  void toggleSpeaker() override { calls.push_back("toggleSpeaker"); }

  void set(kiv::messenger::call::CallState state) {
    // Stored before publishing, so that a listener reading state() gets the new value.
    state_ = std::move(state);
    changes_.publish(true);
  }
  std::vector<std::string> calls;

 private:
  kiv::messenger::call::CallState state_ = kiv::messenger::call::CallIdle{};
  kiv::async::Broadcast<bool> changes_;
};

class FakeConferenceController final : public ConferenceControlSurface {
 public:
  const kiv::messenger::conference::ConferenceCallState& state() const override { return state_; }
  kiv::async::Subscription onChanged(std::function<void()> listener) override {
    return changes_.listen([listener = std::move(listener)](const bool&) { listener(); });
  }
  void accept() override { calls.push_back("accept"); }
  void decline() override { calls.push_back("decline"); }
  void leave() override { calls.push_back("leave"); }
  void toggleMute() override { calls.push_back("toggleMute"); }
  void toggleSpeaker() override { calls.push_back("toggleSpeaker"); }
  void startScreenShare(const std::string& id) override { calls.push_back("start:" + id); }
  void stopScreenShare() override { calls.push_back("stop"); }
  QCoro::Task<std::vector<kiv::messenger::ScreenShareSource>> listScreenShareSources() override {
    calls.push_back("list");
    // "list" is recorded before this wait, so a test can see the request while the answer is still
    // open, then complete pendingSources when it chooses.
    auto sources = co_await pendingSources;
    co_return sources;
  }
  QWidget* buildScreenView(QWidget* parent) override {
    if (!drawsScreen) return nullptr;
    auto* view = new QWidget(parent);
    view->setObjectName(QStringLiteral("fakeScreenView"));
    // The QPointer does not own the view: it turns null once the view is deleted, for instance
    // along with its parent.
    screenViews.emplace_back(view);
    return view;
  }
  // The views still alive of all built.
  int liveScreenViews() const {
    // Entries are never removed, so with two views built and one deleted the vector holds 2 and
    // this gives 1.
    return static_cast<int>(std::count_if(screenViews.begin(), screenViews.end(), [](const auto& v) { return !v.isNull(); }));
  }

  void set(kiv::messenger::conference::ConferenceCallState state) {
    state_ = std::move(state);
    changes_.publish(true);
  }
  kiv::async::Completion<std::vector<kiv::messenger::ScreenShareSource>> pendingSources;
  std::vector<std::string> calls;
  bool drawsScreen = false;  // a renderer is there: buildScreenView gives views
  std::vector<QPointer<QWidget>> screenViews;

 private:
  kiv::messenger::conference::ConferenceCallState state_ = kiv::messenger::conference::ConferenceCallIdle{};
  kiv::async::Broadcast<bool> changes_;
};

// Records what the host asks of the ringback.
class FakeRingback final : public CallRingbackPlayer {
 public:
  void play(CallRingbackTone tone) override { calls.push_back(std::string("play ") + toString(tone)); }
  void stop() override { calls.push_back("stop"); }
  void dispose() override { calls.push_back("dispose"); }
  std::vector<std::string> calls;
};

// The shown widget named `key` under `root`, or null.
inline QWidget* shown(QWidget* root, const QString& key) {
  for (QWidget* w : root->findChildren<QWidget*>(key)) {
    // Visibility is judged relative to root, so this works even when root itself was never shown.
    if (w->isVisibleTo(root)) return w;
  }
  return nullptr;
}

inline QString textOf(QWidget* root, const QString& key) {
  // A missing widget, a hidden one and one that is not a QLabel all end as an empty string, the
  // same as a label without text.
  auto* label = qobject_cast<QLabel*>(shown(root, key));
  return label ? label->text() : QString();
}

}  // namespace quorvale::testing
