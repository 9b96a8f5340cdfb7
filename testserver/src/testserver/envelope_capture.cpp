/*
 * Takes in posted envelopes and plays them back for tests. answer() routes a request: an admin
 * read lists the kept envelopes, an envelope post goes to capture(), and anything else yields
 * nullopt so that the caller can try other handlers. capture() first uses up a reply queued by
 * failNext() and only then parses and stores, so a scripted failure leaves no envelope behind.
 */
#include "testserver/envelope_capture.h"

#include <QList>

namespace kiv::testserver {

using proto::Json;

namespace {

// A line that is not JSON becomes null instead of being dropped, so it keeps its place and headers
// and payloads stay paired.
Json parseLine(const QByteArray& line) {
  try {
    return proto::parseJson(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  } catch (...) {
    return Json();
  }
}

}  // namespace

// Headers sit at even positions, each payload right after its header. The bound i + 1 skips a last
// header without payload: with 3 entries only position 0 is tried.
Json CapturedEnvelope::firstItem(const std::string& type) const {
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].is_object() && items[i].value("type", std::string()) == type) return items[i + 1];
  }
  return Json();
}

Json CapturedEnvelope::toJson() const {
  Json out = Json::object();
  out["project"] = project;
  out["auth"] = auth;
  out["contentType"] = contentType;
  out["header"] = header;
  out["items"] = Json::array();
  for (const Json& item : items) out["items"].push_back(item);
  return out;
}

// Replies are added behind those already queued; with times at 0 or below nothing is added.
void EnvelopeCapture::failNext(Reply reply, int times) {
  for (int i = 0; i < times; ++i) faults_.push_back(reply);
}

std::optional<Reply> EnvelopeCapture::answer(const RecordedRequest& request) {
  const QString path = request.endpoint();
  if (request.verb == "GET" && (path == u"admin/envelopes" || path.startsWith(u"admin/envelopes?"))) {
    Json list = Json::array();
    for (const CapturedEnvelope& e : envelopes_) list.push_back(e.toJson());
    Json out = Json::object();
    out["envelopes"] = std::move(list);
    return Reply::json(out);
  }
  // api/<project>/envelope/
  const QList<QStringView> parts = QStringView(path).split(u'/');
  // "api/7/envelope/" splits into "api", "7", "envelope" and an empty part, which stands for the
  // closing slash. Without that slash there are three parts and the request is not taken.
  if (parts.size() == 4 && parts[0] == u"api" && !parts[1].isEmpty() && parts[2] == u"envelope" &&
      parts[3].isEmpty()) {
    if (request.verb != "POST") return Reply::empty(405);
    return capture(request, parts[1].toString().toStdString());
  }
  return std::nullopt;
}

Reply EnvelopeCapture::capture(const RecordedRequest& request, std::string project) {
  // Counted before anything can fail, so scripted and rejected requests are included.
  ++requests_;
  if (!faults_.empty()) {
    Reply r = std::move(faults_.front());
    faults_.pop_front();
    return r;
  }
  CapturedEnvelope e;
  e.project = std::move(project);
  e.auth = request.header(QByteArrayLiteral("x-sentry-auth")).value_or(QByteArray()).toStdString();
  e.contentType = request.header(QByteArrayLiteral("content-type")).value_or(QByteArray()).toStdString();
  e.raw = request.body;
  const QList<QByteArray> lines = request.body.split('\n');
  // Splitting an empty body still gives one empty line, so it ends up here as well.
  if (lines.isEmpty() || lines.front().trimmed().isEmpty()) return Reply::raw(400, "empty envelope");
  e.header = parseLine(lines.front());
  if (!e.header.is_object()) return Reply::raw(400, "envelope header is no JSON object");
  for (qsizetype i = 1; i < lines.size(); ++i) {
    if (lines[i].trimmed().isEmpty()) continue;
    e.items.push_back(parseLine(lines[i]));
  }
  Json answer = Json::object();
  answer["id"] = e.header.value("event_id", std::string());
  // The answer must be built before this move, as it reads the header of e.
  envelopes_.push_back(std::move(e));
  while (envelopes_.size() > kKeep) envelopes_.pop_front();
  return Reply::json(answer);
}

}  // namespace kiv::testserver
