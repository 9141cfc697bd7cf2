// Two axes coupled into a plane: point moves, straight lines, ellipses and
// arcs, homing. The table has no link to the bus of its own; every motion is
// a sequence of calls on its two axes through their automation interface.
#pragma once

#include <cstdint>

#include "server/comobject.h"
#include "server/idl_tables.h"
#include "server/interfaces.h"
#include "xytable/paths.h"

class CTolXYTable
    : public bmc::AutomationObject<CTolXYTable, TolXYTable, &bmc::guids::CLSID_CTolXYTable, bmc::ControlKind::Full> {
 public:
  static bmc::dispatch::MemberTable Members();

  // Every member of the interface, declared as its IDL line has it.
  BMC_IDL_OVERRIDES_TolXYTable

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolXYTable, TolXYTable, &bmc::guids::CLSID_CTolXYTable, bmc::ControlKind::Full>;
  CTolXYTable();
  ~CTolXYTable() override;

  // The axes a motion runs on, held for its whole length: a message handled
  // during a wait may store other axes in the table (or none), and the motion
  // must neither lose the axes under it nor change them half-way.
  struct Axes {
    bmc::Ref<TolAxis> x, y;
  };
  // false (and the "not specified" description) when X or Y is not set.
  bool TakeAxes(Axes* axes);

  // Both axes to one absolute point, waiting for both. E_FAIL at the first
  // axis call that fails, with that axis's description.
  HRESULT DoMove(const Axes& axes, LONG x, LONG y);
  // Reads Done until it is nonzero, one message-pump step after each read.
  static HRESULT WaitDone(TolAxis* axis);
  // One octant routine of a line, under its own name in the trace.
  HRESULT BresenhamLine(const Axes& axes, bmc::xy::LineRoutine routine, LONG x0, LONG y0, int64_t dx, int64_t dy);
  // The shared body of Ellipse and EllipseArc; arc is null for the whole path.
  struct ArcArguments {
    LONG startX, sgnStartY, endX, sgnEndY;
  };
  HRESULT TracePath(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect, const ArcArguments* arc);
  HRESULT RunHome(const Axes& axes, LONG XDirection, LONG XDistance, LONG YDirection, LONG YDistance);

  TolXYTable* Self() { return static_cast<TolXYTable*>(this); }

  bmc::Ref<TolAxis> x_;
  bmc::Ref<TolAxis> y_;
  LONG xStep_ = 100;
  LONG yStep_ = 100;
};
