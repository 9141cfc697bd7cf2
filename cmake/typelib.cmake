# Type library for the Windows build.
#
#   bmc_typelib(<prefix> IDL <file.idl> [NAME <base>] [RC <file.rc>...])
#
# Runs widl on <file.idl> and writes, into ${CMAKE_BINARY_DIR}/generated,
# <base>.tlb (the type library), <base>_h.h (C/C++ declarations) and
# <base>_i.c (interface and class identifiers). <base> defaults to the IDL's
# name. Sets <prefix>_TLB, <prefix>_HEADER and <prefix>_IID_SOURCE, and
# <prefix>_DIR for the folder that holds them (the resource compiler needs it
# on the include path to find the .tlb).
#
# Each RC file given is made to depend on the .tlb, so the resource that
# embeds it as `1 TYPELIB "<base>.tlb"` is rebuilt when the IDL changes:
# windres writes no dependency file, so Ninja would not know otherwise.

# widl needs the IDL imports (oaidl.idl, ocidl.idl), shipped by libwine-dev,
# and stdole2.tlb for importlib(), shipped by wine64. Both live outside the
# cross sysroot, so search the host file system and not the find root.
function(bmc_find_widl)
  if(NOT BMC_WIDL)
    find_program(BMC_WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)
  endif()
  find_path(BMC_WIDL_IMPORTS oaidl.idl
    PATHS /usr/include/wine/wine/windows /usr/include/wine/windows /usr/local/include/wine/windows
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(BMC_STDOLE2_DIR stdole2.tlb
    PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
          /usr/lib64/wine/x86_64-windows /usr/local/lib/wine/x86_64-windows
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT BMC_WIDL_IMPORTS)
    message(FATAL_ERROR "oaidl.idl not found: install libwine-dev (widl imports)")
  endif()
  if(NOT BMC_STDOLE2_DIR)
    message(FATAL_ERROR "stdole2.tlb not found: install wine64")
  endif()
endfunction()

function(bmc_typelib prefix)
  cmake_parse_arguments(PARSE_ARGV 1 TL "" "IDL;NAME" "RC")
  if(NOT TL_IDL)
    message(FATAL_ERROR "bmc_typelib: IDL <file> is required")
  endif()
  get_filename_component(idl "${TL_IDL}" ABSOLUTE)
  if(NOT TL_NAME)
    get_filename_component(TL_NAME "${idl}" NAME_WE)
  endif()
  bmc_find_widl()

  set(dir "${CMAKE_BINARY_DIR}/generated")
  set(tlb "${dir}/${TL_NAME}.tlb")
  set(header "${dir}/${TL_NAME}_h.h")
  set(iid "${dir}/${TL_NAME}_i.c")
  file(MAKE_DIRECTORY "${dir}")

  add_custom_command(
    OUTPUT "${tlb}" "${header}" "${iid}"
    # Two runs: given -h or -u as well, widl 7 writes the type library into
    # the working folder under its bare name and ignores -o.
    COMMAND "${BMC_WIDL}" -m64 -I "${BMC_WIDL_IMPORTS}" -L "${BMC_STDOLE2_DIR}"
            -t -o "${tlb}" "${idl}"
    COMMAND "${BMC_WIDL}" -m64 -I "${BMC_WIDL_IMPORTS}" -L "${BMC_STDOLE2_DIR}"
            -h -H "${header}" -u -U "${iid}" "${idl}"
    WORKING_DIRECTORY "${dir}"
    DEPENDS "${idl}"
    COMMENT "widl: type library ${TL_NAME}.tlb"
    VERBATIM)

  foreach(rc IN LISTS TL_RC)
    set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS "${tlb}")
  endforeach()

  set(${prefix}_TLB "${tlb}" PARENT_SCOPE)
  set(${prefix}_HEADER "${header}" PARENT_SCOPE)
  set(${prefix}_IID_SOURCE "${iid}" PARENT_SCOPE)
  set(${prefix}_DIR "${dir}" PARENT_SCOPE)
endfunction()
