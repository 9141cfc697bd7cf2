"""BrenikMotion against brenik-sim, without a database: pytango clients on
loopback, the frames checked in the simulator's log."""
import pytest
import tango

from conftest import AXES, wait_for

MOVE_ABSOLUTE, MOVE_RELATIVE, MAX_VELOCITY, GO, JOG, STOP, PARAMETER_PUT = 0x28, 0x29, 0x2A, 0x32, 0x33, 0x3C, 0x96


def frame(address, command, p1=0, p2=0):
    """A request as the simulator logs it: words high byte first, then the two check bytes."""
    b = [address, command, (p1 >> 8) & 0xFF, p1 & 0xFF, (p2 >> 8) & 0xFF, p2 & 0xFF]
    b += [b[0] ^ b[2] ^ b[4], b[1] ^ b[3] ^ b[5]]
    return " ".join(f"{x:02X}" for x in b)


def state_becomes(proxy, state):
    return wait_for(lambda: proxy.state() == state, f"{proxy.name()} {state}")


def test_devices_are_on_and_tell_the_controller(rig):
    sim, server = rig
    for device in ("test/brenik/line", "test/brenik/controller1", "test/brenik/axis1", "test/brenik/axis2"):
        assert server.proxy(device).state() == tango.DevState.ON, server.proxy(device).status()
    line = server.proxy("test/brenik/line")
    assert line.Rate == 115200
    assert "open at 115200" in line.status()
    # A new search finds the controller where the first one left it.
    line.SearchRate()
    assert line.Rate == 115200 and sim.command("rate") == "ok 115200"
    controller = server.proxy("test/brenik/controller1")
    assert controller.SoftwareVersion == 0x00020105
    assert isinstance(controller.SerialNumber, int)


def test_position_write_moves_and_reports_the_change(rig):
    sim, server = rig
    sim.command("motion 1000000")  # the move goes on until told otherwise
    axis = server.proxy("test/brenik/axis1")
    listener = server.proxy("test/brenik/axis1")
    eid = listener.subscribe_event("Position", tango.EventType.CHANGE_EVENT, 1000)
    events = []

    def changed_to(value):
        events.extend(e.attr_value.value for e in listener.get_events(eid) if not e.err)
        return value in events

    try:
        axis.Position = 1500
        assert axis.state() == tango.DevState.MOVING
        # 1500 high word first, then Go with the flags cleared.
        assert sim.sent(1, MOVE_ABSOLUTE) == [frame(1, MOVE_ABSOLUTE, 0, 1500)]
        assert sim.sent(1, GO)[-1].startswith("01 32 00 01 00 00")
        sim.command("motion 0")
        state_becomes(axis, tango.DevState.ON)
        assert axis.Position == 1500
        wait_for(lambda: changed_to(1500), "a change event with the new position")
    finally:
        listener.unsubscribe_event(eid)


def test_stop_during_a_move(rig):
    sim, server = rig
    sim.command("motion 1000000")
    axis = server.proxy("test/brenik/axis1")
    axis.Position = -20000
    assert axis.state() == tango.DevState.MOVING
    axis.Stop()
    assert sim.sent(1, STOP) == [frame(1, STOP)]
    assert axis.state() == tango.DevState.ON


AXIS_COMMANDS = [
    # command, argument, the frame it ends in (the frames before it arm done and go)
    ("MoveRelative", -100, frame(2, 0x29, 0xFFFF, 0xFF9C)),
    ("Jog", -2000, frame(2, 0x33, 0xFFFE)),
    ("SeekLimit", [-1, 500], frame(2, 0x29, 0xFFFF, 0xFE0C)),
    ("SeekLimit", [1, 500], frame(2, 0x29, 0x0000, 0x01F4)),
    ("SeekIndex", [1, 1000], frame(2, 0x46, 0x0000, 0x03E8)),
    ("Enable", None, frame(2, 0x15)),
    ("Disable", None, frame(2, 0x16)),
]


@pytest.mark.parametrize("command, argument, sent", AXIS_COMMANDS)
def test_axis_commands_reach_the_drive(rig, command, argument, sent):
    sim, server = rig
    axis = server.proxy("test/brenik/axis2")
    if argument is None:
        axis.command_inout(command)
    else:
        axis.command_inout(command, argument)
    assert sent in sim.requests()


