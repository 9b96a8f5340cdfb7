// The built-in emoji set of the pickers, in its fixed order. Code points are written out so
// that joiners and variation selectors cannot be lost by an editor.
#include "composer/emoji_table.h"

#include <iterator>

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {

namespace {

// Array order is display order: the picker fills rows of eight from the first entry, so moving a
// line moves a cell. Each entry is a zero-terminated UTF-16 literal, and listOf relies on that
// zero to find its end. One entry here is a sequence: U+1F62E, the joiner U+200D and U+1F4A8 take
// five UTF-16 units but make one cell.
constexpr const char16_t* kSmileys[] = {
    u"\U0001F600",
    u"\U0001F603",
    u"\U0001F604",
    u"\U0001F601",
    u"\U0001F606",
    u"\U0001F605",
    u"\U0001F923",
    u"\U0001F602",
    u"\U0001F642",
    u"\U0001F643",
    u"\U0001F609",
    u"\U0001F60A",
    u"\U0001F607",
    u"\U0001F970",
    u"\U0001F60D",
    u"\U0001F929",
    u"\U0001F618",
    u"\U0001F617",
    u"\U0001F61A",
    u"\U0001F619",
    u"\U0001F60B",
    u"\U0001F61B",
    u"\U0001F61C",
    u"\U0001F92A",
    u"\U0001F61D",
    u"\U0001F917",
    u"\U0001F92D",
    u"\U0001F92B",
    u"\U0001F914",
    u"\U0001F610",
    u"\U0001F611",
    u"\U0001F636",
    u"\U0001F60F",
    u"\U0001F612",
    u"\U0001F644",
    u"\U0001F62C",
    u"\U0001F62E\U0000200D\U0001F4A8",
    u"\U0001F925",
    u"\U0001F60C",
    u"\U0001F614",
    u"\U0001F62A",
    u"\U0001F924",
    u"\U0001F634",
    u"\U0001F637",
    u"\U0001F912",
    u"\U0001F915",
    u"\U0001F922",
    u"\U0001F92E",
    u"\U0001F975",
    u"\U0001F976",
    u"\U0001F974",
    u"\U0001F635",
    u"\U0001F92F",
    u"\U0001F920",
    u"\U0001F973",
    u"\U0001F60E",
    u"\U0001F913",
    u"\U0001F9D0",
    u"\U0001F615",
    u"\U0001F61F",
    u"\U0001F641",
    u"\U0001F62E",
    u"\U0001F62F",
    u"\U0001F632",
    u"\U0001F633",
    u"\U0001F97A",
    u"\U0001F626",
    u"\U0001F627",
    u"\U0001F628",
    u"\U0001F630",
    u"\U0001F625",
    u"\U0001F622",
    u"\U0001F62D",
    u"\U0001F631",
    u"\U0001F616",
    u"\U0001F623",
    u"\U0001F61E",
    u"\U0001F613",
    u"\U0001F629",
    u"\U0001F62B",
    u"\U0001F971",
    u"\U0001F624",
    u"\U0001F621",
    u"\U0001F620",
    u"\U0001F92C",
    u"\U0001F608",
    u"\U0001F47F",
    u"\U0001F480",
    u"\U0001F4A9",
    u"\U0001F921",
};
// U+270C, U+261D, U+1F590 and U+270D carry the selector U+FE0F because Unicode gives them text
// presentation by default; without it they may be drawn as plain monochrome signs. U+270B already
// defaults to the emoji form and needs none. The last entry joins U+2764 with U+1F525, so an entry
// has to be handled as a whole string, not by its first character.
constexpr const char16_t* kGestures[] = {
    u"\U0001F44D",
    u"\U0001F44E",
    u"\U0001F44C",
    u"\U0001F90C",
    u"\U0001F90F",
    u"\U0000270C\U0000FE0F",
    u"\U0001F91E",
    u"\U0001F91F",
    u"\U0001F918",
    u"\U0001F919",
    u"\U0001F448",
    u"\U0001F449",
    u"\U0001F446",
    u"\U0001F447",
    u"\U0000261D\U0000FE0F",
    u"\U0000270B",
    u"\U0001F91A",
    u"\U0001F590\U0000FE0F",
    u"\U0001F596",
    u"\U0001F44B",
    u"\U0001F91D",
    u"\U0001F64F",
    u"\U0000270D\U0000FE0F",
    u"\U0001F4AA",
    u"\U0001F44F",
    u"\U0001F64C",
    u"\U0001F450",
    u"\U0001F932",
    u"\U0001FAF6",
    u"\U0001F926",
    u"\U0001F937",
    u"\U0001F485",
    u"\U0001F440",
    u"\U0001F9E0",
    u"\U00002764\U0000FE0F\U0000200D\U0001F525",
};
// U+2764 opens two entries, one with just its selector and one joined to U+1FA79; only the full
// string tells them apart. U+1F525 and U+1F3C6 come up again in later categories, so an emoji is
// not unique across the set and cannot serve as a key to its category.
constexpr const char16_t* kHearts[] = {
    u"\U00002764\U0000FE0F",
    u"\U0001F9E1",
    u"\U0001F49B",
    u"\U0001F49A",
    u"\U0001F499",
    u"\U0001F49C",
    u"\U0001F5A4",
    u"\U0001F90D",
    u"\U0001F90E",
    u"\U0001F494",
    u"\U00002764\U0000FE0F\U0000200D\U0001FA79",
    u"\U0001F495",
    u"\U0001F49E",
    u"\U0001F493",
    u"\U0001F497",
    u"\U0001F496",
    u"\U0001F498",
    u"\U0001F49D",
    u"\U0001F49F",
    u"\U0001F4AF",
    u"\U0001F525",
    u"\U00002B50",
    u"\U0001F31F",
    u"\U00002728",
    u"\U000026A1",
    u"\U0001F4A5",
    u"\U0001F4AB",
    u"\U0001F389",
    u"\U0001F38A",
    u"\U0001F3C6",
};
// These 27 entries are single code points above U+FFFF, each a surrogate pair and so two QChars
// long. In rows of eight they fill three rows and leave three cells in a fourth.
constexpr const char16_t* kAnimals[] = {
    u"\U0001F436", u"\U0001F431", u"\U0001F42D", u"\U0001F439", u"\U0001F430", u"\U0001F98A",
    u"\U0001F43B", u"\U0001F43C", u"\U0001F428", u"\U0001F42F", u"\U0001F981", u"\U0001F42E",
    u"\U0001F437", u"\U0001F438", u"\U0001F435", u"\U0001F414", u"\U0001F427", u"\U0001F426",
    u"\U0001F984", u"\U0001F41D", u"\U0001F98B", u"\U0001F422", u"\U0001F419", u"\U0001F42C",
    u"\U0001F433", u"\U0001F995", u"\U0001F43E",
};
// U+1F336 needs its selector to show in colour, while U+2615 has the emoji form by default and
// goes without.
constexpr const char16_t* kFood[] = {
    u"\U0001F34F", u"\U0001F34E", u"\U0001F350", u"\U0001F34A", u"\U0001F34B",
    u"\U0001F34C", u"\U0001F349", u"\U0001F347", u"\U0001F353", u"\U0001FAD0",
    u"\U0001F352", u"\U0001F351", u"\U0001F96D", u"\U0001F34D", u"\U0001F965",
    u"\U0001F95D", u"\U0001F345", u"\U0001F346", u"\U0001F951", u"\U0001F336\U0000FE0F",
    u"\U0001F33D", u"\U0001F955", u"\U0001F354", u"\U0001F35F", u"\U0001F355",
    u"\U0001F32D", u"\U0001F96A", u"\U0001F32E", u"\U0001F37F", u"\U0001F369",
    u"\U0001F36A", u"\U0001F382", u"\U0001F370", u"\U0001F36B", u"\U0001F36C",
    u"\U0001F36D", u"\U00002615", u"\U0001F37A", u"\U0001F37B", u"\U0001F942",
    u"\U0001F377", u"\U0001F943", u"\U0001F37E",
};
// The selector follows U+265F, U+2708 and U+1F396, whose default is the text form. An entry added
// here needs the same check against its Unicode default.
constexpr const char16_t* kActivity[] = {
    u"\U000026BD",           u"\U0001F3C0", u"\U0001F3C8",           u"\U000026BE",
    u"\U0001F3BE",           u"\U0001F3D0", u"\U0001F3D3",           u"\U0001F3F8",
    u"\U0001F945",           u"\U000026F3", u"\U0001F3AF",           u"\U0001F3AE",
    u"\U0001F3B2",           u"\U0001F3B8", u"\U0001F3B9",           u"\U0001F3BA",
    u"\U0001F3BB",           u"\U0001F941", u"\U0001F3A4",           u"\U0001F3A7",
    u"\U0001F3AC",           u"\U0001F3A8", u"\U0000265F\U0000FE0F", u"\U0001F680",
    u"\U00002708\U0000FE0F", u"\U0001F697", u"\U0001F3C6",           u"\U0001F947",
    u"\U0001F396\U0000FE0F", u"\U0001F3C5",
};
// U+1F44B and U+1F525 are repeated from earlier categories, so a search over the whole set can
// meet the same string twice.
constexpr const char16_t* kSymbols[] = {
    u"\U00002705",           u"\U0000274C",           u"\U00002B55",
    u"\U00002757",           u"\U00002753",           u"\U0000203C\U0000FE0F",
    u"\U00002049\U0000FE0F", u"\U0001F4A4",           u"\U0001F4A2",
    u"\U0001F4AC",           u"\U0001F44B",           u"\U0001F197",
    u"\U0001F192",           u"\U0001F51D",           u"\U0001F381",
    u"\U0001F514",           u"\U0001F4CC",           u"\U0001F4CD",
    u"\U0001F512",           u"\U0001F511",           u"\U0001F4A1",
    u"\U0001F525",           u"\U000026A0\U0000FE0F", u"\U0000267B\U0000FE0F",
    u"\U00002611\U0000FE0F", u"\U0001F6AB",           u"\U0001F4B0",
    u"\U0001F550",           u"\U0001F4E2",           u"\U0001F308",
};

// Takes the count separately because an array passed as a pointer loses its length; callers pair
// each table with its own std::size, and a count from another table could read past the end.
QStringList listOf(const char16_t* const* first, std::size_t count) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(count));
  // Without a length argument fromUtf16 reads up to the terminating zero, so joiners and selectors
  // inside an entry are kept. The text is copied into the QString.
  for (std::size_t i = 0; i < count; ++i) list.append(QString::fromUtf16(first[i]));
  return list;
}

}  // namespace

