#include "util/redact.h"

#include <array>
#include <cctype>

namespace kiv {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys = {"auth", "sessionToken", "accessToken",
                                                         "password", "code"};

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/' || c == '=';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// End of a JSON value that starts at `i` (a string, or a scalar up to its delimiter); only
// scalars are replaced, so objects and arrays give `i` itself.
std::size_t jsonValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
    return j < s.size() ? j + 1 : s.size();
  }
  if (s[i] == '{' || s[i] == '[') return i;
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !isSpace(s[j])) ++j;
  return j;
}

std::size_t plainValueEnd(std::string_view s, std::size_t i, std::string_view stops) {
  std::size_t j = i;
  while (j < s.size() && stops.find(s[j]) == std::string_view::npos) ++j;
  return j;
}

}  // namespace

bool isSecretKey(std::string_view key) {
  for (auto k : kSecretKeys) {
    if (equalsNoCase(key, k)) return true;
  }
  return false;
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
      while (end < s.size() && isTokenChar(s[end])) ++end;
      out.append(s.substr(i, j - i));
      if (end > j) out.append(kRedacted);
      i = end;
      continue;
    }
    // "key": value
    if (s[i] == '"') {
      std::size_t close = s.find('"', i + 1);
      if (close != std::string_view::npos && isSecretKey(s.substr(i + 1, close - i - 1))) {
        std::size_t j = close + 1;
        while (j < s.size() && isSpace(s[j])) ++j;
        if (j < s.size() && s[j] == ':') {
          ++j;
          while (j < s.size() && isSpace(s[j])) ++j;
          std::size_t end = jsonValueEnd(s, j);
          if (end > j) {
            out.append(s.substr(i, j - i));
            out.push_back('"');
            out.append(kRedacted);
            out.push_back('"');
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
          std::size_t end = plainValueEnd(s, start, ",)}]\r\n");
          out.append(s.substr(i, start - i));
          out.append(kRedacted);
          i = end;
          continue;
        }
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace kiv
