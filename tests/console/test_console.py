"""brenikctl console: the page in headless Chromium against the simulator, and
the server's guards against requests that must change nothing."""
import base64
import os
import statistics
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import (GO, HEARTBEAT_LAPSE_MS, LOGS, MOVE_ABSOLUTE, MOVE_RELATIVE, STOP, Console, ask_control, figure,
                      make_browser, wait_for)


def live_position(browser, axis=1):
    """The axis's position on the page, once it shows one."""
    shown = text(browser, f"axis-{axis}-pos")
    return shown is not None and shown.lstrip("-").isdigit() and int(shown)


def open_page(browser, console):
    browser.get(console.url)
    WebDriverWait(browser, 10).until(lambda b: b.find_element(By.ID, "control-state").text == "in control")
    WebDriverWait(browser, 10).until(lambda b: live_position(b) is not False)


def text(browser, element_id):
    """The element's text, read in the page: the page redraws, so no element is held."""
    return browser.execute_script(
        "const e = document.getElementById(arguments[0]); return e ? e.innerText : null", element_id)


def click(browser, selector):
    browser.find_element(By.CSS_SELECTOR, selector).click()


def job_done(browser, name):
    s = browser.execute_script("return window.brenik.state && window.brenik.state.job")
    return s and s["name"] == name and not s["running"] and s


# ---- the page ------------------------------------------------------------------

def test_page_shows_live_position_soon_after_start(folder, browser, console):
    """From the start of `brenikctl console --sim` to a position on the page (a figure, not a limit)."""
    # A browser's first page costs it a second or two of its own start.
    open_page(browser, console)
    sub = folder / "first"
    sub.mkdir()
    c = Console(sub)
    try:
        browser.get(c.url)
        WebDriverWait(browser, 10, poll_frequency=0.01).until(lambda b: live_position(b) is not False)
        shown = time.monotonic()
        polled = c.state()["firstPositionMs"]
        figure("time from brenikctl console --sim to the first live position on the page",
               f"{(shown - c.started) * 1000:.0f} ms (the console's first poll {polled} ms after its start)")
    finally:
        c.stop_cleanly()


def test_scan_reads_the_controller(console, browser):
    open_page(browser, console)
    click(browser, "#scan")
    WebDriverWait(browser, 10).until(lambda b: b.find_elements(By.CSS_SELECTOR, "#controller-1 .serial"))
    assert text(browser, "line-rate") == "115200"
    progress = text(browser, "search-progress")
    assert "answered" in progress
    controller = text(browser, "controller-1")
    assert "faults 0x00000005" in controller and "digital in" in controller and "analog in" in controller
    texts = browser.execute_script(
        "return Array.from(document.querySelectorAll('#controller-1 .faults li'), e => e.textContent)")
    assert len(texts) == 2 and all(texts), texts


def test_step_and_jog_move_the_axis_on_the_page(console, browser):
    open_page(browser, console)
    before = live_position(browser)
    browser.find_element(By.ID, "step").clear()
    browser.find_element(By.ID, "step").send_keys("250")
    click(browser, '#axis-1 button[data-op="step+"]')
    WebDriverWait(browser, 10).until(lambda b: text(b, "axis-1-pos") == str(before + 250))
    assert [f.value for f in console.requests(MOVE_RELATIVE, 1)][-1] == 250
    click(browser, '#axis-1 button[data-op="jog+"]')
    wait_for(lambda: console.requests(51, 1), what="the Jog frame")
    click(browser, '#axis-1 button[data-op="stop"]')
    wait_for(lambda: console.requests(STOP, 1), what="the Stop frame")


