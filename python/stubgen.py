#!/usr/bin/env python3
"""Writes the type stubs of the brenik module from the objects' own type
information, so that editors complete and mypy checks scripts.

usage: stubgen.py MODULE_DIR OUTPUT.pyi

MODULE_DIR holds the built brenik module; the stubs describe the classes it
serves as the library describes them at run time.
"""
import sys

CLASSES = ["TolNetInterface", "TolAxis", "TolXYTable", "TolvaController", "TolvaControlSystem"]

HEADER = '''"""BrenikMotionCtrl objects for Python (stubs made from the library's type information)."""
from typing import Any, Callable, Literal, overload


class Error(Exception):
    hresult: int | None
    code: int | None
    description: str
    port_failure: str
    def __init__(self, message: str, hresult: int | None = ..., code: int | None = ...,
                 description: str = ..., port_failure: str = ...) -> None: ...


def map_port(n: int, path: str) -> None: ...
def trace(callable: Callable[[str], object] | None) -> None: ...
def describe(object: Dispatch) -> dict[str, Any]: ...


class Dispatch:
    """Dispatch(progid): a new object of the class registered under progid."""
'''


def parameters(params, skip_value=False):
    out = []
    for name, annotation, is_out in params:
        out.append(f"{name}: {annotation} | None = None" if is_out else f"{name}: {annotation}")
    return ", ".join(["self"] + out)


def body(help_text, indent="        "):
    # Help spans lines and quotes: kept literal inside the docstring, indented with it.
    text = help_text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"').strip("\n")
    text = "\n".join((indent + line) if line and i else line for i, line in enumerate(text.split("\n")))
    return f'\n{indent}"""{text}\n{indent}"""' if help_text else " ..."


def class_stub(d):
    lines = [f"class {d['name']}(Dispatch):", body(d["help"], "    ").lstrip("\n") if d["help"] else "    ..."]
    members = d["members"]
    gets = {m["name"]: m for m in members if m["kind"] == "get"}
    puts = {m["name"]: m for m in members if m["kind"] == "put"}
    done = set()
    for m in members:
        name = m["name"]
        if m["kind"] == "method":
            lines.append(f"    def {name}({parameters(m['params'])}) -> {m['returns']}:{body(m['help'])}")
            continue
        if name in done:
            continue
        done.add(name)
        get, put = gets.get(name), puts.get(name)
        plain_get = get and all(out for _, _, out in get["params"])
        plain_put = put and len(put["params"]) == 1
        if plain_get and (plain_put or not put):
            if put:
                lines.append(f"    {name}: {get['returns']}")
            else:
                lines.append("    @property")
                lines.append(f"    def {name}(self) -> {get['returns']}:{body(get['help'])}")
        elif plain_put and not get:
            lines.append(f"    {name}: {put['params'][0][1]}")
        else:
            if get:
                lines.append(f"    def {name}({parameters(get['params'])}) -> {get['returns']}:{body(get['help'])}")
            if plain_put:
                lines.append(f"    {name}: {put['params'][0][1]}")
        if put and not plain_put:
            lines.append(f"    def Set{name}({parameters(put['params'])}) -> None:{body(put['help'])}")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: stubgen.py MODULE_DIR OUTPUT.pyi")
    sys.path.insert(0, sys.argv[1])
    import brenik

    described = [brenik.describe(brenik.Dispatch(f"BrenikMotionCtrl.{c}.1")) for c in CLASSES]
    text = [HEADER]
    for d in described:
        name = d["name"]
        text.append("    @overload")
        text.append(f'    def __new__(cls, progid: Literal["BrenikMotionCtrl.{name}.1", '
                    f'"BrenikMotionCtrl.{name}"]) -> {name}: ...')
    text.append("    @overload")
    text.append("    def __new__(cls, progid: str) -> Dispatch: ...")
    text.append("    def __eq__(self, other: object) -> bool: ...")
    text.append("    def __hash__(self) -> int: ...")
    text.append("")
    for d in described:
        text.append("")
        text.append(class_stub(d))
        text.append("")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
