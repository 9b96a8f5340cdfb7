#!/usr/bin/env python3
"""Generates the method table and the endpoint stub classes from api/methods.yaml.

  gen_endpoints.py --methods FILE --schema DIR --out DIR [--list]

Writes:
  client/method_table.cpp          Qt-free table of every method (the test server's dispatch
                                   and the endpoint tests read it)
  client/endpoints/<name>.h/.cpp   one class per endpoint with one stub per method
  client/endpoints/endpoint_calls.cpp  the shared call coroutines, instantiated per result type
  client/client_endpoints.h        the 24 endpoint objects in the Client's field order
"""
import argparse
import json
import os
import re
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_protocol as gp  # noqa: E402

PRIM_CPP = {
    "int": "std::int64_t",
    "text": "std::string",
    "bool": "bool",
    "real": "double",
    "bytes": "::kiv::proto::Bytes",
    "timestamp": "::kiv::proto::Timestamp",
}

PARAM_RE = re.compile(r"^(?P<name>\w+):\s*(?:fixed\s+(?P<fixed>.+)|(?P<type>[\w<>]+)(?P<opt>\?)?"
                      r"(?P<flags>(?:\s+(?:named|required|secret))*))\s*$")


class Param:
    def __init__(self, owner, decl):
        m = PARAM_RE.match(decl.strip())
        if not m:
            raise gp.SchemaError(f"{owner}: cannot read parameter {decl!r}")
        self.name = m.group("name")
        self.cpp = gp.cpp_ident(self.name)
        self.fixed = m.group("fixed")
        if self.fixed is not None:
            json.loads(self.fixed)  # must be JSON
        self.type = m.group("type")
        self.nullable = bool(m.group("opt"))
        flags = (m.group("flags") or "").split()
        self.named = "named" in flags
        self.secret = "secret" in flags
        lm = re.match(r"^list<(.+)>$", self.type or "")
        self.element = lm.group(1) if lm else None


class Method:
    def __init__(self, endpoint, body):
        self.endpoint = endpoint
        self.name = body["method"]
        self.cpp = gp.cpp_ident(self.name)
        self.params = [Param(f"{endpoint}.{self.name}", p) for p in body.get("params") or []]
        result = body["result"].split()
        # "TYPE secret": the answer is a credential (kept out of every failure text).
        self.result_secret = result[1:] == ["secret"]
        if len(result) > 1 and not self.result_secret:
            raise gp.SchemaError(f"{endpoint}.{self.name}: cannot read result {body['result']!r}")
        self.result = result[0]
        self.auth = body.get("auth", "true") != "false"
        sm = re.match(r"^stream<(\w+)>$", self.result)
        self.stream = sm.group(1) if sm else None


def load(methods_file):
    with open(methods_file, encoding="utf-8") as f:
        doc = yaml.load(f, Loader=yaml.BaseLoader)
    eps = []
    for e in doc["endpoints"]:
        ms = [Method(e["endpoint"], m) for m in (e.get("methods") or [])]
        eps.append((e["endpoint"], e["class"], ms))
    return eps


def base_cpp(classes, t):
    if t in PRIM_CPP:
        return PRIM_CPP[t]
    if t not in classes:
        raise gp.SchemaError(f"unknown type {t}")
    return "::kiv::proto::" + t


def value_cpp(classes, t):
    lm = re.match(r"^list<(.+)>$", t)
    if lm:
        return f"std::vector<{base_cpp(classes, lm.group(1))}>"
    return base_cpp(classes, t)


def param_decl(classes, p, with_default):
    t = value_cpp(classes, p.type)
    if p.nullable:
        t = f"std::optional<{t}>"
    scalar = t in ("std::int64_t", "bool", "double") or (
        p.type in classes and classes[p.type].kind == "enum" and not p.nullable)
    decl = f"{t} {p.cpp}" if scalar else f"const {t}& {p.cpp}"
    if with_default:
        decl += " = std::nullopt"
    return decl


