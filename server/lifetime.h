// Living automation objects plus explicit server locks: while either is
// held, the module must stay loaded.
#pragma once

namespace bmc::lifetime {

void Lock();
void Unlock();
long Count();

}  // namespace bmc::lifetime
