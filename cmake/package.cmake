# SPDX-License-Identifier: Apache-2.0
# Debian packages, split as Debian splits them (cmake/deb/control):
#   libdlt645         the compatibility library libdlt645.so
#   libdlt645api2     the public API's library libdlt645api.so.2
#   libdlt645api-dev  headers, link, pkg-config files, CMake package
#   dlt645-tools      dlt645-read, dlt645-sim
#   dlt645-gateway    the gateway, its systemd unit and configuration
#   python3-dlt645    the Python module (Architecture all: by the native build only)
# `cpack --preset default` (amd64) or `cpack --preset armhf` writes
# <package>_<version>_<architecture>.deb for each into the build folder,
# through cmake/deb/build-debs (dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb),
# which CPack's External generator runs on the built tree. Each package
# holds its install() component of the same name (cmake/install.cmake,
# gateway/CMakeLists.txt).
if(NOT DLT645_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE DLT645_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
# Read back by cmake/deb/build-debs.
set(DLT645_DEB_ARCHITECTURE ${DLT645_DEB_ARCHITECTURE} CACHE STRING
  "Debian architecture of the packages" FORCE)

set(CPACK_GENERATOR External)
set(CPACK_PACKAGE_NAME dlt645)
set(CPACK_PACKAGE_VENDOR "dlt645 developers")
set(CPACK_PACKAGE_CONTACT "Seed 0602e4bc maintainers <maintainers@users.noreply.c-seed-0602e4bc.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_EXTERNAL_ENABLE_STAGING OFF)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/deb/cpack-debs.cmake)
set(CPACK_DLT645_BUILD_DIR ${CMAKE_BINARY_DIR})
set(CPACK_DLT645_BUILD_DEBS ${CMAKE_CURRENT_LIST_DIR}/deb/build-debs)
include(CPack)
