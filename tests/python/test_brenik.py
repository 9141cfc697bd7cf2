"""brenik against brenik-sim: late binding by name, values, errors, trace."""
import inspect
import locale
import os
import pathlib
import pydoc
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import AXIS, ROOT, SYSTEM, brenik

E_FAIL = -2147467259            # 0x80004005, signed as pywin32 gives it
DISP_E_TYPEMISMATCH = -2147352571
DISP_E_BADPARAMCOUNT = -2147352562
DISP_E_PARAMNOTFOUND = -2147352572


def test_send_command_returns_the_reply_words_as_a_tuple(start_sim):
    sim = start_sim("--reply", "20=0x1234,0xBEEF,7")
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    assert net.SendCommand(1, 14, 0, 0) == (270, 0, 0)
    msg, p1, p2 = net.SendCommand(3, 20, 0xBEEF, 0x0102)
    assert (msg, p1, p2) == (0x1234, 0xBEEF, 7)
    assert sim.received() == ["01 0E 00 00 00 00 01 0E", "03 14 BE EF 01 02 BC F9"]


def test_silent_axis_raises_error_with_code_and_description(line):
    sim, system, net = line
    ax = brenik.Dispatch(AXIS)
    ax.System = system
    ax.Address = 2
    with pytest.raises(brenik.Error) as caught:
        ax.MoveAbsolute(1000, 0)
    e = caught.value
    assert isinstance(e, Exception)
    assert e.description == "CTolvaControlSystem: Internal Error(0000002B)"
    assert e.code == 0x2B
    assert e.hresult == E_FAIL


def open_missing_device(line):
    brenik.map_port(1, "/nonexistent/tty-of-no-one")
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    net.PortName = "COM1"


def ask_a_silent_address(line):
    line[2].SendCommand(2, 14, 0, 0)


@pytest.mark.parametrize("fail, description, reason", [
    (open_missing_device, "CTolvaControlSystem: Network communatin error(00000006)",
     "COM1 (/nonexistent/tty-of-no-one): No such file or directory"),
    (ask_a_silent_address, "CTolvaControlSystem: Network interface SendCommand error(00000005)",
     "no reply from address 2 within 300 ms"),
])
def test_error_carries_the_ports_reason_beside_the_catalogue_text(line, fail, description, reason):
    with pytest.raises(brenik.Error) as caught:
        fail(line)
    e = caught.value
    assert (e.description, e.port_failure) == (description, reason)
    assert str(e) == f"{description}: {reason}"


@pytest.mark.parametrize("network_type, code, description", [
    ("rs232", 0x2, "CTolvaControlSystem: Error network name(00000002)"),
    ("RS232\u00e9", 0x2, "CTolvaControlSystem: Error network name(00000002)"),
])
def test_refused_property_put_raises_the_catalogue_text(network_type, code, description):
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    with pytest.raises(brenik.Error) as caught:
        net.NetworkType = network_type
    assert (caught.value.code, caught.value.description) == (code, description)
    assert net.NetworkType == ""


def test_failure_without_a_text_carries_no_earlier_one(start_sim):
    start_sim("--reply", "14=0x070E,1,0,7", "--fault", "2=noreply")
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    net.Timeout = 200
    with pytest.raises(brenik.Error) as caught:
        net.SendCommand(2, 14, 0, 0)       # address 2 is silent: a text of its own
    assert caught.value.code == 0x5
    with pytest.raises(brenik.Error) as caught:
        net.Echo = 7                       # address 7 answers inexactly: no text
    e = caught.value
    assert (e.hresult, e.code, e.description, str(e)) == (E_FAIL, None, "", "Echo: failed (0x80004005)")


def test_one_of_each_kind_of_member(line, axis):
    sim, system, net = line
    # Property get and put, string and number.
    assert net.NetworkType == "RS232" and net.PortName == "COM1"
    net.Timeout = 321
    assert net.Timeout == 321
    # Object result: the same network interface each time, wrapped.
    assert isinstance(system.NetInterface, brenik.Dispatch)
    assert system.NetInterface == net and hash(system.NetInterface) == hash(net)
    # Method with arguments, and one without.
    axis.MoveAbsolute(1000, 0)
    assert system.PumpWinMessages() is None
    # Indexed property: read as a call, written with Set<Name>.
    axis.SetParameter(0x44, 1)
    assert axis.Parameter(0x44) == 1
    # A property whose value is a pair of out-values.
    assert axis.VelocityData == (0, 0)
    assert "01 28 00 00 03 E8 02 C0" in sim.received()
    assert "01 96 00 44 00 01 01 D3" in sim.received()