def encode_expr(classes, t, v):
    lm = re.match(r"^list<(.+)>$", t)
    if lm:
        e = lm.group(1)
        if e in classes and classes[e].kind == "enum":
            return f"::kiv::rpc::detail::enumList({v})"
        return f"::kiv::proto::wire::writeList({v})"
    if t in ("int", "text", "bool"):
        return f"::kiv::proto::Json({v})"
    if t == "real":
        return f"::kiv::proto::wire::writeReal({v})"
    if t == "bytes":
        return f"::kiv::proto::wire::writeBytes({v})"
    if t == "timestamp":
        return f"::kiv::proto::wire::writeTimestamp({v}.toUtc())"
    if classes[t].kind == "enum":
        return f"::kiv::proto::Json(std::string(::kiv::proto::enumName({v})))"
    return f"{v}.toJson()"


def fixed_expr(text):
    v = json.loads(text)
    if v is None:
        return "::kiv::proto::Json()"
    if isinstance(v, bool):
        return f"::kiv::proto::Json({'true' if v else 'false'})"
    if isinstance(v, int):
        return f"::kiv::proto::Json(std::int64_t{{{v}}})"
    if isinstance(v, str):
        return f"::kiv::proto::Json({gp.cpp_string(v)})"
    return f"::kiv::proto::Json::parse({gp.cpp_string(text)})"


def result_cpp(classes, r):
    if r == "void":
        return "void"
    opt = r.endswith("?")
    t = value_cpp(classes, r.rstrip("?"))
    return f"std::optional<{t}>" if opt else t


def includes_for(classes, eps_methods):
    hs = set()
    for m in eps_methods:
        types = [p.element or p.type for p in m.params if p.type] + [
            re.sub(r"^list<(.+)>$", r"\1", m.result.rstrip("?")), m.stream or ""]
        for t in types:
            if t in classes:
                hs.add(classes[t].header)
    return sorted(hs)


def emit_table(eps):
    L = ["// Generated from the method table. Do not edit.", "",
         '#include "client/method_table.h"', "", "namespace kiv::rpc {", "", "namespace {", ""]
    rows = []
    for ep, _, ms in eps:
        for m in ms:
            pname = f"k{ep[0].upper()}{ep[1:]}_{m.name}"
            if m.params:
                prs = []
                for p in m.params:
                    if p.fixed is not None:
                        prs.append(f"MethodParam{{{gp.cpp_string(p.name)}, \"\", true, true, "
                                   f"{gp.cpp_string(p.fixed)}, false}}")
                    else:
                        prs.append(f"MethodParam{{{gp.cpp_string(p.name)}, {gp.cpp_string(p.type)}, "
                                   f"{'true' if p.nullable else 'false'}, false, \"\", "
                                   f"{'true' if p.secret else 'false'}}}")
                L.append(f"constexpr MethodParam {pname}[] = {{{', '.join(prs)}}};")
                span = f"std::span<const MethodParam>({pname})"
            else:
                span = "{}"
            rows.append(f"    {{{gp.cpp_string(ep)}, {gp.cpp_string(m.name)}, {'true' if m.auth else 'false'}, "
                        f"{'true' if m.stream else 'false'}, {gp.cpp_string(m.result)}, {span}, "
                        f"{'true' if m.result_secret else 'false'}}},")
    L.append("")
    L.append("constexpr MethodInfo kMethods[] = {")
    L += rows
    L.append("};")
    L.append("")
    L.append("}  // namespace")
    L.append("")
    L.append("std::span<const MethodInfo> allMethods() { return kMethods; }")
    L.append("")
    L.append("}  // namespace kiv::rpc")
    return "\n".join(L) + "\n"


