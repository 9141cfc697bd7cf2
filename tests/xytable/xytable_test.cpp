// The XY table against the simulator on a real line: the calls it makes on
// its two axes (read back from the frames each axis's address received), the
// points the axes came to rest at, the failure texts, and the message pump
// during a move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/messages.h"
#include "runtime/trace.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "support/system_on_line.h"
#include "xytable/line_examples.h"
#include "transport/frame.h"

namespace bmc::test {
namespace {

// Drives the XY table through its COM interface and judges it from outside, by the frames its axes
// were sent, the points where they rested and their encoders. The line fixture puts two axes
// behind one table and empties the simulator's logs, so Calls() and Visited() answer for what
// happened since the last Clear(). PostedMessages queues handlers that run inside the table's
// waits; tests use them to count pump steps and to silence a drive at a chosen point of a move.
// The homing fixture adds known velocities, noted both as the axis reports them and as the drive
// holds them.
constexpr ULONG kXAddress = 1;
constexpr ULONG kYAddress = 2;

// Both refusals come back as E_FAIL, so the description is what tells them apart.
const char kNotSpecified[] = "CTolvaControlSystem: TolXYTable -- Axis(s) not specified";
const char kErrorParameter[] = "CTolvaControlSystem: Error parameter";

using Path = std::vector<std::pair<int32_t, int32_t>>;

// ------------------------------------------------- messages during a wait

// Messages posted to this thread, each running a handler when dispatched: on
// Windows through a window procedure, elsewhere through the library's queue.
class PostedMessages {
 public:
  // The window class outlives the object, so for a second instance RegisterClassA fails and the
  // window is made from the class already there. Draining last keeps messages left on the thread
  // by earlier work out of this test's count.
  PostedMessages() {
#ifdef _WIN32
    WNDCLASSA wc = {};
    wc.lpfnWndProc = &Procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "BrenikXYTableTest";
    RegisterClassA(&wc);
    // A message-only window: it is not shown and gets no broadcasts, but it takes posted messages
    // like any other.
    window_ = CreateWindowA("BrenikXYTableTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
#endif
    Drain();
  }
  ~PostedMessages() {
    // Leftover handlers are dropped without being run. They may refer to locals of the test that
    // are already gone, such as a counter declared after this object.
    Drain();
#ifdef _WIN32
    DestroyWindow(window_);
#endif
  }

  void Post(std::function<void()> handler) {
#ifdef _WIN32
    // A posted message has no room for a std::function, so the handler waits in a queue beside it.
    // It goes in first, and each message takes one from the front, which keeps handlers and
    // messages in step.
    Handlers().push_back(std::move(handler));
    PostMessageA(window_, kMessage, 0, 0);
#else
    PostThreadMessageToSelf(0x8001, std::move(handler));
#endif
  }
  void PostQuit() {
#ifdef _WIN32
    // Windows hands out the quit only when no other posted message is left, so there it arrives
    // after handlers posted later. Tests should not count on its place among them.
    PostQuitMessage(0);
#else
    PostThreadMessageToSelf(kQuitMessage, nullptr);
#endif
  }
  bool QuitWaiting() {
#ifdef _WIN32
    MSG msg;
    // PM_NOREMOVE leaves the quit where it is, so asking does not change what a later pump step
    // finds.
    return PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
#else
    return QuitMessageAtHead();
#endif
  }
  size_t Waiting() {
#ifdef _WIN32
    // Counts handlers that have not run, which equals the messages still queued because each
    // dispatch takes one. A waiting quit is not in this number.
    return Handlers().size();
#else
    return PendingThreadMessages();
#endif
  }

 private:
  void Drain() {
#ifdef _WIN32
    MSG msg;
    // The messages are removed but not dispatched, so Procedure() runs no handler. The handler
    // queue has to be emptied as well, or the next message posted would run an old handler.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    Handlers().clear();
#else
    ClearThreadMessages();
#endif
  }
#ifdef _WIN32
  static constexpr UINT kMessage = WM_APP + 7;
  // Static because the window procedure gets no object to work on. All instances therefore share
  // one queue, and a test should have one PostedMessages at a time.
  static std::deque<std::function<void()>>& Handlers() {
    static std::deque<std::function<void()>> handlers;
    return handlers;
  }
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == kMessage && !Handlers().empty()) {
      // Taken off the queue before it runs, so a handler that posts another, or pumps messages
      // itself, finds the next entry at the front and not itself again.
      std::function<void()> run = std::move(Handlers().front());
      Handlers().pop_front();
      // Calling an empty std::function would throw; such an entry just uses up its message.
      if (run) run();
      return 0;
    }
    return DefWindowProcA(hwnd, message, w, l);
  }
  HWND window_ = nullptr;
#endif
};

// ------------------------------------------------------------------ fixture

class XYTableOnLine : public SystemOnLine {
 protected:
  void SetUp() override {
    // If the system cannot be started, the members stay empty and the rest is left out. A derived
    // fixture has to check for that before it uses them, as XYTableHoming does with IsSkipped().
    if (!StartSystem(150)) return;
    x_ = NewAxis(kXAddress, 0);
    y_ = NewAxis(kYAddress, 0);
    table_ = Create<TolXYTable>("BrenikMotionCtrl.TolXYTable.1");
    ASSERT_TRUE(table_);
    ASSERT_EQ(S_OK, table_->put_X(x_.get()));
    ASSERT_EQ(S_OK, table_->put_Y(y_.get()));
    // Moves end at Go unless a test asks for more polls. Clear() comes last so that nothing sent
    // during setup shows up in a test's first Calls().
    Motion(0);
    Clear();
  }