def test_set_style_object_property(line):
    sim, system, net = line
    ax = brenik.Dispatch(AXIS)
    ax.System = system          # reaches the library as a put-ref
    ax.Address = 1
    ax.MoveAbsolute(1000, 0)
    ax.EnableDone(1)
    ax.Go(1)
    deadline = time.monotonic() + 10
    while not ax.Done and time.monotonic() < deadline:
        system.PumpWinMessages()
    assert ax.Done == 1 and ax.EncoderPosition == 1000
    assert net.System == system
    other = brenik.Dispatch(SYSTEM)
    net.System = other
    assert net.System == other and net.System != system


def test_out_values_of_a_pair_keep_their_sign_rules(start_sim):
    start_sim("--reply", "63=0x8000,0xFFFF,0", "--reply", "64=0x8000,0x0001,0")
    system = brenik.Dispatch(SYSTEM)
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    ax = brenik.Dispatch(AXIS)
    ax.System = system
    ax.Address = 1
    assert ax.VelocityData == (65535, 32768)
    assert ax.CurrentData == (1, -32768)


@pytest.mark.parametrize("value, frame", [
    (999.5, "01 28 00 00 03 E8 02 C0"),     # a float rounds half to even, as automation does
    (1000.5, "01 28 00 00 03 E8 02 C0"),
    ("1000", "01 28 00 00 03 E8 02 C0"),    # text converts as it does from a script
    (2 ** 31 - 1, "01 28 7F FF FF FF 81 28"),
    (-1, "01 28 FF FF FF FF 01 28"),
])
def test_values_go_through_the_library_coercion(line, axis, value, frame):
    sim = line[0]
    axis.MoveAbsolute(value, 0)
    assert sim.received()[-1] == frame


@pytest.fixture
def decimal_comma(tmp_path, monkeypatch):
    """The process adopts de_DE.UTF-8, generated for the test, as a host's setlocale does."""
    localedef = shutil.which("localedef")
    if not localedef:
        pytest.skip("localedef (Debian package locales) is not installed")
    folder = tmp_path / "locales"
    folder.mkdir()
    subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")], check=True)
    monkeypatch.setenv("LOCPATH", str(folder))
    monkeypatch.setenv("LC_ALL", "de_DE.UTF-8")
    saved = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, "")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_ALL, saved)


def test_the_hosts_locale_changes_no_value(line, axis, request):
    sim, system, net = line
    xy = system.CreateXYTable(axis, axis)

    def values():
        axis.MaxVelocity = "1.5"
        axis.MaxVelocity = 1.5
        xy.XStep = "3.5"
        return sim.received()[-2:], xy.XStep

    in_c = values()
    request.getfixturevalue("decimal_comma")
    assert values() == in_c
    frames, step = in_c
    assert frames[0] == frames[1] and step == 4


def test_false_reaches_an_unsigned_flag(line, axis):
    sim = line[0]
    axis.Enable = False
    assert sim.received()[-1] == "01 16 00 00 00 00 01 16"


def test_true_reaches_an_unsigned_flag(line, axis):
    sim = line[0]
    axis.Enable = True
    axis.Go(True)
    assert sim.received()[-2:] == ["01 15 00 00 00 00 01 15", "01 32 00 01 00 00 01 33"]


@pytest.mark.parametrize("call, hresult, message", [
    (lambda net: net.SendCommand(1, 14), DISP_E_BADPARAMCOUNT, "SendCommand: too few arguments"),
    (lambda net: net.SendCommand(1, 14, 0, 0, 0, 0, 0, 0), DISP_E_BADPARAMCOUNT, "SendCommand: too many arguments"),
    (lambda net: net.SendCommand(1, 70000, 0, 0), DISP_E_TYPEMISMATCH,
     "SendCommand: argument 2 has the wrong type or range"),
    (lambda net: net.SendCommand(1, "x", 0, 0), DISP_E_TYPEMISMATCH,
     "SendCommand: argument 2 has the wrong type or range"),
    (lambda net: setattr(net, "Timeout", "soon"), DISP_E_TYPEMISMATCH,
     "Timeout: argument 1 has the wrong type or range"),
])
def test_refused_arguments_raise_before_anything_is_sent(line, call, hresult, message):
    sim, system, net = line
    with pytest.raises(brenik.Error) as caught:
        call(net)
    assert (caught.value.hresult, str(caught.value), caught.value.code) == (hresult, message, None)
    assert sim.received() == []


def test_python_side_misuse(line):
    sim, system, net = line
    with pytest.raises(AttributeError):
        net.NoSuchMember
    with pytest.raises(AttributeError):
        net.NoSuchMember = 1
    with pytest.raises(TypeError):
        net.SendCommand(1, [14], 0, 0)
    with pytest.raises(ValueError):
        net.SendCommand(1, 2 ** 60, 0, 0)
    with pytest.raises(brenik.Error) as caught:
        brenik.Dispatch("BrenikMotionCtrl.NoSuchClass.1")
    assert caught.value.hresult == -2147221005  # CO_E_CLASSSTRING
    # Names ignore case, as they do from a script host.
    assert net.timeout == net.Timeout


