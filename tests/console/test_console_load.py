"""brenikctl console under load: STOP ALL gets through whatever else holds the
server, and requests made to cost memory are refused before they do."""
import resource
import socket
import statistics
import time
import urllib.parse

import pytest

from conftest import STOP, Console, figure, wait_for

AXES = {1, 2, 3, 4}


@pytest.fixture(scope="module")
def loaded(folder):
    sub = folder / "load"
    sub.mkdir(exist_ok=True)
    # Enough descriptors for the test's own connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 2400:
        pytest.skip(f"the test needs 2400 descriptors, the hard limit is {hard}")
    c = Console(sub)
    wait_for(lambda: c.state()["line"]["answeredMs"] >= 0, what="the first poll")
    yield c
    c.stop_cleanly()


def address(console):
    host, port = console.host.rsplit(":", 1)
    return host, int(port)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_flood(console, idle, half):
    """idle connections that send nothing, then half-sent requests that stop inside their headers."""
    where = address(console)
    held = []
    for _ in range(idle):
        held.append(socket.create_connection(where, timeout=5))
    for i in range(half):
        s = socket.create_connection(where, timeout=5)
        s.sendall(f"POST /api/stopall HTTP/1.1\r\nHost: {console.host}\r\nX-Brenik-Token: {i}".encode())
        held.append(s)
    return held


