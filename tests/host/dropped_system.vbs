' sim: --rate 9600 --do param,1,0,4242
' expect-frame: 01 95 00 00 00 00 01 95
' expect-no-frame: 01 3C 00 00 00 00 01 3C
' expect-no-frame: 02 3C 00 00 00 00 02 3C
' expect-no-frame: 01 28 00 00 00 0A 01 22
' expect-no-frame: 02 28 00 00 00 14 02 3C
' A script lets go of its system while it still holds a controller, axes and
' a table: every member then fails as if no system had been set, the script
' goes on, and nothing reaches the line, not even the line of a system made
' later (which may sit at the old one's address).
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

Function Internal(code)
  Internal = "CTolvaControlSystem: Internal Error(" & Right("0000000" & Hex(code), 8) & ")"
End Function

' The failure a call raised: its text, or "no error".
Function Outcome()
  If Err.Number = 0 Then
    Outcome = "no error"
  Else
    Outcome = Err.Description
  End If
  Err.Clear
End Function

Dim sys : Set sys = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Dim net : Set net = sys.NetInterface
net.NetworkType = "RS232"
net.PortName = "COM1"
net.Timeout = 300

Dim c : Set c = sys.MotionController(1)
Check c.SerialNumber = 4242, "the line works while the system lives"
Dim ax : Set ax = c.Axis(1)
Dim own : Set own = CreateObject("BrenikMotionCtrl.TolAxis.1")
Set own.System = sys
own.Address = 2
own.AxisNumber = 2
Dim xy : Set xy = sys.CreateXYTable(ax, own)

' Every member the script still holds, with the axis number asked for the
' first time; each fails as without a system, or answers Nothing.
Sub UseAll(round, newAxis)
  Dim v, a
  On Error Resume Next
  v = c.SerialNumber
  Check Outcome() = Internal(&H9), round & ": SerialNumber"
  c.Reset
  Check Outcome() = Internal(&H16), round & ": Reset"
  ax.Stop
  Check Outcome() = Internal(&H25), round & ": Stop of the controller's axis"
  own.Stop
  Check Outcome() = Internal(&H25), round & ": Stop of the script's own axis"
  Set a = Nothing
  Set a = c.Axis(newAxis)
  Check Outcome() = Internal(&HC), round & ": Axis(" & newAxis & ")"
  Check a Is Nothing, round & ": no axis handed out"
  Check c.System Is Nothing, round & ": System is Nothing"
  Check Outcome() = "no error", round & ": System get succeeds"
  xy.MoveTo 10, 20
  Check Outcome() = Internal(&H2B), round & ": MoveTo"
  On Error Goto 0
End Sub

Set sys = Nothing
UseAll "dropped", 3

' A later system on the same device, most likely at the old one's address:
' the old line is closed first, as a script that starts over does (any type
' but RS232 drops the transport), so that a stray frame would reach the
' device through the new system's line.
On Error Resume Next
net.NetworkType = "none"
On Error Goto 0
Set net = Nothing
Dim later(15), i
For i = 0 To 15
  Set later(i) = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Next
Dim newNet : Set newNet = later(0).NetInterface
newNet.NetworkType = "RS232"
newNet.PortName = "COM1"
newNet.Timeout = 300
UseAll "after new systems", 4
Check later(0).MotionController(1).SerialNumber = 4242, "the new system's own line works"
WScript.Echo "the script is still running"

If failures > 0 Then WScript.Quit 1
