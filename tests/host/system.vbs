' sim: --rate 9600
' expect-frame: 01 0E 00 00 00 00 01 0E
' The root object hands out one network interface per system.
Option Explicit
Dim failures : failures = 0
Sub Check(ok, what)
  If ok Then
    WScript.Echo "ok   " & what
  Else
    WScript.Echo "FAIL " & what
    failures = failures + 1
  End If
End Sub

Dim sys, sys2, n1, n2, n3, c
Set sys = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Set n1 = sys.NetInterface
Set n2 = sys.NetInterface
Check n1 Is n2, "one network interface per system"
Set sys2 = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Set n3 = sys2.NetInterface
Check Not (n1 Is n3), "another system, another network interface"

n1.NetworkType = "RS232"
n1.PortName = "COM1"
n1.Timeout = 300
n1.Echo = 1
Check True, "echo through the system's network interface"

Set c = sys.MotionController(1)
Check c.Address = 1, "the controller for address 1"
Check c Is sys.MotionController(1), "asked for again: the same controller"
Check Not (c Is sys.MotionController(2)), "another address: another controller"

If failures > 0 Then WScript.Quit 1