  // How many status polls a move takes in the simulator (0: it ends at Go).
  void Motion(int polls) { ASSERT_TRUE(sim_->Ok("motion " + std::to_string(polls))); }
  // The simulator keeps requests and resting points in separate logs. Both are emptied together so
  // that Calls() and Visited() speak of the same stretch of time.
  void Clear() {
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_TRUE(sim_->Ok("path clear"));
  }

  // The axis calls behind the frames since the last clear, "X Go(1)" and
  // the like; the frames are read with the device's raw numbers.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& b : sim_->Requests()) {
      const frame::Words w = frame::GetWords(b.data());
      // A frame for another address is kept under "?", so it breaks a comparison instead of
      // vanishing from the list.
      const std::string axis = b[0] == kXAddress ? "X " : b[0] == kYAddress ? "Y " : "? ";
      // The first word is the high half. For -200 the words are 0xFFFF and 0xFF38, which join to
      // 0xFFFFFF38; widening to unsigned first keeps the shift off the sign bit.
      const int32_t value = static_cast<int32_t>((uint32_t{w.p1} << 16) | w.p2);
      const std::string v = std::to_string(value);
      switch (b[1]) {
        case 5: out.push_back(axis + "EncoderPosition"); break;
        case 21: out.push_back(axis + "Enable(1)"); break;
        case 22: out.push_back(axis + "Enable(0)"); break;
        case 40: out.push_back(axis + "MoveAbsolute(" + v + ")"); break;
        case 41: out.push_back(axis + "MoveRelative(" + v + ")"); break;
        case 42: out.push_back(axis + "MaxVelocity(raw " + v + ")"); break;
        case 50: out.push_back(axis + "Go(" + std::to_string(w.p1) + ")"); break;
        case 70: out.push_back(axis + "SeekIndex(" + v + ")"); break;
        case 80: out.push_back(axis + "ResetEncoderPosition"); break;
        case 100: out.push_back(axis + "Done"); break;
        case 149: out.push_back(axis + "Parameter(" + std::to_string(w.p1) + ")"); break;
        case 150:
          // EnableDone(1) travels as a write of 1 to parameter 68, so that pair is shown by its
          // call name and other writes by number and value.
          out.push_back(w.p1 == 68 && w.p2 == 1
                            ? axis + "EnableDone(1)"
                            : axis + "Parameter(" + std::to_string(w.p1) + ") := " + std::to_string(w.p2));
          break;
        // An unlisted command still gets an entry, so unexpected traffic makes an exact comparison
        // fail.
        default: out.push_back(axis + "command " + std::to_string(b[1]));
      }
    }
    return out;
  }
  bool Sent(const std::string& call) {
    // The whole text has to match, axis letter included. The list is fetched anew on each call, so
    // a Clear() in between changes the answer.
    for (const std::string& c : Calls())
      if (c == call) return true;
    return false;
  }

  // Where both axes came to rest together since the last clear.
  Path Visited() {
    Path out;
    const std::vector<std::string> lines =
        sim_->Command("path " + std::to_string(kXAddress) + " " + std::to_string(kYAddress));
    // The last line of the answer is not a point and is skipped. Writing the test as i + 1 also
    // copes with an empty answer, where size() - 1 would wrap round.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      int32_t x = 0, y = 0;
      in >> x >> y;
      out.emplace_back(x, y);
    }
    return out;
  }

  // The read itself sends a frame, so tests compare Calls() before they ask for an encoder. A
  // failed read is recorded as a failure and gives 0.
  LONG Encoder(TolAxis* axis) {
    LONG v = 0;
    EXPECT_EQ(S_OK, axis->get_EncoderPosition(&v)) << LastError();
    return v;
  }

  // A call the table refuses with its parameter error before it moves: no
  // MoveAbsolute beyond the `before` ones the call itself makes first.
  struct Refusal {
    const char* what;
    LONG xStep, yStep;
    std::function<HRESULT(TolXYTable*)> call;
    // Counted in frames, two to a point since a table move commands both axes: a call that makes
    // one MoveTo first has 2 here.
    size_t before = 0;
  };
  void ExpectRefusedBeforeMoving(const Refusal& c) {
    // The steps are set before Clear(), and the call runs after it, so moves the call makes itself
    // are in the logs and have to match `before`.
    ASSERT_EQ(S_OK, table_->put_XStep(c.xStep));
    ASSERT_EQ(S_OK, table_->put_YStep(c.yStep));
    Clear();
    EXPECT_EQ(E_FAIL, c.call(table_.get())) << c.what;
    EXPECT_EQ(kErrorParameter, LastError()) << c.what;
    EXPECT_EQ(c.before / 2, Visited().size()) << c.what;
    const std::vector<std::string> calls = Calls();
    // Only MoveAbsolute is counted, because a refused line may already have read both encoders and
    // the log need not be empty.
    EXPECT_EQ(c.before, static_cast<size_t>(std::count_if(
                            calls.begin(), calls.end(),
                            [](const std::string& call) { return call.find("MoveAbsolute") != std::string::npos; })))
        << c.what;
  }

  // The fixture's own references keep the axes alive when a test takes them out of the table.
  Ref<TolAxis> x_, y_;
  Ref<TolXYTable> table_;
};

// ----------------------------------------------------------- the object

