#!/usr/bin/env python3
"""The class reference (reference.md) with the signatures the IDL gives.

usage: reference.py IDL REFERENCE.md --html OUT.html
       reference.py IDL REFERENCE.md --cpp OUT.cpp
       reference.py IDL REFERENCE.md --check [ERRORS.h]

reference.md holds a section per class ("## Class") and per member
("### Member"); a member's text is everything up to the next heading. The
signatures are not written there: they come from the IDL, so the two cannot
drift apart. --html renders the page, --cpp writes the lookup
bmc_reference_doc() for the tools and the Python module, --check compares
the members with the IDL's (and every quoted error text with the catalogue).
Debian's python3 alone: no third-party module.
"""
import html
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idl_members  # noqa: E402

TYPE_NAMES = {
    "I4": "long", "UI4": "unsigned long", "UI2": "unsigned short", "R4": "float",
    "BSTR": "string", "UNKNOWN": "IUnknown", "DISPATCH": "IDispatch",
}
CLASS_ORDER = ["TolvaControlSystem", "TolNetInterface", "TolvaController", "TolAxis", "TolXYTable"]


def fail(message):
    sys.exit(f"reference.py: {message}")


def parse_reference(text):
    """(title, intro, {class: (intro, {member: text})}), in the file's order."""
    title, intro, classes = "", [], {}
    current_class = current_member = None
    for line in text.splitlines():
        if line.startswith("# ") and not title:
            title = line[2:].strip()
        elif line.startswith("## "):
            current_class, current_member = line[3:].strip(), None
            if current_class in classes:
                fail(f"class {current_class} twice")
            classes[current_class] = ([], {})
        elif line.startswith("### "):
            if current_class is None:
                fail(f"member {line[4:]} before any class")
            current_member = line[4:].strip()
            members = classes[current_class][1]
            if current_member in members:
                fail(f"{current_class}.{current_member} twice")
            members[current_member] = []
        elif current_member is not None:
            classes[current_class][1][current_member].append(line)
        elif current_class is not None:
            classes[current_class][0].append(line)
        else:
            intro.append(line)

    def joined(lines):
        return "\n".join(lines).strip("\n")

    return (title, joined(intro),
            {c: (joined(i), {m: joined(t) for m, t in ms.items()}) for c, (i, ms) in classes.items()})


def type_name(ptype, ref):
    base = ptype.replace("PTR ", "")
    return ref if base == "USERDEFINED" else TYPE_NAMES.get(base, base)


def signatures(interfaces):
    """{class: {member: [signature lines]}} from the IDL, in its order."""
    out = {}
    for _, name, _, members in interfaces:
        sigs = out.setdefault(name, {})
        for _, kind, member, _, params, func_flags in members:
            args, result = [], None
            for pname, ptype, ref, flags in params:
                t = type_name(ptype, ref)
                if flags & 8:
                    result = t
                    continue
                direction = "[out] " if flags == 2 else "[in, out] " if flags == 3 else ""
                pointer = "*" if ptype.startswith("PTR") and not flags & 2 else ""
                args.append(f"{direction}{t}{pointer} {pname}")
            word = {"Get": "property get", "Put": "property put", "Method": "method"}[kind]
            line = f"{word} {member}({', '.join(args)})" + (f" -> {result}" if result else "")
            if func_flags:
                line += "  [hidden]"
            sigs.setdefault(member, []).append(line)
    return out


# The two checks every bus member makes first, named once in reference.md
# and spelled out in each entry, so that an entry reads alone.
COMMON_CHECKS = re.compile(r"^- the address and registry checks( \(put\))?\.$", re.M)


def expand(body):
    def checks(m):
        when = " (put)" if m.group(1) else ""
        return (f'- "CTolvaControlSystem: Internal Error(00000007)"{when}: the bus address is 65535; nothing is sent.\n'
                f'- "CTolvaControlSystem: Internal Error(00000001)"{when}: no object registry (out of memory).')
    return COMMON_CHECKS.sub(checks, body)


def member_text(sig_lines, body):
    return "\n".join(sig_lines) + "\n\n" + expand(body) + "\n"


def check(interfaces, classes, errors_h):
    problems = []
    sigs = signatures(interfaces)
    for cls, members in sigs.items():
        if cls not in classes:
            problems.append(f"no section for class {cls}")
            continue
        documented = classes[cls][1]
        for m in members:
            if m not in documented:
                problems.append(f"{cls}.{m}: no entry")
            elif not documented[m].strip():
                problems.append(f"{cls}.{m}: empty entry")
        for m in documented:
            if m not in members:
                problems.append(f"{cls}.{m}: entry for a member the class does not have")
    for cls in classes:
        if cls not in sigs:
            problems.append(f"section for {cls}, which is no class")
    # Each entry names what it does, its errors and both examples.
    for cls, (_, members) in classes.items():
        for m, body in members.items():
            for label in ("Line:", "Errors:", "VBScript:", "Python:"):
                if not re.search(rf"^{re.escape(label)}", body, re.M):
                    problems.append(f"{cls}.{m}: no '{label}'")
    if errors_h:
        with open(errors_h, encoding="utf-8") as f:
            catalogue = set(re.findall(r'"(CTolvaControlSystem: [^"]*)"', f.read()))
        for cls, (_, members) in classes.items():
            for m, body in members.items():
                for quoted in re.findall(r'"(CTolvaControlSystem: [^"]*)"', body):
                    if quoted not in catalogue:
                        problems.append(f'{cls}.{m}: "{quoted}" is no text of the catalogue')
    return problems


