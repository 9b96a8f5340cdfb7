// What the user reads comes from the catalogues in both languages. A Russian text written into
// the code shows in Russian in the English interface; the test finds such literals before they
// ship. Comments may quote anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
  int line = 0;
  std::string text;
};

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A Cyrillic letter (U+0400..U+04FF) in UTF-8.
bool hasCyrillic(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (lead >= 0xD0 && lead <= 0xD3 && (next & 0xC0) == 0x80) return true;
  }
  return false;
}

// The string literals of a C++ source with their lines: comments skipped, raw strings and
// digit separators (1'000) understood.
std::vector<Literal> stringLiterals(const std::string& src) {
  std::vector<Literal> out;
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = src.size();
  auto advance = [&](std::size_t to) {
    for (; i < to && i < n; ++i) {
      if (src[i] == '\n') ++line;
    }
  };
  while (i < n) {
    const char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      const auto end = src.find('\n', i);
      advance(end == std::string::npos ? n : end);
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      const auto end = src.find("*/", i + 2);
      advance(end == std::string::npos ? n : end + 2);
    } else if (c == '"') {
      const int start = line;
      const bool raw = i > 0 && src[i - 1] == 'R' &&
                       (i < 2 || !identChar(src[i - 2]) || src[i - 2] == 'u' || src[i - 2] == 'U' ||
                        src[i - 2] == 'L' || src[i - 2] == '8');
      if (raw) {
        const auto open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const auto end = src.find(close, open);
        const std::size_t stop = end == std::string::npos ? n : end + close.size();
        out.push_back({start, src.substr(open + 1, (end == std::string::npos ? n : end) - open - 1)});
        advance(stop);
        continue;
      }
      std::string text;
      ++i;
      while (i < n && src[i] != '"' && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < n) {
          text += src[i];
          ++i;
        }
        text += src[i];
        ++i;
      }
      out.push_back({start, text});
      advance(i + 1);
    } else if (c == '\'') {
      // A digit separator sits inside a number; a character literal does not.
      std::size_t j = i;
      while (j > 0 && (identChar(src[j - 1]) || src[j - 1] == '\'' || src[j - 1] == '.')) --j;
      if (j < i && std::isdigit(static_cast<unsigned char>(src[j]))) {
        advance(i + 1);
        continue;
      }
      ++i;
      while (i < n && src[i] != '\'' && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
      advance(i + 1);
    } else {
      advance(i + 1);
    }
  }
  return out;
}