TEST(XYTableObject, NewTableAndItsSteps) {
  auto table = Create<TolXYTable>("BrenikMotionCtrl.TolXYTable.1");
  ASSERT_TRUE(table);
  LONG step = 0;
  ASSERT_EQ(S_OK, table->get_XStep(&step));
  EXPECT_EQ(100, step);
  ASSERT_EQ(S_OK, table->get_YStep(&step));
  EXPECT_EQ(100, step);
  Ref<TolAxis> axis;
  // An unset axis is no error: the call succeeds and hands back null.
  ASSERT_EQ(S_OK, table->get_X(axis.put()));
  EXPECT_FALSE(axis);
  ASSERT_EQ(S_OK, table->get_Y(axis.put()));
  EXPECT_FALSE(axis);

  // A step of 0 is stored without complaint; it is refused later, by a path that needs it to
  // advance.
  EXPECT_EQ(S_OK, table->put_XStep(0));
  EXPECT_EQ(E_FAIL, table->put_XStep(-1));
  EXPECT_EQ(kErrorParameter, LastError());
  ASSERT_EQ(S_OK, table->get_XStep(&step));
  EXPECT_EQ(0, step) << "a refused step leaves the old value";
  EXPECT_EQ(S_OK, table->put_YStep(250));
  EXPECT_EQ(E_FAIL, table->put_YStep(-100));
  EXPECT_EQ(kErrorParameter, LastError());
  ASSERT_EQ(S_OK, table->get_YStep(&step));
  EXPECT_EQ(250, step);

  Ref<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, table->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(support.put())));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(TolXYTable::Iid()));
  // S_FALSE for an interface other than the table's own tells a host not to expect error
  // descriptions from it.
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
}

TEST(XYTableObject, HoldsOneReferenceOnEachStoredAxis) {
  auto table = Create<TolXYTable>("BrenikMotionCtrl.TolXYTable.1");
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  ASSERT_TRUE(table && axis);
  // COM has no call that reads the count, so an AddRef and Release pair is used; Release returns
  // the count as it was before the pair.
  auto refs = [&] {
    axis->AddRef();
    return axis->Release();
  };
  const ULONG alone = refs();
  ASSERT_EQ(S_OK, table->put_X(axis.get()));
  ASSERT_EQ(S_OK, table->put_X(axis.get()));
  EXPECT_EQ(alone + 1, refs()) << "the same axis twice: one reference";
  Ref<TolAxis> got;
  ASSERT_EQ(S_OK, table->get_X(got.put()));
  EXPECT_EQ(axis.get(), got.get());
  // Drops the reference that get_X handed out, which would otherwise make the next count one too
  // high.
  got = Ref<TolAxis>();
  ASSERT_EQ(S_OK, table->put_X(nullptr));
  EXPECT_EQ(alone, refs());
  ASSERT_EQ(S_OK, table->put_Y(axis.get()));
  table = Ref<TolXYTable>();
  EXPECT_EQ(alone, refs()) << "the final release drops the axes";
}

TEST(XYTableObject, SystemObjectCreatesTablesWithTheirAxes) {
  auto sys = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
  auto ax1 = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  auto ax2 = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  Ref<TolXYTable> t1, t2;
  ASSERT_EQ(S_OK, sys->CreateXYTable(ax1.get(), ax2.get(), t1.put())) << LastError();
  ASSERT_EQ(S_OK, sys->CreateXYTable(ax1.get(), ax2.get(), t2.put())) << LastError();
  // The same two axes asked for twice must give two objects, not one shared table.
  EXPECT_NE(t1.get(), t2.get());
  Ref<TolAxis> x, y;
  ASSERT_EQ(S_OK, t1->get_X(x.put()));
  ASSERT_EQ(S_OK, t1->get_Y(y.put()));
  EXPECT_EQ(ax1.get(), x.get());
  EXPECT_EQ(ax2.get(), y.get());
}

// -------------------------------------------------------- needs both axes

TEST_F(XYTableOnLine, EveryMotionNeedsBothAxes) {
  struct Case {
    const char* what;
    std::function<HRESULT(TolXYTable*)> call;
  };
  const Case cases[] = {
      {"ResetEncoderPosition", [](TolXYTable* t) { return t->ResetEncoderPosition(); }},
      {"Enable", [](TolXYTable* t) { return t->put_Enable(1); }},
      {"MoveTo", [](TolXYTable* t) { return t->MoveTo(500, -200); }},
      {"LineTo", [](TolXYTable* t) { return t->LineTo(1000, 300); }},
      {"Ellipse", [](TolXYTable* t) { return t->Ellipse(0, 400, 600, 0); }},
      {"EllipseArc", [](TolXYTable* t) { return t->EllipseArc(0, 400, 600, 0, 0, 1, 600, -1); }},
      {"Home", [](TolXYTable* t) { return t->Home(1, 1000, 1, 1000); }},
  };
  // Each axis is left out in turn; a table that checked just one of them would pass one round and
  // fail the other.
  for (bool xOnly : {true, false}) {
    ASSERT_EQ(S_OK, table_->put_X(xOnly ? x_.get() : nullptr));
    ASSERT_EQ(S_OK, table_->put_Y(xOnly ? nullptr : y_.get()));
    for (const Case& c : cases) {
      Clear();
      EXPECT_EQ(E_FAIL, c.call(table_.get())) << c.what;
      EXPECT_EQ(kNotSpecified, LastError()) << c.what;
      // LineTo reads both encoders before it moves, so an empty log shows that the axes are
      // checked even before those reads.
      EXPECT_TRUE(Calls().empty()) << c.what << ": nothing sent to either axis";
    }
  }
}

// -------------------------------------------------------------- point moves

TEST_F(XYTableOnLine, MoveToStartsBothAxesThenWaitsForEach) {
  Motion(2);
  ASSERT_EQ(S_OK, table_->MoveTo(500, -200)) << LastError();
  // With two polls to a move, each axis is read twice. Y gets its Go before X is first asked, so
  // the axes travel together, and Y is asked only once X has finished.
  const std::vector<std::string> expected = {
      "X MoveAbsolute(500)",
      "X Go(1)",
      "X EnableDone(1)",
      "Y MoveAbsolute(-200)",
      "Y Go(1)",
      "Y EnableDone(1)",
      "X Done",
      "X Done",
      "Y Done",
      "Y Done",
  };
  EXPECT_EQ(expected, Calls());
  EXPECT_EQ((Path{{500, -200}}), Visited());
  EXPECT_EQ(500, Encoder(x_.get()));
  EXPECT_EQ(-200, Encoder(y_.get()));
}