def test_ellipse_is_previewed_then_drawn_over_its_track(console, browser):
    open_page(browser, console)
    Select(browser.find_element(By.ID, "xy-shape")).select_by_value("ellipse")
    field = browser.find_element(By.ID, "xy-args")
    field.clear()
    field.send_keys("0 1000 2000 0")
    click(browser, "#xy-preview")
    preview = WebDriverWait(browser, 10).until(lambda b: b.execute_script("return window.brenik.preview.length"))
    since = len(console.frames())
    click(browser, "#xy-run")
    job = WebDriverWait(browser, 60).until(lambda b: job_done(b, "ellipse"))
    assert not job["error"], job
    xy = browser.execute_script("return window.brenik.state.xy")
    # What the page previewed is what went to the X axis, and the track was seen.
    assert len(xy["commanded"]) == preview
    assert [p[0] for p in xy["commanded"]] == [f.value for f in console.requests(MOVE_ABSOLUTE, 1, since)]
    assert len(xy["track"]) > 10


def test_data_log_capture_is_plotted_and_downloadable(console, browser):
    open_page(browser, console)
    browser.find_element(By.ID, "dl-samples").clear()
    browser.find_element(By.ID, "dl-samples").send_keys("50")
    click(browser, "#dl-capture")
    WebDriverWait(browser, 20).until(lambda b: job_done(b, "data log"))
    points = WebDriverWait(browser, 10).until(
        lambda b: b.execute_script("const p = window.brenik.datalogPlot; return p && p.data[1].length"))
    assert points == 50
    assert console.requests(200)  # TriggerDataLog
    status, csv = console.http("GET", "/api/datalog.csv")
    rows = csv.splitlines()
    sample_time = browser.execute_script("return window.brenik.datalogPlot.axes[0].label")
    assert sample_time.startswith("sample index (sample time setting ")
    assert status == 200 and len(rows) == 51
    assert rows[0] == sample_time + ",channel0 (signal 1),channel1 (signal 2)", rows[0]
    assert [int(r.split(",")[0]) for r in rows[1:]] == list(range(50))


def test_screenshot(console, browser):
    open_page(browser, console)
    # A path on the table and some trace, so that the picture shows the page at work.
    click(browser, "#xy-preview")
    click(browser, "#xy-run")
    WebDriverWait(browser, 60).until(lambda b: job_done(b, "ellipse"))
    LOGS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(LOGS / "console.png"))
    # A smaller one of the whole page, of the size the README shows.
    size = browser.execute_script("return [document.documentElement.scrollWidth, document.body.scrollHeight]")
    shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 0.6}})
    (LOGS / "console-small.png").write_bytes(base64.b64decode(shot["data"]))


# ---- stopping ---------------------------------------------------------------------

def start_move(console, browser, axis, target):
    since = len(console.frames())
    field = browser.find_element(By.ID, f"axis-{axis}-target")
    field.clear()
    field.send_keys(str(target))
    click(browser, f'#axis-{axis} button[data-op="move"]')
    wait_for(lambda: console.requests(GO, axis, since), what="the Go frame")
    return since


def test_stop_all_during_a_move_reaches_the_line(slow_console, browser):
    """STOP ALL with four axes polled; the click-to-Stop-frame times are logged."""
    c = slow_console
    open_page(browser, c)
    assert len(c.state()["axes"]) == 4
    latencies, on_line, in_page = [], [], []
    for i in range(8):
        since = start_move(c, browser, 3, 10000 * (i + 1))
        browser.execute_script("window.brenik.lastStop = null")
        clicked = time.monotonic()
        click(browser, "#stop-all")
        stop = wait_for(lambda: c.requests(STOP, 3, since), what="the Stop frame")[0]
        # The simulator's log times are CLOCK_MONOTONIC milliseconds, as are
        # time.monotonic() and the console's receivedMs.
        latencies.append(stop.time_ms - (int(clicked * 1000) & 0xFFFFFFFF))
        received = wait_for(lambda: browser.execute_script("return window.brenik.lastStop"), what="the reply")
        on_line.append(stop.time_ms - (received["receivedMs"] & 0xFFFFFFFF))
        # The page's own stamp of the click, on the wall clock.
        handler = browser.execute_script("return window.brenik.stopClickedAt") / 1000
        in_page.append(stop.time_ms - (int((handler - (time.time() - time.monotonic())) * 1000) & 0xFFFFFFFF))
        # The move ended where it was: the setpoint never reached the target.
        wait_for(lambda: not c.state()["axes"][2]["started"], what="the axis no longer marked moving")
    line = c.state()["line"]
    figure("live poll of four axes at 115200 with wire timing",
           f"{line['pollHz']:.1f} cycles/s, {100 * line['pollShare']:.0f}% of the line's time")
    figure("STOP ALL, click to Stop frame in the simulator's log, four axes polled",
           f"median {statistics.median(latencies):.0f} ms, max {max(latencies)} ms over {len(latencies)}; "
           f"from the page's click handler: median {statistics.median(in_page):.0f} ms, max {max(in_page)} ms; "
           f"from the request's arrival: median {statistics.median(on_line):.0f} ms, max {max(on_line)} ms")


