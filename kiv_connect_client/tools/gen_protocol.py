#!/usr/bin/env python3
"""Generates the protocol classes from the YAML schema (see schema/README.md).

  gen_protocol.py --schema DIR --out DIR            write the generated sources
  gen_protocol.py --schema DIR --list               print the files it would write
  gen_protocol.py --schema DIR --check [--counts R,E,N]   validate only

Only files whose content changes are rewritten, so a schema edit rebuilds only what it touches.
"""
import argparse
import json
import os
import re
import sys

import yaml

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
signals slots emit foreach forever linux unix errno stdin stdout stderr assert major minor
EOF NULL TRUE FALSE DELETE IN OUT ERROR
""".split())

# Member names the generated classes use themselves.
RESERVED_MEMBERS = {"kClassName", "fromJson", "toJson", "copyWith", "toString", "raise", "clone",
                    "what", "protocolClassName"}

PRIMITIVES = {
    "int": "std::int64_t",
    "real": "double",
    "text": "std::string",
    "bool": "bool",
    "timestamp": "::kiv::proto::Timestamp",
    "bytes": "::kiv::proto::Bytes",
}

FIELD_RE = re.compile(
    r"^(?P<type>[A-Za-z_][A-Za-z0-9_]*(?:<[A-Za-z_][A-Za-z0-9_]*>)?)(?P<opt>\?)?"
    r"(?:\s*=\s*(?P<default>\"(?:[^\"\\]|\\.)*\"|[^\s]+))?"
    r"(?P<flags>(?:\s+(?:secret|cpp=[A-Za-z_][A-Za-z0-9_]*))*)\s*$")

DIRS = {"record": "", "error": "errors", "enum": "enums"}


class SchemaError(Exception):
    pass


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    return s.lower()


def cpp_ident(name):
    if name in CPP_KEYWORDS or name in RESERVED_MEMBERS:
        return name + "_"
    return name


def cpp_string(s):
    return json.dumps(s, ensure_ascii=False)


class Field:
    def __init__(self, owner, name, decl):
        self.owner = owner
        self.name = name
        m = FIELD_RE.match(decl.strip())
        if not m:
            raise SchemaError(f"{owner}.{name}: cannot read field declaration {decl!r}")
        self.type = m.group("type")
        self.optional = bool(m.group("opt"))
        self.default = m.group("default")
        flags = (m.group("flags") or "").split()
        self.secret = "secret" in flags
        self.cpp = cpp_ident(name)
        for f in flags:
            if f.startswith("cpp="):
                self.cpp = f[4:]
        if self.optional and self.default is not None:
            raise SchemaError(f"{owner}.{name}: optional fields take no default")
        self.presence = "o" if self.optional else ("d" if self.default is not None else "r")
        lm = re.match(r"^list<(.+)>$", self.type)
        self.element = lm.group(1) if lm else None

    @property
    def is_list(self):
        return self.element is not None


class Cls:
    def __init__(self, kind, name, body, group):
        self.kind = kind
        self.name = name
        self.group = group
        self.dir = body.get("dir", DIRS[kind])
        self.fields = []
        self.values = []
        self.copy_with = body.get("copyWith") or []
        self.text_fields = body.get("text")
        if kind == "enum":
            self.values = list(body.get("values") or [])
            if not self.values:
                raise SchemaError(f"{name}: enumeration without values")
        else:
            for item in body.get("fields") or []:
                if not isinstance(item, dict) or len(item) != 1:
                    raise SchemaError(f"{name}: each field is one 'name: declaration' entry, got {item!r}")
                (fname, fspec), = item.items()
                self.fields.append(Field(name, fname, fspec))
        names = [f.name for f in self.fields]
        if len(set(names)) != len(names):
            raise SchemaError(f"{name}: duplicate field names")

    @property
    def header(self):
        d = f"protocol/{self.dir}/" if self.dir else "protocol/"
        return d + snake(self.name) + ".h"


def load_schema(schema_dir):
    classes = {}
    groups = []
    for fn in sorted(os.listdir(schema_dir)):
        if not fn.endswith(".yaml"):
            continue
        with open(os.path.join(schema_dir, fn), encoding="utf-8") as f:
            # BaseLoader keeps every scalar a string: field names like `on` or `no` stay names.
            doc = yaml.load(f, Loader=yaml.BaseLoader) or {}
        group = fn[:-5]
        groups.append(group)
        for entry in doc.get("classes") or []:
            kinds = [k for k in ("record", "error", "enum") if k in entry]
            if len(kinds) != 1:
                raise SchemaError(f"{fn}: each class entry names exactly one of record/error/enum: {entry!r}")
            kind = kinds[0]
            name = entry[kind]
            if name in classes:
                raise SchemaError(f"{name} declared twice")
            classes[name] = Cls(kind, name, entry, group)
    return classes, groups


def validate(classes):
    for c in classes.values():
        for f in c.fields:
            t = f.element or f.type
            if t in PRIMITIVES:
                if f.is_list and t not in ("int", "text"):
                    raise SchemaError(f"{c.name}.{f.name}: lists hold int, text or records only")
                continue
            if t not in classes:
                raise SchemaError(f"{c.name}.{f.name}: unknown type {t}")
            target = classes[t]
            if target.kind == "error":
                raise SchemaError(f"{c.name}.{f.name}: error records cannot be nested")
            if f.is_list and target.kind == "enum":
                raise SchemaError(f"{c.name}.{f.name}: lists of enumerations are not part of the protocol")
        for cw in c.copy_with:
            if cw not in [f.name for f in c.fields]:
                raise SchemaError(f"{c.name}: copyWith names unknown field {cw}")
        if c.text_fields:
            for tf in c.text_fields:
                if tf not in [f.name for f in c.fields]:
                    raise SchemaError(f"{c.name}: text names unknown field {tf}")
        # Text forms end up in error reports and logs; a credential must never be part of one.
        shown = c.fields if c.kind == "error" else [f for f in c.fields if f.name in (c.text_fields or [])]
        for f in shown:
            if f.secret:
                raise SchemaError(f"{c.name}.{f.name}: a credential cannot be part of a text form")
    # Nesting must be acyclic: records hold nested records by value.
    state = {}

    def visit(name, path):
        if state.get(name) == 2:
            return
        if state.get(name) == 1:
            raise SchemaError("nesting cycle: " + " -> ".join(path + [name]))
        state[name] = 1
        for f in classes[name].fields:
            t = f.element or f.type
            if t in classes and classes[t].kind != "enum":
                visit(t, path + [name])
        state[name] = 2

    for n in classes:
        visit(n, [])
    for c in classes.values():
        if c.kind == "error":
            for f in c.fields:
                t = f.element or f.type
                if f.is_list and t in classes and not classes[t].text_fields:
                    raise SchemaError(f"{c.name}.{f.name}: element record {t} needs a `text:` list "
                                      "for the error's text form")


# ---------------------------------------------------------------------------------------------
# C++ emission


def cpp_type(classes, f):
    if f.is_list:
        e = f.element
        inner = PRIMITIVES[e] if e in PRIMITIVES else e
        return f"std::vector<{inner}>"
    return PRIMITIVES.get(f.type, f.type)


def default_init(classes, f):
    if f.presence != "d":
        if f.presence == "r" and not f.is_list and (f.type in ("int", "real", "bool") or
                                                    (f.type in classes and classes[f.type].kind == "enum")):
            return "{}"
        return ""
    d = f.default
    t = f.type
    if f.is_list:
        if d != "[]":
            raise SchemaError(f"{f.owner}.{f.name}: list defaults must be []")
        return "{}"
    if t == "text":
        if not d.startswith('"'):
            raise SchemaError(f"{f.owner}.{f.name}: text default must be quoted")
        return " = " + cpp_string(json.loads(d))
    if t == "bool":
        if d not in ("true", "false"):
            raise SchemaError(f"{f.owner}.{f.name}: bool default must be true or false")
        return " = " + d
    if t == "int":
        int(d)
        return " = " + d
    if t == "real":
        v = float(d)
        return f" = {v!r}"
    if t in classes and classes[t].kind == "enum":
        v = json.loads(d) if d.startswith('"') else d
        if v not in classes[t].values:
            raise SchemaError(f"{f.owner}.{f.name}: default {v} is no value of {t}")
        return f" = {t}::{cpp_ident(v)}"
    raise SchemaError(f"{f.owner}.{f.name}: no default supported for type {t}")


def field_kind(classes, t):
    if t in PRIMITIVES:
        return t
    return classes[t].kind  # record / enum


def read_expr(classes, f, slot):
    """Expression decoding a present (or required) value from `slot` (a const Json*)."""
    if f.is_list:
        return f"::kiv::proto::Protocol::deserialize<{cpp_type(classes, f)}>(::kiv::proto::wire::orNull({slot}))"
    k = field_kind(classes, f.type)
    fld = cpp_string(f.name)
    if k == "int":
        return f"::kiv::proto::wire::readInt({slot}, {fld})"
    if k == "real":
        return f"::kiv::proto::wire::readReal({slot}, {fld})"
    if k == "text":
        return f"::kiv::proto::wire::readText({slot}, {fld})"
    if k == "bool":
        return f"::kiv::proto::wire::readBool({slot}, {fld})"
    if k == "timestamp":
        return f"::kiv::proto::wire::readTimestamp({slot}, {fld})"
    if k == "bytes":
        return f"::kiv::proto::wire::readBytes({slot}, {fld})"
    if k == "enum":
        return f"::kiv::proto::wire::readEnum<{f.type}>({slot}, {fld})"
    if k == "record":
        return f"::kiv::proto::Protocol::deserialize<{f.type}>(::kiv::proto::wire::orNull({slot}))"
    raise SchemaError(k)


def write_expr(classes, f, v):
    if f.is_list:
        return f"::kiv::proto::wire::writeList({v})"
    k = field_kind(classes, f.type)
    if k in ("int", "text", "bool"):
        return v
    if k == "real":
        return f"::kiv::proto::wire::writeReal({v}, {cpp_string(f.name)})"
    if k == "timestamp":
        return f"::kiv::proto::wire::writeTimestamp({v})"
    if k == "bytes":
        return f"::kiv::proto::wire::writeBytes({v})"
    if k == "enum":
        return f"::kiv::proto::Json(std::string(::kiv::proto::enumName({v})))"
    if k == "record":
        return f"{v}.toJson()"
    raise SchemaError(k)


def text_expr(classes, f, v):
    if f.is_list:
        e = f.element
        if e in PRIMITIVES:
            return f"::kiv::proto::wire::listText({v}, [](const auto& x) {{ return ::kiv::proto::wire::textOf(x); }})"
        return f"::kiv::proto::wire::listText({v}, [](const {e}& x) {{ return x.textSummary(); }})"
    k = field_kind(classes, f.type)
    if k == "record":
        return f"{v}.textSummary()"
    if k == "bytes":
        return f"std::string(\"<\" + std::to_string({v}.size()) + \" bytes>\")"
    return f"::kiv::proto::wire::textOf({v})"


def deps_of(classes, c):
    out = set()
    for f in c.fields:
        t = f.element or f.type
        if t in classes and t != c.name:
            out.add(classes[t].header)
    return sorted(out)


def emit_header(classes, c):
    L = []
    L.append("// Generated from the protocol schema. Do not edit.")
    L.append("#pragma once")
    L.append("")
    L.append("#include <cstdint>")
    L.append("#include <optional>")
    L.append("#include <string>")
    L.append("#include <string_view>")
    L.append("#include <vector>")
    L.append("")
    L.append('#include "protocol/wire/codec.h"')
    if c.kind == "error":
        L.append('#include "protocol/protocol_exception.h"')
    if c.copy_with:
        L.append('#include "protocol/patch.h"')
    for d in deps_of(classes, c):
        L.append(f'#include "{d}"')
    L.append("")
    L.append("namespace kiv::proto {")
    L.append("")
    if c.kind == "enum":
        vals = ", ".join(cpp_ident(v) for v in c.values)
        L.append(f"enum class {c.name} : std::uint8_t {{ {vals} }};")
        L.append("")
        L.append("template <>")
        L.append(f"struct EnumInfo<{c.name}> {{")
        L.append(f"  static constexpr std::string_view className = {cpp_string(c.name)};")
        names = ", ".join(f"std::string_view{{{cpp_string(v)}}}" for v in c.values)
        L.append(f"  static constexpr std::array<std::string_view, {len(c.values)}> names{{{names}}};")
        L.append("};")
        L.append("")
        L.append("}  // namespace kiv::proto")
        return "\n".join(L) + "\n"

    if c.copy_with:
        L.append(f"// Arguments of {c.name}::copyWith; a field left out keeps its value.")
        L.append(f"struct {c.name}CopyWith {{")
        for fn in c.copy_with:
            f = next(x for x in c.fields if x.name == fn)
            t = cpp_type(classes, f)
            if f.presence == "o":
                L.append(f"  Patch<{t}> {f.cpp};")
            else:
                L.append(f"  std::optional<{t}> {f.cpp};")
        L.append("};")
        L.append("")

    if c.kind == "error":
        L.append(f"class {c.name} : public ProtocolException {{")
        L.append(" public:")
    else:
        L.append(f"struct {c.name} {{")
    L.append(f"  static constexpr std::string_view kClassName = {cpp_string(c.name)};")
    L.append("")
    for f in c.fields:
        t = cpp_type(classes, f)
        if f.presence == "o":
            t = f"std::optional<{t}>"
        comment = "  // credential" if f.secret else ""
        L.append(f"  {t} {f.cpp}{default_init(classes, f)};{comment}")
    L.append("")
    if c.kind == "error":
        L.append(f"  {c.name}() = default;")
        if c.fields:
            params = []
            for f in c.fields:
                t = cpp_type(classes, f)
                if f.presence == "o":
                    t = f"std::optional<{t}>"
                params.append(f"{t} {f.cpp}_")
            explicit = "explicit " if len(params) == 1 else ""
            L.append(f"  {explicit}{c.name}({', '.join(params)});")
    L.append(f"  static {c.name} fromJson(const Json& json);")
    if c.kind == "error":
        L.append("  Json toJson() const override;")
        L.append("  std::string toString() const override;")
        L.append(f"  std::string_view protocolClassName() const noexcept override {{ return kClassName; }}")
        L.append("  [[noreturn]] void raise() const override { throw *this; }")
        L.append(f"  std::unique_ptr<ProtocolException> clone() const override {{ return std::make_unique<{c.name}>(*this); }}")
    else:
        L.append("  Json toJson() const;")
    if c.text_fields:
        L.append("  // Short text used where an error record's text form lists this record.")
        L.append("  std::string textSummary() const;")
    if c.copy_with:
        L.append(f"  {c.name} copyWith(const {c.name}CopyWith& changes = {{}}) const;")
    L.append("};")
    L.append("")
    L.append("}  // namespace kiv::proto")
    return "\n".join(L) + "\n"


def emit_key_switch(c, fn_name):
    L = [f"int {fn_name}(std::string_view k) noexcept {{", "  switch (k.size()) {"]
    by_len = {}
    for i, f in enumerate(c.fields):
        by_len.setdefault(len(f.name.encode()), []).append((i, f.name))
    for ln in sorted(by_len):
        L.append(f"    case {ln}:")
        for i, n in by_len[ln]:
            L.append(f"      if (k == {cpp_string(n)}) return {i};")
        L.append("      break;")
    L.append("    default:")
    L.append("      break;")
    L.append("  }")
    L.append("  return -1;")
    L.append("}")
    return L


def emit_source(classes, group, members):
    L = ["// Generated from the protocol schema. Do not edit.", ""]
    for c in members:
        L.append(f'#include "{c.header}"')
    L.append('#include "protocol/protocol.h"')
    L.append("")
    L.append("namespace kiv::proto {")
    L.append("")
    L.append("namespace {")
    L.append("")
    for c in members:
        if c.kind != "enum" and c.fields:
            L += emit_key_switch(c, f"slotOf{c.name}")
            L.append("")
    L.append("}  // namespace")
    L.append("")
    for c in members:
        if c.kind == "enum":
            continue
        n = c.name
        nf = len(c.fields)
        # Constructor of error records
        if c.kind == "error" and c.fields:
            params = []
            inits = []
            for f in c.fields:
                t = cpp_type(classes, f)
                if f.presence == "o":
                    t = f"std::optional<{t}>"
                params.append(f"{t} {f.cpp}_")
                inits.append(f"{f.cpp}(std::move({f.cpp}_))")
            L.append(f"{n}::{n}({', '.join(params)})")
            L.append(f"    : {', '.join(inits)} {{}}")
            L.append("")
        # fromJson
        if nf:
            L.append(f"{n} {n}::fromJson(const Json& json) {{")
            L.append(f"  if (!json.is_object()) ::kiv::proto::wire::throwTypeError(kClassName, &json, {{}});")
            L.append(f"  const Json* s[{nf}] = {{}};")
            L.append("  for (const auto& kv : json.get_ref<const Json::object_t&>()) {")
            L.append(f"    int i = slotOf{n}(kv.first);")
            L.append("    if (i >= 0) s[i] = &kv.second;")
            L.append("  }")
            L.append(f"  {n} r;")
            for i, f in enumerate(c.fields):
                slot = f"s[{i}]"
                expr = read_expr(classes, f, slot)
                if f.presence == "r":
                    L.append(f"  r.{f.cpp} = {expr};")
                else:
                    L.append(f"  if (::kiv::proto::wire::isPresent({slot})) r.{f.cpp} = {expr};")
            L.append("  return r;")
            L.append("}")
        else:
            L.append(f"{n} {n}::fromJson(const Json& json) {{")
            L.append(f"  if (!json.is_object()) ::kiv::proto::wire::throwTypeError(kClassName, &json, {{}});")
            L.append(f"  return {n}{{}};")
            L.append("}")
        L.append("")
        # toJson
        L.append(f"Json {n}::toJson() const {{")
        L.append("  Json json = Json::object();")
        L.append("  auto& o = json.get_ref<Json::object_t&>();")
        L.append(f"  o.reserve({nf + 1});")
        L.append(f"  o.emplace_back(\"__className__\", {cpp_string(n)});")
        for f in c.fields:
            if f.presence == "o":
                L.append(f"  if ({f.cpp}) o.emplace_back({cpp_string(f.name)}, {write_expr(classes, f, '(*' + f.cpp + ')')});")
            else:
                L.append(f"  o.emplace_back({cpp_string(f.name)}, {write_expr(classes, f, f.cpp)});")
        L.append("  return json;")
        L.append("}")
        L.append("")
        # text form
        if c.kind == "error" or c.text_fields:
            shown = c.fields if c.kind == "error" else [f for f in c.fields if f.name in c.text_fields]
            fn = "toString" if c.kind == "error" else "textSummary"
            L.append(f"std::string {n}::{fn}() const {{")
            if not shown and c.kind == "error":
                L.append(f"  return {cpp_string(n)};")
            else:
                L.append(f"  std::string t = {cpp_string(n + '(')};")
                for i, f in enumerate(shown):
                    sep = ", " if i else ""
                    L.append(f"  t += {cpp_string(sep + f.name + ': ')};")
                    if f.presence == "o":
                        L.append(f"  t += {f.cpp} ? {text_expr(classes, f, '(*' + f.cpp + ')')} : std::string(\"null\");")
                    else:
                        L.append(f"  t += {text_expr(classes, f, f.cpp)};")
                L.append("  t += ')';")
                L.append("  return t;")
            L.append("}")
            L.append("")
        if c.copy_with:
            L.append(f"{n} {n}::copyWith(const {n}CopyWith& changes) const {{")
            L.append(f"  {n} copy = *this;")
            for fn in c.copy_with:
                f = next(x for x in c.fields if x.name == fn)
                if f.presence == "o":
                    L.append(f"  changes.{f.cpp}.applyTo(copy.{f.cpp});")
                else:
                    L.append(f"  if (changes.{f.cpp}) copy.{f.cpp} = *changes.{f.cpp};")
            L.append("  return copy;")
            L.append("}")
            L.append("")
    L.append("}  // namespace kiv::proto")
    return "\n".join(L) + "\n"


def emit_registry(classes):
    ordered = sorted(classes.values(), key=lambda c: c.name)
    L = ["// Generated from the protocol schema. Do not edit.", ""]
    L.append('#include "protocol/all.h"')
    L.append('#include "protocol/protocol.h"')
    L.append("")
    L.append("namespace kiv::proto {")
    L.append("")
    L.append("namespace {")
    L.append("")
    for c in ordered:
        n = c.name
        if c.kind == "enum":
            vals = ", ".join(f"std::string_view{{{cpp_string(v)}}}" for v in c.values)
            L.append(f"constexpr std::string_view kValues{n}[] = {{{vals}}};")
            L.append(f"Json roundTrip{n}(const Json& j) {{ return std::string(enumName(wire::readEnum<{n}>(&j))); }}")
            L.append(f"std::string text{n}(const Json& j) {{ return enumText(wire::readEnum<{n}>(&j)); }}")
        else:
            if c.fields:
                rows = ", ".join(
                    f"FieldInfo{{{cpp_string(f.name)}, {cpp_string(f.type)}, '{f.presence}', {'true' if f.secret else 'false'}}}"
                    for f in c.fields)
                L.append(f"constexpr FieldInfo kFields{n}[] = {{{rows}}};")
            L.append(f"Json roundTrip{n}(const Json& j) {{ return {n}::fromJson(j).toJson(); }}")
            if c.kind == "error":
                L.append(f"std::string text{n}(const Json& j) {{ return {n}::fromJson(j).toString(); }}")
                L.append(f"void raise{n}(const Json& j) {{ {n}::fromJson(j).raise(); }}")
    L.append("")
    L.append("constexpr ClassEntry kClasses[] = {")
    for c in ordered:
        n = c.name
        kind = {"record": "ClassKind::record", "error": "ClassKind::error", "enum": "ClassKind::enumeration"}[c.kind]
        text = f"&text{n}" if c.kind in ("error", "enum") else "nullptr"
        raise_ = f"&raise{n}" if c.kind == "error" else "nullptr"
        fields = f"std::span<const FieldInfo>(kFields{n})" if c.fields else "{}"
        values = f"std::span<const std::string_view>(kValues{n})" if c.kind == "enum" else "{}"
        L.append(f"    {{{cpp_string(n)}, {kind}, &roundTrip{n}, {text}, {raise_}, {fields}, {values}}},")
    L.append("};")
    L.append("")
    L.append("}  // namespace")
    L.append("")
    L.append("std::span<const ClassEntry> allClasses() { return kClasses; }")
    L.append("")
    L.append("}  // namespace kiv::proto")
    return "\n".join(L) + "\n"


def emit_all(classes):
    L = ["// Generated from the protocol schema. Do not edit.", "// Every protocol class; for tools and tests.", "#pragma once", ""]
    for c in sorted(classes.values(), key=lambda c: c.header):
        L.append(f'#include "{c.header}"')
    return "\n".join(L) + "\n"


def outputs(classes, groups):
    files = {}
    for c in classes.values():
        files[c.header] = ("header", c)
    for g in groups:
        members = [c for c in classes.values() if c.group == g and c.kind != "enum"]
        files[f"protocol/gen_{g}.cpp"] = ("source", g)
    files["protocol/all.h"] = ("all", None)
    files["protocol/gen_registry.cpp"] = ("registry", None)
    return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--counts", help="expected records,errors,enums")
    ap.add_argument("--stamp")
    a = ap.parse_args()
    try:
        classes, groups = load_schema(a.schema)
        validate(classes)
    except SchemaError as e:
        print(f"schema error: {e}", file=sys.stderr)
        return 1
    counts = tuple(sum(1 for c in classes.values() if c.kind == k) for k in ("record", "error", "enum"))
    if a.counts:
        want = tuple(int(x) for x in a.counts.split(","))
        if want != counts:
            print(f"schema error: expected {want} (records, errors, enums), found {counts}", file=sys.stderr)
            return 1
    files = outputs(classes, groups)
    if a.list:
        print(";".join(sorted(files)))
        return 0
    if a.check:
        print(f"records={counts[0]} errors={counts[1]} enums={counts[2]}")
        return 0
    for rel, (kind, obj) in files.items():
        if kind == "header":
            text = emit_header(classes, obj)
        elif kind == "source":
            members = [c for c in classes.values() if c.group == obj]
            text = emit_source(classes, obj, members)
        elif kind == "all":
            text = emit_all(classes)
        else:
            text = emit_registry(classes)
        write_if_changed(os.path.join(a.out, rel), text)
    if a.stamp:
        with open(a.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
