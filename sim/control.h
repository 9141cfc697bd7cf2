// The simulator's control protocol: one command per line, answered by zero or
// more data lines and then "ok" (or "ok VALUE") or "err REASON". It lets a
// process that cannot call the model (a Windows test build under Wine, a
// shell script) drive it through a second serial line.
//
//   ping                      -> ok
//   rate                      -> ok 9600            (the device's present rate)
//   rate N                    -> ok                 (device now listens at N)
//   fault ADDR KIND           -> ok                 every frame to bus address ADDR
//   fault once KIND           -> ok                 the next answered frame
//   fault after N KIND        -> ok                 the answered frame after the next N
//   fault always KIND         -> ok                 every answered frame
//   fault random [RATE [SEED [KINDS]]] -> ok        each answered frame no other fault hits
//                                                   gets, with probability RATE (0 to 1,
//                                                   default 0.01), a kind picked from KINDS
//                                                   (comma-separated, default all but none);
//                                                   SEED (default 1) makes it repeatable
//   fault stats               -> "frames N", "KIND N" per kind, ok TOTAL
//                                                   frames answered and faults applied since
//                                                   the start or reset
//   fault clear               -> ok                 all faults off, random ones too
//   reply CMD MSG P1 P2 [ADDR]-> ok                 fixed reply words for CMD
//   inject HH HH ...          -> ok                 bytes sent unasked now
//   split N [GAP_US]          -> ok                 each reply in N pieces (1 to 8), GAP_US apart
//   latency US                -> ok                 each reply starts US after it is ready
//   log                       -> one line per frame (see FormatLogEntry), ok
//   count                     -> ok N               frames in the log
//   clear                     -> ok                 empties the log
//   reset                     -> ok                 start state (rate 9600, ...)
//   param ADDR NUM [VALUE]    -> ok VALUE / ok      an axis parameter (149/150)
//   register ADDR NUM VALUE   -> ok                 a register (command 10)
//   inputs ADDR WORD          -> ok                 bit 0 index, 8 negative, 9 positive limit
//   motion POLLS [MS]         -> ok                 how long a move started by Go takes
//   position ADDR             -> ok POSITION        encoder position (signed)
//   path XADDR YADDR          -> "X Y" per point, ok N   where two axes came to rest together
//   path clear                -> ok                 forgets those points
//   version ADDR VALUE        -> ok                 software version (command 9), 32 bits
//   datetime ADDR VALUE       -> ok                 packed software date and time, 32 bits
//   opto ADDR [OUT IN]        -> ok OUT IN / ok     opto words of command 32 (set bit: idle)
//   analog ADDR CHANNEL VALUE -> ok                 analog input 1 to 6 (command 33)
//   faults ADDR [WORD]        -> ok WORD / ok       fault word (command 61), 32 bits
//   sample ADDR CH IDX [VALUE]-> ok VALUE / ok      data log sample, channel 0 to 2, index 0 to 1000
//
// KIND: none, noreply, short, long, badcheck, late[:MS], garbage, hangup.
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/controller_model.h"

namespace bmc::sim {

using InjectFn = std::function<bool(const std::vector<uint8_t>&)>;

// Runs one command line; returns the answer lines, the last one "ok..." or
// "err ...". inject may be empty where the line cannot carry unsolicited bytes.
std::vector<std::string> RunControlCommand(ControllerModel& model, const std::string& line,
                                           const InjectFn& inject = {});

}  // namespace bmc::sim