def test_closed_page_stops_its_move(slow_console, folder):
    c = slow_console
    profile = folder / "closing"
    profile.mkdir()
    browser = make_browser(profile)
    try:
        open_page(browser, c)
        page = browser.current_window_handle
        since = start_move(c, browser, 2, 123456)
        # The tab closes; the browser stays.
        browser.switch_to.new_window("tab")
        other = browser.current_window_handle
        browser.switch_to.window(page)
        closed = time.monotonic()
        browser.close()
        browser.switch_to.window(other)
        stop = wait_for(lambda: c.requests(STOP, 2, since), timeout=30, what="the Stop frame after the tab closed")[0]
        figure("tab closed to Stop frame", f"{stop.time_ms - (int(closed * 1000) & 0xFFFFFFFF)} ms")
    finally:
        browser.quit()


@pytest.mark.parametrize("motion, started_by", [({"op": "move", "position": 4242}, GO),
                                               ({"op": "jog", "velocity": 5000}, 51)], ids=["move", "jog"])
def test_lost_heartbeat_stops_the_motion(slow_console, motion, started_by):
    """A page that falls silent (network lost, no goodbye) loses its motions."""
    c = slow_console
    wait_for(lambda: c.post("/api/claim", {"client": "silent"})[1].get("controls"), what="control")
    since = len(c.frames())
    assert c.post("/api/axis", {"client": "silent", "n": 4, **motion})[0] == 200
    stop = wait_for(lambda: c.requests(STOP, 4, since), timeout=30, what="the Stop frame")[0]
    go = c.requests(started_by, 4, since)[0]
    figure(f"last heartbeat (the {motion['op']} request) to Stop frame", f"{stop.time_ms - go.time_ms} ms")


# ---- guards ------------------------------------------------------------------------

FOREIGN = [
    ("no token", False, {}),
    ("wrong token", False, {"X-Brenik-Token": "0" * 48}),
    ("foreign Origin", True, {"Origin": "http://evil.example"}),
    ("null Origin", True, {"Origin": "null"}),
    ("foreign Host", True, {"Host": "evil.example"}),
    ("rebound Host", True, {"Host": "rebind.example:{port}"}),
]


def test_foreign_requests_are_refused_and_send_nothing(console, request):
    import threading

    port = console.host.rsplit(":", 1)[1]
    wait_for(lambda: console.post("/api/claim", {"client": "api"})[1].get("controls"), what="control")
    # The client stays in control however slowly the machine runs the steps
    # below, so that a Stop on the line can only be a refused request's.
    beating = threading.Event()

    def heartbeat():
        while not beating.wait(0.1):
            console.post("/api/heartbeat", {"client": "api"})

    beat = threading.Thread(target=heartbeat, daemon=True)
    beat.start()
    request.addfinalizer(lambda: (beating.set(), beat.join()))
    since = len(console.frames())
    for i, (name, token, headers) in enumerate(FOREIGN):
        headers = {k: v.format(port=port) for k, v in headers.items()}
        for path, params in (("/api/axis", {"client": "api", "n": 1, "op": "move", "position": 700001 + i}),
                             ("/api/stopall", {"client": "api"})):
            status, reply = console.post(path, params, token=token, headers=headers)
            assert status == 403, (name, path, status, reply)
    for name, headers in (("foreign Host", {"Host": "evil.example"}), ("foreign Origin", {"Origin": "http://x.test"})):
        assert console.http("GET", "/api/state", headers=headers)[0] == 403, name
    # The same request, allowed: its frame follows every refused one on the line.
    assert console.post("/api/axis", {"client": "api", "n": 1, "op": "move", "position": 700000})[0] == 200
    wait_for(lambda: console.requests(GO, 1, since), what="the allowed move's Go")
    sent = console.requests(None, 1, since)
    assert [f.value for f in sent if f.command == MOVE_ABSOLUTE] == [700000]
    assert not [f for f in sent if f.command == STOP]
    beating.set()
    beat.join()
    console.post("/api/bye", {"client": "api"})


