#include "calls/gst/gst_webrtc_adapter.h"

// GValueArray (the level element's message) is deprecated in GLib but still what 1.22 posts.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "async/completion.h"
#include "async/lifetime.h"
#include "async/timeout.h"
#include "calls/gst/desktop_sources.h"
#include "calls/gst/screencast_portal.h"
#include "calls/sdp_lines.h"
#include "calls/sdp_tuning.h"

namespace kiv::messenger {

namespace {

using gstengine::EngineStat;

// ---- small GLib/GStreamer helpers -------------------------------------------------------------

struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};

using Structure = std::shared_ptr<GstStructure>;

Structure own(GstStructure* s) {
  return Structure(s, [](GstStructure* p) {
    if (p != nullptr) gst_structure_free(p);
  });
}

// Runs `fn` on the UI thread's event loop; called from GStreamer's streaming threads.
void toUi(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void initGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // GStreamer's streaming threads come from GLib's shared pool. One that ran the DTLS
    // elements holds per-thread state of the TLS library, freed by a hook when the thread ends;
    // GLib ends spare threads as soon as a pipeline stops them, and idle ones after a while,
    // which can fall on the library's own clean-up at process exit and crash it. Parked for
    // good, they end only with the process.
    g_thread_pool_set_max_unused_threads(-1);
    g_thread_pool_set_max_idle_time(0);
    // The ICE agent and webrtcbin print TURN URIs (with their credentials) and full SDPs at
    // debug levels: whatever GST_DEBUG asks for, they stay at errors only.
    for (const char* name : {"webrtcbin", "webrtcice", "webrtcnice", "webrtctransportsendbin",
                             "webrtctransportreceivebin", "dtlstransport", "nicesrc", "nicesink",
                             "libnice"}) {
      gst_debug_set_threshold_for_name(name, GST_LEVEL_ERROR);
    }
  });
}

GstElement* make(const char* factory, const std::string& name = {}) {
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (e == nullptr) {
    throw std::runtime_error(std::string("GStreamer element \"") + factory +
                             "\" is missing (GStreamer plug-in packages not installed)");
  }
  return e;
}

void requireElements(std::initializer_list<const char*> factories) {
  for (const char* f : factories) {
    GstElementFactory* factory = gst_element_factory_find(f);
    if (factory == nullptr) {
      throw std::runtime_error(std::string("GStreamer element \"") + f +
                               "\" is missing (GStreamer plug-in packages not installed)");
    }
    gst_object_unref(factory);
  }
}

GstCaps* capsFromString(const char* text) {
  return gst_caps_from_string(text);
}

void setCaps(GstElement* capsfilter, const char* text) {
  GstCaps* caps = capsFromString(text);
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

constexpr const char* kMixCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

// Elements join a running pipeline locked in their state. A pipeline still completing its own
// start (its sinks preroll asynchronously) sets every child it finds on a streaming thread: a
// capture started that way before its chain is linked stops at once with "not-linked".
void addLocked(GstElement* pipeline, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    gst_element_set_locked_state(e, TRUE);
    gst_bin_add(GST_BIN(pipeline), e);
  }
}

// Once linked, they follow the pipeline's state downstream first, so no element pushes into a
// neighbour that is still stopped.
bool startLinked(const std::vector<GstElement*>& downstreamFirst) {
  bool ok = true;
  for (GstElement* e : downstreamFirst) {
    gst_element_set_locked_state(e, FALSE);
    ok = gst_element_sync_state_with_parent(e) && ok;
  }
  return ok;
}

// Locked first, so no state change of the pipeline's restarts an element on its way out.
void removeElements(GstElement* pipeline, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    gst_element_set_locked_state(e, TRUE);
    gst_element_set_state(e, GST_STATE_NULL);
  }
  for (GstElement* e : elements) gst_bin_remove(GST_BIN(pipeline), e);
}

// Threads for the engine's state changes, which wait for whatever their elements wait for (an
// audio server that does not answer holds one for ever). A job holds a reference to its
// element and gives it back before it answers, so an element's last reference (and with it
// the finalising of a connection's ICE agent and DTLS state) stays with the UI thread. Every
// thread is joined before the engine goes: none is still inside GStreamer, or the TLS library
// under it, when the process exits.
class EngineWorkers {
 public:
  EngineWorkers() = default;
  EngineWorkers(const EngineWorkers&) = delete;
  EngineWorkers& operator=(const EngineWorkers&) = delete;
  ~EngineWorkers() { joinAll(std::chrono::milliseconds(0)); }

  void run(GstElement* element, std::function<bool(GstElement*)> work,
           async::Completion<bool> done) {
    reapFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    gst_object_ref(element);
    std::thread thread([count = count_, finished, element, work = std::move(work),
                        done]() mutable {
      const bool ok = work(element);
      work = nullptr;
      gst_object_unref(element);
      toUi([done, ok]() mutable { done.complete(ok); });
      {
        std::lock_guard lock(count->mutex);
        --count->running;
        *finished = true;
      }
      count->changed.notify_all();
    });
    workers_.push_back({std::move(thread), std::move(finished)});
  }

  // Waits up to `limit` for every job to end and joins them; a job still stuck after that
  // (its element never answers) is left to end on its own.
  void joinAll(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(count_->mutex);
      count_->changed.wait_for(lock, limit, [&] { return count_->running == 0; });
    }
    for (auto& w : workers_) {
      if (*w.finished) {
        w.thread.join();
      } else {
        w.thread.detach();
      }
    }
    workers_.clear();
  }

 private:
  void reapFinished() {
    std::erase_if(workers_, [](Worker& w) {
      if (!*w.finished) return false;
      w.thread.join();
      return true;
    });
  }

  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
  std::vector<Worker> workers_;  // UI thread only
};

QCoro::Task<bool> engineJobResult(async::Completion<bool> done) {
  const bool ok = co_await done;
  co_return ok;
}

// A state change off the UI thread, holding a reference to `element`; the caller waits at most
// `limit` (a TimeoutException).
QCoro::Task<bool> offUiThread(EngineWorkers& workers, async::Scheduler& scheduler,
                              GstElement* element, std::function<bool(GstElement*)> work,
                              std::chrono::milliseconds limit) {
  async::Completion<bool> done;
  workers.run(element, std::move(work), done);
  auto waiting = async::withTimeout(scheduler, limit, engineJobResult(done));
  const bool ok = co_await waiting;
  co_return ok;
}

std::string errorText(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "error";
  return text;
}

// The reply of a webrtcbin promise, with its failure turned into an exception.
Structure checkedReply(const Structure& reply, const char* what) {
  if (!reply) throw std::runtime_error(std::string(what) + ": no reply from the engine");
  GError* error = nullptr;
  if (gst_structure_has_field(reply.get(), "error") &&
      gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr)) {
    std::string text = std::string(what) + ": " + errorText(error);
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  return reply;
}

void onPromiseChanged(GstPromise* promise, gpointer user) {
  auto* done = static_cast<async::Completion<Structure>*>(user);
  const GstStructure* reply = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) reply = gst_promise_get_reply(promise);
  Structure copy = reply != nullptr ? own(gst_structure_copy(reply)) : Structure();
  async::Completion<Structure> c = *done;
  toUi([c, copy]() mutable { c.complete(copy); });
}

void deleteCompletion(gpointer user) {
  delete static_cast<async::Completion<Structure>*>(user);
}

// A promise whose reply arrives, on the UI thread, through the returned completion.
std::pair<GstPromise*, async::Completion<Structure>> newPromise() {
  async::Completion<Structure> done;
  GstPromise* p = gst_promise_new_with_change_func(
      onPromiseChanged, new async::Completion<Structure>(done), deleteCompletion);
  return {p, done};
}

void onCapsNotified(GstPad*, GParamSpec*, gpointer user) {
  async::Completion<bool> c = *static_cast<async::Completion<bool>*>(user);
  toUi([c]() mutable { c.complete(true); });
}

void deleteCapsWaiter(gpointer user, GClosure*) {
  delete static_cast<async::Completion<bool>*>(user);
}

// Until caps have reached `pad`, at most `limit`; false when they did not come in time.
QCoro::Task<bool> capsReached(GstPad* pad, async::Scheduler& scheduler,
                              std::chrono::milliseconds limit) {
  if (gst_pad_has_current_caps(pad)) co_return true;
  gst_object_ref(pad);
  async::Completion<bool> arrived;
  const gulong handler =
      g_signal_connect_data(pad, "notify::caps", G_CALLBACK(onCapsNotified),
                            new async::Completion<bool>(arrived), deleteCapsWaiter,
                            GConnectFlags(0));
  // They may have come before the handler was in place.
  bool reached = gst_pad_has_current_caps(pad);
  if (!reached) {
    try {
      auto waiting = async::withTimeout(scheduler, limit, engineJobResult(arrived));
      const bool got = co_await waiting;
      reached = got;
    } catch (const async::TimeoutException&) {
    }
  }
  g_signal_handler_disconnect(pad, handler);
  gst_object_unref(pad);
  co_return reached;
}

std::string enumNick(const GValue* v) {
  GEnumClass* cls = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(v)));
  GEnumValue* ev = g_enum_get_value(cls, g_value_get_enum(v));
  std::string nick = ev != nullptr ? ev->value_nick : std::to_string(g_value_get_enum(v));
  g_type_class_unref(cls);
  return nick;
}

