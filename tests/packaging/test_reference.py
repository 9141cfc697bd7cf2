"""The class reference against the type information, and what shows it:
the page, brenikctl members --long and Python's help().

BRENIKCTL names the brenikctl to run and BRENIK_PYTHON_DIR the folder of the
built brenik module; without them those checks look in build/native.
"""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "server"))
import idl_members  # noqa: E402
import reference  # noqa: E402

IDL = ROOT / "server/BrenikMotionCtrl.idl"
REFERENCE = ROOT / "server/reference.md"
ERRORS = ROOT / "protocol/errors.h"
BUILD = ROOT / "build/native"


def shipped():
    return (idl_members.parse(IDL.read_text(encoding="utf-8")),
            reference.parse_reference(REFERENCE.read_text(encoding="utf-8")))


def test_every_member_of_every_class_has_an_entry_and_its_errors_are_the_catalogue_s():
    interfaces, (_, _, classes) = shipped()
    assert reference.check(interfaces, classes, str(ERRORS)) == []
    documented = {(c, m) for c, (_, members) in classes.items() for m in members}
    typed = {(name, member[2]) for _, name, _, members in interfaces for member in members}
    assert documented == typed


# A one-class IDL and its entry, and what a fault in the entry must be found as.
FIXTURE_IDL = '''
[object, uuid(E8ABFBC8-2FAC-4A4C-9692-7827B1BA25BC), dual, helpstring("TolThing Interface")]
interface TolThing : IDispatch {
  [propget, id(1), helpstring("property Speed")] HRESULT Speed([out, retval] long* pVal);
  [propput, id(1), helpstring("property Speed")] HRESULT Speed([in] long newVal);
  [id(2), helpstring("method Halt")] HRESULT Halt();
};
'''
ENTRY = {
    "Speed": 'The speed.\nLine: (1, 0, 0).\nErrors:\n- "CTolvaControlSystem: Internal Error(00000025)": failed.\n'
             "VBScript:\n    t.Speed = 1\nPython:\n    t.Speed = 1\n",
    "Halt": "Halts.\nLine: (60, 0, 0).\nErrors: none.\nVBScript:\n    t.Halt\nPython:\n    t.Halt()\n",
}


def fixture_text(entries):
    return "# Ref\n\n## TolThing\nA thing.\n\n" + "".join(f"### {m}\n{body}\n" for m, body in entries.items())


@pytest.mark.parametrize("change, problem", [
    (lambda e: e.pop("Halt"), "TolThing.Halt: no entry"),
    (lambda e: e.update(Brake="Brakes.\nLine: x\nErrors: none.\nVBScript: x\nPython: x\n"),
     "TolThing.Brake: entry for a member the class does not have"),
    (lambda e: e.update(Halt="\n"), "TolThing.Halt: empty entry"),
    (lambda e: e.update(Halt=ENTRY["Halt"].replace("Python:\n    t.Halt()\n", "")), "TolThing.Halt: no 'Python:'"),
    (lambda e: e.update(Speed=ENTRY["Speed"].replace("Internal Error(00000025)", "Internal error(00000025)")),
     '"CTolvaControlSystem: Internal error(00000025)" is no text of the catalogue'),
])
def test_the_check_finds_an_entry_that_does_not_match(change, problem, tmp_path):
    interfaces = idl_members.parse(FIXTURE_IDL)
    good = reference.parse_reference(fixture_text(ENTRY))[2]
    assert reference.check(interfaces, good, str(ERRORS)) == []
    entries = dict(ENTRY)
    change(entries)
    classes = reference.parse_reference(fixture_text(entries))[2]
    problems = reference.check(interfaces, classes, str(ERRORS))
    assert any(problem in p for p in problems), problems


def test_a_class_the_idl_does_not_have_is_found_and_the_build_refuses_the_reference(tmp_path):
    interfaces = idl_members.parse(FIXTURE_IDL)
    text = fixture_text(ENTRY) + "## TolGhost\n### Boo\nx\n"
    assert "section for TolGhost, which is no class" in reference.check(
        interfaces, reference.parse_reference(text)[2], None)
    (tmp_path / "thing.idl").write_text(FIXTURE_IDL)
    (tmp_path / "ref.md").write_text(text)
    done = subprocess.run([sys.executable, str(ROOT / "server/reference.py"), str(tmp_path / "thing.idl"),
                           str(tmp_path / "ref.md"), "--cpp", str(tmp_path / "out.cpp")],
                          capture_output=True, text=True)
    assert done.returncode != 0 and "TolGhost" in done.stderr
    assert not (tmp_path / "out.cpp").exists()


def test_the_page_has_every_member_with_its_signature_and_the_text_escaped(tmp_path):
    out = tmp_path / "ref.html"
    subprocess.run([sys.executable, str(ROOT / "server/reference.py"), str(IDL), str(REFERENCE), "--html", str(out)],
                   check=True)
    page = out.read_text(encoding="utf-8")
    interfaces, (_, _, classes) = shipped()
    for c, (_, members) in classes.items():
        for m in members:
            assert f'id="{c}.{m}"' in page
    assert "property put Parameter(long ParamNum, long newVal)" in page
    assert "<pre><code>table.MoveTo 1000, 500</code></pre>" in page     # examples are blocks, not inline
    assert "axis.Done = 0 : system.PumpWinMessages" in page
    assert "-&gt; long" in page and "-> long" not in page               # markup is escaped


def entry_texts(cls):
    """Each member's text as every front end must show it: the IDL's
    signature lines and the entry with its common checks spelled out."""
    interfaces, (_, _, classes) = shipped()
    sigs = reference.signatures(interfaces)[cls]
    return {m: reference.member_text(sigs[m], body) for m, body in classes[cls][1].items()}


def brenikctl():
    path = pathlib.Path(os.environ.get("BRENIKCTL", BUILD / "tools/brenikctl"))
    if not path.exists():
        pytest.fail(f"no brenikctl at {path} (build it, or set BRENIKCTL)")
    return path


@pytest.mark.parametrize("cls", reference.CLASS_ORDER)
def test_brenikctl_members_long_prints_each_entry(cls):
    done = subprocess.run([str(brenikctl()), "members", cls, "--long"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for member, text in entry_texts(cls).items():
        if member == "SystemIdentity":
            assert "SystemIdentity" not in done.stdout      # hidden, as in the plain listing
            continue
        assert f"-- {cls}.{member}\n{text}" in done.stdout, member


def test_python_help_shows_the_entry():
    folder = os.environ.get("BRENIK_PYTHON_DIR", str(BUILD / "python"))
    code = ("import brenik, pydoc, sys\n"
            "axis = brenik.Dispatch('BrenikMotionCtrl.TolAxis.1')\n"
            "sys.stdout.write(axis.MoveAbsolute.__doc__ + '\\0' + "
            "pydoc.render_doc(axis.SetParameter, renderer=pydoc.plaintext))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=folder))
    assert done.returncode == 0, done.stderr
    method_doc, put_help = done.stdout.split("\0")
    texts = entry_texts("TolAxis")
    assert method_doc.startswith(texts["MoveAbsolute"].rstrip("\n"))
    assert "Line: get (149, ParamNum, 0); put (150, ParamNum, value)." in put_help
