"""brenikctl mqtt against a mosquitto of its own and brenik-sim."""
import json
import os
import signal
import statistics
import subprocess
import time

import pytest

from conftest import ENCODER_POSITION, GO, MOTION, MOVE_ABSOLUTE, STOP, Broker, Sim, figure, wait_for


def online(watcher, line="L1"):
    wait_for(lambda: any(m[2] == b"online" for m in watcher.got(f"brenik/{line}/status")),
             what=f"brenik/{line}/status online")


def state_of(watcher, address, line="L1"):
    return watcher.last_json(f"brenik/{line}/{address}/state")


def reply_to(watcher, topic, since, what):
    found = wait_for(lambda: watcher.json(topic, since), what=what)
    return found[-1]


def test_retained_state_of_each_axis_for_every_client(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1", "2")
    first = watchers(broker, "brenik/L1/#")
    online(first)
    wait_for(lambda: state_of(first, 1) and state_of(first, 2), what="both states")
    # A subscriber that comes later gets the retained state at once: the
    # broker's tool, and a second library client.
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "brenik/L1/+/state",
                          "-v", "-C", "2", "-W", "20"], capture_output=True, text=True, timeout=30)
    got = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert set(got) == {"brenik/L1/1/state", "brenik/L1/2/state"}, out.stdout + out.stderr
    second = watchers(broker, "brenik/L1/+/state", "brenik/L1/line")
    wait_for(lambda: len({m[1] for m in second.got() if m[3]}) == 3, what="retained messages at the second client")
    for address in (1, 2):
        state = json.loads(got[f"brenik/L1/{address}/state"])
        assert state["address"] == address
        assert state["error"] is None
        assert {"position", "setpoint", "done", "enable", "limits", "index", "faults"} <= set(state)
        assert state["limits"] == {"negative": False, "positive": False}
        assert second.json(f"brenik/L1/{address}/state")[0] == state
    assert second.json("brenik/L1/line")[0] == {"alive": True, "rate": 115200, "reason": None}


