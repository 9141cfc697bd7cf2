' Opens COM1, searches the controller's rate, moves the axis at bus address 1
' to 1000 and prints where it stands. Run with: cscript move_axis.vbs [COMn]
Option Explicit
Dim port, system, net, ctl, axis
port = "COM1"
If WScript.Arguments.Count > 0 Then port = WScript.Arguments(0)

Set system = CreateObject("BrenikMotionCtrl.TolvaControlSystem.1")
Set net = system.NetInterface
net.NetworkType = "RS232"
net.PortName = port
net.BaudRate = 0            ' search the rate, then both ends go to 115200

Set ctl = system.MotionController(1)
Set axis = ctl.Axis(1)
axis.Enable = 1
axis.MoveAbsolute 1000, 1
axis.EnableDone 1
axis.Go 1
Do While axis.Done = 0
  system.PumpWinMessages
Loop
WScript.Echo "axis 1 at " & axis.EncoderPosition
