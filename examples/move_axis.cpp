// Moves axis 1 of the controller on a serial device to 1000 and reads it back.
//   move_axis /dev/ttyUSB0
#include <BrenikMotionCtrl.h>

#include <cstdio>

// Maps a port name to the given device, sets up the system's network, then creates an axis,
// enables it, starts a move and polls until it is done. hr carries the first recorded failure down
// the chain, because each later step runs only while hr still holds success. The exit code is 2
// for wrong usage, 1 for a failure and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: move_axis DEVICE\n"), 2;
  bmc::SetComPortPath(1, argv[1]);  // the port name COM1 now means this device
  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;
  bmc::Ref<TolAxis> axis;
  BSTR rs232 = SysAllocString(u"RS232"), com1 = SysAllocString(u"COM1");
  LONG done = 0, position = 0;
  HRESULT hr = bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                           reinterpret_cast<void**>(sys.put()));
  if (SUCCEEDED(hr)) hr = sys->get_NetInterface(net.put());
  if (SUCCEEDED(hr)) hr = net->put_NetworkType(rs232);
  if (SUCCEEDED(hr)) hr = net->put_PortName(com1);
  if (SUCCEEDED(hr))
    hr =
        bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(axis.put()));
  if (SUCCEEDED(hr)) axis->put_System(sys.get()), axis->put_Address(1), axis->put_AxisNumber(1);
  if (SUCCEEDED(hr)) hr = axis->put_Enable(1);
  if (SUCCEEDED(hr)) hr = axis->MoveAbsolute(1000, 0);
  if (SUCCEEDED(hr)) hr = axis->EnableDone(1);
  if (SUCCEEDED(hr)) hr = axis->Go(1);
  while (SUCCEEDED(hr) && !done) hr = axis->get_Done(&done);
  if (SUCCEEDED(hr)) hr = axis->get_EncoderPosition(&position);
  // Freed before the failure test, so the strings are released on both ways out.
  SysFreeString(rs232), SysFreeString(com1);
  if (FAILED(hr)) return std::fprintf(stderr, "%s\n", bmc::TakeErrorDescription().value_or("failed").c_str()), 1;
  std::printf("axis 1 at %ld\n", static_cast<long>(position));
}