def test_state_is_published_on_change_only(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1")
    w = watchers(broker, "brenik/L1/1/state")
    wait_for(lambda: (state_of(w, 1) or {}).get("faults"), what="a first whole state")
    count = len(w.got())
    polled = len(sim.requests({ENCODER_POSITION}, address=1))
    wait_for(lambda: len(sim.requests({ENCODER_POSITION}, address=1)) >= polled + 10, what="ten more polls")
    assert len(w.got()) == count, "an unchanged state was published again"


def test_the_poll_takes_at_most_half_of_the_line(folder, broker, bridges, watchers):
    # Frames at their time on the wire: eight axes take longer than the
    # period asked for, so the bound is the line's half, not the rate.
    sim = Sim(folder, ["--wire-timing"])
    try:
        bridges(folder, sim, broker, "--poll-hz", "100")
        w = watchers(broker, "brenik/L1/8/state")
        wait_for(lambda: state_of(w, 8), what="the eighth axis's state")
        since = len(sim.frames())
        wait_for(lambda: len(sim.requests({ENCODER_POSITION}, address=1, since=since)) >= 12, what="a dozen cycles")
        frames = sim.frames()[since:]
        starts = [i for i, f in enumerate(frames) if f.to_device and f.command == ENCODER_POSITION and f.address == 1]
        busy = 0
        for a, b in zip(starts, starts[1:]):
            cycle = frames[a:b]
            busy += max(f.time_ms for f in cycle if not f.to_device) - cycle[0].time_ms
        window = frames[starts[-1]].time_ms - frames[starts[0]].time_ms
        assert busy / window <= 0.55, f"the poll took {busy} ms of {window} ms"
    finally:
        sim.stop()


def test_state_follows_the_line_faults_with_their_texts(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1")
    w = watchers(broker, "brenik/L1/#")
    wait_for(lambda: (state_of(w, 1) or {}).get("faults"), what="a first state")
    sim.control("faults 1 0x181")
    sim.control("inputs 1 0x100")
    state = wait_for(lambda: (s := state_of(w, 1)) and s["faults"]["word"] == 0x181 and s["limits"]["negative"] and s,
                     what="the fault word and the negative limit")
    assert state["faults"]["texts"] == ["Error: Fatal System Error", "Error: UART error", "Error: Temperature Fault"]


def test_only_the_axes_that_answer_are_bridged(folder, broker, bridges, watchers):
    sim = Sim(folder, ["--fault", "3=noreply"])
    try:
        bridge = bridges(folder, sim, broker, "--scan-to", "4", line_options=["--timeout", "100"])
        w = watchers(broker, "brenik/L1/#")
        wait_for(lambda: all(state_of(w, a) for a in (1, 2, 4)), what="the states of axes 1, 2 and 4")
        assert not w.got("brenik/L1/3/state")
        assert "axes 1 2 4" in bridge.output()
    finally:
        sim.stop()


def test_a_move_command_reaches_the_line_and_the_state(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1", "2", "--allow-commands")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    wait_for(lambda: state_of(w, 1), what="a first state")
    since = w.count()
    w.publish("brenik/L1/1/cmd", json.dumps({"op": "move", "position": 1500, "id": "a1"}))
    reply = reply_to(w, "brenik/L1/1/reply", since, "the reply")
    assert reply == {"ok": True, "op": "move", "id": "a1", "result": "axis 1 moving to 1500"}
    moves = sim.requests({MOVE_ABSOLUTE}, address=1)
    assert [f.value for f in moves] == [1500]
    assert sim.requests({GO}, address=1)
    wait_for(lambda: state_of(w, 1)["position"] == 1500 and state_of(w, 1)["done"], what="position 1500, done")
    # The words form, for mosquitto_pub users, and a relative move.
    since = w.count()
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", "brenik/L1/2/cmd",
                    "-m", "move_relative -250"], check=True, timeout=20)
    assert reply_to(w, "brenik/L1/2/reply", since, "the reply")["ok"] is True
    wait_for(lambda: state_of(w, 2)["position"] == -250, what="axis 2 at -250")


# (topic level, payload, part of the refusal); nothing of these reaches the line.
REFUSED = [
    ("1", "move 12x", "'12x' is not a whole number; give a position"),
    ("1", "move 99999999999", "99999999999 is out of range; give a position"),
    ("1", "move 1.5", "'1.5' is not a whole number"),
    ("1", '{"op": "move", "position": 2.5}', "'2.5' is not a whole number"),
    ("1", "move", "'' is not a whole number"),
    ("1", "jog 500", "below the device's smallest step of 1000"),
    ("1", "jog 40000000", "out of range; give a velocity"),
    ("1", "fly 1", "unknown command 'fly'"),
    ("1", '{"position": 5}', "a command needs \"op\""),
    ("1", "move 1 2", "a command is JSON"),
    ("9", "stop", "axis 9 is not one of this bridge's axes"),
    ("x1", "stop", "'x1' is not an address of this line"),
    (None, "move 5", "only stop goes to every axis"),
]


def test_refused_commands_send_nothing(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1", "--allow-commands")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    wait_for(lambda: state_of(w, 1), what="a first state")
    for level, payload, refusal in REFUSED:
        topic = "brenik/L1/cmd" if level is None else f"brenik/L1/{level}/cmd"
        reply_topic = "brenik/L1/reply" if level is None else f"brenik/L1/{level}/reply"
        since = w.count()
        w.publish(topic, payload)
        reply = reply_to(w, reply_topic, since, f"the reply to {payload!r}")
        assert reply["ok"] is False and refusal in reply["error"], (payload, reply)
    assert not sim.requests(MOTION)


def test_a_command_the_line_fails_is_answered_with_the_catalogue_error(folder, broker, bridges, watchers):
    sim = Sim(folder, ["--fault", "2=noreply"])
    try:
        bridges(folder, sim, broker, "--axes", "1", "2", "--allow-commands", line_options=["--timeout", "100"])
        w = watchers(broker, "brenik/L1/#")
        online(w)
        wait_for(lambda: (state_of(w, 2) or {}).get("error"), what="axis 2's poll failure")
        since = w.count()
        w.publish("brenik/L1/2/cmd", "move 100")
        reply = reply_to(w, "brenik/L1/2/reply", since, "the reply")
        assert reply["ok"] is False
        # With the port's reason where the transport gives one.
        catalogue = "axis 2 MoveAbsolute failed: CTolvaControlSystem: Internal Error(0000002B)"
        assert reply["error"] in (catalogue, catalogue + ": no reply from address 2 within 100 ms"), reply
    finally:
        sim.stop()


def test_with_commands_off_every_command_is_refused_and_nothing_sent(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    wait_for(lambda: state_of(w, 1), what="a first state")
    for topic, payload in [("brenik/L1/1/cmd", "move 100"), ("brenik/L1/1/cmd", "move_relative 5"),
                           ("brenik/L1/1/cmd", "jog 5000"), ("brenik/L1/1/cmd", "enable"),
                           ("brenik/L1/1/cmd", "disable"), ("brenik/L1/1/cmd", "stop"), ("brenik/L1/cmd", "stop")]:
        since = w.count()
        w.publish(topic, payload)
        reply = reply_to(w, topic.replace("/cmd", "/reply"), since, f"the reply to {payload!r}")
        assert reply["ok"] is False and reply["error"].startswith("commands are off"), reply
    assert not sim.requests(MOTION)


def test_stop_on_the_line_stops_every_axis_with_no_poll_between(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1", "2", "3", "--allow-commands")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    wait_for(lambda: state_of(w, 3), what="a first state")
    sim.control("motion 0 600000")  # moves that end only when stopped
    for address in (1, 3):
        since = w.count()
        w.publish(f"brenik/L1/{address}/cmd", "move 5000")
        assert reply_to(w, f"brenik/L1/{address}/reply", since, "the move's reply")["ok"] is True
    wait_for(lambda: state_of(w, 1)["setpoint"] == 5000 and state_of(w, 3)["setpoint"] == 5000
             and not state_of(w, 1)["done"] and not state_of(w, 3)["done"], what="both axes moving")
    since = w.count()
    w.publish("brenik/L1/cmd", json.dumps({"op": "stop"}))
    reply = reply_to(w, "brenik/L1/reply", since, "the stop's reply")
    assert reply == {"ok": True, "op": "stop", "result": "Stop sent to 3 axes"}
    requests = sim.requests()
    stops = [i for i, f in enumerate(requests) if f.command == STOP]
    assert len(stops) == 3 and stops == list(range(stops[0], stops[0] + 3)), "a poll came between the Stops"
    # The axes set moving first.
    assert [requests[i].address for i in stops] == [1, 3, 2]
    wait_for(lambda: state_of(w, 1)["done"] and state_of(w, 3)["done"], what="both axes stopped on the state topics")


def test_a_command_asked_for_before_a_stop_never_reaches_the_line_after_it(folder, broker, bridges, watchers):
    # Axis 2 never answers, so its poll holds the line for the whole time-out:
    # a move and then a Stop for axis 1 both wait behind it, and the Stop goes
    # ahead in the gate.
    sim = Sim(folder, ["--fault", "2=noreply"])
    try:
        bridges(folder, sim, broker, "--axes", "1", "2", "--allow-commands", line_options=["--timeout", "5000"])
        w = watchers(broker, "brenik/L1/#")
        online(w)
        wait_for(lambda: state_of(w, 1), what="a first state")

        def polling_axis_2():
            frames = sim.frames()
            return frames and frames[-1].to_device and frames[-1].address == 2

        wait_for(polling_axis_2, what="axis 2's poll in flight")
        since = w.count()
        w.publish("brenik/L1/1/cmd", "move 700")
        w.publish("brenik/L1/1/cmd", "stop")
        wait_for(lambda: len(w.json("brenik/L1/1/reply", since)) == 2, what="both replies")
        move, stop = sorted(w.json("brenik/L1/1/reply", since), key=lambda r: r["op"])
        assert stop["ok"] is True, stop
        assert move["ok"] is False and "a Stop was asked for after it" in move["error"], move
        assert sim.requests({STOP}, address=1) and not sim.requests({MOVE_ABSOLUTE, GO}, address=1)
    finally:
        sim.stop()


def test_the_will_says_offline_when_the_bridge_is_killed(folder, broker, sim, bridges, watchers):
    bridge = bridges(folder, sim, broker, "--axes", "1")
    w = watchers(broker, "brenik/L1/status")
    online(w)
    since = w.count()
    bridge.end(signal.SIGKILL)
    wait_for(lambda: any(m[2] == b"offline" for m in w.got(since=since)), what="the will")
    # Retained: a client that comes later reads it too.
    late = watchers(broker, "brenik/L1/status")
    wait_for(lambda: late.got() and late.got()[-1][2] == b"offline", what="the retained will")


def test_a_clean_end_says_offline_and_stops_what_the_commands_started(folder, broker, sim, bridges, watchers):
    bridge = bridges(folder, sim, broker, "--axes", "1", "--allow-commands")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    since = w.count()
    w.publish("brenik/L1/1/cmd", "jog 3000")
    assert reply_to(w, "brenik/L1/1/reply", since, "the jog's reply")["ok"] is True
    before = len(sim.requests({STOP}))
    assert bridge.end(signal.SIGTERM) == 0
    assert len(sim.requests({STOP}, address=1)) == before + 1
    wait_for(lambda: w.got("brenik/L1/status")[-1][2] == b"offline", what="offline")


def test_after_a_broker_restart_the_bridge_reconnects_and_publishes_again(folder, broker, sim, bridges, watchers):
    bridge = bridges(folder, sim, broker, "--axes", "1", "2", "--allow-commands")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    wait_for(lambda: state_of(w, 2), what="a first state")
    broker.stop()
    broker.start()  # empty: no retained message survives
    started = time.monotonic()
    after = watchers(broker, "brenik/L1/#")
    wait_for(lambda: any(m[2] == b"online" for m in after.got("brenik/L1/status")) and state_of(after, 1)
             and state_of(after, 2) and after.got("brenik/L1/line"), timeout=30, what="the state published again")
    figure("reconnect after a broker restart", f"{time.monotonic() - started:.2f} s to the state published again")
    # Commands are taken again too: the subscriptions were made again.
    since = after.count()
    after.publish("brenik/L1/1/cmd", "move 300")
    assert reply_to(after, "brenik/L1/1/reply", since, "the reply")["ok"] is True
    assert bridge.output().count("connected to") >= 2


def test_a_dead_line_is_published_with_the_ports_reason(folder, broker, sim, bridges, watchers):
    bridges(folder, sim, broker, "--axes", "1", line_options=["--timeout", "200"])
    w = watchers(broker, "brenik/L1/#")
    wait_for(lambda: (w.last_json("brenik/L1/line") or {}).get("alive"), what="a live line")
    sim.stop()
    line = wait_for(lambda: (l := w.last_json("brenik/L1/line")) and not l["alive"] and l, what="a dead line")
    assert "COM1" in line["reason"], line
    assert state_of(w, 1)["error"], state_of(w, 1)


def test_a_line_that_cannot_be_opened_is_published_dead_with_the_ports_reason(folder, broker, bridges, watchers):
    class Missing:
        line = str(folder / "no-such-tty")

    bridges(folder, Missing, broker, "--axes", "1")
    w = watchers(broker, "brenik/L1/#")
    online(w)
    line = wait_for(lambda: w.last_json("brenik/L1/line"), what="the line's state")
    assert line == {"alive": False, "reason": f"COM1 ({Missing.line}): No such file or directory"}


def test_user_name_and_password_go_to_the_broker(folder, sim, bridges, watchers):
    passwords = folder / "passwords"
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(passwords), "bridge", "s3cret"], check=True, timeout=20)
    os.chmod(passwords, 0o600)
    broker = Broker(folder, f"allow_anonymous false\npassword_file {passwords}\n")
    try:
        secret = folder / "secret"
        secret.write_text("s3cret\n")
        wrong = folder / "wrong"
        wrong.write_text("nope\n")
        refused = bridges(folder, sim, broker, "--axes", "1", "--username", "bridge", "--password-file", str(wrong),
                          name="L2")
        wait_for(lambda: "not authorized" in refused.output().lower() or "bad user" in refused.output().lower(),
                 what="the broker's refusal in the bridge's output")
        refused.end()
        bridges(folder, sim, broker, "--axes", "1", "--username", "bridge", "--password-file", str(secret))
        import paho.mqtt.client as paho
        got = []
        c = paho.Client(client_id="checker")
        c.username_pw_set("bridge", "s3cret")
        c.on_message = lambda client, userdata, m: got.append((m.topic, m.payload))
        c.on_connect = lambda client, userdata, flags, rc: client.subscribe("brenik/L1/status", 1)
        c.connect("127.0.0.1", broker.port)
        c.loop_start()
        try:
            wait_for(lambda: ("brenik/L1/status", b"online") in got, what="online with the password")
        finally:
            c.loop_stop()
            c.disconnect()
    finally:
        broker.stop()


def make_certificates(folder):
    """A certificate authority of the test's own, and the broker's certificate
    from it for 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    ca, ca_key, key, csr, cert = (folder / n for n in ("ca.crt", "ca.key", "broker.key", "broker.csr", "broker.crt"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test authority",
            "-keyout", str(ca_key), "-out", str(ca))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(csr))
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-days", "2",
            "-extfile", str(folder / "san.ext"), "-out", str(cert))
    return ca, cert, key


def test_tls_to_the_broker_with_its_certificate_checked(folder, sim, bridges, watchers):
    ca, cert, key = make_certificates(folder)
    broker = Broker(folder, f"allow_anonymous true\ncafile {ca}\ncertfile {cert}\nkeyfile {key}\n")
    try:
        tls = type("TlsBroker", (), {"uri": f"ssl://127.0.0.1:{broker.port}", "port": broker.port})
        # Without the authority that signed it, the broker's certificate is
        # not trusted, and the bridge never comes online.
        untrusted = bridges(folder, sim, tls, "--axes", "1", name="L2")
        w = watchers(broker, "brenik/+/status", ca=ca)
        wait_for(lambda: "certificate verify failed" in untrusted.output(), what="the refused TLS connection")
        untrusted.end()
        assert not w.got("brenik/L2/status")
        bridges(folder, sim, tls, "--axes", "1", "--ca-file", str(ca))
        online(w)
    finally:
        broker.stop()


# ---- Sparkplug B ---------------------------------------------------------------

NODE_METRICS = {"bdSeq": "UInt64", "Node Control/Rebirth": "Boolean", "Line/Alive": "Boolean",
                "Line/Reason": "String", "Line/Rate": "Int32", "Command/Stop All": "Boolean",
                "Command/Result": "String"}
DEVICE_METRICS = {"Position": "Int32", "Setpoint": "Int32", "Done": "Boolean", "Enable": "Boolean",
                  "Limits/Negative": "Boolean", "Limits/Positive": "Boolean", "Index": "Boolean",
                  "Faults/Word": "Int32", "Faults/Texts": "String", "Error": "String", "Command/Move": "Int32",
                  "Command/Move Relative": "Int32", "Command/Jog": "Int32", "Command/Stop": "Boolean",
                  "Command/Enable": "Boolean", "Command/Result": "String"}
NODE = "spBv1.0/G1/{}/brenik-L1"


def decoded(w, sparkplug, topic, since=0):
    return [sparkplug.decode(m[2]) for m in w.got(topic, since)]


def metrics(payload):
    return {m["name"]: m for m in payload["metrics"]}


def device_value(w, sparkplug, address, name, since=0):
    """The last value of a device metric in its births and data since."""
    value = None
    for m in w.got(f"spBv1.0/G1/+/brenik-L1/axis{address}", since):
        if "/DBIRTH/" in m[1] or "/DDATA/" in m[1]:
            found = metrics(sparkplug.decode(m[2])).get(name)
            if found:
                value = found["value"]
    return value


def write(sparkplug, name, type_, value):
    return sparkplug.encode({"timestamp": int(time.time() * 1000),
                             "metrics": [{"name": name, "type": type_, "value": value}]})


def test_sparkplug_births_data_rebirth_and_death(folder, broker, sim, bridges, watchers, sparkplug):
    bridge = bridges(folder, sim, broker, "--axes", "1", "2", "--allow-commands", "--sparkplug", "G1")
    w = watchers(broker, "spBv1.0/G1/#")
    wait_for(lambda: len(w.got("spBv1.0/G1/DBIRTH/#")) == 2, what="both DBIRTHs")
    nbirth = decoded(w, sparkplug, NODE.format("NBIRTH"))[0]
    node = metrics(nbirth)
    assert {n: m["type"] for n, m in node.items()} == NODE_METRICS
    assert nbirth["seq"] == 0 and node["Line/Alive"]["value"] is True and node["Node Control/Rebirth"]["value"] is False
    bd_seq = node["bdSeq"]["value"]
    for address in (1, 2):
        [dbirth] = decoded(w, sparkplug, f"spBv1.0/G1/DBIRTH/brenik-L1/axis{address}")
        assert {n: m["type"] for n, m in metrics(dbirth).items()} == DEVICE_METRICS
        assert all("timestamp" in m for m in dbirth["metrics"])

    # A DCMD write moves the axis; its data follow as DDATA.
    since = w.count()
    w.publish(NODE.format("DCMD") + "/axis1", write(sparkplug, "Command/Move", "Int32", -700))
    wait_for(lambda: device_value(w, sparkplug, 1, "Position", since) == -700, what="DDATA with Position -700")
    assert [f.value for f in sim.requests({MOVE_ABSOLUTE}, address=1)] == [-700]
    assert device_value(w, sparkplug, 1, "Command/Result", since) == "axis 1 moving to -700"
    # seq counts every message of the node from its birth, wrapping at 256.
    seqs = [sparkplug.decode(m[2])["seq"] for m in w.got() if m[1].split("/")[2] in ("NBIRTH", "DBIRTH", "NDATA", "DDATA")]
    assert seqs == [n % 256 for n in range(len(seqs))], seqs

    # Rebirth: new births in the same session, so the same bdSeq.
    since = w.count()
    w.publish(NODE.format("NCMD"), write(sparkplug, "Node Control/Rebirth", "Boolean", True))
    wait_for(lambda: len(w.got("spBv1.0/G1/DBIRTH/#", since)) == 2, what="the DBIRTHs of the rebirth")
    [again] = decoded(w, sparkplug, NODE.format("NBIRTH"), since)
    assert again["seq"] == 0 and metrics(again)["bdSeq"]["value"] == bd_seq
    assert metrics(decoded(w, sparkplug, "spBv1.0/G1/DBIRTH/brenik-L1/axis1", since)[0])["Position"]["value"] == -700
    assert "connected to" in bridge.output() and bridge.output().count("-spb") == 1, "the rebirth reconnected"

    # The will is NDEATH, with the session's bdSeq.
    since = w.count()
    bridge.end(signal.SIGKILL)
    [death] = wait_for(lambda: decoded(w, sparkplug, NODE.format("NDEATH"), since), what="NDEATH")
    assert metrics(death)["bdSeq"]["value"] == bd_seq


def test_sparkplug_a_new_session_counts_bdseq_on(folder, broker, sim, bridges, watchers, sparkplug):
    bridges(folder, sim, broker, "--axes", "1", "--sparkplug", "G1")
    w = watchers(broker, "spBv1.0/G1/#")
    wait_for(lambda: w.got("spBv1.0/G1/DBIRTH/#"), what="a DBIRTH")
    first = metrics(decoded(w, sparkplug, NODE.format("NBIRTH"))[0])["bdSeq"]["value"]
    broker.stop()
    broker.start()
    after = watchers(broker, "spBv1.0/G1/#")
    wait_for(lambda: after.got("spBv1.0/G1/DBIRTH/#"), timeout=30, what="births after the broker's restart")
    assert metrics(decoded(after, sparkplug, NODE.format("NBIRTH"))[0])["bdSeq"]["value"] == (first + 1) % 256


def test_sparkplug_writes_are_refused_when_commands_are_off(folder, broker, sim, bridges, watchers, sparkplug):
    bridges(folder, sim, broker, "--axes", "1", "--sparkplug", "G1")
    w = watchers(broker, "spBv1.0/G1/#")
    wait_for(lambda: w.got("spBv1.0/G1/DBIRTH/#"), what="a DBIRTH")
    for name, type_, value in [("Command/Move", "Int32", 500), ("Command/Jog", "Int32", 5000),
                               ("Command/Enable", "Boolean", True), ("Command/Stop", "Boolean", True)]:
        since = w.count()
        w.publish(NODE.format("DCMD") + "/axis1", write(sparkplug, name, type_, value))
        result = wait_for(lambda: device_value(w, sparkplug, 1, "Command/Result", since), what=f"{name}'s result")
        assert result.startswith("refused: commands are off"), result
    assert not sim.requests(MOTION)


def test_sparkplug_writes_the_node_does_not_take_are_refused(folder, broker, sim, bridges, watchers, sparkplug):
    bridges(folder, sim, broker, "--axes", "1", "--allow-commands", "--sparkplug", "G1")
    w = watchers(broker, "spBv1.0/G1/#")
    wait_for(lambda: w.got("spBv1.0/G1/DBIRTH/#"), what="a DBIRTH")
    for name, type_, value, refusal in [
            ("Position", "Int32", 5, "refused: Position cannot be written"),
            ("Command/Move", "Double", 1.5, "refused: '1.5' is not a whole number"),
            ("Command/Move", "Boolean", True, "refused: Command/Move takes a number"),
            ("Command/Jog", "Int32", 10, "refused: 10 is below the device's smallest step"),
            ("Command/Enable", "Int32", 1, "refused: Command/Enable takes true or false")]:
        since = w.count()
        w.publish(NODE.format("DCMD") + "/axis1", write(sparkplug, name, type_, value))
        result = wait_for(lambda: device_value(w, sparkplug, 1, "Command/Result", since), what=f"{name}'s result")
        assert result.startswith(refusal), (name, result)
    since = w.count()
    w.publish(NODE.format("DCMD") + "/axis7", write(sparkplug, "Command/Stop", "Boolean", True))
    result = wait_for(lambda: [metrics(p)["Command/Result"]["value"] for p in decoded(w, sparkplug, NODE.format("NDATA"), since)
                               if "Command/Result" in metrics(p)], what="the node's result")
    assert result == ["refused: no device axis7 on this node"]
    assert not sim.requests(MOTION)


# ---- figures ---------------------------------------------------------------------


@pytest.mark.parametrize("wire", [False, True], ids=["pty", "wire-timing"])
def test_figures_publish_latency_and_cpu(folder, broker, bridges, watchers, wire):
    # The default rates and the default axes: all eight the scan finds; with
    # wire timing each frame takes its time on a real line at 115200 baud.
    sim = Sim(folder, ["--wire-timing"] if wire else [])
    try:
        measure(folder, sim, broker, bridges, watchers, "frames at their wire time" if wire else "pty")
    finally:
        sim.stop()


IDLE_WINDOW_REQUESTS = 2000  # about five seconds of polls at the default rates, on an idle machine


def measure(folder, sim, broker, bridges, watchers, line):
    bridge = bridges(folder, sim, broker, "--allow-commands")
    w = watchers(broker, "brenik/L1/1/state", "brenik/L1/1/reply")
    wait_for(lambda: state_of(w, 1), what="a first state")
    ticks = os.sysconf("SC_CLK_TCK")

    def cpu_seconds():
        fields = open(f"/proc/{bridge.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks

    # At rest the window is a number of the bridge's own polls, not a time: a
    # busy machine makes it longer, never shorter.
    polls = len(sim.requests())
    c0, t0 = cpu_seconds(), time.monotonic()
    wait_for(lambda: len(sim.requests()) >= polls + IDLE_WINDOW_REQUESTS, timeout=120, what="the polls at rest")
    idle = (cpu_seconds() - c0) / (time.monotonic() - t0)

    # A series of moves, each a new position on the line; each state message
    # against the reply frame that first carried its position, both on the
    # monotonic clock.
    since = w.count()
    c0, t0 = cpu_seconds(), time.monotonic()
    targets = [100 * (n + 1) for n in range(30)]
    for target in targets:
        w.publish("brenik/L1/1/cmd", f"move {target}")
        wait_for(lambda: state_of(w, 1)["position"] == target, what=f"position {target}")
    moving = (cpu_seconds() - c0) / (time.monotonic() - t0)
    frames = sim.frames()
    first_seen = {}
    for asked, answer in zip(frames, frames[1:]):
        if asked.to_device and asked.command == ENCODER_POSITION and asked.address == 1 and not answer.to_device:
            first_seen.setdefault(answer.value, answer.time_ms)
    first_message = {}
    for t, topic, payload, _ in w.got("brenik/L1/1/state", since):
        first_message.setdefault(json.loads(payload)["position"], t * 1000)
    latencies = sorted(first_message[p] - first_seen[p] for p in targets)
    figure("publish latency, position read on the line to the subscriber",
           f"median {statistics.median(latencies):.1f} ms, 95th percentile "
           f"{latencies[int(0.95 * (len(latencies) - 1))]:.1f} ms, max {latencies[-1]:.1f} ms "
           f"over {len(latencies)} moves (8 axes, 20 polls a second at most, 115200 baud, {line})")
    figure(f"bridge CPU at the default rates (8 axes, 20 polls a second, {line})",
           f"{idle * 100:.1f}% of one core at rest, {moving * 100:.1f}% while moves are commanded and published")