def test_listens_on_loopback_and_sets_the_line(console):
    assert console.host.startswith("127.0.0.1:")
    wait_for(lambda: console.post("/api/claim", {"client": "line"})[1].get("controls"), what="control")
    assert console.post("/api/line", {"client": "line", "timeout": 250})[0] == 200
    assert console.state()["line"]["timeout"] == 250
    for bad in ({"timeout": -1}, {"timeout": 300, "rate": 1234}, {"timeout": "soon"}):
        status, reply = console.post("/api/line", {"client": "line", **bad})
        assert status == 400 and reply["error"], bad
    assert console.post("/api/line", {"client": "line", "timeout": 300})[0] == 200
    console.post("/api/bye", {"client": "line"})


def test_a_watching_page_changes_nothing_but_may_stop(console):
    wait_for(lambda: console.post("/api/claim", {"client": "first"})[1].get("controls"), what="control")
    assert console.post("/api/claim", {"client": "second"})[1] == {"controls": False}
    since = len(console.frames())
    status, reply = console.post("/api/axis", {"client": "second", "n": 1, "op": "jog", "velocity": 100})
    assert status == 409 and "watches" in reply["error"]
    assert console.post("/api/stopall", {"client": "second"})[0] == 200
    assert not console.requests(51, None, since)
    assert {f.address for f in console.requests(STOP, None, since)} == {1, 2, 3, 4}
    console.post("/api/bye", {"client": "first"})


@pytest.mark.parametrize("params", [
    {"n": 9, "op": "jog", "velocity": 1},
    {"n": 1, "op": "jog", "velocity": 500},
    {"n": 1, "op": "jog", "velocity": 32768000},
    {"n": 1, "op": "fly"},
    {"n": "x", "op": "stop"},
    {"n": 1, "op": "move", "position": "12abc"},
    {"n": 1, "op": b"\xff"},  # not UTF-8: the reply that names it must still be JSON
])
def test_bad_requests_get_a_clear_error(console, params):
    wait_for(lambda: console.post("/api/claim", {"client": "bad"})[1].get("controls"), what="control")
    status, reply = console.post("/api/axis", {"client": "bad", **params})
    assert status == 400 and reply["error"], (params, status, reply)
    console.post("/api/bye", {"client": "bad"})


# ---- values the line must never see -------------------------------------------------

JOG = 51

# (what is asked, the field the refusal must name)
REFUSED = [
    ({"op": "move", "position": "99999999999"}, "move to"),
    ({"op": "move", "position": "2147483648"}, "move to"),
    ({"op": "step", "distance": "-2147483649"}, "step"),
    ({"op": "jog", "velocity": "500"}, "jog velocity"),
    ({"op": "jog", "velocity": "32768000"}, "jog velocity"),
    ({"op": "limits", "velocity": "-1"}, "maximum velocity"),
    ({"op": "limits", "velocity": "1", "jerk": "1e40"}, "maximum jerk"),
    ({"op": "limits", "negative": "3:2"}, "negative limit switch"),
    ({"op": "home", "direction": "2", "distance": "100"}, "home direction"),
]


