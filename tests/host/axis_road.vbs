' sim: --rate 19200 --reply 63=0x8000,0xFFFF,0 --reply 64=0x8000,0x0001,0
' expect-frame: 01 28 00 00 03 E8 02 C0
' expect-frame: 01 96 00 44 00 01 01 D3
' expect-frame: 01 32 00 01 00 00 01 33
' One axis the way a script host drives it: a move to 1000 that ends with
' the done flag, the readings into script variables, and the failure text of
' a move that the controller never answers.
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
net.BaudRate = 0
Check net.BaudRate = 115200, "rate search ends at 115200 (" & net.BaudRate & ")"

Dim ax : Set ax = CreateObject("BrenikMotionCtrl.TolAxis.1")
Set ax.System = sys
ax.Address = 1
Check ax.Address = 1, "address 1"

ax.MoveAbsolute 1000, 0
ax.EnableDone 1
ax.Go 1
Dim polls : polls = 0
Do While ax.Done = 0 And polls < 100
  polls = polls + 1
Loop
Check ax.Done = 1, "done after " & polls & " polls"
Check ax.EncoderPosition = 1000, "encoder at the target (" & ax.EncoderPosition & ")"

Dim v, c, a, s
v = 7 : c = 7 : a = 7 : s = 7
ax.VelocityData v, c
Check v = 65535 And c = 32768, "velocity pair unsigned: " & v & " " & c
ax.CurrentData a, s
Check a = 1 And s = -32768, "current pair signed: " & a & " " & s

' Only the host side changes rate: the controller stays at 115200 and is silent.
net.BaudRate = 19200
net.Timeout = 200
On Error Resume Next
ax.MoveAbsolute 1000, 0
Check Err.Number <> 0, "unanswered move fails (" & Hex(Err.Number) & ")"
Check Err.Description = "CTolvaControlSystem: Internal Error(0000002B)", "unanswered move: " & Err.Description
Err.Clear
v = 7 : c = 7
ax.VelocityData v, c
Check Err.Description = "CTolvaControlSystem: Internal Error(00000444)", "unanswered pair: " & Err.Description
Check v = 7 And c = 7, "failed pair leaves the variables: " & v & " " & c
Err.Clear
On Error Goto 0

If failures > 0 Then WScript.Quit 1