# ---------------------------------------------------------------- HTML

def inline(text):
    text = html.escape(text, quote=False)
    return re.sub(r"`([^`]+)`", r"<code>\1</code>", text)


def blocks_html(text):
    """The few forms the reference uses: paragraphs, "- " lists, "Label:"
    lines and four-space indented code."""
    out, para, items, code = [], [], [], []

    def flush():
        if para:
            out.append(f"<p>{inline(' '.join(para))}</p>")
            para.clear()
        if items:
            out.append("<ul>" + "".join(f"<li>{inline(i)}</li>" for i in items) + "</ul>")
            items.clear()
        if code:
            out.append("<pre><code>" + html.escape("\n".join(code)) + "</code></pre>")
            code.clear()

    for line in text.splitlines():
        if line.startswith("    "):
            if not code:
                flush()
            code.append(line[4:])
        elif not line.strip():
            flush()
        elif line.startswith("- "):
            if para or code:
                flush()
            items.append(line[2:])
        elif re.match(r"^[A-Z][A-Za-z]*:( |$)", line):
            flush()
            label, _, rest = line.partition(":")
            rest = rest.strip()
            out.append(f'<p class="label"><strong>{label}</strong>{(" " + inline(rest)) if rest else ""}</p>')
        elif items:
            items[-1] += " " + line.strip()
        else:
            if code:
                flush()
            para.append(line.strip())
    flush()
    return "\n".join(out)


def render_html(title, intro, classes, sigs):
    order = [c for c in CLASS_ORDER if c in classes] + [c for c in classes if c not in CLASS_ORDER]
    toc = "".join(
        f'<li><a href="#{c}">{c}</a>: ' +
        ", ".join(f'<a href="#{c}.{m}">{m}</a>' for m in classes[c][1]) + "</li>" for c in order)
    body = []
    for c in order:
        cintro, members = classes[c]
        body.append(f'<section id="{c}"><h2>{c}</h2>\n{blocks_html(cintro)}')
        for m, text in members.items():
            sig = "\n".join(sigs.get(c, {}).get(m, []))
            body.append(f'<article id="{c}.{m}"><h3>{c}.{m}</h3>\n<pre class="sig">{html.escape(sig)}</pre>\n'
                        f"{blocks_html(expand(text))}</article>")
        body.append("</section>")
    style = ("body{font-family:sans-serif;max-width:60em;margin:auto;padding:1em;line-height:1.4}"
             "pre{background:#f4f4f4;padding:.5em;overflow-x:auto}pre.sig{background:#e8eef8}"
             "article{border-top:1px solid #ccc;margin-top:1em}p.label{margin:.6em 0 .2em}")
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>'
            f"<style>{style}</style></head><body>\n<h1>{html.escape(title)}</h1>\n{blocks_html(intro)}\n"
            f"<ul>{toc}</ul>\n" + "\n".join(body) + "\n</body></html>\n")


# ---------------------------------------------------------------- C++

def c_string(text):
    parts = []
    for line in text.splitlines(keepends=True):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        parts.append(f'"{escaped}"')
    return "\n    ".join(parts) if parts else '""'


def render_cpp(classes, sigs):
    rows = []
    for c, (cintro, members) in classes.items():
        rows.append(f'    {{"{c}", "", {c_string(cintro + chr(10))}}},')
        for m, text in members.items():
            rows.append(f'    {{"{c}", "{m}", {c_string(member_text(sigs.get(c, {}).get(m, []), text))}}},')
    return "\n".join([
        "// Made from server/reference.md and the IDL by server/reference.py at build time.",
        '#include "server/reference.h"',
        "",
        "#include <cstring>",
        "",
        "namespace {",
        "struct Entry {",
        "  const char* cls;",
        "  const char* member;",
        "  const char* text;",
        "};",
        "const Entry kEntries[] = {",
        *rows,
        "};",
        "",
        "bool Same(const char* a, const char* b) {",
        "  for (; *a && *b; ++a, ++b) {",
        "    const char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;",
        "    const char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;",
        "    if (x != y) return false;",
        "  }",
        "  return *a == *b;",
        "}",
        "}  // namespace",
        "",
        'extern "C" const char* bmc_reference_doc(const char* cls, const char* member) {',
        "  if (!cls) return nullptr;",
        '  if (!member) member = "";',
        "  for (const Entry& e : kEntries)",
        "    if (Same(e.cls, cls) && Same(e.member, member)) return e.text;",
        "  return nullptr;",
        "}",
        "",
    ])


def main(argv):
    if len(argv) < 4 or argv[3] not in ("--html", "--cpp", "--check"):
        fail("usage: reference.py IDL REFERENCE.md --html OUT | --cpp OUT | --check [ERRORS.h]")
    with open(argv[1], encoding="utf-8") as f:
        interfaces = idl_members.parse(f.read())
    with open(argv[2], encoding="utf-8") as f:
        title, intro, classes = parse_reference(f.read())
    sigs = signatures(interfaces)
    mode = argv[3]
    if mode == "--check":
        problems = check(interfaces, classes, argv[4] if len(argv) > 4 else None)
        for p in problems:
            print(p)
        return 1 if problems else 0
    problems = check(interfaces, classes, None)
    if problems:
        fail("the reference does not match the IDL:\n  " + "\n  ".join(problems))
    if len(argv) != 5:
        fail(f"{mode} needs an output file")
    text = render_html(title, intro, classes, sigs) if mode == "--html" else render_cpp(classes, sigs)
    tmp = argv[4] + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
