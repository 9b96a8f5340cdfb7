#pragma once
// One error report in the Sentry wire form: the project address parsed from the DSN, the
// event and the envelope that carries it (one "event" item).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "errors/error_text.h"

namespace quorvale {

using SentryJson = nlohmann::ordered_json;

// "https://KEY@HOST[:PORT][/PATH]/PROJECT".
struct SentryDsn {
  QString publicKey;
  QString projectId;
  QUrl envelopeUrl;  // scheme://HOST[:PORT][/PATH]/api/PROJECT/envelope/

  // None for an empty or malformed DSN, or one that is neither https nor http.
  static std::optional<SentryDsn> parse(const QString& dsn);

  // "Sentry sentry_version=7, sentry_key=KEY, sentry_client=quorvale/VERSION"
  QByteArray authHeader() const;
};

enum class SentryLevel { error, fatal };

struct SentryEvent {
  std::string eventId;  // 32 lower-case hex digits
  std::int64_t timestampMillis = 0;
  SentryLevel level = SentryLevel::error;
  // The error, when the report is about one; its text form drives the noise filter.
  std::exception_ptr error;
  std::optional<ErrorDescription> exception;
  bool handled = true;          // false: nothing in the program caught it
  std::string mechanism = "generic";
  std::optional<std::string> message;  // a report without an error
  SentryJson tags = SentryJson::object();      // text values, in the order set
  SentryJson contexts = SentryJson::object();  // named objects
  std::optional<std::string> release;
  std::optional<std::string> distribution;
  std::string environment = "production";

  // A new event with a fresh id, stamped now.
  static SentryEvent create(std::int64_t nowMillis);
  // Sets (or replaces, in place) one tag; the value loses any credential first.
  void setTag(const std::string& key, const std::string& value);

  // The event's JSON payload. No user, IP address, host name or log lines.
  SentryJson toJson() const;
};

// The envelope: header line, item header line, payload line.
QByteArray sentryEnvelope(const SentryEvent& event, std::int64_t sentAtMillis);

}  // namespace quorvale
