#pragma once
// The languages a profile can be written in, in the order they are offered: code (lower case
// in data, capitals on chips) and native name.
#include <array>
#include <string_view>

namespace kiv::messenger {

struct ProfileLanguage {
  std::string_view code;
  std::string_view nativeName;
};

inline constexpr std::array<ProfileLanguage, 12> kProfileLanguages{{
    {"ru", "Русский"}, {"en", "English"}, {"de", "Deutsch"}, {"fr", "Français"},
    {"es", "Español"}, {"it", "Italiano"}, {"pt", "Português"}, {"tr", "Türkçe"},
    {"uk", "Українська"}, {"kk", "Қазақша"}, {"zh", "中文"}, {"ar", "العربية"},
}};

}  // namespace kiv::messenger
