"""Open a line, search its rate, move the axis at bus address 1 to 1000 and
print its position.

The same file runs on Windows through win32com (pywin32) against the
registered DLL, and on Linux through the brenik module:

    python move.py              # COM1
    python move.py COM3
    python3 move.py /dev/ttyUSB0    # POSIX: COM1 is mapped to the device first
"""
import sys
import time

if sys.platform == "win32":
    from win32com.client import Dispatch
else:
    from brenik import Dispatch


def main(argv: list[str]) -> int:
    port = argv[1] if len(argv) > 1 else "COM1"
    if sys.platform != "win32" and not port.upper().startswith("COM"):
        import brenik
        brenik.map_port(1, port)
        port = "COM1"

    system = Dispatch("BrenikMotionCtrl.TolvaControlSystem.1")
    net = system.NetInterface
    net.NetworkType = "RS232"
    net.PortName = port
    net.BaudRate = 0  # search the controller's rate, then move both ends to 115200
    print("rate", net.BaudRate)

    axis = Dispatch("BrenikMotionCtrl.TolAxis.1")
    axis.System = system
    axis.Address = 1
    axis.MoveAbsolute(1000, 0)
    axis.EnableDone(1)
    axis.Go(1)
    deadline = time.monotonic() + 30
    while not axis.Done:
        if time.monotonic() > deadline:
            print("the axis did not report done", file=sys.stderr)
            return 1
        system.PumpWinMessages()
    print("position", axis.EncoderPosition)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
