#pragma once
// The error-tracking side of the test server: POST <base>api/<project>/envelope/ takes a
// Sentry envelope and keeps it; GET <base>admin/envelopes lists what was taken (oldest first,
// at most the last 200), each with its project, the X-Sentry-Auth header and the envelope's
// lines parsed as JSON. Faults: the next answers can be scripted (a 429 with Retry-After, a
// 500, a dropped connection).
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "protocol/wire/json.h"
#include "testserver/http_server.h"

namespace kiv::testserver {

struct CapturedEnvelope {
  std::string project;
  std::string auth;            // the X-Sentry-Auth header, empty when absent
  std::string contentType;
  proto::Json header;          // the envelope's first line
  std::vector<proto::Json> items;  // item header, payload, item header, payload, ...
  QByteArray raw;

  // The payload of the first item of this type (null when none).
  proto::Json firstItem(const std::string& type) const;
  proto::Json toJson() const;
};

class EnvelopeCapture {
 public:
  static constexpr std::size_t kKeep = 200;

  // The answer for an envelope request or an admin read; none for any other request.
  std::optional<Reply> answer(const RecordedRequest& request);

  // The next `times` envelopes get `reply` (and are not kept).
  void failNext(Reply reply, int times = 1);

  const std::deque<CapturedEnvelope>& envelopes() const { return envelopes_; }
  // Envelope requests seen, kept or not.
  int requestCount() const { return requests_; }
  void clear() { envelopes_.clear(); }

 private:
  Reply capture(const RecordedRequest& request, std::string project);

  std::deque<CapturedEnvelope> envelopes_;
  std::deque<Reply> faults_;
  int requests_ = 0;
};

}  // namespace kiv::testserver
