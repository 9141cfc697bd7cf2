' sim: none
' Out-values that a member writes before it fails reach the script's
' variables; variables a failing member leaves alone keep what they held.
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

' A controller of its own has no line: GetDataLogInfo needs none, every
' member that talks to the controller fails.
Dim c : Set c = CreateObject("BrenikMotionCtrl.TolvaController.1")
On Error Resume Next

' 1. GetDataLogInfo writes the axis number, then refuses the signal.
Dim a, p, m
a = 7 : p = "left alone"
c.GetDataLogInfo 43, 5, a, p, m
Check Err.Number <> 0, "signal 43 fails (" & Hex(Err.Number) & ")"
Check Err.Description = "CTolvaControlSystem: Internal Error(0000001C)", "its text: " & Err.Description
Check a = 5, "the axis number reached the variable: " & a
Check p = "left alone" And IsEmpty(m), "pointer and mask untouched: " & p & " " & TypeName(m)
Err.Clear

' Written is written, even where the number equals what the variable held:
' an empty variable takes the 0.
Dim e
c.GetDataLogInfo 43, 0, e, p, m
Check Err.Number <> 0, "signal 43 fails again (" & Hex(Err.Number) & ")"
Check TypeName(e) = "Long" And e = 0, "the axis number 0 reached the empty variable: " & TypeName(e) & " " & e
Check IsEmpty(m), "the mask still empty: " & TypeName(m)
Err.Clear

' 2. DataLogChannel get fails with its text. The -1 it answers with stays
' in the call's result, which VBScript drops when a call fails.
Dim s : s = c.DataLogChannel(5, 0)
Check Err.Number <> 0, "channel 5 fails without a line (" & Hex(Err.Number) & ")"
Check Left(Err.Description, 21) = "CTolvaControlSystem: ", "its text: " & Err.Description
Err.Clear

' 3. A member that writes nothing on failure leaves the variables as they were.
Dim net : Set net = CreateObject("BrenikMotionCtrl.TolNetInterface.1")
Dim w0, w1, w2
w0 = 11 : w1 = "x"
net.SendCommand 1, 14, 0, 0, w0, w1, w2
Check Err.Number <> 0, "SendCommand without a network type fails"
Check w0 = 11 And w1 = "x" And IsEmpty(w2), "its variables untouched: " & w0 & " " & w1 & " " & TypeName(w2)
Err.Clear
On Error Goto 0

If failures > 0 Then WScript.Quit 1