def emit_endpoint_header(classes, ep, cls, ms):
    L = ["// Generated from the method table. Do not edit.", "#pragma once", "",
         "#include <cstdint>", "#include <optional>", "#include <string>", "#include <vector>", "",
         '#include "client/endpoints/endpoint_caller.h"']
    for h in includes_for(classes, ms):
        L.append(f'#include "{h}"')
    L += ["", "namespace kiv::rpc {", "", f"// Stubs of the server endpoint \"{ep}\".", f"class {cls} {{", " public:",
          f"  static constexpr std::string_view kEndpointName = {gp.cpp_string(ep)};",
          f"  explicit {cls}(EndpointCaller& caller) : caller_(caller) {{}}", ""]
    for m in ms:
        args = [p for p in m.params if p.fixed is None]
        # Trailing named optional parameters may be left out.
        defaults = [False] * len(args)
        for i in range(len(args) - 1, -1, -1):
            if args[i].named and args[i].nullable:
                defaults[i] = True
            else:
                break
        decls = ", ".join(param_decl(classes, p, d) for p, d in zip(args, defaults))
        if m.stream:
            L.append(f"  // Arguments of the \"{m.name}\" stream, in wire order.")
            L.append(f"  static ::kiv::proto::Json {m.cpp}Args({decls});")
        else:
            L.append(f"  QCoro::Task<{result_cpp(classes, m.result)}> {m.cpp}({decls});")
    L += ["", " private:", "  EndpointCaller& caller_;", "};", "", "}  // namespace kiv::rpc"]
    return "\n".join(L) + "\n"


def emit_endpoint_source(classes, ep, cls, ms):
    L = ["// Generated from the method table. Do not edit.", "",
         f'#include "client/endpoints/{gp.snake(cls)}.h"', "", '#include "client/endpoints/endpoint_calls.h"',
         '#include "protocol/protocol.h"', "",
         "namespace kiv::rpc {", ""]
    for m in ms:
        args = [p for p in m.params if p.fixed is None]
        decls = ", ".join(param_decl(classes, p, False) for p in args)
        if m.stream:
            L.append(f"::kiv::proto::Json {cls}::{m.cpp}Args({decls}) {{")
        else:
            L.append(f"QCoro::Task<{result_cpp(classes, m.result)}> {cls}::{m.cpp}({decls}) {{")
        L.append("  ::kiv::proto::Json args = ::kiv::proto::Json::object();")
        if m.params:
            L.append("  auto& o = args.get_ref<::kiv::proto::Json::object_t&>();")
            L.append(f"  o.reserve({len(m.params)});")
        for p in m.params:
            key = gp.cpp_string(p.name)
            if p.fixed is not None:
                L.append(f"  o.emplace_back({key}, {fixed_expr(p.fixed)});")
            elif p.nullable:
                L.append(f"  o.emplace_back({key}, {p.cpp} ? {encode_expr(classes, p.type, '(*' + p.cpp + ')')} "
                         f": ::kiv::proto::Json());")
            else:
                L.append(f"  o.emplace_back({key}, {encode_expr(classes, p.type, p.cpp)});")
        if m.stream:
            L.append("  return args;")
            L.append("}")
            L.append("")
            continue
        auth = "true" if m.auth else "false"
        call = (f"caller_, std::string(kEndpointName), {gp.cpp_string(m.name)}, std::move(args), {auth}")
        r = m.result
        if r == "void":
            L.append(f"  return ::kiv::rpc::detail::callVoid({call});")
        elif r.endswith("?"):
            inner = value_cpp(classes, r[:-1])
            L.append(f"  return ::kiv::rpc::detail::callOptional<{inner}>({call});")
        else:
            L.append(f"  return ::kiv::rpc::detail::callDecoded<{value_cpp(classes, r)}>({call});")
        L.append("}")
        L.append("")
    L.append("}  // namespace kiv::rpc")
    return "\n".join(L) + "\n"


