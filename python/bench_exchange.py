"""Exchanges per second and CPU time per exchange at the Python level:
brenik's net.SendCommand against a plain Python loop (os.write, select,
os.read) and against pyserial, on one brenik-sim pseudo-terminal, with the
replies whole and in two pieces of 4 bytes (0, 50 and 200 us apart); and
what a member fetch, a property read, a call that makes no exchange
(the data log's layout, three out-values) and a failing call cost.

    /usr/bin/python3 python/bench_exchange.py [--count N] [--runs R] [--sim PATH] [--module-dir DIR]

All three run at 115200 baud (the simulator's wire timing off) and take
turns in blocks of 100 exchanges, so that a drift of a shared machine hits
them alike; each
opens the line for its block and closes it after, as a program that has the
line to itself (the library opens it for exclusive use, and pyserial's line
settings are not the library's). Opening and closing are not timed. CPU time is the process's own (time.process_time) around
each client's blocks. The goals for brenik: a member fetch within 1 us; at
least 0.95 of the plain loop's exchanges/s with whole replies and 0.9 with
split ones; at least pyserial's rate, at most 0.6 of its CPU time.
"""
import argparse
import os
import pathlib
import select
import statistics
import sys
import termios
import time
import timeit
import tty

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/support"))
import simproc  # noqa: E402

# Echo request to bus address 1 (command 14) and the reply the simulator gives:
# word 0 = 1 * 256 + 14, both parameter words 0, then the two XOR check bytes.
REQUEST = bytes([0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E])
REPLY = REQUEST
RATE = 115200

# (label, control command): how the simulator hands over each reply.
DELIVERIES = [
    ("whole", "split 1"),
    ("4+4, 0 us", "split 2 0"),
    ("4+4, 50 us", "split 2 50"),
    ("4+4, 200 us", "split 2 200"),
]
BLOCK = 100  # exchanges a client makes before the next one takes its turn


class Simulator(simproc.SimProcess):
    """brenik-sim with its control pty; it serves until it is signalled."""

    def __init__(self, path):
        super().__init__(path, "--rate", str(RATE), "--control")
        self.line = self.pty

    def command(self, line):
        answer = self.ask(line)
        if not answer.startswith("ok"):
            raise SystemExit(f"brenik-sim: {line}: {answer}")


# Each client: open(pty) -> (exchange, close).

def brenik_client(brenik, pty):
    brenik.map_port(1, pty)
    system = brenik.Dispatch("BrenikMotionCtrl.TolvaControlSystem.1")
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    net.BaudRate = RATE
    net.Timeout = 5000

    def exchange():
        # The member is fetched each time, as scripts write it.
        if net.SendCommand(1, 14, 0, 0) != (270, 0, 0):
            raise SystemExit("brenik: unexpected reply")

    def close():
        nonlocal system, net
        del system, net  # the library closes its port with the last reference
    return exchange, close


def plain_client(pty):
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcflush(fd, termios.TCIOFLUSH)

    def exchange():
        os.write(fd, REQUEST)
        got = b""
        while len(got) < 8:
            if not select.select([fd], [], [], 5)[0]:
                raise SystemExit("plain loop: no reply")
            got += os.read(fd, 8 - len(got))
        if got != REPLY:
            raise SystemExit(f"plain loop: unexpected reply {got.hex()}")
    return exchange, lambda: os.close(fd)


def pyserial_client(pty):
    import serial
    port = serial.Serial(pty, RATE, timeout=5)

    def exchange():
        port.reset_input_buffer()  # as the library purges before each request
        port.write(REQUEST)
        if port.read(8) != REPLY:
            raise SystemExit("pyserial: unexpected reply")
    return exchange, port.close


