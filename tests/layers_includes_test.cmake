# SPDX-License-Identifier: Apache-2.0
# The include rule of layers_check.cmake (CHECK) on trees of one file each
# under WORK_DIR: a product source's include that climbs out or takes in a
# source file fails the check and is named; an include within the layers,
# a commented one, and fuzz/ or tests/ reaching into a source pass.
# PRODUCT_DIRS as layers.cmake gives them.
set(cases
  "gateway/main.cpp|#include \"../src/core/parser.h\"|refused"
  "src/api/read.cpp|#include \"core/../parser.h\"|refused"
  "tools/dlt645_read.cpp|  #  include <../include/dlt645api.h>|refused"
  "gateway/web/http.h|#include \"web/http.cpp\"|refused"
  "sim/meter.cpp|#include \"frame.cc\"|refused"
  "include/dlt645api.h|#include \"dlt645_extra.c\"|refused"
  "progs/progs_json.cpp|#include \"progs_json.h\"|taken"
  "gateway/main.cpp|#include \"south/engine.h\"|taken"
  "gateway/main.cpp|// #include \"../src/core/parser.h\" was here|taken"
  "gateway/web/status.cpp|#include \"status_page.html.h\"|taken"
  "fuzz/fuzz_http.cpp|#include \"web/http.cpp\"|taken"
  "tests/api_test.cpp|#include \"../src/core/parser.h\"|taken")
set(failures "")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 want)
  math(EXPR n "${n} + 1")
  set(root ${WORK_DIR}/${n})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/${file} "// SPDX-License-Identifier: Apache-2.0\n${line}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DPROBES= -DSOURCE_DIR=${root}
            "-DPRODUCT_DIRS=${PRODUCT_DIRS}" -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${file}: refused" named)
  if(want STREQUAL "refused" AND (rc EQUAL 0 OR named LESS 0))
    string(APPEND failures "not refused: ${file}: ${line}\n${out}\n")
  elseif(want STREQUAL "taken" AND NOT rc EQUAL 0)
    string(APPEND failures "refused: ${file}: ${line}\n${out}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "layers_includes:\n${failures}")
endif()
message(STATUS "layers_includes: ${n} cases as expected")