// The order of this list is the order of the sections in the picker. Each key must also have a
// branch in emojiCategoryLabel, or the raw key appears as the heading.
const QList<EmojiCategory>& emojiCategories() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls convert nothing. C++ guarantees that concurrent first calls build it once.
  static const QList<EmojiCategory> categories = {
      {QStringLiteral("smileys"), listOf(kSmileys, std::size(kSmileys))},
      {QStringLiteral("gestures"), listOf(kGestures, std::size(kGestures))},
      {QStringLiteral("hearts"), listOf(kHearts, std::size(kHearts))},
      {QStringLiteral("animals"), listOf(kAnimals, std::size(kAnimals))},
      {QStringLiteral("food"), listOf(kFood, std::size(kFood))},
      {QStringLiteral("activity"), listOf(kActivity, std::size(kActivity))},
      {QStringLiteral("symbols"), listOf(kSymbols, std::size(kSymbols))},
  };
  return categories;
}

// Labels are looked up on each call instead of being stored with the category, because the list is
// built once while the string table can differ from call to call.
QString emojiCategoryLabel(const KivL10n& s, const QString& key) {
  if (key == u"smileys") return s.emojiCategorySmileys();
  if (key == u"gestures") return s.emojiCategoryGestures();
  if (key == u"hearts") return s.emojiCategoryHearts();
  if (key == u"animals") return s.emojiCategoryAnimals();
  if (key == u"food") return s.emojiCategoryFood();
  if (key == u"activity") return s.emojiCategoryActivity();
  if (key == u"symbols") return s.emojiCategorySymbols();
  // A category added without a label still gets a visible heading this way.
  return key;
}

}  // namespace kiv::messenger