std::optional<RtcStatsReport::Value> scalar(const GValue* v) {
  const GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_INT) return std::int64_t{g_value_get_int(v)};
  if (t == G_TYPE_UINT) return std::int64_t{g_value_get_uint(v)};
  if (t == G_TYPE_INT64) return std::int64_t{g_value_get_int64(v)};
  if (t == G_TYPE_UINT64) return static_cast<std::int64_t>(g_value_get_uint64(v));
  if (t == G_TYPE_LONG) return std::int64_t{g_value_get_long(v)};
  if (t == G_TYPE_ULONG) return static_cast<std::int64_t>(g_value_get_ulong(v));
  if (t == G_TYPE_DOUBLE) return g_value_get_double(v);
  if (t == G_TYPE_FLOAT) return double{g_value_get_float(v)};
  if (t == G_TYPE_BOOLEAN) return g_value_get_boolean(v) != FALSE;
  if (t == G_TYPE_STRING) {
    const char* s = g_value_get_string(v);
    return std::string(s != nullptr ? s : "");
  }
  if (G_TYPE_IS_ENUM(t)) return enumNick(v);
  return std::nullopt;
}

std::vector<EngineStat> engineStatsOf(const GstStructure* reply) {
  std::vector<EngineStat> out;
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const char* field = gst_structure_nth_field_name(reply, i);
    const GValue* v = gst_structure_get_value(reply, field);
    if (v == nullptr || G_VALUE_TYPE(v) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* s = gst_value_get_structure(v);
    EngineStat stat;
    stat.id = field;
    const int m = gst_structure_n_fields(s);
    for (int j = 0; j < m; ++j) {
      const char* key = gst_structure_nth_field_name(s, j);
      const GValue* fv = gst_structure_get_value(s, key);
      if (G_VALUE_TYPE(fv) == GST_TYPE_STRUCTURE) {
        // The RTP entries nest the session's own counters ("gst-rtpsource-stats"); one level
        // is kept as "<structure>.<field>".
        const GstStructure* inner = gst_value_get_structure(fv);
        const int k = gst_structure_n_fields(inner);
        for (int x = 0; x < k; ++x) {
          const char* innerKey = gst_structure_nth_field_name(inner, x);
          if (auto v = scalar(gst_structure_get_value(inner, innerKey))) {
            stat.values[std::string(key) + "." + innerKey] = *v;
          }
        }
        continue;
      }
      auto value = scalar(fv);
      if (!value) continue;
      if (std::string_view(key) == "type") {
        if (auto* t = std::get_if<std::string>(&*value)) stat.type = *t;
        continue;
      }
      if (std::string_view(key) == "id") {
        if (auto* t = std::get_if<std::string>(&*value)) stat.id = *t;
        continue;
      }
      stat.values[key] = *value;
    }
    out.push_back(std::move(stat));
  }
  return out;
}

// The payload type of the first Opus rtpmap in the first audio m-line, and that m-line.
struct AudioSection {
  int mline = -1;
  int opusPayload = -1;
};

AudioSection audioSectionOf(const std::string& sdp) {
  AudioSection out;
  int index = -1;
  bool inAudio = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    if (nl == std::string::npos) nl = sdp.size();
    std::string line = sdp.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = nl + 1;
    if (line.rfind("m=", 0) == 0) {
      ++index;
      if (out.mline >= 0) break;
      inAudio = line.rfind("m=audio", 0) == 0;
      if (inAudio) out.mline = index;
      continue;
    }
    if (inAudio && out.opusPayload < 0) {
      if (auto pt = sdp::opusRtpmapPayload(line)) out.opusPayload = std::stoi(*pt);
    }
  }
  return out;
}

constexpr int kDefaultOpusPayload = 111;
constexpr int kVp8Payload = 96;

GstCaps* vp8RtpCaps(int payload) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                             "encoding-name", G_TYPE_STRING, "VP8", "clock-rate", G_TYPE_INT,
                             90000, "payload", G_TYPE_INT, payload, nullptr);
}

GstCaps* opusRtpCaps(int payload) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                             "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT,
                             48000, "encoding-params", G_TYPE_STRING, "2", "payload", G_TYPE_INT,
                             payload, nullptr);
}


}  // namespace

// ---- the adapter's pipeline ---------------------------------------------------------------------

// State shared with GStreamer's threads (bus sync handler, pad probes).
struct Levels {
  std::mutex mutex;
  std::map<std::string, double> linear;  // level element name -> last RMS, linear
  void set(const std::string& name, double v) {
    std::lock_guard lock(mutex);
    linear[name] = v;
  }
  std::optional<double> get(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = linear.find(name);
    if (it == linear.end()) return std::nullopt;
    return it->second;
  }
  void erase(const std::string& name) {
    std::lock_guard lock(mutex);
    linear.erase(name);
  }
};

// The start of a capture (microphone or screen): its first buffer, or an error from its chain.
struct StartWatch {
  std::mutex mutex;
  std::set<GstElement*> elements;  // the capture chain, for matching error messages
  bool screen = false;              // which permission exception a failure gives
  std::atomic<bool> gotData{false};
  async::Completion<> ready;  // completed/failed on the UI thread only
  std::weak_ptr<StartWatch> self;
};

struct RealWebRtcAdapter::Core {
  std::shared_ptr<ErrorReporter> reporter;
  GstMediaOptions options;
  async::Scheduler* scheduler = nullptr;
  int serial = 0;
  static inline std::atomic<int> nextAdapter{0};

  GstElement* pipeline = nullptr;
  GstElement* mixer = nullptr;
  std::string probeName;
  std::shared_ptr<Levels> levels = std::make_shared<Levels>();
  std::shared_ptr<StartWatch> micWatch;
  std::shared_ptr<StartWatch> screenWatch;
  int nextCapture = 0;
  EngineWorkers workers;

  // The capture chain; present while a microphone stream is held.
  std::vector<GstElement*> micElements;
  GstElement* micTee = nullptr;
  GstElement* micVolume = nullptr;
  std::string micLevelName;
  int micUsers = 0;
  int micChains = 0;
  // The start on its way; later callers await it and then share its chain.
  std::optional<async::Completion<>> micStarting;
  int nextPc = 0;

  ~Core() { shutdown(); }

  QCoro::Task<> ensurePipeline(std::shared_ptr<Core> self);
  // The output's start on its way; later callers await it.
  std::optional<async::Completion<>> pipelineStarting;
  QCoro::Task<> startMic(std::shared_ptr<Core> self);
  QCoro::Task<> buildMic(std::shared_ptr<Core> self);
  void stopMic();
  void setMuted(bool muted) {
    if (micVolume != nullptr) g_object_set(micVolume, "mute", muted ? TRUE : FALSE, nullptr);
  }
  bool muted() const {
    gboolean m = FALSE;
    if (micVolume != nullptr) g_object_get(micVolume, "mute", &m, nullptr);
    return m != FALSE;
  }
  // Gives the pipeline up without waiting for it to stop (its sink may hang).
  void shutdownLater() {
    if (pipeline == nullptr) return;
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    workers.run(
        pipeline,
        [](GstElement* p) {
          gst_element_set_state(p, GST_STATE_NULL);
          return true;
        },
        {});
    gst_object_unref(pipeline);
    pipeline = nullptr;
    mixer = nullptr;
  }
  // Stops every streaming thread of the pipeline and gives it up, after the state changes on
  // their way; the engine's own threads are joined before it goes.
  void shutdown() {
    if (pipeline != nullptr) {
      workers.joinAll(options.stateChangeTimeout);
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
      gst_object_unref(pipeline);
      pipeline = nullptr;
      mixer = nullptr;
    }
    workers.joinAll(options.stateChangeTimeout);
  }
};

namespace {

struct BusContext {
  std::weak_ptr<Levels> levels;
  std::weak_ptr<StartWatch> mic;
  std::weak_ptr<StartWatch> screen;
};

bool fromWatched(StartWatch& watch, GstMessage* msg) {
  std::lock_guard lock(watch.mutex);
  for (GstElement* e : watch.elements) {
    if (GST_MESSAGE_SRC(msg) == GST_OBJECT(e) ||
        gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(e))) {
      return true;
    }
  }
  return false;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer user) {
  auto* ctx = static_cast<BusContext*>(user);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
    const GstStructure* s = gst_message_get_structure(msg);
    if (s != nullptr && gst_structure_has_name(s, "level")) {
      const GValue* rms = gst_structure_get_value(s, "rms");
      if (rms != nullptr && G_VALUE_HOLDS(rms, G_TYPE_VALUE_ARRAY)) {
        auto* arr = static_cast<GValueArray*>(g_value_get_boxed(rms));
        if (arr != nullptr && arr->n_values > 0) {
          const double db = g_value_get_double(&arr->values[0]);
          if (auto levels = ctx->levels.lock()) {
            levels->set(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), gstengine::dbToLinear(db));
          }
        }
      }
    }
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    // A source that cannot start posts its error here; that text is the cause given.
    for (const auto& weak : {ctx->mic, ctx->screen}) {
      auto watch = weak.lock();
      if (!watch || !fromWatched(*watch, msg)) continue;
      GError* error = nullptr;
      gst_message_parse_error(msg, &error, nullptr);
      std::string text = errorText(error);
      g_clear_error(&error);
      toUi([watch, text] {
        if (watch->screen) {
          watch->ready.fail(ScreenSharePermissionDeniedException(text));
        } else {
          watch->ready.fail(MicPermissionDeniedException(text));
        }
      });
    }
  }
  // A dropped message is the handler's to release; each one holds its source element, so a
  // message kept would keep that element, and a connection's sockets with it, alive for good.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

void deleteBusContext(gpointer user) {
  delete static_cast<BusContext*>(user);
}

GstPadProbeReturn onFirstBuffer(GstPad*, GstPadProbeInfo*, gpointer user) {
  auto* weak = static_cast<std::weak_ptr<StartWatch>*>(user);
  if (auto mic = weak->lock()) {
    if (!mic->gotData.exchange(true)) toUi([mic] { mic->ready.complete(); });
  }
  return GST_PAD_PROBE_REMOVE;
}

