# SPDX-License-Identifier: Apache-2.0
# The layers of docs/architecture.md as the build holds them: for each
# target, probe files that include one header each are compiled with the
# target's own include directories (its own and what its dependencies hand
# it). A header the layer may use must compile and be the project's (its
# include guard defined: "link.h" also names the C library's <link.h>); one
# it must not see must fail, as not found or as not the project's. The test
# `layers` (label layers) builds every probe.
#
# dlt645_layer_probes(TARGET ALLOWED <header>... FORBIDDEN <header>...)
set(DLT645_LAYER_PROBES "")
set(DLT645_PROBE_DIR ${CMAKE_CURRENT_BINARY_DIR}/layer-probes)
set(DLT645_HEADER_DIRS src/core src/link src/api src/legacy sim include progs
                       gateway)

# The include guard of the project's `header` into `out`.
function(dlt645_header_guard header out)
  foreach(dir IN LISTS DLT645_HEADER_DIRS)
    set(path ${PROJECT_SOURCE_DIR}/${dir}/${header})
    if(EXISTS ${path})
      file(STRINGS ${path} guard REGEX "^#ifndef [A-Z0-9_]+_H$" LIMIT_COUNT 1)
      string(REPLACE "#ifndef " "" guard "${guard}")
      set(${out} ${guard} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "layers.cmake: no project header ${header}")
endfunction()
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
      dlt645_header_guard(${header} guard)
      file(CONFIGURE OUTPUT ${source}
        CONTENT "// May ${target} include ${header}?
#include \"${header}\"
#ifndef ${guard}
#error ${header} is not the project's
#endif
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
  FORBIDDEN link.h exchange.h dlt645api.h meter.h)
# The links: the core below them, nothing of the libraries above.
dlt645_layer_probes(dlt645link
  ALLOWED link.h exchange.h frame.h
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
  FORBIDDEN link.h exchange.h context.h)
# The programs: the public API and their helper library, never src/ or sim/.
dlt645_layer_probes(dlt645progs
  ALLOWED dlt645api.h
  FORBIDDEN frame.h parser.h link.h meter.h)
dlt645_layer_probes(dlt645-read
  ALLOWED dlt645api.h progs_json.h
  FORBIDDEN link.h parser.h frame.h context.h meter.h)
dlt645_layer_probes(dlt645gateway
  ALLOWED dlt645api.h progs_json.h model.h
  FORBIDDEN parser.h frame.h link.h exchange.h context.h meter.h)
dlt645_layer_probes(dlt645-gateway
  ALLOWED dlt645api.h north/mqtt.h
  FORBIDDEN parser.h link.h meter.h)

add_test(NAME layers
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
          "-DPROBES=${DLT645_LAYER_PROBES}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/layers_check.cmake)
set_tests_properties(layers PROPERTIES LABELS layers TIMEOUT 300)