def take_turns(clients, pty, count):
    """{name: (exchanges/s, CPU us/exchange)}, the clients taking turns in blocks,
    each round in another order, so that none always follows the same one."""
    wall = {name: 0.0 for name in clients}
    cpu = dict(wall)
    names = list(clients)
    done = 0
    while done < count:
        n = min(BLOCK, count - done)
        for name in names:
            exchange, close = clients[name](pty)
            try:
                exchange()  # warm up: first-call work stays out of the figures
                w, c = time.perf_counter(), time.process_time()
                for _ in range(n):
                    exchange()
                wall[name] += time.perf_counter() - w
                cpu[name] += time.process_time() - c
            finally:
                close()
        names.append(names.pop(0))
        done += n
    return {name: (count / wall[name], cpu[name] / count * 1e6) for name in clients}


def member_costs(brenik):
    """Microseconds for a member fetch, a property read, a call with out-values
    that makes no exchange, and a call that fails at once (no port)."""
    net = brenik.Dispatch("BrenikMotionCtrl.TolNetInterface.1")
    net.NetworkType = "RS232"
    controller = brenik.Dispatch("BrenikMotionCtrl.TolvaController.1")
    n = 20000

    def failing():
        try:
            net.SendCommand(1, 14, 0, 0)
        except brenik.Error:
            pass

    def per_call(f):
        return min(timeit.repeat(f, number=n, repeat=3)) / n * 1e6
    return {"member fetch": per_call(lambda: net.SendCommand), "property read": per_call(lambda: net.NetworkType),
            "GetDataLogInfo(3, 3)": per_call(lambda: controller.GetDataLogInfo(3, 3)),
            "SendCommand, no port": per_call(failing)}


def spread(values, digits):
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return f"{lo:.{digits}f} / {mid:.{digits}f} / {hi:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10000, help="exchanges per client, delivery and run")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sim", default=str(ROOT / "build/native/tools/brenik-sim"))
    parser.add_argument("--module-dir", default=str(ROOT / "build/native/python"))
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir)
    import brenik

    runs = []  # per run: {delivery: {client: (rate, cpu)}}
    costs = []
    clients = {"brenik": lambda pty: brenik_client(brenik, pty), "plain loop": plain_client,
               "pyserial": pyserial_client}
    sim = Simulator(args.sim)
    try:
        for _ in range(args.runs):
            run = {}
            for label, command in DELIVERIES:
                sim.command(command)
                run[label] = take_turns(clients, sim.line, args.count)
            runs.append(run)
            costs.append(member_costs(brenik))
    finally:
        sim.stop()

    print(f"min / median / max over {args.runs} run(s) of {args.count} exchanges per client and delivery")
    print()
    print(f"{'reply':12} {'client':11} {'exchanges/s':>26} {'CPU us/exchange':>22}")
    for label, _ in DELIVERIES:
        for client in ("brenik", "plain loop", "pyserial"):
            rates = [r[label][client][0] for r in runs]
            cpus = [r[label][client][1] for r in runs]
            print(f"{label:12} {client:11} {spread(rates, 0):>26} {spread(cpus, 1):>22}")
    print()
    print(f"{'reply':12} {'rate / plain':>20} {'goal':>6} {'rate / pyserial':>20} {'CPU / plain':>20} "
          f"{'CPU / pyserial':>20}")
    met = True
    for label, _ in DELIVERIES:
        goal = 0.95 if label == "whole" else 0.9

        def ratios(index, other):
            return [r[label]["brenik"][index] / r[label][other][index] for r in runs]
        met &= min(ratios(0, "plain loop")) >= goal
        print(f"{label:12} {spread(ratios(0, 'plain loop'), 2):>20} {goal:>6} {spread(ratios(0, 'pyserial'), 2):>20} "
              f"{spread(ratios(1, 'plain loop'), 2):>20} {spread(ratios(1, 'pyserial'), 2):>20}")
    print()
    for name in costs[0]:
        values = [c[name] for c in costs]
        if name == "member fetch":
            met &= max(values) <= 1.0
        print(f"{name:22} {spread(values, 3)} us{'   (goal: 1 us)' if name == 'member fetch' else ''}")
    print()
    print("every goal met" if met else "a goal was missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
