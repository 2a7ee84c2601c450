# SPDX-License-Identifier: Apache-2.0
# Builds each probe of layers.cmake (BUILD_DIR, PROBES: a list of
# target:allowed|forbidden:header) and fails unless every allowed one
# compiles and every forbidden one fails for its header not being found.
# Then reads every source under SOURCE_DIR's PRODUCT_DIRS and fails for an
# #include there that climbs out ("../") or takes in a source file: the
# probes hold the include directories of each layer, and such an include
# reaches past them while the build still passes.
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
    elseif(named LESS 0 OR NOT out MATCHES "No such file|file not found")
      string(APPEND failures
        "${probe}: failed, but not for ${header} missing:\n${out}\n")
    endif()
  endif()
endforeach()
list(LENGTH PROBES count)

# An include whose path has a ".." part, or names a C or C++ source.
set(refused_include
  "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\./|^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.(c|cc|cpp|cxx)[\">]")
set(files "")
foreach(dir IN LISTS PRODUCT_DIRS)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
    ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.hpp
    ${SOURCE_DIR}/${dir}/*.c ${SOURCE_DIR}/${dir}/*.cc
    ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.cxx)
  list(APPEND files ${found})
endforeach()
list(LENGTH files sources)
foreach(path IN LISTS files)
  file(STRINGS ${path} lines REGEX "${refused_include}")
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${path})
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND failures "${shown}: refused: ${line}\n")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "layers: ${failures}")
endif()
message(STATUS "layers: ${count} probes as expected, "
               "${sources} product sources include within their layers")
