/*
 * Masks credentials in text by two routes that write the same placeholder. redactSecrets works by
 * key: it makes one pass from left to right, copies what it keeps to a new string and asks
 * isSecretKey, which reads a list built once from the class and method tables, whether a name's
 * value has to go. removeValues works by value: the caller supplies the secrets, and they are cut
 * out in several escaped forms wherever they stand as whole words. Both return a new string and
 * leave the input as it was.
 */
#include "util/redact.h"

#include <algorithm>
#include <cctype>

#include "client/method_table.h"
#include "protocol/class_table.h"
#include "protocol/wire/json.h"

namespace kiv {

namespace {

char lower(char c) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes from 0x80
  // up, hence the cast.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Lower-cased, sorted, unique.
const std::vector<std::string>& secretKeys() {
  // Built on the first call and then shared; the language makes the initialisation of a function's
  // static run once, even with several threads.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"auth"};
    for (const auto& cls : proto::allClasses()) {
      for (const auto& f : cls.fields) {
        if (f.secret) k.push_back(lowered(f.name));
      }
    }
    for (const auto& m : rpc::allMethods()) {
      for (const auto& p : m.params) {
        if (p.secret) k.push_back(lowered(p.name));
      }
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first; a name marked
    // secret in several classes or methods then stays once.
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  }();
  return keys;
}

bool isIdentChar(char c) {
  // The dash and the dot count as part of a name, so "auth" is not found inside "auth-mode":
  // redactSecrets compares the whole run of these characters.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A bearer value runs to the next blank, quote or list separator: whatever it holds.
bool endsBearer(char c) {
  return isSpace(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '\\';
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Position of the next `quote` (a '"' preceded by exactly the quote's backslashes) at or after
// `from`, or npos.
std::size_t findQuote(std::string_view s, std::size_t from, std::string_view quote) {
  while (true) {
    std::size_t at = s.find(quote, from);
    if (at == std::string_view::npos) return at;
    // A backslash in front means a deeper level of escaping: searching for \" in \\\" finds it at
    // the third character, but that quote belongs to a string within the string, so the search
    // moves on.
    if (at == 0 || s[at - 1] != '\\') return at;
    from = at + 1;
  }
}

// End of a JSON value that starts at `i`, the strings quoted by `quote` (a JSON string inside
// JSON text quotes with \"). Only scalars are replaced: objects and arrays give `i` itself.
std::size_t jsonValueEnd(std::string_view s, std::size_t i, std::string_view quote) {
  if (i >= s.size()) return i;
  if (s.substr(i, quote.size()) == quote) {
    if (quote.size() == 1) {
      // A backslash takes the next character with it, so in "a\"b" the middle quote does not end
      // the value.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
      // A string cut off before its closing quote counts as reaching the end of the text, so the
      // rest of it is replaced too. The step of two can pass the end, which the same branch
      // covers.
      return j < s.size() ? j + 1 : s.size();
    }
    std::size_t close = findQuote(s, i + quote.size(), quote);
    return close == std::string_view::npos ? s.size() : close + quote.size();
  }
  if (s[i] == '{' || s[i] == '[') return i;
  std::size_t j = i;
  // A bare number, true, false or null ends at a separator or blank. The backslash stops it as
  // well, since inside escaped JSON the next token may begin with one.
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '\\' &&
         !isSpace(s[j]))
    ++j;
  return j;
}

std::size_t plainValueEnd(std::string_view s, std::size_t i, std::string_view stops) {
  std::size_t j = i;
  while (j < s.size() && stops.find(s[j]) == std::string_view::npos) ++j;
  return j;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Replaces whole occurrences only: a short secret's letters inside a longer word (a password
// "short" in the reason "password_too_short") are not that secret, and cutting them would
// garble the server's text.
void replaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    const std::size_t end = at + what.size();
    // A join needs word characters on both sides of the boundary; a secret that begins with a
    // symbol is therefore replaced even right after a letter.
    const bool joinsLeft = at > 0 && isWordChar(what.front()) && isWordChar(text[at - 1]);
    const bool joinsRight = end < text.size() && isWordChar(what.back()) && isWordChar(text[end]);
    if (joinsLeft || joinsRight) {
      ++at;
      continue;
    }
    text.replace(at, what.size(), kRedacted);
    // Continues behind the placeholder, so the same search never looks into text it has just
    // inserted.
    at += kRedacted.size();
  }
}

std::string jsonEscaped(std::string_view s) {
  std::string quoted = proto::Json(std::string(s)).dump();
  // dump() puts the string in quotes; only the escaped inside is wanted, since the surrounding
  // quotes may differ in the searched text.
  return quoted.substr(1, quoted.size() - 2);
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half of the byte first, then the low half: a blank, 0x20, becomes %20.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

bool isSecretKey(std::string_view key) {
  const auto& keys = secretKeys();
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return equalsNoCase(key, k); });
}

std::string redactSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // "Bearer <token>"
    if ((i == 0 || !isIdentChar(s[i - 1])) && i + 6 < s.size() &&
        equalsNoCase(s.substr(i, 6), "bearer") && isSpace(s[i + 6])) {
      std::size_t j = i + 6;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      std::size_t end = j;
      while (end < s.size() && !endsBearer(s[end])) ++end;
      out.append(s.substr(i, j - i));
      // With nothing after the word, as at the end of a text, no placeholder is added.
      if (end > j) out.append(kRedacted);
      i = end;
      continue;
    }
    // "key": value, also \"key\": \"value\" inside a JSON string (any depth of escaping)
    if (s[i] == '"') {
      // Walks back over the backslashes already copied to the output. They tell how deeply this
      // quote is escaped, and the key's closing quote and the value's quotes must match that
      // depth.
      std::size_t b = i;
      while (b > 0 && s[b - 1] == '\\') --b;
      const std::string_view quote = s.substr(b, i + 1 - b);
      std::size_t close = quote.size() == 1 ? s.find('"', i + 1) : findQuote(s, i + 1, quote);
      if (close != std::string_view::npos && isSecretKey(s.substr(i + 1, close - i - 1))) {
        std::size_t j = close + quote.size();
        while (j < s.size() && isSpace(s[j])) ++j;
        if (j < s.size() && s[j] == ':') {
          ++j;
          while (j < s.size() && isSpace(s[j])) ++j;
          std::size_t end = jsonValueEnd(s, j, quote);
          // An object or array gives end == j; the scan then goes on normally and still checks the
          // keys inside it.
          if (end > j) {
            out.append(s.substr(i, j - i));
            // The placeholder is quoted at the same depth even when the value was a number, so the
            // surrounding JSON stays readable.
            out.append(quote);
            out.append(kRedacted);
            out.append(quote);
            i = end;
            continue;
          }
        }
      }
    }
    // key=value and key: value
    if (std::isalpha(static_cast<unsigned char>(s[i])) && (i == 0 || !isIdentChar(s[i - 1]))) {
      std::size_t j = i;
      while (j < s.size() && isIdentChar(s[j])) ++j;
      // The name must be followed by something, since the next checks read s[j].
      if (j < s.size() && isSecretKey(s.substr(i, j - i))) {
        if (s[j] == '=') {
          std::size_t end = plainValueEnd(s, j + 1, "& \t\r\n,;\"'");
          out.append(s.substr(i, j + 1 - i));
          out.append(kRedacted);
          i = end;
          continue;
        }
        if (s[j] == ':' && j + 1 < s.size() && s[j + 1] == ' ') {
          std::size_t start = j + 2;
          // Here blanks belong to the value, unlike in key=value: "auth: Bearer abc, x" becomes
          // "auth: <redacted>, x".
          std::size_t end = plainValueEnd(s, start, ",)}]\r\n");
          out.append(s.substr(i, start - i));
          out.append(kRedacted);
          i = end;
          continue;
        }
      }
      // Copies the whole name in one step, so the scan does not start again in its middle.
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string removeValues(std::string_view text, const std::vector<std::string>& values) {
  std::string out(text);
  // Longest first, so a value that contains another is replaced whole.
  std::vector<std::string> forms;
  for (const auto& v : values) {
    if (v.empty()) continue;
    const std::string escaped = jsonEscaped(v);
    forms.push_back(v);
    forms.push_back(escaped);
    // A JSON body carried as a string inside another JSON text has its escapes escaped again: a
    // quote in the value turns from \" into \\\".
    forms.push_back(jsonEscaped(escaped));
    forms.push_back(percentEncoded(v));
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& f : forms) replaceAll(out, f);
  return out;
}

}  // namespace kiv
