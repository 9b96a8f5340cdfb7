/*
 * Turns URLs and scanned text into checked invite, account-link and QR values, and writes the QR
 * text. A parser first turns away invalid or overlong input, then tells the link's form from its
 * scheme and host, and only then reads the query through LinkQuery. Ids go through linkId, which
 * rests on parseLinkInteger. Nothing is remembered between calls.
 */
#include "contacts/people_links.h"

#include <QStringList>
#include <limits>

namespace kiv::messenger {

namespace {

const QString kScheme = QStringLiteral("quorvale");
const QString kProductWord = QStringLiteral("quorvale");

// Form-decoded query values by name; the first of a repeated name wins.
class LinkQuery {
 public:
  explicit LinkQuery(const QUrl& uri) {
    // The query is split while still encoded, so an encoded separator stays inside its value:
    // "t=a%26b" gives t the value "a&b".
    const QString raw = uri.query(QUrl::FullyEncoded);
    if (raw.isEmpty()) return;
    for (const QString& pair : raw.split(QLatin1Char('&'))) {
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      const QString name = decode(eq < 0 ? pair : pair.left(eq));
      // Only the first "=" separates, so "t=a=b" gives "a=b". A name without "=" still counts as
      // present, with an empty value.
      const QString value = eq < 0 ? QString() : decode(pair.mid(eq + 1));
      if (!has(name)) items_.append({name, value});
    }
  }
  bool has(const QString& name) const { return value(name).has_value(); }
  std::optional<QString> value(const QString& name) const {
    for (const auto& [n, v] : items_) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

 private:
  // "+" is a space in a form value, so it turns into one before the percent-decoding.
  static QString decode(QString part) {
    part.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(part.toUtf8());
  }
  QList<std::pair<QString, QString>> items_;
};

bool tooLong(const QUrl& uri) {
  // Measures the encoded form, in which one letter such as "ü" counts as the six characters
  // "%C3%BC".
  return uri.toString(QUrl::FullyEncoded).size() > kMaxLinkLength;
}

QString schemeOf(const QUrl& uri) { return uri.scheme().toLower(); }
QString hostOf(const QUrl& uri) { return uri.host().toLower(); }

bool isWeb(const QString& scheme) {
  return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// The program's own link "quorvale://<name>", or without a host "quorvale:<name>" and
// "quorvale:/<name>".
bool isOwnLink(const QUrl& uri, const QString& name) {
  if (schemeOf(uri) != kScheme) return false;
  const QString host = hostOf(uri);
  if (!host.isEmpty()) return host == name;
  const QString path = uri.path(QUrl::FullyEncoded);
  return path == name || path == QLatin1Char('/') + name;
}

bool onDomain(const QString& host, const QString& domain) {
  const QString d = domain.toLower();
  if (d.isEmpty()) return false;
  // The added dot lets "a.example.org" match "example.org" but not "notexample.org".
  return host == d || host.endsWith(QLatin1Char('.') + d);
}

bool validCode(const QString& code) {
  return !code.isEmpty() && code.size() <= kMaxLinkCodeLength;
}

// An id as the links carry it: a lenient integer above 0.
std::optional<std::int64_t> linkId(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  auto id = parseLinkInteger(*text);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::optional<InviteLink> inviteOf(std::optional<std::int64_t> id, std::optional<QString> token) {
  // An empty token counts as none, so "u=5&t=" is an invite with only an id. An overlong token
  // rejects the whole link, even beside a valid id.
  if (token && token->isEmpty()) token.reset();
  if (token && token->size() > kMaxLinkCodeLength) return std::nullopt;
  if (!token && !id) return std::nullopt;
  return InviteLink{id, std::move(token)};
}

}  // namespace

std::optional<std::int64_t> parseLinkInteger(const QString& text) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
    negative = t[i] == QLatin1Char('-');
    ++i;
  }
  int base = 10;
  if (i + 1 < t.size() && t[i] == QLatin1Char('0') &&
      (t[i + 1] == QLatin1Char('x') || t[i + 1] == QLatin1Char('X'))) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return std::nullopt;
  // Gathered as a negative number, which reaches one further than the positive side.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < t.size(); ++i) {
    const char16_t c = t[i].unicode();
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    if (digit < 0) return std::nullopt;
    // Tested before multiplying, which could overflow. For base 10 and digit 8 the bound is
    // -922337203685477580: that value times ten, minus 8, is exactly kMin, and anything lower is
    // refused.
    if (value < (kMin + digit) / base) return std::nullopt;
    value = value * base - digit;
  }
  if (negative) return value;
  // This magnitude exists only on the negative side, so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<InviteLink> InviteLink::fromQuery(const QUrl& uri, const QString& inviteKey) {
  const LinkQuery q(uri);
  const std::optional<QString> idText = q.has(QStringLiteral("u")) ? q.value(QStringLiteral("u"))
                                                                     : q.value(inviteKey);
  return inviteOf(linkId(idText), q.value(QStringLiteral("t")));
}

std::optional<InviteLink> InviteLink::tryParse(const QUrl& uri, const QString& domain) {
  if (!uri.isValid() || tooLong(uri)) return std::nullopt;
  const QString scheme = schemeOf(uri);
  if (scheme == kScheme) {
    if (!isOwnLink(uri, QStringLiteral("invite"))) return std::nullopt;
    return fromQuery(uri);
  }
  if (!isWeb(scheme)) return std::nullopt;
  const QString host = hostOf(uri);
  if (onDomain(host, domain)) {
    QStringList segments;
    // Split before decoding, so "%2F" inside a token does not cut it. Empty segments are dropped:
    // "/i//tok/" gives "i" and "tok".
    for (const QString& s : uri.path(QUrl::FullyEncoded).split(QLatin1Char('/'))) {
      if (!s.isEmpty()) segments.append(QUrl::fromPercentEncoding(s.toUtf8()));
    }
    // In the path form the token comes from the path and a "t" in the query is ignored; the id is
    // optional.
    if (segments.size() >= 2 && segments[0] == QLatin1String("i") && !segments[1].isEmpty()) {
      const LinkQuery q(uri);
      return inviteOf(linkId(q.value(QStringLiteral("u"))), segments[1]);
    }
    return fromQuery(uri, QStringLiteral("invite"));
  }
  if (!host.contains(kProductWord)) return std::nullopt;
  // Here the key "invite" must be present; a link with only "u" or "t" gives nothing.
  if (!LinkQuery(uri).has(QStringLiteral("invite"))) return std::nullopt;
  return fromQuery(uri, QStringLiteral("invite"));
}

std::optional<IdentityLinkRequest> IdentityLinkRequest::tryParse(const QUrl& uri) {
  if (!uri.isValid() || tooLong(uri)) return std::nullopt;
  const QString scheme = schemeOf(uri);
  const QString host = hostOf(uri);
  const LinkQuery q(uri);
  std::optional<QString> code;
  if (scheme == kScheme) {
    if (!isOwnLink(uri, QStringLiteral("link"))) return std::nullopt;
    // A present "c" wins even when empty, so "c=&link=abc" gives no request.
    code = q.has(QStringLiteral("c")) ? q.value(QStringLiteral("c")) : q.value(QStringLiteral("link"));
  } else {
    const bool product = isWeb(scheme) && host.contains(kProductWord);
    const bool loopback = scheme == QLatin1String("http") &&
                          (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1"));
    if (!product && !loopback) return std::nullopt;
    code = q.value(QStringLiteral("link"));
  }
  if (!code) return std::nullopt;
  // Trimmed before the length check, so surrounding spaces do not count toward the limit.
  const QString trimmed = code->trimmed();
  if (!validCode(trimmed)) return std::nullopt;
  return IdentityLinkRequest{trimmed};
}

QString QrInvitePayload::encode() const {
  QString text = QStringLiteral("quorvale://invite?u=") + QString::number(messengerUserId);
  if (trustToken && !trustToken->isEmpty()) {
    // Form encoding: a space becomes "+", everything reserved is percent-encoded.
    QByteArray token = QUrl::toPercentEncoding(*trustToken, " ");
    token.replace(' ', '+');
    text += QStringLiteral("&t=") + QString::fromLatin1(token);
  }
  return text;
}

std::optional<QrInvitePayload> QrInvitePayload::tryDecode(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.size() > kMaxLinkLength) return std::nullopt;
  const QUrl uri(trimmed, QUrl::StrictMode);
  if (!uri.isValid() || !isOwnLink(uri, QStringLiteral("invite"))) return std::nullopt;
  const LinkQuery q(uri);
  const std::optional<std::int64_t> id = linkId(q.value(QStringLiteral("u")));
  // The id is required here, while an InviteLink may carry a token alone.
  if (!id) return std::nullopt;
  std::optional<QString> token = q.value(QStringLiteral("t"));
  if (token && token->isEmpty()) token.reset();
  if (token && token->size() > kMaxLinkCodeLength) return std::nullopt;
  return QrInvitePayload{*id, std::move(token)};
}

}  // namespace kiv::messenger
