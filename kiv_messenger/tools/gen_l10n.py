#!/usr/bin/env python3
"""Generates a string table class (English and Russian) from its YAML catalogue.

The catalogue:
  class: KivL10n                  # the table's class; <class>En and <class>Ru derive from it
  namespace: kiv::messenger
  header: i18n/kiv_l10n.h         # path of the generated header under --out
  slot: kivStrings                # the UiContext member that carries this table
  includes: [...]                 # optional extra includes of the generated source
  strings:
    someText: {en: "...", ru: "..."}
        # a fixed text; {name} inserts a text argument, {count} or {somethingCount} an integer
    someCount:
      plural:
        en: {one: "# item", other: "# items"}
        ru: {one: "# элемент", few: "# элемента", many: "# элементов", other: "# элемента"}
        # forms: zero (for 0), "=1" (for exactly 1), one, few, many, other (required);
        # # is the count; {name} placeholders work as in fixed texts

A key that lacks a language still generates (the other language is used) so that the
completeness test, not the build, names it.
"""
import argparse
import os
import re
import sys

import yaml

K = "::kiv::messenger::"  # where the shared table types live
LANGS = ["en", "ru"]
FORMS = ["zero", "=1", "one", "few", "many", "other"]
FORM_FIELD = {"zero": "zero", "=1": "exactlyOne", "one": "one", "few": "few", "many": "many",
              "other": "other"}
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
IDENT = re.compile(r"^[a-z][A-Za-z0-9]*$")


def fail(msg):
    sys.stderr.write(f"gen_l10n: {msg}\n")
    sys.exit(1)


