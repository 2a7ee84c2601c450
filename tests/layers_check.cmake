# SPDX-License-Identifier: Apache-2.0
# Builds each probe of layers.cmake (BUILD_DIR, PROBES: a list of
# target:allowed|forbidden:header) and fails unless every allowed one
# compiles and every forbidden one fails for its header not being found (or
# being another than the project's).
set(failures "")
foreach(entry IN LISTS PROBES)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 probe)
  list(GET parts 1 expect)
  list(GET parts 2 header)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${probe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "allowed")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${probe}: ${header} does not compile:\n${out}\n")
    endif()
  else()
    string(FIND "${out}" "${header}" named)
    if(rc EQUAL 0)
      string(APPEND failures "${probe}: ${header} is visible\n")
    elseif(named LESS 0 OR NOT out MATCHES "No such file|file not found|is not the project's")
      string(APPEND failures
        "${probe}: failed, but not for ${header} missing:\n${out}\n")
    endif()
  endif()
endforeach()
list(LENGTH PROBES count)
if(failures)
  message(FATAL_ERROR "layers: ${failures}")
endif()
message(STATUS "layers: ${count} probes as expected")
