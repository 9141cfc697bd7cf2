# Cross build for 32-bit Windows, the bitness of most automation hosts
# (VB6, 32-bit Office, older test stands).
set(BMC_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BMC_WIDL_TARGET --win32)
set(BMC_WINE_WINDOWS_DIR /usr/lib/i386-linux-gnu/wine/i386-windows)
set(BMC_WINE_LOADER /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