TEST_F(XYTableOnLine, AxesAlreadyDoneAreReadOnceAndPumpTwice) {
  PostedMessages messages;
  int ran = 0;
  // Three messages for two pump steps: the one left over shows that a step takes a single message
  // and does not empty the queue.
  for (int i = 0; i < 3; ++i) messages.Post([&] { ++ran; });
  ASSERT_EQ(S_OK, table_->MoveTo(10, 20)) << LastError();
  const std::vector<std::string> expected = {
      "X MoveAbsolute(10)", "X Go(1)", "X EnableDone(1)", "Y MoveAbsolute(20)", "Y Go(1)",
      "Y EnableDone(1)",    "X Done",  "Y Done"};
  EXPECT_EQ(expected, Calls()) << "no tick-count or MaxVelocity traffic next to the waits";
  EXPECT_EQ(2, ran) << "one pump step per Done read";
  EXPECT_EQ(1u, messages.Waiting());
}

// A message handled during the wait runs host code; here it also takes the
// axes out of the table, which must not pull them from under the move.
TEST_F(XYTableOnLine, PumpDispatchesPostedMessagesAndTheQuitDuringAMove) {
  // Three polls an axis give six pump steps, enough for the two handlers and the quit wherever it
  // stands in the queue.
  Motion(3);
  PostedMessages messages;
  std::vector<std::string> ran;
  messages.Post([&] { ran.push_back("first"); });
  messages.PostQuit();
  messages.Post([&] {
    ran.push_back("second");
    table_->put_X(nullptr);
    table_->put_Y(nullptr);
  });
  ASSERT_EQ(S_OK, table_->MoveTo(300, 400)) << LastError();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), ran);
  EXPECT_FALSE(messages.QuitWaiting()) << "the quit message is taken like any other";
  EXPECT_EQ((Path{{300, 400}}), Visited());
  // The handler's change outlasts the move: MoveTo finishes with the axes it began with but does
  // not put them back.
  Ref<TolAxis> x;
  ASSERT_EQ(S_OK, table_->get_X(x.put()));
  EXPECT_FALSE(x);
}

TEST_F(XYTableOnLine, EnableAndEncoderResetGoToXThenY) {
  ASSERT_EQ(S_OK, table_->put_Enable(0)) << LastError();
  // 7 reaches the drives as the same enable command that 1 would send.
  ASSERT_EQ(S_OK, table_->put_Enable(7)) << LastError();
  ASSERT_EQ(S_OK, table_->ResetEncoderPosition()) << LastError();
  EXPECT_EQ((std::vector<std::string>{"X Enable(0)", "Y Enable(0)", "X Enable(1)", "Y Enable(1)",
                                      "X ResetEncoderPosition", "Y ResetEncoderPosition"}),
            Calls());
}

// ------------------------------------------------------------------- lines

TEST_F(XYTableOnLine, LinesFromWhereTheAxesStand) {
  struct Case {
    LONG x, y;
    Path points;
  };
  std::vector<Case> cases;
  for (const LineExample& e : LineExamples()) cases.push_back({e.dx, e.dy, e.points});
  cases.push_back({0, 0, {{0, 0}}});  // no length: both axes are still commanded
  for (const Case& c : cases) {
    // Sets both encoders to zero so that the next line starts at the origin and not where the last
    // one ended; the examples' points hold only from there.
    ASSERT_EQ(S_OK, table_->ResetEncoderPosition()) << LastError();
    Clear();
    ASSERT_EQ(S_OK, table_->LineTo(c.x, c.y)) << LastError();
    // A stop is made only while another full step would still fall short of the end. For 1000 in
    // steps of 100 the last stop is 800, since 900 + 100 already reaches the end; for 250 it is
    // 100. The final move covers the rest and lands on the exact target.
    EXPECT_EQ(c.points, Visited()) << c.x << ", " << c.y;
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ("X EncoderPosition", calls[0]);
    EXPECT_EQ("Y EncoderPosition", calls[1]);
  }
  // From a start that is not the origin: the encoders give it.
  ASSERT_EQ(S_OK, table_->MoveTo(1003, -7));
  Clear();
  // From (1003, -7) the distances are 247 and 87, so X leads and the one stop is at 1003 + 100 =
  // 1103. Steps are laid off from the start, not on multiples of 100.
  ASSERT_EQ(S_OK, table_->LineTo(1250, 80)) << LastError();
  EXPECT_EQ((Path{{1103, -7}, {1250, 80}}), Visited());
}

#ifndef _WIN32
// On Windows the table comes from the registered module, whose trace sink a
// test cannot set.
TEST_F(XYTableOnLine, OctantRoutinesAndPointMovesInTheTrace) {
  std::vector<std::string> lines;
  trace::SetSink([&](const std::string& line) {
    const size_t at = line.find(" : CTolXYTable::");
    // Cuts the text before the class name and the three characters " : ", leaving lines that can
    // be compared word for word. Lines of other classes are not kept.
    if (at != std::string::npos) lines.push_back(line.substr(at + 3));
  });
  ASSERT_EQ(S_OK, table_->LineTo(250, 90));
  ASSERT_EQ(S_OK, table_->LineTo(-50, -210));  // from (250, 90): dx = dy = -300, the tie goes to Y
  // The sink refers to `lines`, so it is taken out before that vector goes away.
  trace::SetSink({});
  // DoMove reports absolute targets. The second line stops once, at 250 - 100 = 150 and 90 - 100 =
  // -10, then goes to its end, because a stop at 200 of 300 would be a single step short.
  const std::vector<std::string> expected = {
      "CTolXYTable::LineTo() - entry\n",         "CTolXYTable::BresenhamLineX1() - entry\n",
      "CTolXYTable::DoMove(100, 0) - exit\n",    "CTolXYTable::DoMove(250, 90) - exit\n",
      "CTolXYTable::BresenhamLineX1() - exit\n", "CTolXYTable::LineTo() - exit\n",
      "CTolXYTable::LineTo() - entry\n",         "CTolXYTable::BresenhamLineY3() - entry\n",
      "CTolXYTable::DoMove(150, -10) - exit\n",  "CTolXYTable::DoMove(-50, -210) - exit\n",
      "CTolXYTable::BresenhamLineY3() - exit\n", "CTolXYTable::LineTo() - exit\n",
  };
  EXPECT_EQ(expected, lines);
}
#endif

