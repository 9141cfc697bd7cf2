# The public headers: what the installed package holds under
# include/BrenikMotionCtrl, and all that a program built with the library in
# this tree sees (the tools, the Python module, a user's add_subdirectory),
# so that what builds here builds against the package. They keep their
# folders, so that they include each other unchanged. The protocol's headers
# (the device's facts: constants and word helpers, nothing to link) go as a
# folder, for hosts that speak to the device in frames.
set(BMC_PUBLIC_HEADERS
  runtime/bstr.h runtime/com.h runtime/export.h runtime/messages.h runtime/portmap.h runtime/ref.h runtime/trace_sink.h
  runtime/waitcheck.h
  runtime/posix/com.h runtime/posix/overrides.h server/interfaces.h server/reference.h transport/linetap.h)
set(BMC_PUBLIC_FOLDERS protocol)

# server/interfaces.h takes its vtables from the IDL, and the classes their
# declarations and member tables (server/idl_tables.h, not public). They are made when CMake
# configures (and again whenever the IDL changes), so that they are there
# before any layer compiles, and go with the public headers.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(BMC_IDL_INTERFACES ${PROJECT_BINARY_DIR}/generated/server/idl_interfaces.h)
set(BMC_IDL_TABLES ${PROJECT_BINARY_DIR}/generated/server/idl_tables.h)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/server)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/server/idl_members.py ${PROJECT_SOURCE_DIR}/server/BrenikMotionCtrl.idl
          --interfaces ${BMC_IDL_INTERFACES} ${BMC_IDL_TABLES}
  RESULT_VARIABLE BMC_IDL_RESULT)
if(NOT BMC_IDL_RESULT EQUAL 0)
  message(FATAL_ERROR "server/idl_members.py could not read server/BrenikMotionCtrl.idl")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/server/BrenikMotionCtrl.idl
                                                                ${PROJECT_SOURCE_DIR}/server/idl_members.py)

# The same set in the build tree, as links: remade at each configure, so a
# header taken off the list is gone here too.
set(BMC_PUBLIC_ROOT ${PROJECT_BINARY_DIR}/public-include)
file(REMOVE_RECURSE ${BMC_PUBLIC_ROOT})
foreach(path ${BMC_PUBLIC_HEADERS} ${BMC_PUBLIC_FOLDERS})
  get_filename_component(dir ${BMC_PUBLIC_ROOT}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${BMC_PUBLIC_ROOT}/${path} SYMBOLIC)
endforeach()
file(CREATE_LINK ${BMC_IDL_INTERFACES} ${BMC_PUBLIC_ROOT}/server/idl_interfaces.h SYMBOLIC)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/BrenikMotionCtrl.h ${BMC_PUBLIC_ROOT}/BrenikMotionCtrl.h SYMBOLIC)