def result_types(classes, eps):
    plain, optional = set(), set()
    for _, _, ms in eps:
        for m in ms:
            if m.stream or m.result == "void":
                continue
            if m.result.endswith("?"):
                optional.add(value_cpp(classes, m.result[:-1]))
            else:
                plain.add(value_cpp(classes, m.result))
    return sorted(plain), sorted(optional)


def emit_calls(classes, eps):
    """The one place where the shared call coroutines are instantiated: a stub only encodes
    its arguments and returns one of these tasks, so it compiles as a plain function."""
    plain, optional = result_types(classes, eps)
    hs = set()
    for _, _, ms in eps:
        hs.update(includes_for(classes, [m for m in ms if not m.stream]))
    L = ["// Generated from the method table. Do not edit.", "",
         '#include "client/endpoints/endpoint_calls.h"', ""]
    L += [f'#include "{h}"' for h in sorted(hs)]
    L += ['#include "protocol/protocol.h"', "", "namespace kiv::rpc::detail {", ""]
    L += ["QCoro::Task<void> callVoid(EndpointCaller& caller, std::string endpoint, std::string method,",
          "                          proto::Json args, bool authenticated) {",
          "  proto::Json reply = co_await caller.callEndpoint(std::move(endpoint), std::move(method),",
          "                                                   std::move(args), authenticated);",
          "  (void)reply;",
          "}", "",
          "template <class T>",
          "QCoro::Task<T> callDecoded(EndpointCaller& caller, std::string endpoint, std::string method,",
          "                           proto::Json args, bool authenticated) {",
          "  proto::Json reply = co_await caller.callEndpoint(std::move(endpoint), std::move(method),",
          "                                                   std::move(args), authenticated);",
          "  co_return proto::Protocol::deserialize<T>(reply);",
          "}", "",
          "template <class T>",
          "QCoro::Task<std::optional<T>> callOptional(EndpointCaller& caller, std::string endpoint,",
          "                                           std::string method, proto::Json args,",
          "                                           bool authenticated) {",
          "  proto::Json reply = co_await caller.callEndpoint(std::move(endpoint), std::move(method),",
          "                                                   std::move(args), authenticated);",
          "  if (reply.is_null()) co_return std::nullopt;",
          "  co_return proto::Protocol::deserialize<T>(reply);",
          "}", ""]
    for t in plain:
        L.append(f"template QCoro::Task<{t}> callDecoded<{t}>(EndpointCaller&, std::string, std::string, "
                 "proto::Json, bool);")
    for t in optional:
        L.append(f"template QCoro::Task<std::optional<{t}>> callOptional<{t}>(EndpointCaller&, std::string, "
                 "std::string, proto::Json, bool);")
    L += ["", "}  // namespace kiv::rpc::detail"]
    return "\n".join(L) + "\n"


def emit_client_endpoints(eps):
    L = ["// Generated from the method table. Do not edit.", "#pragma once", ""]
    for _, cls, _ in eps:
        if cls != "Modules":
            L.append(f'#include "client/endpoints/{gp.snake(cls)}.h"')
    L += ["", "namespace kiv::rpc {", "",
          "// The Client's endpoint objects, created once each in field order; endpoints without",
          "// methods exist but never send anything.",
          "struct ClientEndpoints {",
          "  explicit ClientEndpoints(EndpointCaller& caller)"]
    inits = [f"{gp.cpp_ident(ep)}(caller)" for ep, cls, _ in eps if cls != "Modules"]
    L.append("      : " + ",\n        ".join(inits) + " {}")
    L.append("")
    for ep, cls, _ in eps:
        if cls != "Modules":
            L.append(f"  {cls} {gp.cpp_ident(ep)};")
    L += ["};", "", "}  // namespace kiv::rpc"]
    return "\n".join(L) + "\n"


