' Creates every class by its ProgID (both forms) and checks that each is
' registered with the module BMC_EXPECT_DLL names. Prints FAIL lines and ends
' with exit status 1 on any fault.
' sim: none
Option Explicit
Dim shell, expected, failures, name, progId, obj, clsid, server
Set shell = CreateObject("WScript.Shell")
expected = shell.Environment("PROCESS")("BMC_EXPECT_DLL")
failures = 0

Sub Check(ok, what)
  If ok Then
    WScript.Echo "ok   " & what
  Else
    WScript.Echo "FAIL " & what
    failures = failures + 1
  End If
End Sub

For Each name In Array("TolAxis", "TolNetInterface", "TolXYTable", "TolvaController", "TolvaControlSystem")
  For Each progId In Array("BrenikMotionCtrl." & name & ".1", "BrenikMotionCtrl." & name)
    On Error Resume Next
    Set obj = Nothing
    Set obj = CreateObject(progId)
    If Err.Number <> 0 Then
      Check False, progId & ": " & Hex(Err.Number) & " " & Err.Description
    Else
      Check Not obj Is Nothing, progId & " created"
    End If
    Err.Clear
    clsid = shell.RegRead("HKCR\" & progId & "\CLSID\")
    server = shell.RegRead("HKCR\CLSID\" & clsid & "\InprocServer32\")
    If Err.Number <> 0 Then server = "(unreadable: " & Err.Description & ")"
    On Error GoTo 0
    ' The path is compared here, in Unicode; the console may not spell it.
    Check server = expected, progId & " is registered with the module"
  Next
Next
If failures > 0 Then WScript.Quit 1
