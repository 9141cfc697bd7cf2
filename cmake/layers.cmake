# Each folder of the library is one layer: an object library that links the
# layer below it and nothing above. The artefacts are made from all of them:
#   BrenikMotionCtrl  the shared library (the COM server DLL on Windows)
#   bmc_core          a static library of the same objects, for the tests,
#                     the simulator and the benchmarks, which reach internals

# bmc_layer(<name> <below> <sources>...)
function(bmc_layer name below)
  add_library(${name} OBJECT ${ARGN})
  if(below)
    target_link_libraries(${name} PUBLIC ${below})
  endif()
  set_property(GLOBAL APPEND PROPERTY BMC_LAYERS ${name})
endfunction()