// A source that ends before it says what it sends (the automatic source with no device to use
// falls back to one that ends at once): its end never reaches the level meter, which would
// measure it at a rate of 0, and the start fails now rather than after the limit.
GstPadProbeReturn onEndWithoutSound(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_EOS || gst_pad_has_current_caps(pad)) {
    return GST_PAD_PROBE_OK;
  }
  auto* weak = static_cast<std::weak_ptr<StartWatch>*>(user);
  if (auto mic = weak->lock()) {
    if (!mic->gotData.exchange(true)) {
      toUi([mic] { mic->ready.fail(MicPermissionDeniedException("the audio source ended without sound")); });
    }
  }
  return GST_PAD_PROBE_DROP;
}

void deleteWeakWatch(gpointer user) {
  delete static_cast<std::weak_ptr<StartWatch>*>(user);
}

}  // namespace

QCoro::Task<> RealWebRtcAdapter::Core::ensurePipeline(std::shared_ptr<Core> self) {
  if (pipelineStarting) {
    async::Completion<> starting = *pipelineStarting;
    co_await starting;
    co_return;
  }
  if (pipeline != nullptr) co_return;
  initGstreamer();
  requireElements({"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "srtpenc", "rtpbin",
                   "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay", "webrtcdsp",
                   "webrtcechoprobe", "level", "volume", "audiomixer", "audiotestsrc",
                   "audioconvert", "audioresample", "tee", "queue",
                   options.micElement.c_str(), options.sinkElement.c_str()});
  serial = nextAdapter++;
  const std::string tag = std::to_string(serial);
  // The canceller finds its probe by name across the whole process: one name per adapter.
  probeName = "qv-echo-probe-" + tag;

  pipeline = gst_pipeline_new(("qv-calls-" + tag).c_str());
  micWatch = std::make_shared<StartWatch>();
  screenWatch = std::make_shared<StartWatch>();
  screenWatch->screen = true;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, new BusContext{levels, micWatch, screenWatch},
                           deleteBusContext);
  gst_object_unref(bus);

  // A silent live source keeps the mixer clocking out while no remote audio is linked, so the
  // echo probe always hears the playback timeline.
  GstElement* silence = make("audiotestsrc");
  g_object_set(silence, "is-live", TRUE, "samplesperbuffer", 480, nullptr);
  gst_util_set_object_arg(G_OBJECT(silence), "wave", "silence");
  GstElement* silenceCaps = make("capsfilter");
  setCaps(silenceCaps, kMixCaps);
  mixer = make("audiomixer");
  GstElement* mixCaps = make("capsfilter");
  setCaps(mixCaps, kMixCaps);
  GstElement* probe = make("webrtcechoprobe", probeName);
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  GstElement* sink = make(options.sinkElement.c_str());
  if (options.sinkElement == "fakesink") g_object_set(sink, "sync", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), silence, silenceCaps, mixer, mixCaps, probe, convert,
                   resample, sink, nullptr);
  if (!gst_element_link_many(silence, silenceCaps, mixer, mixCaps, probe, convert, resample, sink,
                             nullptr)) {
    shutdown();
    throw std::runtime_error("the audio playback chain could not be linked");
  }
  // The sink opens the audio server, which may not answer: off the UI thread, with a limit.
  // Later callers await this start rather than use a pipeline still on its way up.
  async::Completion<> starting;
  pipelineStarting = starting;
  bool playing = false;
  try {
    auto changing = offUiThread(
        workers, *scheduler, pipeline,
        [](GstElement* p) {
          return gst_element_set_state(p, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
        },
        options.stateChangeTimeout);
    auto awaited = co_await changing;
    playing = std::move(awaited);
  } catch (...) {
    playing = false;
  }
  // `self` kept the engine alive across the wait.
  self->pipelineStarting.reset();
  if (!playing) {
    self->shutdownLater();
    auto failure =
        std::make_exception_ptr(std::runtime_error("the audio output could not be started"));
    starting.fail(failure);
    std::rethrow_exception(failure);
  }
  starting.complete();
}

QCoro::Task<> RealWebRtcAdapter::Core::startMic(std::shared_ptr<Core> self) {
  if (micUsers > 0) {
    ++micUsers;
    co_return;
  }
  if (micStarting) {
    // One chain at a time: a start on its way is awaited (its failure is this caller's too).
    async::Completion<> starting = *micStarting;
    co_await starting;
    if (micUsers > 0) {
      ++micUsers;
      co_return;
    }
    // Stopped again before this caller woke: a start of its own.
    auto again = startMic(self);
    co_await again;
    co_return;
  }
  async::Completion<> starting;
  micStarting = starting;
  std::exception_ptr error;
  try {
    auto building = buildMic(self);
    co_await building;
  } catch (...) {
    error = std::current_exception();
  }
  if (micStarting && *micStarting == starting) micStarting.reset();
  if (error) {
    starting.fail(error);
    std::rethrow_exception(error);
  }
  starting.complete();
}

