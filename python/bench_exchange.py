"""Exchanges per second and CPU time per exchange: brenik's net.SendCommand
against pyserial doing the same raw exchange, against one brenik-sim, in one run.

    /usr/bin/python3 python/bench_exchange.py [--count N] [--sim PATH] [--module-dir DIR]

Both sides run at 115200 baud on the simulator's pseudo-terminal. The goal
for brenik: at least pyserial's rate, at most 0.6 of its CPU time per exchange.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Echo request to bus address 1 (command 14) and the reply the simulator gives:
# word 0 = 1 * 256 + 14, both parameter words 0, then the two XOR check bytes.
REQUEST = bytes([0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E])
REPLY = REQUEST


def measure(exchange, count):
    exchange()  # warm up: first-call work stays out of the figures
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        exchange()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return count / wall, cpu / count


def bench_brenik(brenik, pty, count):
    brenik.map_port(1, pty)
    system = brenik.Dispatch("BrenikMotionCtrl.TolvaControlSystem.1")
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = "COM1"
    net.BaudRate = 0  # the rate search leaves controller and port at 115200
    if net.BaudRate != 115200:
        raise SystemExit(f"rate search ended at {net.BaudRate}")
    send = net.SendCommand

    def exchange():
        if send(1, 14, 0, 0) != (270, 0, 0):
            raise SystemExit("brenik: unexpected reply")
    return measure(exchange, count)  # the port closes when net and system go


def bench_pyserial(serial, pty, count):
    port = serial.Serial(pty, 115200, timeout=5)
    try:
        def exchange():
            port.reset_input_buffer()  # as the library purges before each request
            port.write(REQUEST)
            if port.read(8) != REPLY:
                raise SystemExit("pyserial: unexpected reply")
        return measure(exchange, count)
    finally:
        port.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--sim", default=str(ROOT / "build/native/tools/brenik-sim"))
    parser.add_argument("--module-dir", default=str(ROOT / "build/native/python"))
    args = parser.parse_args()
    sys.path.insert(0, args.module_dir)
    import brenik
    import serial

    sim = subprocess.Popen([args.sim, "--rate", "9600"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        pty = sim.stdout.readline().strip()
        if not pty:
            raise SystemExit("brenik-sim reported no pty")
        b_rate, b_cpu = bench_brenik(brenik, pty, args.count)
        s_rate, s_cpu = bench_pyserial(serial, pty, args.count)
    finally:
        sim.stdin.close()
        sim.wait(timeout=10)
    print(f"{'':10} {'exchanges/s':>12} {'CPU us/exchange':>16}")
    print(f"{'brenik':10} {b_rate:12.0f} {b_cpu * 1e6:16.1f}")
    print(f"{'pyserial':10} {s_rate:12.0f} {s_cpu * 1e6:16.1f}")
    rate_ok, cpu_ok = b_rate >= s_rate, b_cpu <= 0.6 * s_cpu
    print(f"rate {b_rate / s_rate:.2f} x pyserial ({'ok' if rate_ok else 'below the goal'}), "
          f"CPU {b_cpu / s_cpu:.2f} x pyserial ({'ok' if cpu_ok else 'above the goal of 0.6'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