def sample_expr(classes, t):
    lm = re.match(r"^list<(.+)>$", t)
    if lm:
        return f"{value_cpp(classes, t)}{{{sample_expr(classes, lm.group(1))}}}"
    return {
        "int": "std::int64_t{7}",
        "text": "sampleText()",
        "bool": "true",
        "real": "1.5",
        "bytes": "::kiv::proto::Bytes{1, 2, 3}",
        "timestamp": "::kiv::proto::Timestamp{0, true}",
    }.get(t, f"{base_cpp(classes, t)}{{}}")


def emit_samples(classes, eps):
    L = ["// Generated from the method table. Do not edit.",
         "// Calls any stub by name with sample arguments; tests drive every method through it.", "",
         '#include "client/endpoint_samples.h"', "", "namespace kiv::rpc {", "",
         "namespace {", "",
         'std::string sampleText() { return "s"; }', "",
         "template <class T>",
         "QCoro::Task<void> discard(QCoro::Task<T> task) {",
         "  co_await std::move(task);",
         "}", "",
         "}  // namespace", "",
         "// A plain function returning the stub's task: GCC 12 miscompiles string literals in",
         "// coroutine bodies this long.",
         "QCoro::Task<void> callWithSamples(ClientEndpoints& c, std::string_view endpoint,",
         "                                  std::string_view method, bool nullOptionals) {"]
    for ep, cls, ms in eps:
        for m in ms:
            if m.stream:
                continue
            args = []
            for p in m.params:
                if p.fixed is not None:
                    continue
                v = sample_expr(classes, p.type)
                if p.nullable:
                    v = f"nullOptionals ? std::nullopt : std::optional<{value_cpp(classes, p.type)}>({v})"
                args.append(v)
            L.append(f"  if (endpoint == {gp.cpp_string(ep)} && method == {gp.cpp_string(m.name)}) {{")
            call = f"c.{gp.cpp_ident(ep)}.{m.cpp}({', '.join(args)})"
            L.append(f"    return discard({call});")
            L.append("  }")
    L.append("  throw std::invalid_argument(\"no such method\");")
    L.append("}")
    L.append("")
    L.append("}  // namespace kiv::rpc")
    return "\n".join(L) + "\n"


def outputs(eps):
    files = {"client/method_table.cpp": ("table", None), "client/client_endpoints.h": ("client", None),
             "client/endpoint_samples.cpp": ("samples", None)}
    for ep, cls, ms in eps:
        if cls == "Modules":
            continue
        files[f"client/endpoints/{gp.snake(cls)}.h"] = ("header", (ep, cls, ms))
        files[f"client/endpoints/{gp.snake(cls)}.cpp"] = ("source", (ep, cls, ms))
    files["client/endpoints/endpoint_calls.cpp"] = ("calls", None)
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--methods", required=True)
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--count", type=int, help="expected number of methods")
    a = ap.parse_args()
    try:
        classes, _ = gp.load_schema(a.schema)
        eps = load(a.methods)
        total = sum(len(ms) for _, _, ms in eps)
        if a.count is not None and total != a.count:
            raise gp.SchemaError(f"expected {a.count} methods, found {total}")
        for _, _, ms in eps:
            for m in ms:
                for p in m.params:
                    if p.type:
                        value_cpp(classes, p.type)
                if m.result != "void" and not m.stream:
                    result_cpp(classes, m.result)
        files = outputs(eps)
        if a.list:
            print(";".join(sorted(files)))
            return 0
        for rel, (kind, obj) in files.items():
            if kind == "table":
                text = emit_table(eps)
            elif kind == "client":
                text = emit_client_endpoints(eps)
            elif kind == "samples":
                text = emit_samples(classes, eps)
            elif kind == "calls":
                text = emit_calls(classes, eps)
            elif kind == "header":
                text = emit_endpoint_header(classes, *obj)
            else:
                text = emit_endpoint_source(classes, *obj)
            gp.write_if_changed(os.path.join(a.out, rel), text)
    except gp.SchemaError as e:
        print(f"method table error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