def test_trace_callable_gets_each_line_and_cannot_break_a_call(line, monkeypatch):
    sim, system, net = line
    lines = []
    brenik.trace(lines.append)
    try:
        net.Timeout = 250
    finally:
        brenik.trace(None)
    assert any(l.endswith(" : CTolNetInterface::put_Timeout() - entry\n") for l in lines)
    assert any(l.endswith(" : CTolNetInterface::put_Timeout() - exit\n") for l in lines)
    count = len(lines)
    net.Timeout = 260
    assert len(lines) == count  # switched off

    def broken(line):
        raise RuntimeError("sink failed")
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    brenik.trace(broken)
    try:
        net.Timeout = 270
    finally:
        brenik.trace(None)
    assert net.Timeout == 270
    assert reported and set(reported) == {"sink failed"}


def test_map_port(start_sim, tmp_path):
    sim = start_sim()
    brenik.map_port(3, pathlib.Path(sim.pty))
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    try:
        net.PortName = "COM3"
        assert net.SendCommand(1, 14, 0, 0) == (270, 0, 0)
    finally:
        brenik.map_port(3, "")
    for n in (0, 10):
        with pytest.raises(ValueError):
            brenik.map_port(n, sim.pty)
    with pytest.raises(ValueError, match="NUL"):
        brenik.map_port(3, sim.pty + "\0b")   # never opens the part before the NUL
    with pytest.raises(ValueError) as caught:
        brenik.map_port(3, "socket://")        # the library says what is wrong with the URL
    assert str(caught.value).startswith("map_port: COM3: ")


def test_last_reference_closes_the_port(start_sim):
    start_sim()
    for _ in range(2):  # the port opens exclusively: the second round needs the first one gone
        system = brenik.Dispatch(SYSTEM)
        net = system.NetInterface
        net.NetworkType = "RS232"
        net.PortName = "COM1"
        assert net.SendCommand(1, 14, 0, 0)[0] == 270
        del system, net


def test_a_fetched_member_keeps_its_object_and_the_line(start_sim):
    start_sim()
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    send = net.SendCommand
    del net
    assert send(1, 14, 0, 0) == (270, 0, 0)


@pytest.mark.parametrize("line", ["tty", "socket"], indirect=True)
def test_other_threads_run_while_a_call_waits_and_ctrl_c_ends_the_wait(line):
    sim, system, net = line
    net.Timeout = 60000
    fired = []
    returned = threading.Event()

    def interrupt():
        # This thread gets the interpreter only if the call released it. It
        # fires only while the call still runs, so that no Ctrl-C lands later.
        if sim.wait_received("02 0E 00 00 00 00 02 0E", seconds=30) and not returned.is_set():
            fired.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        thread = threading.Thread(target=interrupt)
        start = time.monotonic()
        thread.start()
        with pytest.raises(KeyboardInterrupt):
            try:
                net.SendCommand(2, 14, 0, 0)
            finally:
                returned.set()
        end = time.monotonic()
        thread.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert fired and fired[0] < end
    assert end - start < 30, "Ctrl-C did not end the wait before its time-out"
    net.Timeout = 300
    assert net.SendCommand(1, 14, 0, 0) == (270, 0, 0)


def test_ctrl_c_ends_an_xy_move_whose_axes_never_finish(start_sim):
    sim = start_sim("--do", "motion,100000")   # a move is done after that many status polls
    system = brenik.Dispatch(SYSTEM)
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    axes = []
    for address in (1, 3):
        ax = brenik.Dispatch(AXIS)
        ax.System = system
        ax.Address = address
        axes.append(ax)
    xy = system.CreateXYTable(*axes)

    def interrupt():
        # The Y axis's Go is the move's last frame before the wait for the axes.
        if sim.wait_received("03 32 00 01 00 00 03 33", seconds=30):
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        thread = threading.Thread(target=interrupt)
        thread.start()
        with pytest.raises(KeyboardInterrupt):
            xy.MoveTo(100, 100)
        thread.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert axes[0].Done == 0, "the move was left, not waited out"
    assert net.SendCommand(1, 14, 0, 0) == (270, 0, 0)


CTRL_C_SCRIPT = r"""
import sys
import brenik
brenik.map_port(1, sys.argv[1])
net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
net.NetworkType = "RS232"
net.PortName = "COM1"
net.Timeout = -1
print("waiting", flush=True)
try:
    net.SendCommand(1, 14, 0, 0)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
if sys.stdin.readline() == "answering\n":
    print(net.SendCommand(1, 14, 0, 0), flush=True)
"""


