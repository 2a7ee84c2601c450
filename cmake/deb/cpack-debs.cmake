# SPDX-License-Identifier: Apache-2.0
# Run by CPack's External generator (cmake/package.cmake): makes the
# packages with build-debs in a folder of CPack's, which CPack then copies
# into its output folder.
set(out ${CPACK_TEMPORARY_DIRECTORY}/debs)
file(REMOVE_RECURSE ${out})
execute_process(
  COMMAND sh ${CPACK_DLT645_BUILD_DEBS} ${CPACK_DLT645_BUILD_DIR} ${out}
  OUTPUT_VARIABLE debs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake/deb/build-debs failed (${rc})")
endif()
string(STRIP "${debs}" debs)
string(REPLACE "\n" ";" debs "${debs}")
set(CPACK_EXTERNAL_BUILT_PACKAGES ${debs})
