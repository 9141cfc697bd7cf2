' sim: --rate 9600 --do param,1,0,4242 --do version,1,0x01020304 --do datetime,1,0x12345678 --do faults,1,0x0181
' expect-frame: 01 95 00 00 00 00 01 95
' expect-frame: 01 0E 00 00 00 00 01 0E
' expect-frame: 01 96 00 35 00 03 01 A0
' expect-frame: 01 C8 00 00 00 00 01 C8
' expect-frame: 01 3D 00 00 00 00 01 3D
' The controller the way a script host drives it: identity, an axis that
' moves, a data log recording, and the fault word with its texts.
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

' 1. The system's controller.
Dim c : Set c = sys.MotionController(1)
Check c.Address = 1, "controller for address 1"

' 2. Identity.
Check c.SerialNumber = 4242, "serial number " & c.SerialNumber
Check c.SoftwareVersion = 16909060, "software version " & Hex(c.SoftwareVersion)
Check c.SoftwareDateTime = &H12345678, "software date and time " & Hex(c.SoftwareDateTime)

' 3. An axis of the controller, moved and read back.
Dim ax : Set ax = c.Axis(1)
Check ax.Address = 1 And ax.AxisNumber = 1, "axis 1 at bus address 1"
ax.MoveAbsolute 1000, 0
ax.EnableDone 1
ax.Go 1
Dim polls : polls = 0
Do While ax.Done = 0 And polls < 100
  polls = polls + 1
Loop
Check ax.Done = 1, "done after " & polls & " polls"
Check ax.EncoderPosition = 1000, "encoder at the target (" & ax.EncoderPosition & ")"
Check c.Axis(1) Is ax, "the same axis object again"

' 4. A data log channel, triggered, and its samples.
c.DataLogChannel(0, 1) = 3
Check c.DataLogChannel(0, 1) = 3, "channel 0 records signal 3"
c.DataLogTime = 10
Check c.DataLogTime = 10, "sample time 10"
c.TriggerDataLog
Check c.DataLog(0, 5) = 3005, "sample 5: " & c.DataLog(0, 5)
Check c.DataLog(0, 1000) = 4000, "sample 1000: " & c.DataLog(0, 1000)
Dim a, p, m
c.GetDataLogInfo 3, 1, a, p, m
Check a = 1 And p = 15945 And m = 0, "signal 3 of axis 1: " & a & " " & p & " " & m
c.GetDataLogInfo 15, 2, a, p, m
Check a = -1 And p = 15936 And m = 512, "signal 15: " & a & " " & p & " " & m

' 5. The fault word and its texts.
Dim e : e = c.Error
Check e = &H181, "fault word " & Hex(e)
Dim text : text = c.ErrorDescription(e)
WScript.Echo text
Check text = "Error: Fatal System Error" & vbLf & "Error: UART error" & vbLf & "Error: Temperature Fault" & vbLf, _
  "fault texts in their order"
c.ClearErrors
Check c.Error = 0, "faults cleared"
Check IsEmpty(c.ErrorDescription(0)) Or c.ErrorDescription(0) = "", "no fault, no text"

On Error Resume Next
Dim v : v = c.AnalogInput(7)
Check Err.Number <> 0, "analog channel 7 fails (" & Hex(Err.Number) & ")"
Check Err.Description = "CTolvaControlSystem: Internal Error(00000010)", "its text: " & Err.Description
Err.Clear
On Error Goto 0

If failures > 0 Then WScript.Quit 1