def test_set_position_counts_from_here(rig):
    sim, server = rig
    axis = server.proxy("test/brenik/axis1")
    axis.SetPosition(500)
    assert sim.sent(1, 0x50) == [frame(1, 0x50)]
    assert axis.Position == 500
    axis.Position = 600
    state_becomes(axis, tango.DevState.ON)
    assert sim.sent(1, MOVE_ABSOLUTE) == [frame(1, MOVE_ABSOLUTE, 0, 100)]
    assert axis.Position == 600


def test_init_starts_devices_again_on_the_same_line(rig):
    sim, server = rig
    line, axis = server.proxy("test/brenik/line"), server.proxy("test/brenik/axis1")
    axis.Init()
    line.Init()
    assert line.state() == tango.DevState.ON and axis.state() == tango.DevState.ON
    axis.Position = 50
    state_becomes(axis, tango.DevState.ON)
    assert axis.Position == 50
    wait_for(lambda: any("Polled attribute name = Position" in p for p in axis.polling_status()),
             "Position polled again")


@pytest.mark.parametrize("inputs, side", [(0x100, "negative"), (0x200, "positive")])
def test_a_limit_switch_turns_the_axis_alarm(rig, inputs, side):
    sim, server = rig
    axis = server.proxy("test/brenik/axis2")
    assert sim.command(f"inputs 2 {inputs:#x}") == "ok"
    assert axis.state() == tango.DevState.ALARM
    assert f"{side} limit switch" in axis.status()
    assert server.proxy("test/brenik/axis1").state() == tango.DevState.ON
    sim.command("inputs 2 0")
    assert axis.state() == tango.DevState.ON


def test_drive_fault_is_fault_on_the_axis_and_alarm_on_the_controller(rig):
    sim, server = rig
    axis, controller = server.proxy("test/brenik/axis1"), server.proxy("test/brenik/controller1")
    assert sim.command("faults 1 0x0081") == "ok"
    assert axis.state() == tango.DevState.FAULT
    assert axis.status() == "Drive fault: Error: UART error\nError: Temperature Fault"
    assert controller.state() == tango.DevState.ALARM
    assert controller.status() == "Error: UART error\nError: Temperature Fault"
    assert server.proxy("test/brenik/axis2").state() == tango.DevState.ON
    sim.command("faults 1 0")
    assert axis.state() == tango.DevState.ON and controller.state() == tango.DevState.ON


def test_unplugged_line_faults_with_its_reason_and_recovers(rig):
    sim, server = rig
    line, axis = server.proxy("test/brenik/line"), server.proxy("test/brenik/axis1")
    assert sim.command("fault always hangup") == "ok"
    with pytest.raises(tango.DevFailed) as failed:
        axis.Position
    text = failed.value.args[0].desc
    assert text.startswith("CTolvaControlSystem: Internal Error(00000039): ")
    # The port's reason names the port.
    assert text.split(": ", 2)[2].startswith(f"COM1 ({sim.pty})")
    assert failed.value.args[0].reason == "BrenikMotion_00000039"
    assert line.state() == tango.DevState.FAULT
    assert f"is lost: COM1 ({sim.pty})" in line.status()
    assert axis.state() == tango.DevState.FAULT
    sim.command("fault clear")
    state_becomes(line, tango.DevState.ON)
    assert axis.state() == tango.DevState.ON
    axis.Position


def test_silent_drive_is_fault_while_the_others_work(start_sim, start_server):
    sim = start_sim("--fault", "3=noreply")
    server = start_server(sim, {"BrenikAxis": ["test/brenik/axis1", "test/brenik/axis3"]})
    silent, working = server.proxy("test/brenik/axis3"), server.proxy("test/brenik/axis1")
    assert silent.state() == tango.DevState.FAULT
    assert "Internal Error(00000039)" in silent.status()
    with pytest.raises(tango.DevFailed):
        silent.Position
    working.Position = 300
    state_becomes(working, tango.DevState.ON)
    assert working.Position == 300
    # The drive answers again: the device starts on a later State read.
    sim.command("fault 3 none")
    state_becomes(silent, tango.DevState.ON)


