// A long-running host loses its line in the middle of a path: the adapter
// is pulled, then plugged back in. The path fails with the text of the axis
// call that met the dead line, the line stays down until the host opens the
// port again, and then one PortName put is enough: the same objects go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/com_helpers.h"
#include "support/sim_line.h"

namespace bmc::test {
namespace {

constexpr LONG kTimeoutMs = 400;

TEST(PortLoss, LineToFailsAndTheSameObjectsGoOnAfterAReopen) {
  BMC_START_SIM_LINE(sim);
  auto sys = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
  Ref<TolNetInterface> net;
  ASSERT_EQ(S_OK, sys->get_NetInterface(net.put())) << LastError();
  OpenNetInterface(net.get(), sim->PortName(), kTimeoutMs);
  std::vector<Ref<TolAxis>> axes;
  for (ULONG address : {1u, 2u}) {
    axes.push_back(Create<TolAxis>("BrenikMotionCtrl.TolAxis.1"));
    axes.back()->put_System(sys.get());
    axes.back()->put_Address(address);
    axes.back()->put_AxisNumber(address);
  }
  Ref<TolXYTable> table;
  ASSERT_EQ(S_OK, sys->CreateXYTable(axes[0].get(), axes[1].get(), table.put())) << LastError();
  Ref<TolvaController> controller;
  ASSERT_EQ(S_OK, sys->get_MotionController(1, controller.put())) << LastError();
  ASSERT_TRUE(sim->Ok("motion 1"));  // a move ends at the first poll of its done flag
  ASSERT_EQ(S_OK, table->ResetEncoderPosition()) << LastError();
  ASSERT_TRUE(sim->Ok("path clear"));
  ASSERT_TRUE(sim->Ok("clear"));

  // From (0, 0) to (300, 200) in steps of 100 along x: two encoder reads,
  // then per point a move, a start and an armed done flag for each axis and
  // one done poll each. The 14th frame is the second point's move of Y.
  ASSERT_TRUE(sim->Ok("fault after 13 hangup"));
  EXPECT_EQ(E_FAIL, table->LineTo(300, 200));
  EXPECT_EQ("CTolvaControlSystem: Internal Error(0000002B)", LastError()) << "the text of the axis's MoveAbsolute";
  EXPECT_EQ(14u, sim->Requests().size()) << "nothing is sent after the line went down";
  const std::vector<std::string> path = sim->Command("path 1 2");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ("ok 1", path.back()) << "only the first point was reached";
  EXPECT_EQ("100 100", path.front()) << "a staircase in steps of 100 on both axes";
  ASSERT_TRUE(sim->Ok("fault clear"));

  // The device is back, but the host's handle still points at the dead line.
  USHORT msg = 0, p1 = 0, p2 = 0;
  EXPECT_EQ(E_FAIL, net->SendCommand(1, 14, 0, 0, &msg, &p1, &p2));
  EXPECT_EQ(E_FAIL, table->LineTo(300, 200));

  Bstr name(sim->PortName());
  ASSERT_EQ(S_OK, net->put_PortName(name.get())) << LastError();
  ASSERT_TRUE(sim->Ok("path clear"));
  EXPECT_EQ(S_OK, table->LineTo(300, 200)) << LastError();
  const std::vector<std::string> rest = sim->Command("path 1 2");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ("300 200", rest.size() >= 2 ? rest[rest.size() - 2] : "") << "the line reaches its end";
  LONG x = 0, y = 0;
  EXPECT_EQ(S_OK, axes[0]->get_EncoderPosition(&x)) << LastError();
  EXPECT_EQ(S_OK, axes[1]->get_EncoderPosition(&y)) << LastError();
  EXPECT_EQ(300, x);
  EXPECT_EQ(200, y);
  ULONG serial = 0;
  EXPECT_EQ(S_OK, controller->get_SerialNumber(&serial)) << LastError();
  EXPECT_EQ(S_OK, net->SendCommand(1, 14, 0, 0, &msg, &p1, &p2)) << LastError();
  EXPECT_EQ(0x010E, msg);
}

}  // namespace
}  // namespace bmc::test
