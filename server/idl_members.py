#!/usr/bin/env python3
"""Reads the interfaces of BrenikMotionCtrl.idl and writes them as C++ data.

usage: idl_members.py IDL OUTPUT.cpp
       idl_members.py IDL --interfaces INTERFACES.h TABLES.h

With --interfaces it writes the interfaces' vtables with a forwarding base
for each (bmc::Forwarder), and the classes' declarations and member tables.
Otherwise the data holds what the member tables cannot know: parameter names
and help strings, for the type information served without a type library. It also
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


def scan(idl):
    """The IDL's interfaces as written, comments left out: (uuid, helpstring,
    name, members), each member (attributes, name, [(flags, type, parameter)])."""
    idl = re.sub(r"//[^\n]*", "", idl)
    out = []
    for uuid, help_text, name, body in INTERFACE.findall(idl):
        members = []
        for attrs, member, params in MEMBER.findall(body):
            plist = []
            # Parameters are split on the commas between them, never inside [in, out].
            for text in re.findall(r'\[[^\]]*\][^,\[]*', params):
                m = PARAM.match(text.strip().rstrip(","))
                if not m:
                    fail(f"{name}.{member}: cannot read parameter '{text}'")
                plist.append(m.groups())
            members.append((attrs, member, plist))
        out.append((uuid, help_text, name, members))
    if not out:
        fail("no interfaces found")
    return out


def parse(idl):
    found = scan(idl)
    names = {name for _, _, name, _ in found}
    out = []
    for uuid, help_text, name, scanned in found:
        members = []
        for attrs, member, params in scanned:
            attr = [a.strip() for a in attrs.split(",")]
            kind = "Get" if "propget" in attr else "Put" if ("propput" in attr or "propputref" in attr) else "Method"
            ids = [a for a in attr if a.startswith("id(")]
            helps = re.findall(r'helpstring\("([^"]*)"\)', attrs)
            if len(ids) != 1 or len(helps) != 1:
                fail(f"{name}.{member}: needs one id and one helpstring")
            plist = []
            for flag_text, type_text, pname in params:
                flags = sum(FLAGS.get(f.strip(), 0) for f in flag_text.split(","))
                ptype, ref = type_of(type_text, names)
                plist.append((pname, ptype, ref, flags))
            # Members hosts should not show or call (FUNCFLAG_FRESTRICTED, FUNCFLAG_FHIDDEN).
            func_flags = (0x1 if "restricted" in attr else 0) | (0x40 if "hidden" in attr else 0)
            members.append((int(ids[0][3:-1], 0), kind, member, helps[0], plist, func_flags))
        out.append((uuid, name, help_text, members))
    return out


CPP_TYPES = {
    "long": "LONG",
    "unsigned long": "ULONG",
    "unsigned short": "USHORT",
    "float": "FLOAT",
    "BSTR": "BSTR",
    "IUnknown": "IUnknown",
    "IDispatch": "IDispatch",
}


def cpp_type(text):
    text = " ".join(text.split())
    stars = text.count("*")
    base = text.replace("*", "").strip()
    return CPP_TYPES.get(base, base) + "*" * stars


def interfaces_header(idl):
    """The vtables as C++ declares them, in the type library's slot order, so
    that the two cannot drift apart, and a forwarding base for each."""
    found = scan(idl)
    lines = [
        "// Made from BrenikMotionCtrl.idl by server/idl_members.py at build time.",
        "#pragma once",
        "",
        "// The GUIDs and COM types these derive from; included on its own, this",
        "// header is read through it.",
        '#include "server/interfaces.h"',
        "",
    ]
    lines += [f"struct {name};" for _, _, name, _ in found]
    for _, _, name, _ in found:
        lines += ["", f"struct {name} : public IDispatch {{",
                  f"  static const IID& Iid() {{ return bmc::guids::IID_{name}; }}"]
        lines += vtable_lines(idl, name)
        lines.append("};")
    lines += ["", "namespace bmc {", "",
              "// Forwarder<Interface, Derived, Base>: every member of Interface calls",
              "// static_cast<Derived*>(this)->Forward(&Interface::member, arguments...);",
              "// Base (Interface itself, or one that answers IUnknown) comes between.",
              "template <typename Interface, typename Derived, typename Base = Interface>",
              "class Forwarder;"]
    for _, _, name, _ in found:
        lines += forwarder_lines(idl, name)
    lines += ["", "}  // namespace bmc"]
    return "\n".join(lines) + "\n"


def slots(idl, interface):
    """The interface's members in the IDL's order, as C++ names them: (name,
    [(type, parameter)])."""
    out = []
    for _, _, name, members in scan(idl):
        if name != interface:
            continue
        for attrs, member, params in members:
            attr = [a.strip() for a in attrs.split(",")]
            prefix = ("get_" if "propget" in attr else "putref_" if "propputref" in attr
                      else "put_" if "propput" in attr else "")
            out.append((prefix + member, [(cpp_type(t), p) for _, t, p in params]))
    return out


def vtable_lines(idl, interface):
    """The interface's slots as pure virtual declarations, in the IDL's order."""
    return [f"  virtual HRESULT STDMETHODCALLTYPE {member}({', '.join(f'{t} {p}' for t, p in plist)}) = 0;"
            for member, plist in slots(idl, interface)]


def forwarder_lines(idl, interface):
    """A base for classes that stand in for another object of the interface
    (a proxy, a recorder, a dry run): every member hands its own address and
    arguments to Derived::Forward, so that the class writes by hand only the
    members that do something else, and a member added to the IDL reaches it
    without an edit."""
    lines = ["", "template <typename Derived, typename Base>",
             f"class Forwarder<{interface}, Derived, Base> : public Base {{", " public:"]
    for member, plist in slots(idl, interface):
        params = ", ".join(f"{t} {p}" for t, p in plist)
        args = "".join(f", {p}" for _, p in plist)
        lines += [f"  HRESULT STDMETHODCALLTYPE {member}({params}) override {{",
                  f"    return static_cast<Derived*>(this)->Forward(&{interface}::{member}{args});", "  }"]
    lines.append("};")
    return lines


def tables_header(idl):
    """Per interface, the class's declarations of its members and the rows of
    its member table, in slot order. A class takes both, so that what is left
    to write by hand for a member is its body: a body missing fails the link
    naming it, one typed otherwise than the IDL fails to compile naming it
    (gcc: "no declaration matches", with the IDL's form as the candidate)."""
    lines = [
        "// Made from BrenikMotionCtrl.idl by server/idl_members.py at build time.",
        "// BMC_IDL_OVERRIDES_<interface> goes in the class that implements the",
        "// interface; BMC_IDL_TABLE_<interface> is its member table's rows (with",
        "// server/dispatch.h).",
        "#pragma once",
    ]
    coclasses = dict((itf, cls) for cls, itf in
                     re.findall(r'coclass\s+(\w+)\s*\{\s*\[default\]\s*interface\s+(\w+)', idl))
    for _, name, _, members in parse(idl):
        if name not in coclasses:
            fail(f"{name}: no coclass has it as its default interface")
        rows = []
        # The table binds each member by the name its slot has (putref_ too).
        for (mid, kind, member, _, params, _), (cpp_name, _) in zip(members, slots(idl, name)):
            retval = any(flags & 8 for _, _, _, flags in params)
            macro = {"Get": "BMC_GET" if retval else "BMC_GET_OUTS", "Put": "BMC_PUT",
                     "Method": "BMC_METHOD_RESULT" if retval else "BMC_METHOD"}[kind]
            rows.append(f'  {macro}({mid}, "{member}", &{name}::{cpp_name})')
        decls = [d.replace("  virtual ", "  ").replace(" = 0;", " override;") for d in vtable_lines(idl, name)]
        # The class's name as its members' trace lines give it.
        cls = coclasses[name]
        decls.append(f'  static constexpr char kTraceClass[] = "{cls}";')
        # Every member called by its own name, never through the vtable, in a
        # function the compiler must keep: a body missing fails the link with
        # the member's name, the class's first member too, whose absence would
        # otherwise show only as a missing vtable.
        decls.append(f"  [[gnu::used]] static void IdlBodies({cls}* self) {{")
        decls += [f"    (void)self->{cls}::{member}({', '.join('{}' for _ in plist)});"
                  for member, plist in slots(idl, name)]
        decls.append("  }")
        lines += ["", f"#define BMC_IDL_OVERRIDES_{name} \\"]
        lines += [f"{d} \\" for d in decls[:-1]] + [decls[-1]]
        lines += ["", f"#define BMC_IDL_TABLE_{name} \\"]
        lines += [f"{r}, \\" for r in rows[:-1]] + [rows[-1]]
    return "\n".join(lines) + "\n"


def guid(text):
    parts = text.split("-")
    tail = parts[3] + parts[4]
    data4 = ", ".join(f"0x{tail[i:i + 2]}" for i in range(0, 16, 2))
    return f"{{0x{parts[0]}, 0x{parts[1]}, 0x{parts[2]}, {{{data4}}}}}"


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "--interfaces":
        with open(sys.argv[1], encoding="utf-8") as f:
            idl = f.read()
        for path, text in ((sys.argv[3], interfaces_header(idl)), (sys.argv[4], tables_header(idl))):
            # Rewritten only when it changes, so that a touch of the IDL that
            # leaves the members alone rebuilds nothing that includes them.
            try:
                with open(path, encoding="utf-8") as f:
                    if f.read() == text:
                        continue
            except OSError:
                pass
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return
    if len(sys.argv) != 3:
        fail("usage: idl_members.py IDL OUTPUT.cpp | IDL --interfaces INTERFACES.h TABLES.h")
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
