# What both Windows cross builds share; the including file sets
# BMC_MINGW_TRIPLET, the processor, widl's target, where Debian's Wine keeps
# that bitness's stdole2.tlb, and the loader that runs its programs.
# The posix-threads variant of the compilers is required: the win32 variant
# has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${BMC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BMC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BMC_MINGW_TRIPLET}-windres)
set(BMC_WIDL ${BMC_MINGW_TRIPLET}-widl)
set(CMAKE_FIND_ROOT_PATH /usr/${BMC_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The loader by name, also for the programs it starts: /usr/bin/wine takes
# the 32-bit loader whenever one is installed.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINELOADER=${BMC_WINE_LOADER} ${BMC_WINE_LOADER})
