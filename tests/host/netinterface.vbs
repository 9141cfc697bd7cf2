' sim: --rate 19200 --reply 14=0x070E,1,0,7
' expect-frame: 00 08 04 08 08 00 0C 00
' expect-frame: 01 0E 00 00 00 00 01 0E
' The network interface as a script host uses it: port, rate search, echo,
' raw exchange into script variables, and the failure texts.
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

Dim net : Set net = CreateObject("BrenikMotionCtrl.TolNetInterface.1")

On Error Resume Next
net.BaudRate = 9600
Check Err.Description = "CTolvaControlSystem: Network interface not created(00000004)", "no transport: " & Err.Description
Err.Clear
net.NetworkType = "rs232"
Check Err.Description = "CTolvaControlSystem: Error network name(00000002)", "lower-case type: " & Err.Description
Err.Clear
On Error Goto 0

net.NetworkType = "RS232"
net.PortName = "COM1"
net.Timeout = 300
net.BaudRate = 0
Check net.BaudRate = 115200, "rate search ends at 115200 (" & net.BaudRate & ")"
net.Echo = 1
Check True, "echo at address 1"

Dim m, p1, p2
m = 5 : p1 = 5 : p2 = 5
net.SendCommand 1, 14, 0, 0, m, p1, p2
Check m = 270 And p1 = 0 And p2 = 0, "SendCommand reply words " & m & " " & p1 & " " & p2

On Error Resume Next
net.PortName = "COM10"
Check Err.Description = "CTolvaControlSystem: Network communatin error(00000006)", "COM10: " & Err.Description
Err.Clear
Check net.PortName = "", "refused name leaves no port name"

net.Echo = 7
Check Err.Number = &H80004005, "inexact echo fails with E_FAIL (" & Hex(Err.Number) & ")"
Check Err.Description = "", "inexact echo has no description ('" & Err.Description & "')"
Err.Clear

' Only the host side changes rate: the controller stays at 115200 and is silent.
net.Timeout = 200
net.BaudRate = 9600
net.Echo = 1
Check Err.Description = "CTolvaControlSystem: Network interface SendCommand error(00000005)", "silent line: " & Err.Description
Err.Clear
On Error Goto 0

If failures > 0 Then WScript.Quit 1