TEST_F(XYTableOnLine, LineWithoutItsStartFailsBeforeMoving) {
  ASSERT_TRUE(sim_->Ok("fault 2 noreply"));
  EXPECT_EQ(E_FAIL, table_->LineTo(1000, 300));
  EXPECT_EQ(Internal(0x39), LastError()) << "the encoder read's own description";
  ASSERT_TRUE(sim_->Ok("fault clear"));
  // The simulator logs a request even when its drive is told not to reply, so Y's unanswered read
  // is in the list and no move follows it.
  EXPECT_EQ((std::vector<std::string>{"X EncoderPosition", "Y EncoderPosition"}), Calls());
}

TEST_F(XYTableOnLine, ZeroStepsRefuseToInterpolate) {
  // For a line, the step of the axis with the longer way must not be 0. An ellipse or arc needs
  // both steps, so either one at 0 is refused.
  const Refusal cases[] = {
      {"X-major line, XStep 0", 0, 100, [](TolXYTable* t) { return t->LineTo(1000, 300); }},
      {"Y-major line, YStep 0", 100, 0, [](TolXYTable* t) { return t->LineTo(300, 1000); }},
      {"ellipse, XStep 0", 0, 100, [](TolXYTable* t) { return t->Ellipse(0, 400, 600, 0); }},
      {"ellipse, YStep 0", 100, 0, [](TolXYTable* t) { return t->Ellipse(0, 400, 600, 0); }},
      {"arc, YStep 0", 100, 0, [](TolXYTable* t) { return t->EllipseArc(0, 400, 600, 0, 600, 0, 0, 0); }},
  };
  for (const Refusal& c : cases) ExpectRefusedBeforeMoving(c);
  // A minor step of 0 still moves along the major axis; a line along an
  // axis needs no step at all.
  ASSERT_EQ(S_OK, table_->put_XStep(0));
  ASSERT_EQ(S_OK, table_->put_YStep(100));
  Clear();
  // The refusals left the axes at the origin. With XStep 0, x stays at 0 through four stops and
  // the final move takes it to 100. The second line has no y distance, so it is a single move
  // although its major step is 0.
  EXPECT_EQ(S_OK, table_->LineTo(100, 600)) << LastError();
  EXPECT_EQ(S_OK, table_->LineTo(700, 600)) << LastError();
  EXPECT_EQ((Path{{0, 100}, {0, 200}, {0, 300}, {0, 400}, {100, 600}, {700, 600}}), Visited());
}

// ------------------------------------------------------- ellipses and arcs

TEST_F(XYTableOnLine, EllipseVisitsItsTwelvePointsWhereverTheRectangleLies) {
  // Points count from the rectangle's lower left corner and run clockwise from the top, (300,
  // 400), through the right end, (600, 200). The path stops at the twelfth point and does not
  // return to the first.
  const Path expected = {{300, 400}, {400, 400}, {500, 300}, {600, 200}, {500, 100}, {400, 0},
                         {300, 0},   {200, 0},   {100, 100}, {0, 200},   {100, 300}, {200, 400}};
  ASSERT_EQ(S_OK, table_->Ellipse(0, 400, 600, 0)) << LastError();
  EXPECT_EQ(expected, Visited());
  Clear();
  ASSERT_EQ(S_OK, table_->Ellipse(1000, 400, 1600, 0)) << LastError();
  EXPECT_EQ(expected, Visited()) << "only the size of the rectangle counts";
  EXPECT_EQ(200, Encoder(x_.get()));
  EXPECT_EQ(400, Encoder(y_.get()));
}