def test_values_out_of_range_are_refused_naming_the_field_and_send_nothing(console):
    wait_for(lambda: console.post("/api/claim", {"client": "vals"})[1].get("controls"), what="control")
    since = len(console.frames())
    for params, field in REFUSED:
        status, reply = console.post("/api/axis", {"client": "vals", "n": 1, **params})
        assert status == 400 and reply["error"].startswith(field + ":"), (params, status, reply)
    for params, field in (({"shape": "line", "a0": "1", "a1": "4294967296"}, "Y:"),
                          ({"shape": "ellipse", "a0": "0", "a1": "9e9", "a2": "1", "a3": "0"}, "top:"),
                          # Within range, but far past a path's point budget.
                          ({"shape": "ellipse", "a0": "-1000000000", "a1": "1000000000", "a2": "1000000000",
                            "a3": "-1000000000"}, "the path would command up to")):
        status, reply = console.post("/api/xy/run", {"client": "vals", **params})
        assert status == 400 and reply["error"].startswith(field), (params, status, reply)
    for params, field in (({"samples": "5000", "ch0": "1"}, "samples"), ({"time": "70000", "ch0": "1"}, "sample time"),
                          ({"ch0": "9"}, "channel 0")):
        status, reply = console.post("/api/datalog", {"client": "vals", **params})
        assert status == 400 and reply["error"].startswith(field + ":"), (params, status, reply)
    # The accepted move after them is the first frame to axis 1 (the poll aside).
    assert console.post("/api/axis", {"client": "vals", "n": 1, "op": "move", "position": "-2147483648"})[0] == 200
    wait_for(lambda: console.requests(GO, 1, since), what="the Go")
    polled = {10, 149}  # the poll's reads
    sent = [f for f in console.requests(None, 1, since) if f.command not in polled and f.command < 100]
    moves = [f.value for f in sent if f.command == MOVE_ABSOLUTE]
    assert moves == [-2147483648] and not [f for f in sent if f.command in (JOG, MOVE_RELATIVE)], sent
    console.post("/api/axis", {"client": "vals", "n": 1, "op": "stop"})
    console.post("/api/bye", {"client": "vals"})


def hold_jog(browser, axis, direction="+"):
    from selenium.webdriver.common.action_chains import ActionChains
    button = browser.find_element(By.CSS_SELECTOR, f'#axis-{axis} button[data-op="jog{direction}"]')
    actions = ActionChains(browser)
    actions.click_and_hold(button).perform()
    return actions


def test_jog_velocity_reaches_the_drive_in_thousands_and_the_page_says_so(console, browser):
    open_page(browser, console)
    assert "thousands" in text(browser, "jog-unit")
    field = browser.find_element(By.ID, "jog-velocity")
    field.clear()
    field.send_keys("3000000")
    since = len(console.frames())
    actions = hold_jog(browser, 2)
    jog = wait_for(lambda: console.requests(JOG, 2, since), what="the Jog frame")[0]
    assert jog.value >> 16 == 3000
    actions.release().perform()
    wait_for(lambda: console.requests(STOP, 2, since), what="the Stop on release")
    # 500 would reach the drive as 0: refused, with nothing sent, and the page says why.
    field.clear()
    field.send_keys("500")
    since = len(console.frames())
    hold_jog(browser, 2).release().perform()
    WebDriverWait(browser, 10).until(lambda b: "jog velocity: 500" in text(b, "message"))
    assert not console.requests(JOG, 2, since)
    field.clear()
    field.send_keys("2000")


def test_a_held_jog_runs_until_released(console, browser):
    open_page(browser, console)
    since = len(console.frames())
    actions = hold_jog(browser, 3, "-")
    jog = wait_for(lambda: console.requests(JOG, 3, since), what="the Jog frame")[0]
    # Held for twice the heartbeat's lapse, on the line's own clock: still
    # jogging, no Stop.
    wait_for(lambda: console.frames()[-1].time_ms - jog.time_ms > 2 * HEARTBEAT_LAPSE_MS, timeout=30,
             what="a hold past the heartbeat's lapse")
    assert not console.requests(STOP, 3, since)
    released = len(console.frames())
    let_go = time.monotonic()
    actions.release().perform()
    stop = wait_for(lambda: console.requests(STOP, 3, released), what="the Stop on release")[0]
    assert (jog.value >> 16) & 0xFFFF == 0xFFFE  # -2000 in thousands, as 16 bits
    figure("hold-to-jog: release to Stop frame", f"{stop.time_ms - (int(let_go * 1000) & 0xFFFFFFFF)} ms")