def stop_all_raw(console):
    """STOP ALL on a connection of its own, as a page sends it; the moment it went out."""
    s = socket.create_connection(address(console), timeout=10)
    request = (f"POST /api/stopall HTTP/1.1\r\nHost: {console.host}\r\nX-Brenik-Token: {console.token}\r\n"
               f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nclient=ld").encode()
    sent = time.monotonic()
    s.sendall(request)
    return s, sent


def test_stop_all_gets_through_a_flood_of_idle_and_half_sent_connections(loaded):
    c = loaded
    fresh, settled = [], []
    for run in range(3):
        held = open_flood(c, idle=2000, half=300)
        try:
            # At once, while the server still takes the flood in; then once it
            # has (a request answered on a later connection comes after
            # every earlier one was accepted).
            fresh.append(stop_all_gap(c))
            assert c.http("GET", "/api/state")[0] == 200
            settled.append(stop_all_gap(c))
        finally:
            for h in held:
                h.close()
    figure("STOP ALL with 2000 idle and 300 half-sent connections open, request to the last axis's Stop frame",
           f"{', '.join(f'{g} ms' for g in settled)} in three runs; sent as the flood arrives: "
           f"{', '.join(f'{g} ms' for g in fresh)}")
    # The goal is 20 ms; the bound leaves room for a machine under load.
    assert max(fresh + settled) < 5000, (fresh, settled)


def stop_all_gap(console):
    """Request to the last axis's Stop frame, in ms, by the simulator's log."""
    since = len(console.frames())
    s, sent = stop_all_raw(console)
    try:
        stops = wait_for(lambda: (lambda f: {x.address for x in f} >= AXES and f)(
            console.requests(STOP, None, since)), timeout=30, what="a Stop frame to every axis")
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
    finally:
        s.close()
    return max(f.time_ms for f in stops if f.address in AXES) - (int(sent * 1000) & 0xFFFFFFFF)


def test_stop_all_gets_through_a_flood_of_state_requests_that_are_never_read(loaded):
    """With the token: the requests are served, and their replies left unread."""
    c = loaded
    request = f"GET /api/state?trace=0 HTTP/1.1\r\nHost: {c.host}\r\nX-Brenik-Token: {c.token}\r\n\r\n".encode()
    gaps = []
    for run in range(3):
        held = []
        try:
            for _ in range(2000):
                s = socket.create_connection(address(c), timeout=5)
                s.sendall(request)
                held.append(s)
            gaps.append(stop_all_gap(c))
        finally:
            for h in held:
                h.close()
    figure("STOP ALL with 2000 connections each holding an unread state reply, request to the last Stop frame",
           f"{', '.join(f'{g} ms' for g in gaps)} in three runs")
    assert max(gaps) < 5000, gaps


def test_requests_made_to_cost_memory_are_refused_without_it(loaded):
    c = loaded
    pid = c.process.pid
    before = rss_kib(pid)
    # An ellipse of a thousand million counts: refused by its point budget, before a point is made.
    huge = {"shape": "ellipse", "a0": -10 ** 9, "a1": 10 ** 9, "a2": 10 ** 9, "a3": -10 ** 9}
    started = time.monotonic()
    status, reply = c.http("GET", "/api/xy/preview?" + urllib.parse.urlencode(huge))
    assert status == 400 and "points" in reply["error"], (status, reply)
    figure("preview of an ellipse of radius 1e9, refused in", f"{(time.monotonic() - started) * 1000:.0f} ms")
    # Without the token a preview is refused like every request of the console's.
    status, _ = c.http("GET", "/api/xy/preview?" + urllib.parse.urlencode(huge), headers={"X-Brenik-Token": "x"})
    assert status == 403
    # Requests with 500,000 header fields.
    fields = b"X-Filler: 0123456789\r\n" * 500_000
    answers = []
    for _ in range(8):
        s = socket.create_connection(address(c), timeout=10)
        try:
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: {c.host}\r\n".encode() + fields + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            answers.append(s.recv(200))
        except ConnectionResetError:
            answers.append(b"")
        s.close()
    assert any(a.startswith(b"HTTP/1.1 431") for a in answers), answers
    status, _ = c.http("GET", "/api/state")
    assert status == 200
    after = rss_kib(pid)
    figure("console RSS around a huge preview and 8 requests of 500,000 header fields",
           f"{before} KiB before, {after} KiB after")
    assert after - before < 20_000, (before, after)


def exchange(console, raw, timeout=20):
    """The server's answer to raw bytes on a connection of their own, up to its close or the deadline."""
    s = socket.create_connection(address(console), timeout=timeout)
    try:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
            if b"\r\n\r\n" in answer and b"Connection: close" in answer:
                break
        return answer
    finally:
        s.close()


def test_requests_past_the_bounds_are_refused_before_their_body(loaded):
    c = loaded
    head = f"POST /api/stopall HTTP/1.1\r\nHost: {c.host}\r\nX-Brenik-Token: {c.token}\r\n"
    cases = [
        ("a body past 64 KiB", head + "Content-Length: 100000\r\n\r\n", 413),
        ("a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411),
        ("65 header fields", head + "X-A: 1\r\n" * 65 + "\r\n", 431),
        ("a header line without a colon", head + "nonsense\r\n\r\n", 400),
        ("no Host of ours", "GET /api/state HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403),
        ("HTTP/2 spoken as text", "PRI * HTTP/2.0\r\n\r\n", 400),
        # The guard reads one Host and one Origin: a second one is what it did not check.
        ("two Hosts", head + "Host: evil.example\r\nContent-Length: 0\r\n\r\n", 400),
        ("two Origins", head + f"Origin: http://{c.host}\r\nOrigin: http://evil.example\r\n"
         "Content-Length: 0\r\n\r\n", 400),
        ("two Content-Lengths", head + "Content-Length: 0\r\ncontent-length: 5\r\n\r\n", 400),
        ("a folded header line", head + "Content-Length: 0\r\n X-Folded: 1\r\n\r\n", 400),
        ("a Content-Length past any integer", head + "Content-Length: 99999999999999999999999\r\n\r\n", 400),
    ]
    since = len(c.frames())
    for name, raw, status in cases:
        answer = exchange(c, raw.encode())
        assert answer.startswith(f"HTTP/1.1 {status} ".encode()), (name, answer[:200])
    assert not c.requests(STOP, None, since)


def test_a_request_that_stops_inside_its_headers_is_timed_out(loaded):
    c = loaded
    started = time.monotonic()
    answer = exchange(c, f"GET /api/state HTTP/1.1\r\nHost: {c.host}\r\n".encode(), timeout=30)
    assert answer.startswith(b"HTTP/1.1 408 "), answer[:200]
    figure("a half-sent request closed after", f"{time.monotonic() - started:.1f} s")


def test_a_request_sent_a_byte_at_a_time_is_timed_out_from_its_first_byte(loaded):
    """A byte now and then must not keep the header time-out from running out."""
    c = loaded
    raw = f"GET /api/state HTTP/1.1\r\nHost: {c.host}\r\nX-Brenik-Token: {c.token}\r\nX-Slow: {'a' * 60}\r\n\r\n"
    s = socket.create_connection(address(c), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(0.5)
    answer, sent = b"", 0
    try:
        # Sent whole, the headers would take a minute or more: far past the time-out.
        while sent < len(raw) and not answer:
            try:
                s.sendall(raw[sent].encode())
                sent += 1
            except (BrokenPipeError, ConnectionResetError):
                break
            try:
                answer = s.recv(4096)
            except socket.timeout:
                pass
        s.settimeout(30)
        while answer and b"\r\n\r\n" not in answer:
            more = s.recv(4096)
            if not more:
                break
            answer += more
    finally:
        s.close()
    assert answer.startswith(b"HTTP/1.1 408 "), (sent, answer[:200])
    assert sent < len(raw)


def test_a_body_is_never_read_as_a_request_of_its_own(loaded):
    """Pipelined requests on one connection are answered in turn; one inside another's body is that body."""
    c = loaded
    head = f"Host: {c.host}\r\nX-Brenik-Token: {c.token}\r\n"
    stop = f"POST /api/stopall HTTP/1.1\r\n{head}Content-Length: 0\r\n\r\n"
    since = len(c.frames())
    s = socket.create_connection(address(c), timeout=20)
    try:
        s.sendall((f"GET /api/state HTTP/1.1\r\n{head}Content-Length: {len(stop)}\r\n\r\n{stop}"
                   f"GET /api/state HTTP/1.1\r\n{head}Connection: close\r\n\r\n").encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    finally:
        s.close()
    statuses = []
    while answer:
        head, _, rest = answer.partition(b"\r\n\r\n")
        statuses.append(head.split(b"\r\n")[0])
        length = int(next(h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")).split(b":")[1])
        answer = rest[length:]
    assert statuses == [b"HTTP/1.1 200 OK"] * 2, statuses
    assert not c.requests(STOP, None, since)