TEST_F(XYTableOnLine, EllipseTooSmallFailsWithoutADescription) {
  // In the order left, top, right, bottom: a width of 1, a height of 1, then a width of -600 and a
  // height of -400 from swapped edges. All four count as too small.
  for (const auto& rect : {std::vector<LONG>{0, 400, 1, 0}, {0, 1, 600, 0}, {600, 400, 0, 0}, {0, 0, 600, 400}}) {
    table_->put_XStep(-1);  // leaves a description behind
    EXPECT_EQ(E_FAIL, table_->Ellipse(rect[0], rect[1], rect[2], rect[3]));
    EXPECT_EQ("<none>", LastError()) << "no earlier text";
    // Ellipse has wiped the text, so it is planted again to show that EllipseArc wipes it on its
    // own account.
    table_->put_XStep(-1);
    EXPECT_EQ(E_FAIL, table_->EllipseArc(rect[0], rect[1], rect[2], rect[3], 0, 0, 0, 0));
    EXPECT_EQ("<none>", LastError());
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(XYTableOnLine, ArcFromTheNearestPointsClockwise) {
  struct Case {
    const char* what;
    std::vector<LONG> args;
    Path points;
  };
  // The last four arguments give the start and the end. Their x is in the caller's coordinates, so
  // 1600 with a left edge of 1000 means 600. The sign of y picks the half: x = 300 is (300, 400)
  // with y = 1 and (300, 0) with y = -5. In the tie case 350 is 50 away from both 300 and 400, and
  // (300, 400) stands first in the list.
  const std::vector<Case> cases = {
      {"right end to left end through the bottom",
       {1000, 400, 1600, 0, 1600, 0, 1000, -1},
       {{600, 200}, {500, 100}, {400, 0}, {300, 0}, {200, 0}, {100, 100}, {0, 200}}},
      {"left end to the top through the upper left",
       {1000, 400, 1600, 0, 1000, 1, 1300, 1},
       {{0, 200}, {100, 300}, {200, 400}, {300, 400}}},
      {"wraps past the end of the list; a tie goes to the first point in list order",
       {0, 400, 600, 0, 100, 1, 350, 1},
       {{100, 300}, {200, 400}, {300, 400}}},
      {"start and end the same: the whole path once",
       {0, 400, 600, 0, 300, -5, 300, -5},
       {{300, 0},
        {200, 0},
        {100, 100},
        {0, 200},
        {100, 300},
        {200, 400},
        {300, 400},
        {400, 400},
        {500, 300},
        {600, 200},
        {500, 100},
        {400, 0}}},
  };
  for (const Case& c : cases) {
    Clear();
    const std::vector<LONG>& a = c.args;
    ASSERT_EQ(S_OK, table_->EllipseArc(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7])) << c.what << LastError();
    EXPECT_EQ(c.points, Visited()) << c.what;
  }
}

// ------------------------------------------------ a failing call stops it

TEST_F(XYTableOnLine, FailingAxisCallStopsTheMotion) {
  struct Case {
    const char* what;
    const char* fault;
    std::function<HRESULT(TolXYTable*)> call;
    uint32_t code;
    // A call that must not follow the failure, or null where the failing call is the last one and
    // nothing could follow.
    const char* notSent;
  };
  // In the MoveTo case X has already been started when Y fails. The table returns at once and does
  // not wait for X, so no Done read of X may appear.
  const Case cases[] = {
      {"Enable, X dead", "fault 1 noreply", [](TolXYTable* t) { return t->put_Enable(1); }, 0x23, "Y Enable(1)"},
      {"encoder reset, Y dead", "fault 2 noreply", [](TolXYTable* t) { return t->ResetEncoderPosition(); }, 0x28,
       nullptr},
      {"MoveTo, Y dead", "fault 2 noreply", [](TolXYTable* t) { return t->MoveTo(5, 5); }, 0x2B, "X Done"},
      {"Home, X dead", "fault 1 noreply", [](TolXYTable* t) { return t->Home(1, 10, 1, 10); }, 0x2A,
       "Y MoveRelative(10)"},
  };
  for (const Case& c : cases) {
    Clear();
    ASSERT_TRUE(sim_->Ok(c.fault));
    EXPECT_EQ(E_FAIL, c.call(table_.get())) << c.what;
    EXPECT_EQ(Internal(c.code), LastError()) << c.what;
    ASSERT_TRUE(sim_->Ok("fault clear"));
    if (c.notSent) {
      EXPECT_FALSE(Sent(c.notSent)) << c.what;
    }
  }
}

// A Done read that fails ends the wait, and with it the path: here the
// drive stops answering while the first point of a line is awaited.
TEST_F(XYTableOnLine, FailedDoneReadEndsTheWaitAndThePath) {
  Motion(1000);  // the move would not end for a long while
  PostedMessages messages;
  SimLine* sim = sim_.get();
  // Runs in the pump step after the first X Done, so the second Done read is the one left
  // unanswered. That is why exactly two are counted below.
  messages.Post([sim] { sim->Ok("fault 1 noreply"); });
  EXPECT_EQ(E_FAIL, table_->LineTo(1000, 300));
  EXPECT_EQ(Internal(0x42), LastError());
  ASSERT_TRUE(sim_->Ok("fault clear"));
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("X Done", calls.back()) << "nothing after the failed read";
  EXPECT_EQ(2, std::count(calls.begin(), calls.end(), std::string("X Done")));
  EXPECT_FALSE(Sent("X MoveAbsolute(200)")) << "the second point is never commanded";
}

// ------------------------------------------------------------------ homing

class XYTableHoming : public XYTableOnLine {
 protected:
  void SetUp() override {
    XYTableOnLine::SetUp();
    // Returning from the base SetUp() does not end this one, so a skipped start has to be noticed
    // here before the empty axes are used.
    if (IsSkipped()) return;
    Motion(1);
    // By Raw() these should go out as 80904 (1234.5 * 65.536 = 80904.19) and 21037 (321 * 65.536 =
    // 21037.06), both cut to whole numbers.
    ASSERT_EQ(S_OK, x_->put_MaxVelocity(1234.5f)) << LastError();
    ASSERT_EQ(S_OK, y_->put_MaxVelocity(321.0f)) << LastError();
    ASSERT_EQ(S_OK, x_->get_MaxVelocity(&beforeX_));
    ASSERT_EQ(S_OK, y_->get_MaxVelocity(&beforeY_));
    rawBeforeX_ = RawVelocity(kXAddress);
    rawBeforeY_ = RawVelocity(kYAddress);
    Clear();
  }
  void SetRawVelocity(ULONG address, int32_t raw) {
    const std::string param = "param " + std::to_string(address);
    // Going through unsigned makes the two halves plain 16-bit numbers: -65536 is sent as 65535
    // and 0. The values go straight to the simulator, past the axis's own conversion.
    const uint32_t bits = static_cast<uint32_t>(raw);
    ASSERT_TRUE(sim_->Ok(param + " 47 " + std::to_string(bits >> 16)));
    ASSERT_TRUE(sim_->Ok(param + " 48 " + std::to_string(bits & 0xFFFF)));
  }
  // The raw velocity the drive holds (parameters 47 and 48).
  int32_t RawVelocity(ULONG address) {
    auto word = [&](int n) {
      const std::vector<std::string> a = sim_->Command("param " + std::to_string(address) + " " + std::to_string(n));
      // The number follows three leading characters on the last line of the answer; an empty
      // answer counts as 0.
      return a.empty() ? 0 : std::atoi(a.back().c_str() + 3);
    };
    return static_cast<int32_t>((static_cast<uint32_t>(word(47)) << 16) | static_cast<uint32_t>(word(48)));
  }
  // What the axis's MaxVelocity put sends for v: the product with the
  // single-precision factor, truncated.
  static int32_t Raw(float v) { return static_cast<int32_t>(static_cast<double>(v) * static_cast<double>(65.536f)); }

  FLOAT beforeX_ = 0, beforeY_ = 0;
  int32_t rawBeforeX_ = 0, rawBeforeY_ = 0;
};

TEST_F(XYTableHoming, SixteenCallsAndTheVelocitiesBack) {
  ASSERT_EQ(S_OK, table_->Home(0, 500, 1, 700)) << LastError();
  // Eighteen frames for sixteen calls, because each velocity read takes two, parameters 47 and 48.
  // The velocities are saved after the limit phase and before the slower index phase overwrites
  // them. 131072 is what Raw() gives for 2000.
  const std::vector<std::string> expected = {
      "X MoveRelative(-500)",
      "X EnableDone(1)",
      "Y MoveRelative(700)",
      "Y EnableDone(1)",
      "X Done",
      "Y Done",
      "X Parameter(47)",
      "X Parameter(48)",
      "Y Parameter(47)",
      "Y Parameter(48)",
      "X MaxVelocity(raw 131072)",
      "Y MaxVelocity(raw 131072)",
      "X SeekIndex(-502)",
      "Y SeekIndex(700)",
      "X Done",
      "Y Done",
      "X MaxVelocity(raw " + std::to_string(rawBeforeX_) + ")",
      "Y MaxVelocity(raw " + std::to_string(rawBeforeY_) + ")",
  };
  EXPECT_EQ(expected, Calls());
  FLOAT afterX = 0, afterY = 0;
  ASSERT_EQ(S_OK, x_->get_MaxVelocity(&afterX));
  ASSERT_EQ(S_OK, y_->get_MaxVelocity(&afterY));
  EXPECT_EQ(beforeX_, afterX);
  EXPECT_EQ(beforeY_, afterY);
  // Limit seek, then index seek, from where each axis stood.
  EXPECT_EQ(-500 - 502, Encoder(x_.get()));
  EXPECT_EQ(700 + 700, Encoder(y_.get()));
}

// Pump steps follow the four Done reads; a message taken at the right one
// makes the drive fall silent at that point of the sequence.
TEST_F(XYTableHoming, FailureAfterSavingStillRestoresBothVelocities) {
  PostedMessages messages;
  SimLine* sim = sim_.get();
  // Two empty handlers use up the pump steps of the limit phase, X then Y, so that the third falls
  // into the index phase. Adding or dropping one moves the fault to another read.
  messages.Post([] {});
  messages.Post([] {});
  messages.Post([sim] { sim->Ok("fault 2 noreply"); });  // after X's index-phase Done
  const int32_t savedX = RawVelocity(kXAddress);
  EXPECT_EQ(E_FAIL, table_->Home(1, 100, 1, 100));
  EXPECT_EQ(Internal(0x42), LastError()) << "Y's failed Done read, not the failed restore after it";
  ASSERT_TRUE(sim_->Ok("fault clear"));
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("X MaxVelocity(raw " + std::to_string(rawBeforeX_) + ")", calls[calls.size() - 2]);
  EXPECT_EQ("Y MaxVelocity(raw " + std::to_string(rawBeforeY_) + ")", calls.back()) << "tried, unanswered";
  // Only X is compared, since Y's drive did not answer the write that should have restored it.
  EXPECT_EQ(savedX, RawVelocity(kXAddress));
}

TEST_F(XYTableHoming, FailedVelocityReadStopsBeforeTheIndexPhase) {
  PostedMessages messages;
  SimLine* sim = sim_.get();
  messages.Post([] {});
  // By now both limit seeks have ended. X's velocity can still be read, and Y's read is the first
  // call to fail.
  messages.Post([sim] { sim->Ok("fault 2 noreply"); });  // after Y's limit-phase Done
  EXPECT_EQ(E_FAIL, table_->Home(1, 100, 1, 100));
  EXPECT_EQ(Internal(0x2F), LastError());
  ASSERT_TRUE(sim_->Ok("fault clear"));
  // Both velocities have to be known before either is changed, so a failed read leaves nothing to
  // restore and no index seek begun.
  for (const std::string& call : Calls()) {
    EXPECT_EQ(std::string::npos, call.find("MaxVelocity(raw")) << call;
    EXPECT_EQ(std::string::npos, call.find("SeekIndex")) << call;
  }
}

// Raw velocities that a read and a write-back would move by one unit, on
// every homing.
TEST_F(XYTableHoming, TwentyHomingsLeaveTheRawVelocityAsItWas) {
  const int32_t raws[] = {32, 1, 983, 65536, 131072, 5000001, 8388607, -1, -65536};
  for (int32_t raw : raws) {
    FLOAT read = 0;
    SetRawVelocity(kXAddress, raw);
    SetRawVelocity(kYAddress, raw + 1);
    ASSERT_EQ(S_OK, x_->get_MaxVelocity(&read));
    // Guards the choice of values: a velocity that survived being read and written back would pass
    // even with a table that restores it that way.
    EXPECT_NE(raw, Raw(read)) << raw << " drifts when read and written back";
    // Twenty rounds let a loss of one unit per homing add up, and the raw numbers must still match
    // exactly afterwards.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(S_OK, table_->Home(1, 100, -1, 100)) << LastError();
    EXPECT_EQ(raw, RawVelocity(kXAddress));
    EXPECT_EQ(raw + 1, RawVelocity(kYAddress));
    FLOAT after = 0;
    ASSERT_EQ(S_OK, x_->get_MaxVelocity(&after));
    EXPECT_EQ(read, after) << raw;
  }
}

// Each direction reaches both phases as given, and the axis reads it two
// ways: only 1 is positive for SeekLimit, anything above 0 for SeekIndex.
TEST_F(XYTableHoming, EachDirectionReachesBothPhasesUnchanged) {
  struct Case {
    LONG direction;
    const char *limit, *index;
  };
  // 2, 500 and 0x7FFFFFFF are the telling rows, with a negative limit seek and a positive index
  // seek. A table that cut the direction down to its sign would turn them into 1 and seek the
  // wrong limit.
  const Case cases[] = {
      {1, "MoveRelative(500)", "SeekIndex(500)"},    {2, "MoveRelative(-500)", "SeekIndex(500)"},
      {500, "MoveRelative(-500)", "SeekIndex(500)"}, {0x7FFFFFFF, "MoveRelative(-500)", "SeekIndex(500)"},
      {0, "MoveRelative(-500)", "SeekIndex(-502)"},  {-1, "MoveRelative(-500)", "SeekIndex(-502)"},
      {-7, "MoveRelative(-500)", "SeekIndex(-502)"},
  };
  for (const Case& c : cases) {
    Clear();
    ASSERT_EQ(S_OK, table_->Home(c.direction, 500, c.direction, 500)) << LastError();
    for (const char* axis : {"X ", "Y "}) {
      EXPECT_TRUE(Sent(axis + std::string(c.limit))) << c.direction << ": " << axis << c.limit;
      EXPECT_TRUE(Sent(axis + std::string(c.index))) << c.direction << ": " << axis << c.index;
    }
  }
}

// Homing off a limit switch: direction 2 seeks the negative limit, then the
// index the positive way, on the wire.
TEST_F(XYTableHoming, DirectionTwoSeeksTheNegativeLimitThenThePositiveIndex) {
  ASSERT_EQ(S_OK, table_->Home(2, 3000, 1, 2000)) << LastError();
  using Bytes = std::vector<uint8_t>;
  std::vector<Bytes> seeks;
  // 0x29 and 0x46 are the commands 41 and 70, which Calls() shows as MoveRelative and SeekIndex.
  for (const Bytes& b : sim_->Requests())
    if (b[1] == 0x29 || b[1] == 0x46) seeks.push_back(b);
  // Bytes 2 to 5 hold the distance, high byte first: -3000 is 0xFFFFF448 and 3000 is 0x00000BB8.
  // Both limit seeks go out before either index seek.
  const std::vector<Bytes> expected = {
      {0x01, 0x29, 0xFF, 0xFF, 0xF4, 0x48, 0x0A, 0x9E},  // X SeekLimit: -3000
      {0x02, 0x29, 0x00, 0x00, 0x07, 0xD0, 0x05, 0xF9},  // Y SeekLimit: +2000
      {0x01, 0x46, 0x00, 0x00, 0x0B, 0xB8, 0x0A, 0xFE},  // X SeekIndex: +3000
      {0x02, 0x46, 0x00, 0x00, 0x07, 0xD0, 0x05, 0x96},  // Y SeekIndex: +2000
  };
  EXPECT_EQ(expected, seeks);
}

// ------------------------------------------------------ the 32-bit range

// A path with a point beyond the axes' 32-bit positions would send an axis
// to the far end of its travel or short of the point: it fails before the
// first move.
TEST_F(XYTableOnLine, PathsBeyondThe32BitRangeFailBeforeMoving) {
  constexpr LONG kTop = 0x7FFFFFFF;
  // The edges fit in 32 bits one by one, but 1500000000 - (-1500000000) is 3000000000, beyond
  // 2147483647, so the size cannot be worked out in 32 bits. The rows with large steps give a much
  // shorter path and must be refused for its range all the same.
  const Refusal cases[] = {
      {"an ellipse 3e9 high", 100, 100,
       [](TolXYTable* t) { return t->Ellipse(-1500000000, 1500000000, 1500000000, -1500000000); }},
      {"the same in large steps", 100000000, 100000000,
       [](TolXYTable* t) { return t->Ellipse(-1500000000, 1500000000, 1500000000, -1500000000); }},
      {"an arc on it", 100, 100,
       [](TolXYTable* t) { return t->EllipseArc(-1500000000, 1500000000, 1500000000, -1500000000, 0, 1, 0, -1); }},
      {"an ellipse 3e9 wide", 10000000, 1, [](TolXYTable* t) { return t->Ellipse(-1500000000, 1000, 1500000000, 0); }},
      {"a staircase past the top", 100, 100,
       [](TolXYTable* t) {
         // From kTop - 80 the line rises 80 over 310. At x = 200 the height is about 52, which
         // rounds to a full step of 100 and would put y at kTop + 20. The target itself fits; the
         // stop on the way does not.
         t->MoveTo(0, kTop - 80);
         return t->LineTo(310, kTop);
       },
       2},
  };
  for (const Refusal& c : cases) ExpectRefusedBeforeMoving(c);
  // Up to the very end of the range is still on the table.
  ASSERT_EQ(S_OK, table_->put_XStep(100));
  ASSERT_EQ(S_OK, table_->put_YStep(100));
  ASSERT_EQ(S_OK, table_->MoveTo(0, kTop - 100)) << LastError();
  Clear();
  // The same staircase started 20 lower: the stop at x = 200 comes to kTop - 100 + 100 = kTop, the
  // last position that fits. It lies above the target, which is allowed, and the final move comes
  // back down to kTop - 20.
  ASSERT_EQ(S_OK, table_->LineTo(310, kTop - 20)) << LastError();
  EXPECT_EQ((Path{{100, kTop - 100}, {200, kTop}, {310, kTop - 20}}), Visited());
}

}  // namespace
}  // namespace bmc::test
