"""brenikctl console: the page in headless Chromium against the simulator, and
the server's guards against requests that must change nothing."""
import base64
import statistics
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import GO, LOGS, MOVE_ABSOLUTE, MOVE_RELATIVE, STOP, Console, figure, make_browser, wait_for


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
    assert status == 200 and rows[0] == "sample,channel0 (signal 1),channel1 (signal 2)" and len(rows) == 51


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
        stop = wait_for(lambda: c.requests(STOP, 2, since), timeout=5, what="the Stop frame after the tab closed")[0]
        figure("tab closed to Stop frame", f"{stop.time_ms - (int(closed * 1000) & 0xFFFFFFFF)} ms")
    finally:
        browser.quit()


def test_lost_heartbeat_stops_the_move(slow_console):
    """A page that falls silent (network lost, no goodbye) loses its motions."""
    c = slow_console
    wait_for(lambda: c.post("/api/claim", {"client": "silent"})[1].get("controls"), what="control")
    since = len(c.frames())
    assert c.post("/api/axis", {"client": "silent", "n": 4, "op": "move", "position": 4242})[0] == 200
    stop = wait_for(lambda: c.requests(STOP, 4, since), timeout=5, what="the Stop frame")[0]
    go = c.requests(GO, 4, since)[0]
    figure("last heartbeat (the move request) to Stop frame", f"{stop.time_ms - go.time_ms} ms")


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
    {"n": 1, "op": "jog", "velocity": 99999},
    {"n": 1, "op": "fly"},
    {"n": "x", "op": "stop"},
    {"n": 1, "op": "move", "position": "12abc"},
])
def test_bad_requests_get_a_clear_error(console, params):
    wait_for(lambda: console.post("/api/claim", {"client": "bad"})[1].get("controls"), what="control")
    status, reply = console.post("/api/axis", {"client": "bad", **params})
    assert status == 400 and reply["error"], (params, status, reply)
    console.post("/api/bye", {"client": "bad"})