// Texts in the code that no user reads as interface text, each with why.
struct Allowed {
  const char* path;
  const char* fragment;  // the literal contains it
};
const Allowed kAllowed[] = {
    // Errors and log lines for the developer (exceptions, diagnostics), never shown as labels.
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "отсутствует"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "отработал"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "не завершился"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "expired-стейте"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "не вызывался"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "при старте приложения"},
    {"kiv_messenger/src/runtime/messenger_runtime.cpp", "перед сменой аккаунта"},
    {"kiv_messenger/src/runtime/kiv_messenger.h", "отсутствует"},
    {"kiv_messenger/src/runtime/kiv_messenger.h", "отработал"},
    {"kiv_messenger/src/runtime/kiv_messenger.h", "не вызывался"},
    {"kiv_messenger/src/runtime/kiv_messenger.h", "руководство по интеграции"},
    {"kiv_messenger/src/ui/announcements.cpp", "не вызывался"},
    {"kiv_messenger/src/rooms/kiv_messenger_rooms.cpp", "не подключены"},
    {"kiv_messenger/src/rooms/kiv_messenger_rooms.cpp", "отсутствует"},
    {"kiv_messenger/src/rooms/kiv_messenger_rooms.cpp", "упёрлись в потолок"},
    {"kiv_messenger/src/rooms/kiv_messenger_rooms.cpp", " страниц ("},
    {"kiv_messenger/src/rooms/kiv_messenger_rooms.cpp", "список может быть неполным"},
    {"kiv_messenger/src/contacts/kiv_messenger_contacts.cpp", "отсутствует"},
    {"kiv_messenger/src/settings/notification_settings_screen.h", "KivMessengerSettings отсутствует"},
    {"kiv_messenger/src/composer/composer_model.cpp", "[MessageComposer]"},
    {"kiv_messenger/src/composer/attachment_picking.h", "ConcurrentPickException"},
    {"kiv_messenger/src/outbox/outbox_sender.cpp", "outbox"},
    {"kiv_messenger/src/outbox/outbox_sender.cpp", "OutboxDrainStalled"},
    {"kiv_messenger/src/outbox/outbox_sender.cpp", "исчерпан лимит попыток"},
    {"kiv_messenger/src/messages/attachments/attachment_transport.cpp", "хранилище ответило"},
    {"kiv_messenger/src/events/stream_outage.cpp", "Связь со стримом не восстановилась"},
    {"kiv_messenger/src/theme/theme_controller.cpp", "остаёмся на авто"},
    {"kiv_messenger_calls/src/calls/call_media_diagnostics.cpp", "audio"},
    {"kiv_messenger_calls/src/calls/call_media_diagnostics.cpp", "НЕТ(!)"},
    {"kiv_messenger_calls/src/calls/webrtc_adapter.h", "PermissionDeniedException"},
    {"kiv_messenger_calls/src/calls/call_rpc.h", "CallTurn"},
    {"quorvale/src/meet/ble_proximity.cpp", "messengerUserId"},
    // Words of the chat protocol, read by other programs: the proposal's heading and answers,
    // the complaint bot's command, the vCard's fallback name.
    {"kiv_messenger/src/crm/crm_proposal_card.cpp", "Предложение #"},
    {"kiv_messenger/src/crm/crm_proposal_card.cpp", "да"},
    {"kiv_messenger/src/crm/crm_proposal_card.cpp", "нет"},
    {"quorvale/src/root/report_message.cpp", "бот, жалоба на сообщение."},
    {"kiv_messenger/src/contacts/contact_vcard.cpp", "Контакт"},
    // Language data picked by the language itself: languages named in their own tongue,
    // Russian word forms and month names used only for Russian.
    {"kiv_messenger/src/i18n/profile_languages.h", "Русский"},
    {"kiv_messenger/src/i18n/profile_languages.h", "Українська"},
    {"kiv_messenger/src/i18n/profile_languages.h", "Қазақша"},
    {"kiv_messenger/src/ui/relative_time.cpp", ""},
    {"quorvale/src/settings/account_screens.cpp", ""},
    // The failure details' line naming where it failed, copied for the developers.
    {"kiv_messenger/src/ui/fatal_error_screen.cpp", "где: "},
    {"quorvale/src/app/fatal_error_view.cpp", "где: "},
};

const char* const kProgramDirs[] = {"kiv_messenger/src", "kiv_messenger_calls/src", "kiv_messenger_push/src",
                                    "kiv_connect_client/src", "quorvale/src", "host"};

bool allowed(const std::string& path, const std::string& literal) {
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) {
    return path == a.path && literal.find(a.fragment) != std::string::npos;
  });
}

std::vector<std::string> russianLiterals(const fs::path& root) {
  std::vector<std::string> found;
  for (const char* dir : kProgramDirs) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      // The program's own tests make their fixtures in any language.
      if (rel.find("/tests/") != std::string::npos) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      for (const auto& literal : stringLiterals(buffer.str())) {
        if (hasCyrillic(literal.text) && !allowed(rel, literal.text)) {
          found.push_back(rel + ":" + std::to_string(literal.line) + " \"" + literal.text + "\"");
        }
      }
    }
  }
  return found;
}

TEST(UiTextsSource, NoRussianLiteralOutsideTheCatalogues) {
  const fs::path root(QV_SOURCE_ROOT);
  ASSERT_TRUE(fs::exists(root / "kiv_messenger/src/i18n/kiv_l10n.yaml")) << root;
  const auto found = russianLiterals(root);
  std::string listed;
  for (const auto& f : found) listed += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "put these texts in kiv_l10n.yaml or quorvale_l10n.yaml with their English:"
                             << listed;
}

// The reader itself, on lines written for it.
TEST(UiTextsSource, FindsLiteralsButNotCommentsOrSeparators) {
  const std::string src =
      "// \"комментарий\"\n"
      "int n = 3'000; char c = 'x';\n"
      "auto a = QStringLiteral(\"Привет\"); /* \"нет\" */\n"
      "auto b = R\"x(сырой \"текст\")x\"; auto e = \"a\\\"б\";\n"
      "auto d = u\"plain\";\n";
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& l : stringLiterals(src)) seen.emplace_back(l.line, l.text);
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "Привет"}, {4, "сырой \"текст\""}, {4, "a\\\"б"}, {5, "plain"}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(hasCyrillic("Привет"));
  EXPECT_FALSE(hasCyrillic("Straße — ✓"));
}

}  // namespace
