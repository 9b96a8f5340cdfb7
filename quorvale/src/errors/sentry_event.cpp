/*
 * Builds a report and its wire form. parse() derives the envelope address and key from the DSN, an
 * event is created and filled in by its owner, and sentryEnvelope() serialises it through
 * toJson(). Text is cleaned at different points: tags when they are set, the message, contexts and
 * exception value when the JSON is built.
 */
#include "errors/sentry_event.h"

#include <QDateTime>
#include <QUuid>

#include "errors/error_text.h"
#include "util/redact.h"

namespace quorvale {

namespace {

std::string isoTime(std::int64_t millis) {
  return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC)
      .toString(Qt::ISODateWithMs)
      .toStdString();
}

const char* levelName(SentryLevel level) {
  return level == SentryLevel::fatal ? "fatal" : "error";
}

// Every text value inside a context loses its credentials.
SentryJson redacted(const SentryJson& value) {
  if (value.is_string()) return maskPersonalData(kiv::redactSecrets(value.get<std::string>()));
  if (value.is_structured()) {
    // The copy keeps keys and order; each element is then replaced by its cleaned form at any
    // depth. Keys, numbers, booleans and nulls pass unchanged.
    SentryJson out = value;
    for (auto& item : out) item = redacted(item);
    return out;
  }
  return value;
}

}  // namespace

std::optional<SentryDsn> SentryDsn::parse(const QString& dsn) {
  const QString trimmed = dsn.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http")) return std::nullopt;
  if (url.userName().isEmpty() || url.host().isEmpty()) return std::nullopt;
  // The last path segment is the project and what precedes it is kept as a prefix: "/sub/42/"
  // gives project "42" and "/sub/api/42/envelope/". A path of slashes alone ends up empty and is
  // refused.
  QString path = url.path();
  while (path.endsWith(u'/')) path.chop(1);
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return std::nullopt;
  const QString project = path.mid(slash + 1);
  if (project.isEmpty()) return std::nullopt;
  SentryDsn out;
  out.publicKey = url.userName();
  out.projectId = project;
  // Built up from parts rather than copied, so the key in the user part stays out of the request
  // address and travels only in the auth header.
  QUrl endpoint;
  endpoint.setScheme(url.scheme());
  endpoint.setHost(url.host());
  if (url.port() != -1) endpoint.setPort(url.port());
  endpoint.setPath(path.left(slash) + QStringLiteral("/api/") + project +
                   QStringLiteral("/envelope/"));
  out.envelopeUrl = endpoint;
  return out;
}

QByteArray SentryDsn::authHeader() const {
  return QByteArrayLiteral("Sentry sentry_version=7, sentry_key=") + publicKey.toUtf8() +
         QByteArrayLiteral(", sentry_client=quorvale/" QV_APP_VERSION);
}

SentryEvent SentryEvent::create(std::int64_t nowMillis) {
  SentryEvent event;
  event.eventId = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  event.timestampMillis = nowMillis;
  return event;
}

void SentryEvent::setTag(const std::string& key, const std::string& value) {
  tags[key] = maskPersonalData(kiv::redactSecrets(value));
}

SentryJson SentryEvent::toJson() const {
  SentryJson out = SentryJson::object();
  out["event_id"] = eventId;
  out["timestamp"] = isoTime(timestampMillis);
  out["platform"] = "native";
  out["level"] = levelName(level);
  out["environment"] = environment;
  if (release) out["release"] = *release;
  if (distribution) out["dist"] = *distribution;
  if (exception) {
    SentryJson value = SentryJson::object();
    value["type"] = exception->type;
    // Only masking is done here; credentials have to be removed by whoever fills in the exception.
    value["value"] = maskPersonalData(exception->value);
    value["mechanism"] = {{"type", mechanism}, {"handled", handled}};
    out["exception"] = {{"values", SentryJson::array({value})}};
  }
  if (message) out["message"] = {{"formatted", maskPersonalData(kiv::redactSecrets(*message))}};
  // Written as they stand, so values must have gone in through setTag().
  if (!tags.empty()) out["tags"] = tags;
  if (!contexts.empty()) out["contexts"] = redacted(contexts);
  out["sdk"] = {{"name", "quorvale.native"}, {"version", QV_APP_VERSION}};
  return out;
}

QByteArray sentryEnvelope(const SentryEvent& event, std::int64_t sentAtMillis) {
  // Invalid UTF-8 is replaced, where the default handler would throw and lose the report. The
  // compact form escapes line breaks inside strings, which keeps the payload on one line.
  const std::string payload = event.toJson().dump(-1, ' ', false,
                                                 SentryJson::error_handler_t::replace);
  SentryJson header = {{"event_id", event.eventId}, {"sent_at", isoTime(sentAtMillis)}};
  // The length counts the payload's bytes without the newline added after it, so the payload has
  // to be serialised first.
  SentryJson item = {{"type", "event"}, {"length", payload.size()}};
  QByteArray out;
  out += QByteArray::fromStdString(header.dump()) + '\n';
  out += QByteArray::fromStdString(item.dump()) + '\n';
  out += QByteArray::fromStdString(payload) + '\n';
  return out;
}

}  // namespace quorvale