REFUSED = [
    # device, what is tried, what the refusal says, the command code it would have sent
    ("test/brenik/log1", lambda d: d.write_attribute("AutoTrigger", 2),
     "CTolvaControlSystem: Internal Error(0000001B)", PARAMETER_PUT),
    ("test/brenik/axis1", lambda d: d.Jog(500), "below the device's smallest step", JOG),
    ("test/brenik/axis1", lambda d: d.write_attribute("MaxVelocity", -5.0), "-5 is out of range", MAX_VELOCITY),
    ("test/brenik/table", lambda d: d.Ellipse([0, 0, 2000, 1000]), "has no inside", MOVE_ABSOLUTE),
    ("test/brenik/table", lambda d: d.MoveTo([5]), "MoveTo takes 2 numbers, [x, y]; got 1", MOVE_ABSOLUTE),
    ("test/brenik/axis1", lambda d: d.SeekLimit([0, 100]), "is not a direction", MOVE_RELATIVE),
    ("test/brenik/axis1", lambda d: d.write_attribute("PositiveLimitSwitch", "0:1"), "expected off or INPUT:SENSE",
     PARAMETER_PUT),
]


@pytest.mark.parametrize("device, attempt, text, command", REFUSED)
def test_refused_argument_is_devfailed_and_sends_nothing(start_sim, start_server, device, attempt, text, command):
    sim = start_sim()
    server = start_server(sim, {"BrenikAxis": ["test/brenik/axis1", "test/brenik/axis2"],
                                "BrenikXYTable": ["test/brenik/table"], "BrenikDataLog": ["test/brenik/log1"]})
    before = sim.sent(1, command)
    with pytest.raises(tango.DevFailed) as failed:
        attempt(server.proxy(device))
    assert text in failed.value.args[0].desc
    assert sim.sent(1, command) == before


def test_xy_ellipse_runs_in_the_background_and_stop_ends_it(start_sim, start_server):
    sim = start_sim()
    sim.command("motion 1000000")  # the first point is never reached by itself
    server = start_server(sim, {"BrenikAxis": ["test/brenik/axis1", "test/brenik/axis2"],
                                "BrenikXYTable": ["test/brenik/table"]})
    table, x = server.proxy("test/brenik/table"), server.proxy("test/brenik/axis1")
    assert table.state() == tango.DevState.ON, table.status()
    table.XStep, table.YStep = 10, 10
    table.Ellipse([0, 1000, 2000, 0])
    assert table.state() == tango.DevState.MOVING
    # The path waits at its first point, the top of the ellipse, while
    # another client reads.
    wait_for(lambda: sim.sent(2, MOVE_ABSOLUTE), "the path's first point")
    assert sim.sent(1, MOVE_ABSOLUTE) == [frame(1, MOVE_ABSOLUTE, 0, 1000)]
    assert isinstance(x.Position, int)
    assert table.state() == tango.DevState.MOVING
    table.Stop()
    assert sim.sent(1, STOP) and sim.sent(2, STOP)
    state_becomes(table, tango.DevState.ON)
    assert "Ellipse stopped by Stop" in table.status()
    assert len(sim.sent(1, MOVE_ABSOLUTE)) == 1 and len(sim.sent(2, MOVE_ABSOLUTE)) == 1


def test_data_log_capture_returns_its_samples(start_sim, start_server):
    sim = start_sim()
    server = start_server(sim, {"BrenikDataLog": ["test/brenik/log1"]})
    log = server.proxy("test/brenik/log1")
    log.Samples = 5
    log.Capture()
    assert sim.sent(1, 0xC8)  # the trigger
    wait_for(lambda: log.state() == tango.DevState.ON, "the capture to be read")
    for channel in range(3):
        recorded = [int(sim.command(f"sample 1 {channel} {i}").split()[1]) for i in range(5)]
        assert list(getattr(log, f"Channel{channel}")) == recorded
    assert log.Progress == 100
    assert "Captured 5 samples" in log.status()


def test_polls_that_would_take_too_much_of_the_line_are_slowed_and_said(start_sim, start_server):
    sim = start_sim()
    server = start_server(sim, AXES, "--poll-budget", "1")
    status = server.proxy("test/brenik/axis1").status()
    assert "Polling: the configured polling periods would take" in status
    assert "within 1%" in status