def test_ctrl_c_ends_a_call_that_waits_without_limit_on_a_silent_line(start_sim, tmp_path):
    sim = start_sim("--control", "--do", "fault,always,noreply")
    script = tmp_path / "wait.py"
    script.write_text(CTRL_C_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, str(script), sim.pty], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(l) for l in child.stdout], daemon=True)
    reader.start()

    def next_line():
        try:
            return lines.get(timeout=60)
        except queue.Empty:
            return "nothing within 60 s"
    try:
        assert next_line() == "waiting\n"
        assert sim.wait_received("01 0E 00 00 00 00 01 0E", seconds=30)
        child.send_signal(signal.SIGINT)
        assert next_line() == "interrupted\n"
        assert sim.command("fault clear") == "ok"
        child.stdin.write("answering\n")
        child.stdin.flush()
        assert next_line() == "(270, 0, 0)\n"
        child.stdin.close()
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join()
        child.stdout.close()
        child.stderr.close()


def test_example_move_runs_to_the_end(start_sim):
    sim = start_sim("--rate", "19200")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(ROOT / "examples/move.py"), sim.pty],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "position 1000"


def test_members_come_from_the_type_information():
    axis = brenik.Dispatch(AXIS)
    names = dir(axis)
    for member in ("MoveAbsolute", "EncoderPosition", "VelocityData", "Parameter", "SetParameter", "Stop"):
        assert member in names
    controller = brenik.Dispatch("BrenikMotionCtrl.TolvaController.1")
    signature = inspect.signature(controller.GetDataLogInfo)
    assert list(signature.parameters) == ["Signal", "AxisNumber", "ipOutAxisNumber", "ipOutPointer", "ipOutLogmask"]
    assert signature.parameters["ipOutPointer"].default is None     # an out-parameter need not be given
    assert signature.parameters["Signal"].default is inspect.Parameter.empty
    text = pydoc.render_doc(controller.GetDataLogInfo, renderer=pydoc.plaintext)
    assert "GetDataLogInfo(Signal: 'int', AxisNumber: 'int'" in text and "method GetDataLogInfo" in text
    assert controller.GetDataLogInfo.__doc__.startswith("method GetDataLogInfo")
    assert inspect.signature(axis.SetParameter).parameters.keys() == {"ParamNum", "value"}
    assert controller.GetDataLogInfo(3, 3) == (3, 15953, 0)
    assert controller.GetDataLogInfo(Signal=15, AxisNumber=2) == (-1, 15936, 0x200)
    assert brenik.describe(controller)["name"] == "TolvaController"
    system = brenik.Dispatch(SYSTEM)
    assert "SystemIdentity" not in dir(system)          # hidden and restricted in the IDL
    assert "SystemIdentity" not in [m["name"] for m in brenik.describe(system)["members"]]


def test_out_parameters_return_on_the_first_call_whatever_the_caller_passed(start_sim):
    sim = start_sim()
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    lines = []
    brenik.trace(lines.append)
    try:
        first = net.SendCommand(1, 14, 0, 0)
        given = net.SendCommand(1, 14, 0, 0, 0)          # a value for Msg: still handed back
        all_given = net.SendCommand(1, 14, 0, 0, 5, 6, 7)
    finally:
        brenik.trace(None)
    assert first == given == all_given == (270, 0, 0)
    entries = [l for l in lines if l.endswith("CTolNetInterface::SendCommand() - entry\n")]
    assert len(entries) == 3, "one call each: nothing refused, nothing probed"
    assert len(sim.received()) == 3


def test_the_stubs_type_check_the_example(tmp_path):
    """mypy checks examples/move.py against the stubs made with the module."""
    if subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0:
        pytest.skip("mypy (Debian package mypy) is not installed")
    folder = pathlib.Path(brenik.__file__).parent
    stubs = folder / "brenik-stubs" / "__init__.pyi"
    assert stubs.exists(), "the stubs sit next to the module"
    env = dict(os.environ)
    if folder.name not in ("site-packages", "dist-packages"):
        # A build tree: mypy finds stub packages only where packages are installed.
        (tmp_path / "brenik.pyi").write_text(stubs.read_text())
        env["MYPYPATH"] = str(tmp_path)
    check = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache")]
    done = subprocess.run(check + [str(ROOT / "examples/move.py")], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    wrong = tmp_path / "wrong.py"
    wrong.write_text('import brenik\naxis = brenik.Dispatch("BrenikMotionCtrl.TolAxis.1")\naxis.MoveAbsolut(1, 0)\n')
    done = subprocess.run(check + [str(wrong)], env=env, capture_output=True, text=True)
    assert '"TolAxis" has no attribute "MoveAbsolut"' in done.stdout
