"""The exchange loop a Python user would write with pyserial: purge, write
the 8-byte echo request, read 8 bytes. Driven by wire_bench and
network_bench: each line on stdin is a count; the port is opened, that many
exchanges are made, the port is closed and "<wall seconds> <cpu seconds>" of
the loop alone is printed. The port is a device path or one of pyserial's
URLs (rfc2217://, socket://); with --no-purge the loop only writes and
reads, pyserial's fastest exchange.

    python3 pyserial_loop.py /dev/pts/N 115200
    python3 pyserial_loop.py 'rfc2217://127.0.0.1:7000?ign_set_control' 9600 --no-purge
"""
import sys
import time

import serial

ECHO = bytes([0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E])


def main():
    path, rate = sys.argv[1], int(sys.argv[2])
    purge = "--no-purge" not in sys.argv[3:]
    for line in sys.stdin:
        count = int(line)
        with serial.serial_for_url(path, rate, timeout=5) as port:
            wall, cpu = time.perf_counter(), time.process_time()
            for _ in range(count):
                if purge:
                    port.reset_input_buffer()
                    port.reset_output_buffer()
                port.write(ECHO)
                if len(port.read(8)) != 8:
                    print("timeout", flush=True)
                    return 1
            print(time.perf_counter() - wall, time.process_time() - cpu, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