def test_escape_stops_every_axis_from_any_field(console, browser):
    open_page(browser, console)
    field = browser.find_element(By.ID, "axis-2-target")
    field.click()
    since = len(console.frames())
    from selenium.webdriver.common.keys import Keys
    field.send_keys(Keys.ESCAPE)
    wait_for(lambda: {f.address for f in console.requests(STOP, None, since)} >= {1, 2, 3, 4},
             what="a Stop to every axis")
    # STOP ALL is the first stop of the tab order.
    first = browser.execute_script(
        "return [...document.querySelectorAll('button, input, select, a, summary')].find(e => e.tabIndex >= 0).id")
    assert first == "stop-all"


# ---- the truth about the line ----------------------------------------------------------

def sim_control(console, command):
    """One command on the simulator's control line; its answer."""
    path = next(l.split(": ", 1)[1].strip() for l in console.output if l.startswith("simulator control line: "))
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        answer, _ = ask_control(fd, command)
        assert answer.startswith("ok"), answer
    finally:
        os.close(fd)


def banner(browser):
    return browser.execute_script("const b = document.getElementById('line-banner'); return [b.className, b.innerText]")


def test_a_silent_line_and_a_silent_axis_are_marked(folder, browser):
    sub = folder / "silent"
    sub.mkdir()
    c = Console(sub)
    try:
        open_page(browser, c)
        WebDriverWait(browser, 10).until(lambda b: banner(b)[0] == "banner ok")
        timeout = c.state()["line"]["timeout"]
        # One axis silent: its row is marked, the line still answers.
        sim_control(c, "fault 3 noreply")
        WebDriverWait(browser, 20).until(
            lambda b: "silent" in b.find_element(By.ID, "axis-3").get_attribute("class"))
        assert "silent" not in browser.find_element(By.ID, "axis-1").get_attribute("class")
        assert c.state()["line"]["answering"] and banner(browser)[0] == "banner ok"
        history = WebDriverWait(browser, 10).until(lambda b: text(b, "error-history"))
        assert "axis 3" in history and " ms " in history, history
        sim_control(c, "fault clear")
        WebDriverWait(browser, 20).until(
            lambda b: "silent" not in b.find_element(By.ID, "axis-3").get_attribute("class"))
        # The whole line silent: the banner turns red, values are greyed.
        silenced = time.monotonic()
        sim_control(c, "fault always noreply")
        WebDriverWait(browser, 30, poll_frequency=0.01).until(lambda b: banner(b)[0] == "banner dead")
        took = (time.monotonic() - silenced) * 1000
        figure("silenced line to a red banner",
               f"{took:.0f} ms (time-out {timeout} ms, page poll 100 ms, console poll 50 ms)")
        assert "stale" in browser.find_element(By.ID, "axis-1").get_attribute("class")
        failures = int(text(browser, "line-failures"))
        assert failures > 0
        sim_control(c, "fault clear")
        WebDriverWait(browser, 20).until(lambda b: banner(b)[0] == "banner ok")
    finally:
        c.stop_cleanly()


# ---- a phone's width --------------------------------------------------------------------

def test_the_page_fits_a_phone_with_stop_all_on_screen(console, folder):
    profile = folder / "phone"
    profile.mkdir(exist_ok=True)
    b = make_browser(profile)
    try:
        b.set_window_size(390, 844)
        open_page(b, console)
        inner = b.execute_script("return window.innerWidth")
        width = b.execute_script("return document.documentElement.scrollWidth")
        assert width <= inner, (width, inner)
        for where in (0, 1500, 100000):
            b.execute_script("window.scrollTo(0, arguments[0])", where)
            box = b.execute_script(
                "const r = document.getElementById('stop-all').getBoundingClientRect();"
                "return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight]")
            assert 0 <= box[0] and box[2] <= box[4] and 0 <= box[1] and box[3] <= box[5], (where, box)
        b.execute_script("window.scrollTo(0, 0)")
        LOGS.mkdir(parents=True, exist_ok=True)
        assert b.save_screenshot(str(LOGS / "console-390.png"))
    finally:
        b.quit()


# ---- commissioning ------------------------------------------------------------------------