QCoro::Task<> RealWebRtcAdapter::Core::buildMic(std::shared_ptr<Core> self) {
  std::string failure;
  try {
    auto starting = ensurePipeline(self);
    co_await starting;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw MicPermissionDeniedException(failure);
  const std::string tag = std::to_string(serial);
  micWatch->gotData = false;
  micWatch->ready = async::Completion<>();

  GstElement* src = gst_element_factory_make(options.micElement.c_str(), nullptr);
  if (src == nullptr) throw MicPermissionDeniedException("no audio source element");
  if (options.micElement == "audiotestsrc") {
    g_object_set(src, "is-live", TRUE, "freq", options.toneHz, "volume", 0.3, "samplesperbuffer",
                 480, nullptr);
  }
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  // The canceller works on 48 kHz S16LE interleaved in 10 ms chunks.
  GstElement* caps = make("capsfilter");
  setCaps(caps, kMixCaps);
  GstElement* dsp = make("webrtcdsp");
  g_object_set(dsp, "probe", probeName.c_str(), "echo-cancel", TRUE, "noise-suppression", TRUE,
               nullptr);
  // Names are unique in the process: a bin refuses (and frees) an element whose name it has.
  micLevelName = "qv-mic-level-" + tag + "-" + std::to_string(++micChains);
  GstElement* level = make("level", micLevelName);
  g_object_set(level, "interval", static_cast<guint64>(100 * GST_MSECOND), "post-messages", TRUE,
               nullptr);
  micVolume = make("volume");
  GstElement* convert2 = make("audioconvert");
  GstElement* enc = make("opusenc");
  // Matches the Opus parameters every description advertises.
  g_object_set(enc, "bitrate", 24000, "inband-fec", TRUE, "dtx", TRUE, nullptr);
  gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
  micTee = make("tee");
  // Pairs come and go; with none linked the capture must keep running.
  g_object_set(micTee, "allow-not-linked", TRUE, nullptr);
  GstElement* idleQueue = make("queue");
  g_object_set(idleQueue, "leaky", 2, nullptr);
  GstElement* idleSink = make("fakesink");
  g_object_set(idleSink, "sync", FALSE, "async", FALSE, nullptr);

  micElements = {src, convert, resample, caps, dsp, level, micVolume, convert2, enc, micTee,
                 idleQueue, idleSink};
  {
    std::lock_guard lock(micWatch->mutex);
    micWatch->elements = std::set<GstElement*>(micElements.begin(), micElements.end());
  }
  addLocked(pipeline, micElements);
  bool linked = gst_element_link_many(src, convert, resample, caps, dsp, level, micVolume,
                                      convert2, enc, micTee, idleQueue, idleSink, nullptr);
  GstPad* levelSrc = gst_element_get_static_pad(level, "src");
  gst_pad_add_probe(levelSrc, GST_PAD_PROBE_TYPE_BUFFER, onFirstBuffer,
                    new std::weak_ptr<StartWatch>(micWatch), deleteWeakWatch);
  gst_object_unref(levelSrc);
  if (GstPad* srcOut = gst_element_get_static_pad(src, "src")) {
    gst_pad_add_probe(srcOut, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onEndWithoutSound,
                      new std::weak_ptr<StartWatch>(micWatch), deleteWeakWatch);
    gst_object_unref(srcOut);
  }
  if (!linked) {
    stopMic();
    throw MicPermissionDeniedException("the capture chain could not be linked");
  }
  // A source that cannot start posts its error on the bus; that text is the cause given. One
  // that never answers (its audio server hangs) is given up after the limit.
  std::vector<GstElement*> chain(micElements.rbegin(), micElements.rend());
  // Whoever comes second takes the chain out: the start once it returns, or the timeout.
  struct Outcome {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::vector<GstElement*> elements = micElements;
  for (GstElement* e : chain) gst_object_ref(e);
  bool answered = true;
  try {
    auto starting = offUiThread(
        workers, *scheduler, pipeline,
        [chain, elements, outcome](GstElement* bin) {
          startLinked(chain);
          {
            std::lock_guard lock(outcome->mutex);
            outcome->finished = true;
            if (outcome->abandoned) removeElements(bin, elements);
          }
          for (GstElement* e : chain) gst_object_unref(e);
          return true;
        },
        options.stateChangeTimeout);
    co_await starting;
  } catch (const async::TimeoutException&) {
    answered = false;
  }
  if (!answered) {
    {
      std::lock_guard lock(micWatch->mutex);
      micWatch->elements.clear();
    }
    bool finished = false;
    {
      std::lock_guard lock(outcome->mutex);
      finished = outcome->finished;
      outcome->abandoned = true;
    }
    // Started after all (its answer still on the way): nothing hangs any more.
    if (finished) removeElements(pipeline, elements);
    micElements.clear();
    micTee = nullptr;
    micVolume = nullptr;
    levels->erase(micLevelName);
    throw MicPermissionDeniedException("the audio source did not start");
  }
  auto watch = micWatch;
  auto timer = scheduler->callAfter(options.micStartTimeout, [watch] {
    watch->ready.fail(MicPermissionDeniedException("no audio from the source"));
  });
  std::exception_ptr error;
  try {
    auto ready = watch->ready;
    co_await ready;
  } catch (...) {
    error = std::current_exception();
  }
  timer.cancel();
  if (error) {
    if (self->micWatch == watch) stopMic();
    std::rethrow_exception(error);
  }
  micUsers = 1;
}

void RealWebRtcAdapter::Core::stopMic() {
  if (micElements.empty()) return;
  {
    std::lock_guard lock(micWatch->mutex);
    micWatch->elements.clear();
  }
  removeElements(pipeline, micElements);
  micElements.clear();
  micTee = nullptr;
  micVolume = nullptr;
  levels->erase(micLevelName);
  micUsers = 0;
}

// ---- streams and tracks -------------------------------------------------------------------------

namespace {

class GstAudioTrack final : public RtcAudioTrack {
 public:
  explicit GstAudioTrack(std::weak_ptr<RealWebRtcAdapter::Core> core) : core_(std::move(core)) {}
  bool enabled() const override {
    auto core = core_.lock();
    return core && !core->muted();
  }
  // Muting sends silence: RTP keeps flowing, so the far side never thinks the call dropped.
  void setEnabled(bool enabled) override {
    if (auto core = core_.lock()) core->setMuted(!enabled);
  }

 private:
  std::weak_ptr<RealWebRtcAdapter::Core> core_;
};

class GstMicStream final : public RtcMediaStream {
 public:
  explicit GstMicStream(std::shared_ptr<RealWebRtcAdapter::Core> core) : core_(std::move(core)) {}
  ~GstMicStream() override { release(); }
  std::vector<std::shared_ptr<RtcAudioTrack>> audioTracks() override {
    if (!core_) return {};
    return {std::make_shared<GstAudioTrack>(core_)};
  }
  std::vector<std::shared_ptr<MediaVideoTrack>> videoTracks() override { return {}; }
  QCoro::Task<> dispose() override {
    release();
    co_return;
  }
  RealWebRtcAdapter::Core* core() const { return core_.get(); }

 private:
  void release() {
    if (!core_) return;
    if (--core_->micUsers <= 0) core_->stopMic();
    core_.reset();
  }
  std::shared_ptr<RealWebRtcAdapter::Core> core_;
};

// ---- video: screen captures, remote video, renderers -------------------------------------------

// VP8 frames in the adapter's pipeline leaving through a tee, to be linked wherever they are
// wanted: a screen capture (encoded once, however many connections send it) or the remote
// video of a connection. The tee is held by its own reference, so branches can be given back
// after the feed left the pipeline.
struct VideoFeed {
  std::shared_ptr<RealWebRtcAdapter::Core> core;
  std::string id;
  GstElement* tee = nullptr;
  // A capture's own chain, its size filter and encoder; empty for remote video, whose chain
  // belongs to its connection.
  std::vector<GstElement*> elements;
  GstElement* sizeFilter = nullptr;
  GstElement* encoder = nullptr;
  gstengine::PictureSize source;
  // What the capture's source needs open while it runs (the portal's session); let go on stop.
  std::shared_ptr<void> keepAlive;

  VideoFeed() = default;
  VideoFeed(const VideoFeed&) = delete;
  VideoFeed& operator=(const VideoFeed&) = delete;
  ~VideoFeed() {
    stop();
    if (tee != nullptr) gst_object_unref(tee);
  }
  bool capture() const { return encoder != nullptr; }
  // Ends a capture: the source stops, every branch of the tee goes dry.
  void stop() {
    if (elements.empty()) return;
    removeElements(core->pipeline, elements);
    elements.clear();
    keepAlive.reset();
  }
  // Sizes and rate held to the caps; the encoder's rate to the bit-rate limit.
  void applyCaps(const ScreenShareCaps& caps) {
    if (elements.empty()) return;
    const auto size = gstengine::fitWithin(source.width, source.height, caps.maxWidth,
                                           caps.maxHeight);
    GstCaps* c = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, size.width,
        "height", G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION,
        std::max(1, caps.maxFrameRate), 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(sizeFilter, "caps", c, nullptr);
    gst_caps_unref(c);
    g_object_set(encoder, "target-bitrate", std::max(1, caps.maxBitrate), nullptr);
  }
};

// Frames of a branch before its first key frame: a decoder that still holds the pictures of an
// earlier stream (a peer whose previous share went out on the same transceiver) would decode
// them against those, and show garbage at the old size until the next key frame.
GstPadProbeReturn untilKeyFrame(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_REMOVE;
}

// A queue of encoded video that is full drops what comes in, and from then on every frame up
// to the next key frame, which it asks for upstream: a decoder fed a stream with a frame
// missing decodes every later frame against the wrong picture, and shows damage until the
// next key frame. Decided on the upstream thread alone, so no frame slips in between.
struct EncodedQueueGate {
  GstElement* queue = nullptr;  // borrowed: the gate lives as long as the queue's pad
  guint limit = 0;
  bool waiting = false;  // upstream streaming thread only
};

GstPadProbeReturn gateEncodedQueue(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  auto* gate = static_cast<EncodedQueueGate*>(user);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (gate->waiting) {
    if (!key) return GST_PAD_PROBE_DROP;
    gate->waiting = false;
    return GST_PAD_PROBE_OK;  // a key frame waits for room rather than being dropped
  }
  guint level = 0;
  g_object_get(gate->queue, "current-level-buffers", &level, nullptr);
  if (level < gate->limit || key) return GST_PAD_PROBE_OK;
  gate->waiting = true;
  gst_pad_push_event(pad,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  return GST_PAD_PROBE_DROP;
}

void deleteEncodedQueueGate(gpointer user) { delete static_cast<EncodedQueueGate*>(user); }

// A queue for encoded video: at most `limit` frames, then dropping whole pictures only.
GstElement* makeEncodedQueue(guint limit) {
  GstElement* queue = make("queue");
  g_object_set(queue, "max-size-buffers", limit, "max-size-bytes", 0u, "max-size-time",
               static_cast<guint64>(0), nullptr);
  GstPad* sink = gst_element_get_static_pad(queue, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, gateEncodedQueue,
                    new EncodedQueueGate{queue, limit, false}, deleteEncodedQueueGate);
  gst_object_unref(sink);
  return queue;
}

// Links a new branch of `tee` into `branchSink`; the tee's request pad is returned.
GstPad* linkBranch(GstElement* tee, GstPad* branchSink) {
  GstPad* teePad = gst_element_request_pad_simple(tee, "src_%u");
  if (teePad == nullptr) return nullptr;
  gst_pad_add_probe(teePad, GST_PAD_PROBE_TYPE_BUFFER, untilKeyFrame, nullptr, nullptr);
  if (gst_pad_link(teePad, branchSink) != GST_PAD_LINK_OK) {
    gst_element_release_request_pad(tee, teePad);
    gst_object_unref(teePad);
    return nullptr;
  }
  // A branch joining a running encode asks for a key frame, and starts at it.
  gst_pad_push_event(branchSink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  return teePad;
}

void unlinkBranch(GstElement* tee, GstPad*& teePad) {
  if (teePad == nullptr) return;
  GstPad* peer = gst_pad_get_peer(teePad);
  if (peer != nullptr) {
    gst_pad_unlink(teePad, peer);
    gst_object_unref(peer);
  }
  gst_element_release_request_pad(tee, teePad);
  gst_object_unref(teePad);
  teePad = nullptr;
}

class GstVideoTrack final : public MediaVideoTrack {
 public:
  explicit GstVideoTrack(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

 private:
  std::string id_;
};

class GstVideoStream final : public RtcMediaStream {
 public:
  explicit GstVideoStream(std::shared_ptr<VideoFeed> feed)
      : feed_(std::move(feed)), track_(std::make_shared<GstVideoTrack>(feed_->id)) {}
  std::vector<std::shared_ptr<RtcAudioTrack>> audioTracks() override { return {}; }
  std::vector<std::shared_ptr<MediaVideoTrack>> videoTracks() override {
    if (!feed_) return {};
    return {track_};
  }
  QCoro::Task<> dispose() override {
    if (feed_) feed_->stop();
    feed_.reset();
    co_return;
  }
  const std::shared_ptr<VideoFeed>& feed() const { return feed_; }

 private:
  std::shared_ptr<VideoFeed> feed_;
  std::shared_ptr<MediaVideoTrack> track_;
};

class GstVideoSender final : public RtcVideoSender {
 public:
  explicit GstVideoSender(std::weak_ptr<VideoFeed> feed) : feed_(std::move(feed)) {}
  QCoro::Task<> applyScreenShareCaps(ScreenShareCaps caps) override {
    if (auto feed = feed_.lock()) feed->applyCaps(caps);
    co_return;
  }

 private:
  std::weak_ptr<VideoFeed> feed_;
};

// What a renderer's appsink shares with the UI thread: the newest decoded frame waits in
// `pending`; one hand-over at a time is queued, so a slow UI thread skips frames instead of
// piling them up.
struct FrameState {
  std::mutex mutex;
  QImage pending;
  std::atomic<bool> posted{false};
  // UI thread only.
  QImage shown;
  int frames = 0;
  std::vector<QPointer<QWidget>> views;
};

// The newest frame, letterboxed on black, never mirrored, scaled with fast filtering.
class VideoView final : public QWidget {
 public:
  VideoView(std::shared_ptr<FrameState> state, QWidget* parent)
      : QWidget(parent), state_(std::move(state)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QImage& image = state_->shown;
    if (image.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const auto r = gstengine::letterbox({image.width(), image.height()}, {width(), height()});
    p.drawImage(QRect(r.x, r.y, r.width, r.height), image);
  }

 private:
  std::shared_ptr<FrameState> state_;
};

GstFlowReturn onRendererSample(GstElement* sink, gpointer user) {
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &sample);
  if (sample == nullptr) return GST_FLOW_OK;
  auto state = static_cast<std::weak_ptr<FrameState>*>(user)->lock();
  GstVideoInfo info;
  GstVideoFrame frame;
  if (state && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    // BGRx in memory is Qt's RGB32 on little-endian machines, which is what the filter asks for.
    QImage image(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                 GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                 GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32);
    {
      std::lock_guard lock(state->mutex);
      state->pending = image.copy();
    }
    gst_video_frame_unmap(&frame);
    if (!state->posted.exchange(true)) {
      std::weak_ptr<FrameState> weak = state;
      toUi([weak] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->mutex);
          s->shown = std::move(s->pending);
          s->pending = QImage();
        }
        s->posted = false;
        if (s->shown.isNull()) return;
        ++s->frames;
        for (const auto& v : s->views) {
          if (v) v->update();
        }
      });
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void deleteWeakFrames(gpointer user, GClosure*) {
  delete static_cast<std::weak_ptr<FrameState>*>(user);
}

class GstVideoRenderer final : public RtcVideoRenderer {
 public:
  ~GstVideoRenderer() override { detach(); }

  void setSrcObject(std::shared_ptr<RtcMediaStream> stream) override {
    detach();
    auto* video = dynamic_cast<GstVideoStream*>(stream.get());
    if (video == nullptr || !video->feed()) return;
    attach(video->feed());
  }
  QCoro::Task<> initialize() override { co_return; }
  QCoro::Task<> dispose() override {
    detach();
    state_->shown = QImage();
    for (const auto& v : state_->views) {
      if (v) v->update();
    }
    co_return;
  }

  QWidget* buildView(QWidget* parent) {
    auto* view = new VideoView(state_, parent);
    // Views that went are forgotten, so the list stays as long as the views shown.
    std::erase_if(state_->views, [](const QPointer<QWidget>& v) { return v.isNull(); });
    state_->views.emplace_back(view);
    return view;
  }
  const FrameState& frames() const { return *state_; }

 private:
  // Decodes a branch of the feed into an appsink that keeps only the newest frame.
  void attach(std::shared_ptr<VideoFeed> feed) {
    GstElement* queue = makeEncodedQueue(4);
    GstElement* dec = gst_element_factory_make("vp8dec", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    std::vector<GstElement*> chain{queue, dec, convert, filter, sink};
    for (GstElement*& e : chain) {
      if (e == nullptr) {
        for (GstElement* x : chain) {
          if (x != nullptr) gst_object_unref(gst_object_ref_sink(x));
        }
        return;
      }
    }
    setCaps(filter, "video/x-raw,format=BGRx");
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE,
                 nullptr);
    g_signal_connect_data(sink, "new-sample", G_CALLBACK(onRendererSample),
                          new std::weak_ptr<FrameState>(state_), deleteWeakFrames,
                          GConnectFlags(0));
    GstElement* pipeline = feed->core->pipeline;
    addLocked(pipeline, chain);
    gst_element_link_many(queue, dec, convert, filter, sink, nullptr);
    startLinked(std::vector<GstElement*>(chain.rbegin(), chain.rend()));
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    teePad_ = linkBranch(feed->tee, queueSink);
    gst_object_unref(queueSink);
    elements_ = std::move(chain);
    feed_ = std::move(feed);
  }
  void detach() {
    if (!feed_) return;
    unlinkBranch(feed_->tee, teePad_);
    removeElements(feed_->core->pipeline, elements_);
    elements_.clear();
    feed_.reset();
  }

  std::shared_ptr<FrameState> state_ = std::make_shared<FrameState>();
  std::shared_ptr<VideoFeed> feed_;
  std::vector<GstElement*> elements_;
  GstPad* teePad_ = nullptr;
};

}  // namespace

// ---- peer connections ---------------------------------------------------------------------------

namespace {

class GstPeerConnection;

// What GStreamer's threads may touch of a connection. `owner` is read and cleared on the UI
// thread only; everything marshalled there checks it first.
struct PcShared {
  std::atomic<bool> closed{false};
  GstPeerConnection* owner = nullptr;  // UI thread only
  std::string tag;
  GstElement* pipeline = nullptr;  // borrowed; the adapter core outlives the connection
  GstElement* mixer = nullptr;
  std::mutex mutex;  // guards the receive chains built on streaming threads
  std::vector<GstElement*> receiveElements;
  std::vector<GstPad*> mixerPads;
  std::vector<std::string> levelNames;
  // The kind of every stream this connection sends or receives, by SSRC: the engine's own
  // statistics mislabel them once audio and video share the bundle.
  std::map<std::int64_t, std::string> kindBySsrc;
  std::weak_ptr<Levels> levels;
  int receiveSerial = 0;
};

using WeakShared = std::weak_ptr<PcShared>;

void deleteWeakShared(gpointer user, GClosure*) {
  delete static_cast<WeakShared*>(user);
}

class GstPeerConnection final : public RtcPeerConnection {
 public:
  GstPeerConnection(std::shared_ptr<RealWebRtcAdapter::Core> core, GstElement* webrtc,
                    std::shared_ptr<PcShared> shared)
      : core_(std::move(core)),
        webrtc_(webrtc),
        shared_(std::move(shared)),
        probe_(*core_->scheduler, core_->reporter, [this] { return stats(); }) {
    shared_->owner = this;
  }
  ~GstPeerConnection() override {
    shared_->owner = nullptr;
    teardown();
  }

  QCoro::Task<RtcSdp> createOffer(bool iceRestart) override {
    // The engine cannot restart ICE: a restart is an ordinary re-offer with the same
    // credentials, which survives only when the agent recovers on its existing pairs.
    (void)iceRestart;
    return createDescription(this, lifetime_.watch(), "create-offer", "offer");
  }
  QCoro::Task<RtcSdp> createAnswer() override {
    return createDescription(this, lifetime_.watch(), "create-answer", "answer");
  }
  QCoro::Task<> setLocalDescription(RtcSdp description) override {
    probe_.onLocalDescription(description);
    localSdp_ = description.sdp;
    return setDescription(this, lifetime_.watch(), "set-local-description",
                          std::move(description));
  }
  QCoro::Task<> setRemoteDescription(RtcSdp description) override {
    probe_.onRemoteDescription(description);
    remoteSdp_ = description.sdp;
    return setDescription(this, lifetime_.watch(), "set-remote-description",
                          std::move(description));
  }
  QCoro::Task<> addIceCandidate(RtcIce candidate) override {
    if (closed() || candidate.candidate.empty()) co_return;
    std::optional<int> mline;
    if (candidate.sdpMid) mline = gstengine::mLineOfMid(remoteSdp_, *candidate.sdpMid);
    if (!mline && candidate.sdpMLineIndex) mline = candidate.sdpMLineIndex;
    if (!mline || *mline < 0) co_return;
    std::string line = candidate.candidate;
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(*mline), line.c_str());
  }
  QCoro::Task<> addLocalStream(std::shared_ptr<RtcMediaStream> stream) override {
    auto* mic = dynamic_cast<GstMicStream*>(stream.get());
    if (mic == nullptr || mic->core() != core_.get() || closed()) co_return;
    linkMicrophone();
    // The engine writes a sender into an offer or answer from the caps that have reached it
    // (its SSRC, the encoder's Opus parameters): a description made before the capture's first
    // caps arrive would lack them, one made after would carry them. Waiting for them makes it
    // the same every time; a capture that never runs leaves it without them after the limit.
    if (sendPad_ != nullptr) {
      auto reaching = capsReached(sendPad_, *core_->scheduler, core_->options.stateChangeTimeout);
      co_await reaching;
    }
  }
  QCoro::Task<std::shared_ptr<RtcVideoSender>> addVideoTrack(
      std::shared_ptr<RtcMediaStream> stream) override {
    auto* video = dynamic_cast<GstVideoStream*>(stream.get());
    if (video == nullptr || !video->feed() || !video->feed()->capture() ||
        video->feed()->core != core_ || closed()) {
      co_return std::shared_ptr<RtcVideoSender>{};
    }
    linkScreen(video->feed());
    videoSender_ = std::make_shared<GstVideoSender>(video->feed());
    // A copy: QCoro moves from an lvalue of another type than the task's, here the member.
    std::shared_ptr<RtcVideoSender> sender = videoSender_;
    co_return sender;
  }
  QCoro::Task<> removeVideoSender(std::shared_ptr<RtcVideoSender> sender) override {
    if (!sender || sender != videoSender_ || closed()) co_return;
    // The capture stops feeding the transceiver; the transceiver itself stays for the next
    // share, so m-lines do not pile up. It keeps its direction: the engine refuses to turn an
    // inactive transceiver back to sending in a later negotiation.
    unlinkScreen();
    videoSender_.reset();
  }
  QCoro::Task<> close() override {
    if (closed()) co_return;
    try {
      probe_.close();
    } catch (...) {
    }
    detachFeeds();
    // Stopping webrtcbin joins its streaming threads: off the UI thread, with a limit.
    auto alive = lifetime_.watch();
    try {
      auto stopping = offUiThread(
          core_->workers, *core_->scheduler, webrtc_,
          [](GstElement* e) {
            gst_element_set_locked_state(e, TRUE);
            return gst_element_set_state(e, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
          },
          core_->options.stateChangeTimeout);
      co_await stopping;
    } catch (...) {
      // Stuck: the rest goes all the same, without waiting on it again.
    }
    if (!alive) co_return;
    webrtcStopped_ = true;
    teardown();
  }

  QCoro::Task<std::vector<EngineStat>> engineStats() {
    return fetchEngineStats(webrtc_, shared_, closed());
  }
  QCoro::Task<std::vector<RtcStatsReport>> stats() { return normalisedStats(this, lifetime_.watch()); }
  CallMediaCollector& collector() { return probe_.collector(); }
  std::shared_ptr<VideoFeed> remoteFeed(const std::shared_ptr<GstElement>& tee, std::string id) {
    if (!tee) return nullptr;
    auto feed = std::make_shared<VideoFeed>();
    feed->core = core_;
    feed->id = std::move(id);
    feed->tee = GST_ELEMENT(gst_object_ref(tee.get()));
    return feed;
  }

  // From the UI thread, after marshalling.
  void deliverCandidate(int mline, std::string candidate) {
    RtcIce ice{std::move(candidate), gstengine::midOfMLine(localSdp_, mline), mline};
    if (onIceCandidate) onIceCandidate(ice);
  }
  void deliverState(int engineState) {
    const RtcConnState state = gstengine::connStateFromEngine(engineState);
    if (onConnectionState) onConnectionState(state);
    probe_.onConnectionState(state);
  }
  void deliverTrack(const std::string& kind, std::shared_ptr<VideoFeed> video) {
    if (onRemoteTrack) onRemoteTrack();
    if (video && onRemoteVideoStream) {
      onRemoteVideoStream(std::make_shared<GstVideoStream>(std::move(video)));
    }
    probe_.onRemoteTrack(kind, 1, true);
  }

  void connectSignals();

 private:
  bool closed() const { return shared_->closed.load(); }

  static QCoro::Task<RtcSdp> createDescription(GstPeerConnection* self, async::Alive alive,
                                               const char* signal, const char* field);
  static QCoro::Task<> setDescription(GstPeerConnection* self, async::Alive alive,
                                      const char* signal, RtcSdp description);
  static QCoro::Task<std::vector<EngineStat>> fetchEngineStats(GstElement* webrtc,
                                                               std::shared_ptr<PcShared> keep,
                                                               bool closed);
  static QCoro::Task<std::vector<RtcStatsReport>> normalisedStats(GstPeerConnection* self,
                                                                  async::Alive alive);
  void linkMicrophone();
  GstPad* attachSender(const char* padName, GstElement* queue, GstElement* pay,
                       GstWebRTCRTPTransceiverDirection direction, GstCaps* prefs,
                       const char* refusal);
  // Gives a payloader an SSRC of our choosing and notes its kind.
  void setSendSsrc(GstElement* pay, const char* kind) {
    const guint ssrc = g_random_int();
    g_object_set(pay, "ssrc", ssrc, nullptr);
    std::lock_guard lock(shared_->mutex);
    shared_->kindBySsrc[ssrc] = kind;
  }
  void linkScreen(std::shared_ptr<VideoFeed> feed);
  void unlinkScreen();
  void detachFeeds();
  void teardown();

  std::shared_ptr<RealWebRtcAdapter::Core> core_;
  GstElement* webrtc_;
  std::shared_ptr<PcShared> shared_;
  CallStatsProbe probe_;
  std::string localSdp_;
  std::string remoteSdp_;
  bool webrtcStopped_ = false;  // close() stopped (or gave up on) the engine already
  // The microphone's branch into this connection.
  GstPad* teePad_ = nullptr;
  std::vector<GstElement*> sendElements_;
  // The engine's request pad the microphone branch feeds; given back at close.
  GstPad* sendPad_ = nullptr;
  // The screen share: the engine's request pad of its send-only transceiver with the payloader
  // feeding it (both kept across shares), and the capture's branch while one is sent.
  GstPad* videoPad_ = nullptr;
  std::vector<GstElement*> videoElements_;
  std::shared_ptr<VideoFeed> videoFeed_;
  GstPad* videoTeePad_ = nullptr;
  std::shared_ptr<GstVideoSender> videoSender_;
  std::vector<gulong> handlers_;
  async::Lifetime lifetime_;
};

void onIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto weak = *static_cast<WeakShared*>(user);
  std::string text = candidate != nullptr ? candidate : "";
  toUi([weak, mline, text] {
    auto s = weak.lock();
    if (!s || s->closed || s->owner == nullptr) return;
    s->owner->deliverCandidate(static_cast<int>(mline), text);
  });
}

void onConnectionStateSignal(GstElement* webrtc, GParamSpec*, gpointer user) {
  auto weak = *static_cast<WeakShared*>(user);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  toUi([weak, state] {
    auto s = weak.lock();
    if (!s || s->closed || s->owner == nullptr) return;
    s->owner->deliverState(static_cast<int>(state));
  });
}

// Remote media: audio is decoded, metered and mixed into the adapter's one playback; anything
// else is consumed so the engine never stalls on an unlinked pad.
void onPadAdded(GstElement*, GstPad* pad, gpointer user) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto s = static_cast<WeakShared*>(user)->lock();
  if (!s || s->closed) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  std::string media;
  std::string encoding;
  std::optional<guint> ssrc;
  if (caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    if (const char* m = gst_structure_get_string(st, "media")) media = m;
    if (const char* e = gst_structure_get_string(st, "encoding-name")) encoding = e;
    guint value = 0;
    if (gst_structure_get_uint(st, "ssrc", &value)) ssrc = value;
  }
  if (caps != nullptr) gst_caps_unref(caps);

  std::lock_guard lock(s->mutex);
  if (ssrc && !media.empty()) s->kindBySsrc[*ssrc] = media;
  const std::string n = s->tag + "-" + std::to_string(s->receiveSerial++);
  std::vector<GstElement*> chain;
  GstElement* videoTee = nullptr;
  GstPad* mixerPad = nullptr;
  std::string levelName;
  if (media == "audio" && encoding == "OPUS") {
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* dec = gst_element_factory_make("opusdec", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    levelName = "qv-recv-level-" + n;
    GstElement* level = gst_element_factory_make("level", levelName.c_str());
    if (depay == nullptr || dec == nullptr || convert == nullptr || resample == nullptr ||
        level == nullptr) {
      return;
    }
    g_object_set(dec, "use-inband-fec", TRUE, "plc", TRUE, nullptr);
    g_object_set(level, "interval", static_cast<guint64>(100 * GST_MSECOND), "post-messages",
                 TRUE, nullptr);
    chain = {depay, dec, convert, resample, level};
  } else if (media == "video" && encoding == "VP8") {
    // Depayloaded frames go out through a tee, so any number of renderers can watch them.
    GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
    videoTee = gst_element_factory_make("tee", nullptr);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (depay == nullptr || videoTee == nullptr || queue == nullptr || sink == nullptr) return;
    g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    g_object_set(videoTee, "allow-not-linked", TRUE, nullptr);
    g_object_set(queue, "leaky", 2, nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    chain = {depay, videoTee, queue, sink};
  } else {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    chain = {sink};
  }
  addLocked(s->pipeline, chain);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  if (!levelName.empty()) {
    mixerPad = gst_element_request_pad_simple(s->mixer, "sink_%u");
    GstPad* levelSrc = gst_element_get_static_pad(chain.back(), "src");
    gst_pad_link(levelSrc, mixerPad);
    gst_object_unref(levelSrc);
    s->mixerPads.push_back(mixerPad);
    s->levelNames.push_back(levelName);
  }
  startLinked(std::vector<GstElement*>(chain.rbegin(), chain.rend()));
  GstPad* sinkPad = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  s->receiveElements.insert(s->receiveElements.end(), chain.begin(), chain.end());

  const std::string kind = media.empty() ? "unknown" : media;
  auto weak = *static_cast<WeakShared*>(user);
  // The tee travels with a reference of its own: the connection may close before this runs.
  std::shared_ptr<GstElement> tee;
  if (videoTee != nullptr) {
    tee = std::shared_ptr<GstElement>(GST_ELEMENT(gst_object_ref(videoTee)),
                                      [](GstElement* e) { gst_object_unref(e); });
  }
  const std::string videoId = "remote-video-" + n;
  toUi([weak, kind, tee, videoId] {
    auto sh = weak.lock();
    if (!sh || sh->closed || sh->owner == nullptr) return;
    sh->owner->deliverTrack(kind, sh->owner->remoteFeed(tee, videoId));
  });
}

void GstPeerConnection::connectSignals() {
  auto connect = [this](const char* signal, GCallback cb) {
    handlers_.push_back(g_signal_connect_data(webrtc_, signal, cb, new WeakShared(shared_),
                                              deleteWeakShared, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidateSignal));
  connect("notify::connection-state", G_CALLBACK(onConnectionStateSignal));
  connect("pad-added", G_CALLBACK(onPadAdded));
}

QCoro::Task<RtcSdp> GstPeerConnection::createDescription(GstPeerConnection* self,
                                                         async::Alive alive, const char* signal,
                                                         const char* field) {
  if (self->closed()) throw std::runtime_error("the peer connection is closed");
  auto [promise, done] = newPromise();
  g_signal_emit_by_name(self->webrtc_, signal, nullptr, promise);
  gst_promise_unref(promise);
  Structure reply = co_await done;
  if (!alive) throw std::runtime_error("the peer connection is gone");
  checkedReply(reply, signal);
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc == nullptr) throw std::runtime_error(std::string(signal) + ": no description");
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  RtcSdp out{desc->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::answer : SdpType::offer,
             text != nullptr ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  out.sdp = capVideoBitrateSdp(tuneOpusSdp(out.sdp), 800);
  co_return out;
}

QCoro::Task<> GstPeerConnection::setDescription(GstPeerConnection* self, async::Alive alive,
                                                const char* signal, RtcSdp description) {
  if (self->closed()) throw std::runtime_error("the peer connection is closed");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
    throw std::runtime_error(std::string(signal) + ": unreadable description");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      description.type == SdpType::answer ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER,
      sdp);
  auto [promise, done] = newPromise();
  g_signal_emit_by_name(self->webrtc_, signal, desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  Structure reply = co_await done;
  if (!alive) co_return;
  // A reply without a structure is success for the description setters.
  if (reply) checkedReply(reply, signal);
}

QCoro::Task<std::vector<EngineStat>> GstPeerConnection::fetchEngineStats(
    GstElement* webrtc, std::shared_ptr<PcShared> keep, bool closed) {
  if (closed) co_return std::vector<EngineStat>{};
  auto [promise, done] = newPromise();
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  Structure reply = co_await done;
  if (!reply || keep->closed) co_return std::vector<EngineStat>{};
  co_return engineStatsOf(reply.get());
}

QCoro::Task<std::vector<RtcStatsReport>> GstPeerConnection::normalisedStats(
    GstPeerConnection* self, async::Alive alive) {
  auto shared = self->shared_;
  auto fetching = fetchEngineStats(self->webrtc_, shared, self->closed());
  auto raw = co_await fetching;
  if (!alive) co_return std::vector<RtcStatsReport>{};
  gstengine::AudioLevels levels;
  std::map<std::int64_t, std::string> kinds;
  {
    std::lock_guard lock(shared->mutex);
    kinds = shared->kindBySsrc;
  }
  if (auto lv = shared->levels.lock()) {
    levels.mic = lv->get(self->core_->micLevelName);
    std::lock_guard lock(shared->mutex);
    for (const auto& name : shared->levelNames) {
      if (auto v = lv->get(name)) levels.received = std::max(levels.received.value_or(0.0), *v);
    }
  }
  co_return gstengine::normaliseStats(raw, levels, kinds);
}

// Requests a webrtcbin sink pad (a named one answers the remote offer's transceiver), sets the
// transceiver's direction and codec, and feeds it through queue -> payloader. Takes `prefs`; on a
// refusal the unparented elements are freed.
GstPad* GstPeerConnection::attachSender(const char* padName, GstElement* queue, GstElement* pay,
                                        GstWebRTCRTPTransceiverDirection direction, GstCaps* prefs,
                                        const char* refusal) {
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
  GstPad* sinkPad = gst_element_request_pad(webrtc_, templ, padName, nullptr);
  if (sinkPad == nullptr) {
    gst_caps_unref(prefs);
    gst_object_unref(gst_object_ref_sink(queue));
    gst_object_unref(gst_object_ref_sink(pay));
    throw std::runtime_error(refusal);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", direction, "codec-preferences", prefs, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(prefs);
  addLocked(core_->pipeline, {queue, pay});
  gst_element_link(queue, pay);
  GstPad* paySrc = gst_element_get_static_pad(pay, "src");
  gst_pad_link(paySrc, sinkPad);
  gst_object_unref(paySrc);
  startLinked({pay, queue});
  return sinkPad;
}

void GstPeerConnection::linkMicrophone() {
  if (teePad_ != nullptr || core_->micTee == nullptr) return;
  // The answerer sends on the transceiver the remote offer created, with the offer's Opus
  // payload type; the offerer gets a fresh send-and-receive transceiver.
  std::string padName = "sink_%u";
  int payload = kDefaultOpusPayload;
  if (!remoteSdp_.empty()) {
    const AudioSection audio = audioSectionOf(remoteSdp_);
    if (audio.mline >= 0) padName = "sink_" + std::to_string(audio.mline);
    if (audio.opusPayload >= 0) payload = audio.opusPayload;
  }
  GstElement* queue = make("queue");
  g_object_set(queue, "leaky", 2, "max-size-time", static_cast<guint64>(200 * GST_MSECOND),
               nullptr);
  GstElement* pay = make("rtpopuspay");
  g_object_set(pay, "pt", static_cast<guint>(payload), nullptr);
  setSendSsrc(pay, "audio");
  sendPad_ = attachSender(padName == "sink_%u" ? nullptr : padName.c_str(), queue, pay,
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, opusRtpCaps(payload),
                          "the engine refused an audio sender");
  teePad_ = gst_element_request_pad_simple(core_->micTee, "src_%u");
  GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
  gst_pad_link(teePad_, queueSink);
  gst_object_unref(queueSink);
  sendElements_ = {queue, pay};
}

void GstPeerConnection::linkScreen(std::shared_ptr<VideoFeed> feed) {
  unlinkScreen();
  if (videoPad_ == nullptr) {
    GstElement* queue = makeEncodedQueue(30);
    GstElement* pay = make("rtpvp8pay");
    g_object_set(pay, "pt", static_cast<guint>(kVp8Payload), nullptr);
    setSendSsrc(pay, "video");
    gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
    // An explicit free name: after the answerer named its audio pad after the offer's line,
    // the engine's own numbering would hand out that name again.
    std::string videoName;
    for (int n = 0; videoName.empty(); ++n) {
      const std::string candidate = "sink_" + std::to_string(n);
      GstPad* taken = gst_element_get_static_pad(webrtc_, candidate.c_str());
      if (taken == nullptr) {
        videoName = candidate;
      } else {
        gst_object_unref(taken);
      }
    }
    videoPad_ = attachSender(videoName.c_str(), queue, pay,
                             GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                             vp8RtpCaps(kVp8Payload), "the engine refused a video sender");
    videoElements_ = {queue, pay};
  }
  GstPad* queueSink = gst_element_get_static_pad(videoElements_.front(), "sink");
  videoTeePad_ = linkBranch(feed->tee, queueSink);
  gst_object_unref(queueSink);
  videoFeed_ = std::move(feed);
}

void GstPeerConnection::unlinkScreen() {
  if (videoFeed_) unlinkBranch(videoFeed_->tee, videoTeePad_);
  videoFeed_.reset();
}

// Upstream first: the shared captures stop feeding this connection before it goes away, or
// they would push into a stopped engine and stop themselves.
void GstPeerConnection::detachFeeds() {
  if (teePad_ != nullptr) {
    if (core_->micTee != nullptr) {
      GstPad* peer = gst_pad_get_peer(teePad_);
      if (peer != nullptr) {
        gst_pad_unlink(teePad_, peer);
        gst_object_unref(peer);
      }
      gst_element_release_request_pad(core_->micTee, teePad_);
    }
    gst_object_unref(teePad_);
    teePad_ = nullptr;
  }
  unlinkScreen();
  videoSender_.reset();
}

void GstPeerConnection::teardown() {
  if (shared_->closed.exchange(true)) return;
  lifetime_.end();
  for (gulong h : handlers_) g_signal_handler_disconnect(webrtc_, h);
  handlers_.clear();
  GstElement* pipeline = core_->pipeline;
  detachFeeds();
  // Stopping webrtcbin joins its streaming threads; then nothing builds or feeds the
  // receive chains any more.
  if (!webrtcStopped_) {
    gst_element_set_locked_state(webrtc_, TRUE);
    gst_element_set_state(webrtc_, GST_STATE_NULL);
  }
  removeElements(pipeline, videoElements_);
  videoElements_.clear();
  if (videoPad_ != nullptr) {
    gst_element_release_request_pad(webrtc_, videoPad_);
    gst_object_unref(videoPad_);
    videoPad_ = nullptr;
  }
  removeElements(pipeline, sendElements_);
  if (sendPad_ != nullptr) {
    gst_element_release_request_pad(webrtc_, sendPad_);
    gst_object_unref(sendPad_);
    sendPad_ = nullptr;
  }
  sendElements_.clear();
  std::vector<GstElement*> receive;
  std::vector<GstPad*> mixerPads;
  std::vector<std::string> levelNames;
  {
    std::lock_guard lock(shared_->mutex);
    receive = std::move(shared_->receiveElements);
    mixerPads = std::move(shared_->mixerPads);
    levelNames = std::move(shared_->levelNames);
  }
  removeElements(pipeline, receive);
  for (GstPad* p : mixerPads) {
    gst_element_release_request_pad(core_->mixer, p);
    gst_object_unref(p);
  }
  if (auto lv = shared_->levels.lock()) {
    for (const auto& n : levelNames) lv->erase(n);
  }
  gst_bin_remove(GST_BIN(pipeline), webrtc_);
}

}  // namespace

// ---- the adapter --------------------------------------------------------------------------------

RealWebRtcAdapter::RealWebRtcAdapter(std::shared_ptr<ErrorReporter> reporter,
                                     GstMediaOptions options, async::Scheduler& scheduler)
    : core_(std::make_shared<Core>()) {
  core_->reporter = std::move(reporter);
  core_->options = std::move(options);
  core_->scheduler = &scheduler;
}

RealWebRtcAdapter::~RealWebRtcAdapter() = default;

QCoro::Task<std::shared_ptr<RtcPeerConnection>> RealWebRtcAdapter::createPeerConnection(
    IceServerList iceServers) {
  auto core = core_;
  auto starting = core->ensurePipeline(core);
  co_await starting;
  const std::string tag = std::to_string(core->serial) + "-" + std::to_string(core->nextPc++);
  GstElement* webrtc = make("webrtcbin", "qv-webrtc-" + tag);
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  bool stunSet = false;
  for (const auto& server : iceServers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun", 0) == 0) {
        auto uri = gstengine::stunServerUri(url);
        if (uri && !stunSet) {
          g_object_set(webrtc, "stun-server", uri->c_str(), nullptr);
          stunSet = true;
        }
      } else if (url.rfind("turn", 0) == 0) {
        auto uri = gstengine::turnServerUri(url, server.username.value_or(""),
                                            server.credential.value_or(""));
        gboolean accepted = FALSE;
        // A URL the engine refuses is skipped; the others still serve.
        if (uri) g_signal_emit_by_name(webrtc, "add-turn-server", uri->c_str(), &accepted);
      }
    }
  }
  {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      // No port mappings on the local router: UPnP would announce the call to the whole
      // network, and its discovery keeps sockets and a thread per agent.
      g_object_set(agent, "upnp", FALSE, nullptr);
      for (const auto& a : core->options.localAddresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
      }
      g_object_unref(agent);
    }
    if (ice != nullptr) g_object_unref(ice);
  }
  auto shared = std::make_shared<PcShared>();
  shared->tag = tag;
  shared->pipeline = core->pipeline;
  shared->mixer = core->mixer;
  shared->levels = core->levels;
  addLocked(core->pipeline, {webrtc});
  auto pc = std::make_shared<GstPeerConnection>(core, webrtc, shared);
  pc->connectSignals();
  if (!startLinked({webrtc})) {
    co_await pc->close();
    throw std::runtime_error("the WebRTC engine could not start a peer connection");
  }
  co_return pc;
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> RealWebRtcAdapter::getUserMediaAudio() {
  auto core = core_;
  auto starting = core->startMic(core);
  co_await starting;
  co_return std::make_shared<GstMicStream>(core);
}

namespace {

// Capture → size and rate held to the caps → one VP8 encode → a tee every connection and
// preview branches from. Built element by element: the window id never passes through text.
std::shared_ptr<VideoFeed> buildCapture(const std::shared_ptr<RealWebRtcAdapter::Core>& core,
                                        GstElement* src, QSize sourceSize, const ScreenShareCaps& caps) {
  auto feed = std::make_shared<VideoFeed>();
  feed->core = core;
  feed->id = "screen-" + std::to_string(core->serial) + "-" + std::to_string(core->nextCapture++);
  feed->source = {sourceSize.width(), sourceSize.height()};
  GstElement* convert = make("videoconvert");
  GstElement* scale = make("videoscale");
  GstElement* rate = make("videorate");
  g_object_set(rate, "drop-only", TRUE, nullptr);
  feed->sizeFilter = make("capsfilter");
  feed->encoder = make("vp8enc");
  g_object_set(feed->encoder, "deadline", static_cast<gint64>(1), "cpu-used", 8,
               "lag-in-frames", 0, "keyframe-max-dist", 150, nullptr);
  gst_util_set_object_arg(G_OBJECT(feed->encoder), "end-usage", "cbr");
  feed->tee = make("tee");
  g_object_set(feed->tee, "allow-not-linked", TRUE, nullptr);
  GstElement* idleQueue = make("queue");
  g_object_set(idleQueue, "leaky", 2, nullptr);
  GstElement* idleSink = make("fakesink");
  g_object_set(idleSink, "sync", FALSE, "async", FALSE, nullptr);
  feed->elements = {src, convert, scale, rate, feed->sizeFilter, feed->encoder, feed->tee,
                    idleQueue, idleSink};
  gst_object_ref(feed->tee);  // the feed's own, beside the pipeline's
  feed->applyCaps(caps);
  addLocked(core->pipeline, feed->elements);
  if (!gst_element_link_many(src, convert, scale, rate, feed->sizeFilter, feed->encoder,
                             feed->tee, idleQueue, idleSink, nullptr)) {
    throw std::runtime_error("the capture chain could not be linked");
  }
  return feed;
}

// X11: a region of the root window or one window, read by the X server's own copy.
GstElement* x11Source(const gstengine::CaptureArea& area) {
  GstElement* src = make("ximagesrc");
  g_object_set(src, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
  if (area.window != 0) {
    g_object_set(src, "xid", static_cast<guint64>(area.window), nullptr);
  } else {
    g_object_set(src, "startx", static_cast<guint>(area.x), "starty", static_cast<guint>(area.y),
                 "endx", static_cast<guint>(area.x + area.width - 1), "endy",
                 static_cast<guint>(area.y + area.height - 1), nullptr);
  }
  return src;
}

// The portal's stream: its PipeWire node read through the remote the portal opened (the
// element takes a copy of the descriptor; the session holds the original).
GstElement* portalSource(const gstengine::PortalStream& stream) {
  GstElement* src = make("pipewiresrc");
  const std::string node = std::to_string(stream.node);
  g_object_set(src, "fd", stream.remote.fileDescriptor(), "path", node.c_str(), "do-timestamp", TRUE,
               nullptr);
  return src;
}

// Keeps the portal's session (and so the stream) open while the capture runs.
struct PortalShare {
  std::unique_ptr<gstengine::ScreenCastPortal> portal;
  gstengine::PortalStream stream;
};

QCoro::Task<std::shared_ptr<PortalShare>> startPortalShare() {
  auto share = std::make_shared<PortalShare>();
  share->portal = std::make_unique<gstengine::ScreenCastPortal>(QDBusConnection::sessionBus());
  auto starting = share->portal->start();
  auto awaited = co_await starting;
  share->stream = std::move(awaited);
  co_return share;
}

}  // namespace

QCoro::Task<std::shared_ptr<RtcMediaStream>> RealWebRtcAdapter::getDisplayMedia(
    ScreenShareCaps caps, std::optional<std::string> sourceId) {
  auto core = core_;
  std::optional<gstengine::CaptureArea> area;
  std::shared_ptr<VideoFeed> feed;
  std::string failure;
  bool viaPortal = sourceId && *sourceId == gstengine::kPortalSourceId;
  if (!sourceId) {
    auto asking = gstengine::portalDesktop();
    const bool portal = co_await asking;
    viaPortal = portal;
  }
  if (viaPortal) {
    // The portal's answer (a refusal is already the permission exception) comes first; the
    // pipeline is built only for a stream the user granted.
    auto asking = startPortalShare();
    std::shared_ptr<PortalShare> share = co_await asking;
    try {
      auto starting = core->ensurePipeline(core);
      co_await starting;
      requireElements({"pipewiresrc", "videoconvert", "videoscale", "videorate", "vp8enc",
                       "vp8dec", "rtpvp8pay", "rtpvp8depay", "appsink"});
      // A portal that does not say the size: the caps' box stands in for it.
      const QSize size = share->stream.size.isEmpty() ? QSize(caps.maxWidth, caps.maxHeight)
                                                      : share->stream.size;
      feed = buildCapture(core, portalSource(share->stream), size, caps);
      feed->keepAlive = share;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } else {
    try {
      area = gstengine::captureAreaOf(sourceId ? std::optional<std::string_view>(*sourceId)
                                               : std::nullopt);
      if (!area) {
        failure = gstengine::x11Desktop() ? "no such screen or window"
                                          : "screen capture needs an X11 desktop or a screen-cast portal";
      } else {
        auto starting = core->ensurePipeline(core);
        co_await starting;
        requireElements({"ximagesrc", "videoconvert", "videoscale", "videorate", "vp8enc",
                         "vp8dec", "rtpvp8pay", "rtpvp8depay", "appsink"});
        feed = buildCapture(core, x11Source(*area), QSize(area->width, area->height), caps);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) throw ScreenSharePermissionDeniedException(failure);

  auto watch = core->screenWatch;
  watch->gotData = false;
  watch->ready = async::Completion<>();
  {
    std::lock_guard lock(watch->mutex);
    watch->elements = std::set<GstElement*>(feed->elements.begin(), feed->elements.end());
  }
  GstPad* encoded = gst_element_get_static_pad(feed->encoder, "src");
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, onFirstBuffer,
                    new std::weak_ptr<StartWatch>(watch), deleteWeakWatch);
  gst_object_unref(encoded);
  startLinked(std::vector<GstElement*>(feed->elements.rbegin(), feed->elements.rend()));
  auto timer = core->scheduler->callAfter(core->options.micStartTimeout, [watch] {
    watch->ready.fail(ScreenSharePermissionDeniedException("no picture from the source"));
  });
  std::exception_ptr error;
  try {
    auto ready = watch->ready;
    co_await ready;
  } catch (...) {
    error = std::current_exception();
  }
  timer.cancel();
  {
    std::lock_guard lock(watch->mutex);
    watch->elements.clear();
  }
  if (error) {
    feed->stop();
    std::rethrow_exception(error);
  }
  co_return std::make_shared<GstVideoStream>(feed);
}

QCoro::Task<std::vector<ScreenShareSource>> RealWebRtcAdapter::listScreenShareSources() {
  auto listing = gstengine::desktopSources();
  auto sources = co_await listing;
  co_return sources;
}

QCoro::Task<std::shared_ptr<RtcVideoRenderer>> RealWebRtcAdapter::createVideoRenderer() {
  co_return std::make_shared<GstVideoRenderer>();
}

QWidget* RealWebRtcAdapter::buildView(RtcVideoRenderer& renderer, QWidget* parent) {
  auto* r = dynamic_cast<GstVideoRenderer*>(&renderer);
  return r != nullptr ? r->buildView(parent) : nullptr;
}

QImage RealWebRtcAdapter::lastFrame(RtcVideoRenderer& renderer) {
  auto* r = dynamic_cast<GstVideoRenderer*>(&renderer);
  return r != nullptr ? r->frames().shown : QImage();
}

int RealWebRtcAdapter::framesShown(RtcVideoRenderer& renderer) {
  auto* r = dynamic_cast<GstVideoRenderer*>(&renderer);
  return r != nullptr ? r->frames().frames : 0;
}

QCoro::Task<> RealWebRtcAdapter::setSpeakerphone(bool on) {
  (void)on;
  co_return;
}

QCoro::Task<std::vector<gstengine::EngineStat>> RealWebRtcAdapter::engineStats(
    RtcPeerConnection& pc) {
  auto* g = dynamic_cast<GstPeerConnection*>(&pc);
  if (g == nullptr) co_return std::vector<gstengine::EngineStat>{};
  auto fetching = g->engineStats();
  auto out = co_await fetching;
  co_return out;
}

QCoro::Task<std::vector<RtcStatsReport>> RealWebRtcAdapter::stats(RtcPeerConnection& pc) {
  auto* g = dynamic_cast<GstPeerConnection*>(&pc);
  if (g == nullptr) co_return std::vector<RtcStatsReport>{};
  auto fetching = g->stats();
  auto out = co_await fetching;
  co_return out;
}

int RealWebRtcAdapter::elementCount() const {
  if (core_->pipeline == nullptr) return 0;
  int n = 0;
  GST_OBJECT_LOCK(core_->pipeline);
  n = static_cast<int>(GST_BIN(core_->pipeline)->numchildren);
  GST_OBJECT_UNLOCK(core_->pipeline);
  return n;
}

CallMediaCollector* RealWebRtcAdapter::collector(RtcPeerConnection& pc) {
  auto* g = dynamic_cast<GstPeerConnection*>(&pc);
  return g != nullptr ? &g->collector() : nullptr;
}

}  // namespace kiv::messenger