def lit(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "?":
            out.append("\\?")  # no trigraphs
        else:
            out.append(ch)
    return 'u"' + "".join(out) + '"'


def qs(text):
    return f"QString::fromUtf16({lit(text)})"


def is_int_param(name):
    return name == "count" or name.endswith("Count")


def params_of(texts):
    seen = []
    for t in texts:
        for m in PLACEHOLDER.finditer(t):
            if m.group(1) not in seen:
                seen.append(m.group(1))
    return seen


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    for k in ("class", "namespace", "header", "slot", "strings"):
        if k not in doc:
            fail(f"{path}: missing '{k}'")
    entries = []
    for key, value in doc["strings"].items():
        if not IDENT.match(key):
            fail(f"{key}: keys are lowerCamel identifiers")
        if not isinstance(value, dict):
            fail(f"{key}: expected a mapping")
        if "plural" in value:
            forms = value["plural"]
            for lang, fs in forms.items():
                if lang not in LANGS:
                    fail(f"{key}: unknown language {lang}")
                if "other" not in fs:
                    fail(f"{key}.{lang}: the 'other' form is required")
                for f in fs:
                    if f not in FORMS:
                        fail(f"{key}.{lang}: unknown form {f}")
            entries.append({"key": key, "plural": True, "texts": forms})
        else:
            for lang in value:
                if lang not in LANGS:
                    fail(f"{key}: unknown language {lang}")
            entries.append({"key": key, "plural": False, "texts": value})
    return doc, entries


def all_texts(entry):
    if entry["plural"]:
        return [t for fs in entry["texts"].values() for t in fs.values()]
    return list(entry["texts"].values())


def signature(entry):
    args = []
    if entry["plural"]:
        args.append("std::int64_t count")
    for p in params_of(all_texts(entry)):
        if entry["plural"] and p == "count":
            continue
        args.append(("std::int64_t " if is_int_param(p) else "const QString& ") + p)
    return ", ".join(args)


def fill_args(entry):
    out = []
    for p in params_of(all_texts(entry)):
        value = f"QString::number({p})" if is_int_param(p) else p
        out.append(f"{{u\"{p}\", {value}}}")
    return out


def lang_text(entry, lang):
    texts = entry["texts"]
    if lang in texts:
        return texts[lang]
    for other in LANGS:
        if other in texts:
            return texts[other]
    fail(f"{entry['key']}: no language at all")


def plural_forms(fs):
    parts = []
    for f in FORMS:
        parts.append(lit(fs[f]) if f in fs else "nullptr")
    return K + "PluralForms{" + ", ".join(parts) + "}"


def generate(doc, entries, source_name):
    cls = doc["class"]
    ns = doc["namespace"]
    guard_note = f"// Generated from {source_name} by gen_l10n.py: edit the catalogue, not this file.\n"
    h = [ "#pragma once\n", guard_note,
          "#include <cstdint>\n#include <memory>\n#include <vector>\n\n",
          "#include <QLocale>\n#include <QString>\n\n#include \"i18n/string_table.h\"\n\n",
          "class QWidget;\n\n", f"namespace {ns} {{\n\n",
          f"class {cls} : public {K}StringTable {{\n public:\n" ]
    for e in entries:
        h.append(f"  QString {e['key']}({signature(e)}) const;\n")
    h.append(f"\n  std::shared_ptr<const {K}StringTable> inLanguage({K}UiLanguage language) const override;\n")
    h.append(f"  // The table of the nearest UiContext; none there is a wiring fault and throws.\n")
    h.append(f"  static std::shared_ptr<const {cls}> of(const QWidget* widget);\n")
    h.append(f"  // As of(), or null where no context holds this table.\n")
    h.append(f"  static std::shared_ptr<const {cls}> maybeOf(const QWidget* widget);\n")
    h.append(f"  // As maybeOf(), or the English table where no context holds one yet (a widget built\n"
             f"  // before it is placed).\n")
    h.append(f"  static std::shared_ptr<const {cls}> ofOrEnglish(const QWidget* widget);\n")
    h.append(f"  static std::shared_ptr<const {cls}> forLanguage({K}UiLanguage language);\n")
    h.append("  // Every key with its texts per language, for the completeness check.\n")
    h.append(f"  static const std::vector<{K}CatalogueEntry>& catalogue();\n\n")
    h.append(f" protected:\n  using {K}StringTable::StringTable;\n}};\n\n")
    for suffix, lang in (("En", "en"), ("Ru", "ru")):
        h.append(f"class {cls}{suffix} final : public {cls} {{\n public:\n"
                 f"  {cls}{suffix}() : {cls}({K}UiLanguage::{lang}) {{}}\n}};\n\n")
    h.append(f"// \"en\" and \"ru\" (legacy codes mapped); any other language throws.\n")
    h.append(f"std::shared_ptr<const {cls}> lookup{cls}(const QLocale& locale);\n\n")
    h.append(f"}}  // namespace {ns}\n")

    header = doc["header"]
    c = [ guard_note, f"#include \"{header}\"\n\n#include <stdexcept>\n\n",
          "#include \"widgets/ui_context.h\"\n" ]
    for inc in doc.get("includes", []):
        c.append(f"#include \"{inc}\"\n")
    c.append(f"\nnamespace {ns} {{\n\n")
    for e in entries:
        c.append(f"QString {cls}::{e['key']}({signature(e)}) const {{\n")
        fills = fill_args(e)
        if e["plural"]:
            c.append(f"  static const {K}PluralForms kEn = {plural_forms(lang_text(e, 'en'))};\n")
            c.append(f"  static const {K}PluralForms kRu = {plural_forms(lang_text(e, 'ru'))};\n")
            expr = f"plural(count, language() == {K}UiLanguage::ru ? kRu : kEn)"
        else:
            expr = f"pick({lit(lang_text(e, 'en'))}, {lit(lang_text(e, 'ru'))})"
        if fills:
            expr = f"fill({expr}, {{{', '.join(fills)}}})"
        c.append(f"  return {expr};\n}}\n\n")
    c.append(f"std::shared_ptr<const {K}StringTable> {cls}::inLanguage({K}UiLanguage language) const {{\n"
             f"  return forLanguage(language);\n}}\n\n")
    c.append(f"std::shared_ptr<const {cls}> {cls}::forLanguage({K}UiLanguage language) {{\n"
             f"  if (language == {K}UiLanguage::ru) return std::make_shared<const {cls}Ru>();\n"
             f"  return std::make_shared<const {cls}En>();\n}}\n\n")
    c.append(f"std::shared_ptr<const {cls}> {cls}::maybeOf(const QWidget* widget) {{\n"
             f"  const auto context = {K}UiContext::find(widget);\n"
             f"  return context ? std::dynamic_pointer_cast<const {cls}>(context->{doc['slot']}) : nullptr;\n}}\n\n")
    c.append(f"std::shared_ptr<const {cls}> {cls}::ofOrEnglish(const QWidget* widget) {{\n"
             f"  auto table = widget ? maybeOf(widget) : nullptr;\n"
             f"  return table ? table : forLanguage({K}UiLanguage::en);\n}}\n\n")
    c.append(f"std::shared_ptr<const {cls}> {cls}::of(const QWidget* widget) {{\n"
             f"  auto table = maybeOf(widget);\n"
             f"  if (!table) throw std::logic_error(\"{cls}.of() called where no UiContext holds a {cls}\");\n"
             f"  return table;\n}}\n\n")
    c.append(f"std::shared_ptr<const {cls}> lookup{cls}(const QLocale& locale) {{\n"
             f"  const auto language = {K}supportedLanguage(locale);\n"
             f"  if (!language) throw std::invalid_argument({K}unsupportedLocaleText(\"{cls}Delegate\", locale));\n"
             f"  return {cls}::forLanguage(*language);\n}}\n\n")
    # The catalogue is plain data read in a loop at first use: one initialiser building every
    # QString and map inline made this the slowest file of the build by far.
    c.append("namespace {\n\n"
             "struct CatalogueRow {\n"
             "  const char16_t* key;\n"
             "  bool plural;\n"
             "  const char16_t* language;  // null for a key without texts\n"
             "  const char16_t* form;\n"
             "  const char16_t* text;\n"
             "};\n\n"
             "constexpr CatalogueRow kCatalogueRows[] = {\n")
    for e in entries:
        plural = "true" if e["plural"] else "false"
        rows = []
        for lang, t in e["texts"].items():
            if e["plural"]:
                rows += [(lang, f, t[f]) for f in FORMS if f in t]
            else:
                rows.append((lang, "text", t))
        if not rows:
            c.append(f"    {{{lit(e['key'])}, {plural}, nullptr, nullptr, nullptr}},\n")
        for lang, form, text in rows:
            c.append(f"    {{{lit(e['key'])}, {plural}, {lit(lang)}, {lit(form)}, {lit(text)}}},\n")
    c.append("};\n\n}  // namespace\n\n")
    c.append(f"const std::vector<{K}CatalogueEntry>& {cls}::catalogue() {{\n"
             f"  static const std::vector<{K}CatalogueEntry> kEntries = [] {{\n"
             f"    std::vector<{K}CatalogueEntry> entries;\n"
             f"    for (const CatalogueRow& row : kCatalogueRows) {{\n"
             f"      const QString key = QString::fromUtf16(row.key);\n"
             f"      if (entries.empty() || entries.back().key != key) entries.push_back({{key, row.plural, {{}}}});\n"
             f"      if (!row.language) continue;\n"
             f"      entries.back().texts[QString::fromUtf16(row.language)][QString::fromUtf16(row.form)] =\n"
             f"          QString::fromUtf16(row.text);\n"
             f"    }}\n"
             f"    return entries;\n"
             f"  }}();\n"
             f"  return kEntries;\n}}\n\n")
    c.append(f"}}  // namespace {ns}\n")
    return "".join(h), "".join(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    doc, entries = load(args.catalogue)
    h, c = generate(doc, entries, os.path.basename(args.catalogue))
    base = os.path.join(args.out, os.path.splitext(doc["header"])[0])
    os.makedirs(os.path.dirname(base), exist_ok=True)
    for path, text in ((base + ".h", h), (base + ".cpp", c)):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