SEEK_INDEX = 70

# (request, the job's name, the axes homed with their limit searches)
HOMING = [
    (("/api/axis", {"n": 3, "op": "home", "direction": -1, "distance": 5000}), "axis 3 home", {3: -5000}),
    (("/api/xy/run", {"shape": "home", "a0": 1, "a1": 3000, "a2": -1, "a3": 4000}), "xy home", {1: 3000, 2: -4000}),
]


@pytest.mark.parametrize("request_, job, searches", HOMING, ids=[h[1] for h in HOMING])
def test_home_seeks_the_limit_then_the_index(console, request_, job, searches):
    wait_for(lambda: console.post("/api/claim", {"client": "home"})[1].get("controls"), what="control")
    since = len(console.frames())
    path, params = request_
    assert console.post(path, {"client": "home", **params})[0] == 200
    state = wait_for(lambda: (lambda j: j["name"] == job and not j["running"] and j)(console.state()["job"]),
                     timeout=30, what="the homing to end")
    assert not state["error"] and "homed at" in state["result"], state
    for axis, distance in searches.items():
        sent = [f for f in console.requests(None, axis, since) if f.command in (MOVE_RELATIVE, SEEK_INDEX)]
        assert [f.command for f in sent] == [MOVE_RELATIVE, SEEK_INDEX] and sent[0].value == distance, (axis, sent)
    console.post("/api/bye", {"client": "home"})


def test_limits_and_zero_reach_the_axis(console):
    wait_for(lambda: console.post("/api/claim", {"client": "lim"})[1].get("controls"), what="control")
    status, reply = console.post("/api/axis", {"client": "lim", "n": 4, "op": "limits", "velocity": "1500",
                                               "acceleration": "152.587890625", "negative": "3:1", "positive": "off"})
    assert status == 200, reply
    axis = [a for a in console.state()["axes"] if a["n"] == 4][0]
    assert axis["limits"]["velocity"] == pytest.approx(1500, rel=1e-3)
    # The drive holds an acceleration in steps of about 15: truncated to one.
    assert 152.6 - 15.3 < axis["limits"]["acceleration"] <= 152.6
    assert (axis["negativeSwitch"], axis["positiveSwitch"]) == ("3:1", "off")
    assert console.post("/api/axis", {"client": "lim", "n": 4, "op": "move", "position": 777})[0] == 200
    wait_for(lambda: [a for a in console.state()["axes"] if a["n"] == 4][0]["position"] == 777, what="the move")
    assert console.post("/api/axis", {"client": "lim", "n": 4, "op": "zero"})[0] == 200
    wait_for(lambda: [a for a in console.state()["axes"] if a["n"] == 4][0]["position"] == 0, what="position 0")
    console.post("/api/bye", {"client": "lim"})


def test_preview_shows_the_approach_and_the_plot_exports(console, browser):
    open_page(browser, console)
    Select(browser.find_element(By.ID, "xy-shape")).select_by_value("ellipse")
    field = browser.find_element(By.ID, "xy-args")
    field.clear()
    field.send_keys("0 600 400 0")
    click(browser, "#xy-preview")
    WebDriverWait(browser, 10).until(lambda b: b.execute_script("return window.brenik.preview.length"))
    app = browser.execute_script("return {from: window.brenik.previewFrom, state: window.brenik.state.axes}")
    here = [[a["position"] for a in app["state"] if a["n"] == n][0] for n in (1, 2)]
    assert app["from"] == here
    csv = browser.execute_script("return window.brenik.liveCsv()").splitlines()
    assert csv[0].startswith("time (ms),axis 1 position (counts),axis 1 velocity") and len(csv) > 2
    assert all(len(r.split(",")) == 1 + 3 * 4 for r in csv[1:])
    # Every entry of the trace the page holds is in its pane, with times in ms.
    WebDriverWait(browser, 10).until(lambda b: b.execute_script(
        "return document.getElementById('trace-lines').childElementCount === window.brenik.trace.length"))
    assert " ms " in browser.execute_script("return document.getElementById('trace-lines').lastElementChild.innerText")
