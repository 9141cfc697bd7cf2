// What the shared library exports: everything else stays inside it.
#pragma once

#if defined(_WIN32)
#define BMC_API  // the DLL exports by its .def file
#else
#define BMC_API __attribute__((visibility("default")))
#endif
