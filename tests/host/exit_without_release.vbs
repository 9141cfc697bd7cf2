' sim: --rate 9600 --do param,1,0,4242
' expect-frame: 01 95 00 00 00 00 01 95
' A script that ends without letting go of anything, as many hosts do: a
' system with an open line, its controller, axes and a table are all alive
' when the process exits, and the exit is clean.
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

Dim sys : Set sys = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Dim net : Set net = sys.NetInterface
net.NetworkType = "RS232"
net.PortName = "COM1"
net.Timeout = 300
Dim c : Set c = sys.MotionController(1)
Check c.SerialNumber = 4242, "the controller answers"
Dim ax : Set ax = c.Axis(1)
Dim own : Set own = CreateObject("BrenikMotionCtrl.TolAxis.1")
Set own.System = sys
own.Address = 2
Dim xy : Set xy = sys.CreateXYTable(ax, own)

If failures > 0 Then WScript.Quit 1
WScript.Quit 0
