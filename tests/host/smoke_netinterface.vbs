' sim: --rate 9600
' expect-frame: 01 0E 00 00 00 00 01 0E
' The smallest road through the registered server: create the network
' interface by ProgID, open COM1 and echo the controller at address 1.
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
net.NetworkType = "RS232"
Check net.NetworkType = "RS232", "NetworkType reads back: " & net.NetworkType
net.PortName = "COM1"
Check net.PortName = "COM1", "PortName reads back: " & net.PortName

On Error Resume Next
net.Echo = 1
Check Err.Number = 0, "echo of address 1: " & Err.Description
On Error Goto 0

WScript.Quit failures
