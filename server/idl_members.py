#!/usr/bin/env python3
"""Reads the interfaces of BrenikMotionCtrl.idl and writes them as C++ data.

usage: idl_members.py IDL OUTPUT.cpp

The data holds what the member tables cannot know: parameter names and help
strings, for the type information served without a type library. It also
holds the IDL's own types and flags, which the conformance test holds the
member tables against.
"""
import re
import sys

TYPES = {
    "long": "I4",
    "unsigned long": "UI4",
    "unsigned short": "UI2",
    "float": "R4",
    "BSTR": "BSTR",
    "IUnknown": "UNKNOWN",
    "IDispatch": "DISPATCH",
}
FLAGS = {"in": 1, "out": 2, "retval": 8}

INTERFACE = re.compile(
    r'\[\s*object,\s*uuid\(([0-9A-Fa-f-]+)\)[^\]]*?helpstring\("([^"]*)"\)[^\]]*\]\s*'
    r'interface\s+(\w+)\s*:\s*IDispatch\s*\{(.*?)\};', re.S)
MEMBER = re.compile(r'\[([^\]]*)\]\s*HRESULT\s+(\w+)\s*\(([^)]*)\)\s*;', re.S)
PARAM = re.compile(r'^\[([^\]]*)\]\s*(.+?)\s*(\w+)$', re.S)


def fail(message):
    sys.exit(f"idl_members.py: {message}")


def type_of(text, interfaces):
    text = " ".join(text.split())
    stars = text.count("*")
    base = text.replace("*", "").strip()
    if base in TYPES:
        name, ref = TYPES[base], ""
        if base in ("IUnknown", "IDispatch"):
            stars -= 1  # the automation types are references already
    elif base in interfaces:
        name, ref = "USERDEFINED", base
    else:
        fail(f"unknown type '{text}'")
    return "PTR " * stars + name, ref


def parse(idl):
    idl = re.sub(r"//[^\n]*", "", idl)
    found = INTERFACE.findall(idl)
    names = {name for _, _, name, _ in found}
    out = []
    for uuid, help_text, name, body in found:
        members = []
        for attrs, member, params in MEMBER.findall(body):
            attr = [a.strip() for a in attrs.split(",")]
            kind = "Get" if "propget" in attr else "Put" if ("propput" in attr or "propputref" in attr) else "Method"
            ids = [a for a in attr if a.startswith("id(")]
            helps = re.findall(r'helpstring\("([^"]*)"\)', attrs)
            if len(ids) != 1 or len(helps) != 1:
                fail(f"{name}.{member}: needs one id and one helpstring")
            plist = []
            # Parameters are split on the commas between them, never inside [in, out].
            for text in re.findall(r'\[[^\]]*\][^,\[]*', params):
                m = PARAM.match(text.strip().rstrip(","))
                if not m:
                    fail(f"{name}.{member}: cannot read parameter '{text}'")
                flags = sum(FLAGS.get(f.strip(), 0) for f in m.group(1).split(","))
                ptype, ref = type_of(m.group(2), names)
                plist.append((m.group(3), ptype, ref, flags))
            # Members hosts should not show or call (FUNCFLAG_FRESTRICTED, FUNCFLAG_FHIDDEN).
            func_flags = (0x1 if "restricted" in attr else 0) | (0x40 if "hidden" in attr else 0)
            members.append((int(ids[0][3:-1], 0), kind, member, helps[0], plist, func_flags))
        out.append((uuid, name, help_text, members))
    if not out:
        fail("no interfaces found")
    return out


def guid(text):
    parts = text.split("-")
    tail = parts[3] + parts[4]
    data4 = ", ".join(f"0x{tail[i:i + 2]}" for i in range(0, 16, 2))
    return f"{{0x{parts[0]}, 0x{parts[1]}, 0x{parts[2]}, {{{data4}}}}}"


def main():
    if len(sys.argv) != 3:
        fail("usage: idl_members.py IDL OUTPUT.cpp")
    with open(sys.argv[1], encoding="utf-8") as f:
        interfaces = parse(f.read())
    lines = [
        "// Made from BrenikMotionCtrl.idl by server/idl_members.py at build time.",
        '#include "server/idl_members.h"',
        "",
        "namespace bmc::dispatch::idl {",
        "namespace {",
    ]
    for _, name, _, members in interfaces:
        for i, (_, _, member, _, params, _) in enumerate(members):
            if params:
                rows = ", ".join(f'{{"{p}", "{t}", "{r}", {fl}}}' for p, t, r, fl in params)
                lines.append(f"const Param k{name}_{i}[] = {{{rows}}};")
        rows = []
        for i, (mid, kind, member, help_text, params, func_flags) in enumerate(members):
            plist = f"k{name}_{i}" if params else "nullptr"
            rows.append(f'    {{{mid}, Kind::{kind}, "{member}", "{help_text}", {plist}, {len(params)}, {func_flags}}},')
        lines.append(f"const Function k{name}[] = {{")
        lines.extend(rows)
        lines.append("};")
    lines.append("const Interface kAll[] = {")
    for uuid, name, help_text, members in interfaces:
        lines.append(f'    {{{guid(uuid)}, "{name}", "{help_text}", k{name}, {len(members)}}},')
    lines += [
        "};",
        "}  // namespace",
        "",
        "const Interface* Interfaces(size_t* count) {",
        "  *count = sizeof kAll / sizeof kAll[0];",
        "  return kAll;",
        "}",
        "",
        "}  // namespace bmc::dispatch::idl",
        "",
    ]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
