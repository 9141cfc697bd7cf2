' sim: --rate 9600
' expect-frame: 01 28 00 00 01 F4 00 DC
' expect-frame: 02 28 FF FF FF 38 02 EF
' expect-frame: 01 29 FF FF F4 48 0A 9E
' expect-frame: 01 46 00 00 0B B8 0A FE
' expect-frame: 02 29 00 00 07 D0 05 F9
' expect-frame: 02 46 00 00 07 D0 05 96
' A script host pairs two axes into a table: a point move, a line and an
' ellipse against the simulator, then the encoders where the path ended;
' then homing, direction 2 seeking the negative limit and then the index
' the positive way (the frames above).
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
net.Timeout = 500

Dim ax1 : Set ax1 = CreateObject("BrenikMotionCtrl.TolAxis.1")
Set ax1.System = sys
ax1.Address = 1
Dim ax2 : Set ax2 = CreateObject("BrenikMotionCtrl.TolAxis.1")
Set ax2.System = sys
ax2.Address = 2

Dim t : Set t = sys.CreateXYTable(ax1, ax2)
Check t.X Is ax1, "X is the first axis"
Check t.Y Is ax2, "Y is the second axis"
Check t.XStep = 100 And t.YStep = 100, "steps of 100"

t.Enable = 1
t.ResetEncoderPosition
t.MoveTo 500, -200
Check ax1.EncoderPosition = 500 And ax2.EncoderPosition = -200, _
  "MoveTo: " & ax1.EncoderPosition & ", " & ax2.EncoderPosition
t.LineTo 1500, 100
Check ax1.EncoderPosition = 1500 And ax2.EncoderPosition = 100, _
  "LineTo: " & ax1.EncoderPosition & ", " & ax2.EncoderPosition
t.Ellipse 0, 400, 600, 0
Check ax1.EncoderPosition = 200 And ax2.EncoderPosition = 400, _
  "Ellipse ends next to its start: " & ax1.EncoderPosition & ", " & ax2.EncoderPosition

ax1.MaxVelocity = 1500
Dim vx : vx = ax1.MaxVelocity
t.Home 2, 3000, 1, 2000
Check ax1.EncoderPosition = 200 And ax2.EncoderPosition = 4400, _
  "Home: X back where it was, Y twice forward: " & ax1.EncoderPosition & ", " & ax2.EncoderPosition
Check ax1.MaxVelocity = vx, "Home gives X its velocity back: " & ax1.MaxVelocity

On Error Resume Next
t.XStep = -1
Check Err.Description = "CTolvaControlSystem: Error parameter", "negative step: " & Err.Description
Err.Clear
Set t.Y = Nothing
t.MoveTo 0, 0
Check Err.Description = "CTolvaControlSystem: TolXYTable -- Axis(s) not specified", "one axis: " & Err.Description
Err.Clear
On Error Goto 0

If failures > 0 Then WScript.Quit 1
