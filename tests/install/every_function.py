#!/usr/bin/env python3
"""Lists every function the installed headers declare, from the compiler's
preprocessed text of a file that includes them all (g++ -E, line markers
kept), and writes a program that takes the address of each one.

    every_function.py INCLUDE_DIR names   < preprocessed   one qualified name a line
    every_function.py INCLUDE_DIR program HEADER... < preprocessed

Only text from files under INCLUDE_DIR counts, so the platform's and the
standard library's declarations are left out, and #ifdef has been settled by
the compiler. Functions defined in a header (inline, constexpr, templates)
need nothing from the library and are not listed. A name declared twice
(an overload) is refused: the program could not take its address by name.
"""
import os
import re
import sys

LINE_MARKER = re.compile(r'^# (\d+) "([^"]*)"')
ATTRIBUTE = re.compile(r"__attribute__\s*\(\(")
NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\s*$")


def own_text(preprocessed, include_dir):
    """The preprocessed text that comes from the installed headers."""
    root = os.path.realpath(include_dir) + os.sep
    keep, out = False, []
    for line in preprocessed.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            keep = os.path.realpath(marker.group(2)).startswith(root)
        elif keep:
            out.append(line)
    return "\n".join(out)


def strip_attributes(text):
    while True:
        m = ATTRIBUTE.search(text)
        if not m:
            return text
        depth, i = 2, m.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        text = text[: m.start()] + " " + text[i:]


def statements(text):
    """(namespace, statement) for each statement at namespace scope; the
    bodies of classes, functions and initializers are skipped over."""
    namespaces, pending = [], ""
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':  # string literals (extern "C") may hold nothing we count
            j = text.index('"', i + 1)
            pending += text[i : j + 1]
            i = j + 1
            continue
        if c == "{":
            head = pending.strip()
            m = re.fullmatch(r"(?:inline\s+)?namespace\s*([A-Za-z_0-9:]*)", head)
            if m:
                namespaces.append(m.group(1))
                pending = ""
            elif head == 'extern "C"':
                namespaces.append(None)  # a linkage block, not a scope
                pending = ""
            else:
                depth, j = 1, i + 1
                while depth:
                    depth += {"{": 1, "}": -1}.get(text[j], 0)
                    j += 1
                if head.endswith(")") or re.search(r"\)\s*(const|noexcept|override)\s*$", head):
                    yield namespaces, head + " {}"  # a definition: ends here
                    pending = ""
                else:
                    pending += " {...}"
                i = j
                continue
        elif c == "}":
            namespaces.pop()
            pending = ""
        elif c == ";":
            yield namespaces, pending.strip()
            pending = ""
        else:
            pending += c
        i += 1


def declared_functions(text):
    names = []
    for namespaces, statement in statements(text):
        s = strip_attributes(statement)
        s = re.sub(r'^extern\s+"C"\s*', "", s).strip()
        if not s or s.endswith("{}") or "(" not in s:
            continue
        if re.match(r"(typedef|using|template|static_assert|friend|inline|constexpr|static)\b", s):
            continue
        head = s[: s.index("(")]
        if "=" in head or "{" in head:  # a variable with an initializer
            continue
        m = NAME_BEFORE_PAREN.search(head)
        if not m or m.group(1) == "operator":
            continue
        scope = "::".join(n for n in namespaces if n)
        names.append(f"{scope}::{m.group(1)}" if scope else m.group(1))
    return names


def main():
    include_dir, what = sys.argv[1], sys.argv[2]
    names = declared_functions(own_text(sys.stdin.read(), include_dir))
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        sys.exit("overloaded, cannot be taken by name: " + ", ".join(twice))
    if what == "names":
        print("\n".join(sorted(names)))
        return
    print("// Made by every_function.py: the address of every function the installed headers declare.")
    for header in sys.argv[3:]:
        print(f"#include <{header}>")
    print("#include <cstdio>\n\nusing Function = void (*)();")
    print("Function const kEveryFunction[] = {")
    for n in sorted(names):
        print(f"    reinterpret_cast<Function>(&::{n}),")
    print("};\n")
    print("int main() {")
    print("  for (Function f : kEveryFunction)")
    print("    if (!f) return 1;")
    print('  std::printf("%zu functions\\n", sizeof kEveryFunction / sizeof kEveryFunction[0]);')
    print("}")


if __name__ == "__main__":
    main()
