# SPDX-License-Identifier: Apache-2.0
# The layers of docs/architecture.md as the build holds them: for each
# target, probe files that include one header each are compiled with the
# target's own include directories (its own and what its dependencies hand
# it). A header the layer may use must compile; one it must not see must
# fail as not found. The test `layers` (label layers) builds every probe,
# and refuses an #include in a product source that climbs out of the
# include directories ("../") or takes in another source file (".cpp"):
# either would reach past the layers the targets declare.
#
# dlt645_layer_probes(TARGET ALLOWED <header>... FORBIDDEN <header>...)
set(DLT645_LAYER_PROBES "")
set(DLT645_PROBE_DIR ${CMAKE_CURRENT_BINARY_DIR}/layer-probes)
# The folders of the product's sources, whose includes the test checks
# (fuzz/ and tests/ may include a source to reach into it).
set(DLT645_PRODUCT_DIRS src sim include progs tools gateway)

function(dlt645_layer_probes target)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALLOWED;FORBIDDEN")
  foreach(kind IN ITEMS ALLOWED FORBIDDEN)
    foreach(header IN LISTS arg_${kind})
      string(MAKE_C_IDENTIFIER "${target}_${header}" id)
      set(probe dlt645_probe_${id})
      set(source ${DLT645_PROBE_DIR}/${id}.cpp)
      file(CONFIGURE OUTPUT ${source}
        CONTENT "// May ${target} include ${header}?
#include \"${header}\"
")
      add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${source})
      target_include_directories(${probe} PRIVATE
        $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
      target_compile_features(${probe} PRIVATE cxx_std_17)
      string(TOLOWER ${kind} expect)
      list(APPEND DLT645_LAYER_PROBES "${probe}:${expect}:${header}")
    endforeach()
  endforeach()
  set(DLT645_LAYER_PROBES ${DLT645_LAYER_PROBES} PARENT_SCOPE)
endfunction()

# The core: sans-I/O, nothing above it.
dlt645_layer_probes(dlt645core
  ALLOWED frame.h parser.h deadline.h
  FORBIDDEN dlt645_link.h exchange.h dlt645api.h meter.h)
# The links: the core below them, nothing of the libraries above.
dlt645_layer_probes(dlt645link
  ALLOWED dlt645_link.h exchange.h frame.h
  FORBIDDEN context.h plan.h dlt645api.h meter.h)
# The two libraries: core and links privately, no simulator.
dlt645_layer_probes(dlt645api
  ALLOWED dlt645api.h context.h exchange.h parser.h
  FORBIDDEN meter.h)
dlt645_layer_probes(dlt645
  ALLOWED dlt645.h exchange.h parser.h
  FORBIDDEN context.h meter.h)
# The simulator: on the core alone.
dlt645_layer_probes(dlt645sim
  ALLOWED meter.h frame.h
  FORBIDDEN dlt645_link.h exchange.h context.h)
# The programs: the public API and their helper library, never src/ or sim/.
dlt645_layer_probes(dlt645progs
  ALLOWED dlt645api.h
  FORBIDDEN frame.h parser.h dlt645_link.h meter.h)
dlt645_layer_probes(dlt645-read
  ALLOWED dlt645api.h progs_json.h
  FORBIDDEN dlt645_link.h parser.h frame.h context.h meter.h)
dlt645_layer_probes(dlt645gateway
  ALLOWED dlt645api.h progs_json.h model.h
  FORBIDDEN parser.h frame.h dlt645_link.h exchange.h context.h meter.h)
dlt645_layer_probes(dlt645-gateway
  ALLOWED dlt645api.h north/mqtt.h
  FORBIDDEN parser.h dlt645_link.h meter.h)

add_test(NAME layers
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
          "-DPROBES=${DLT645_LAYER_PROBES}"
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          "-DPRODUCT_DIRS=${DLT645_PRODUCT_DIRS}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/layers_check.cmake)
set_tests_properties(layers PROPERTIES LABELS layers TIMEOUT 300)
# The include rule of the check itself, on a small tree of its own.
add_test(NAME layers_includes
  COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/layers_check.cmake
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layers-includes
          "-DPRODUCT_DIRS=${DLT645_PRODUCT_DIRS}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/layers_includes_test.cmake)
set_tests_properties(layers_includes PROPERTIES LABELS layers TIMEOUT 60)
