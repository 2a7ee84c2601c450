# SPDX-License-Identifier: Apache-2.0
# Installation: headers, both libraries, tools, pkg-config files and a CMake
# package, so that a consumer writes find_package(dlt645) and links
# dlt645::api (the public API) or dlt645::dlt645 (readItem645), or asks
# pkg-config for dlt645api or dlt645.
#
# Each file belongs to the component named after the Debian package that
# ships it (cmake/package.cmake, cmake/deb/):
#   libdlt645         libdlt645.so, the compatibility library (no SONAME)
#   libdlt645api2     libdlt645api.so.2, the public API's run-time library
#   libdlt645api-dev  the headers, the libdlt645api.so link, the pkg-config
#                     files and the CMake package (for both libraries)
#   dlt645-tools      dlt645-read, dlt645-sim, their manual pages and bash
#                     completions
#   dlt645-gateway    the gateway, its unit, configuration, manual pages and
#                     bash completion
#                     (gateway/CMakeLists.txt; installed only on request)
#   python3-dlt645    the Python module (python/CMakeLists.txt; installed
#                     only on request)
include(CMakePackageConfigHelpers)

set(DLT645_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dlt645)

set_target_properties(dlt645 PROPERTIES PUBLIC_HEADER include/dlt645.h)
set_target_properties(dlt645api PROPERTIES EXPORT_NAME api)
install(TARGETS dlt645 EXPORT dlt645Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libdlt645
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT libdlt645api-dev)
install(TARGETS dlt645api EXPORT dlt645Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libdlt645api2
    NAMELINK_COMPONENT libdlt645api-dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT libdlt645api-dev)
install(EXPORT dlt645Targets NAMESPACE dlt645:: DESTINATION ${DLT645_CMAKE_DIR}
  COMPONENT libdlt645api-dev)

# The functions' manual pages. Functions that belong together share a page,
# whose NAME section names them all; every other name gets a page of one
# `.so` line pointing at it, so that `man 3 NAME` finds each function. The
# links are made from the NAME sections, so a function named there is never
# left without one (a symbolic link would dangle once the packages compress
# their pages).
file(GLOB DLT645_MAN3_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
set(DLT645_MAN3_LINKS)
foreach(page IN LISTS DLT645_MAN3_PAGES)
  get_filename_component(stem ${page} NAME_WE)
  file(READ ${page} text)
  string(FIND "${text}" "\n.SH NAME\n" from)
  if(from EQUAL -1)
    message(FATAL_ERROR "${page}: no NAME section")
  endif()
  string(SUBSTRING "${text}" ${from} -1 text)
  string(FIND "${text}" " \\- " to)
  string(SUBSTRING "${text}" 0 ${to} text)
  string(REGEX MATCHALL "dlt645_[a-z0-9_]+" names "${text}")
  list(REMOVE_ITEM names ${stem})
  foreach(name IN LISTS names)
    set(link ${CMAKE_BINARY_DIR}/man3/${name}.3)
    file(CONFIGURE OUTPUT ${link} CONTENT ".so man3/${stem}.3\n" @ONLY)
    list(APPEND DLT645_MAN3_LINKS ${link})
  endforeach()
endforeach()
install(FILES ${DLT645_MAN3_PAGES} ${DLT645_MAN3_LINKS}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT libdlt645api-dev)

# Installed under /usr (a package), the programs find the library where the
# loader looks anyway; elsewhere they carry a search path relative to
# themselves. Run after the programs of COMPONENT are in place.
function(dlt645_install_drop_rpath component)
  foreach(program IN LISTS ARGN)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        file(RPATH_REMOVE FILE
          \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/${program}\")
      endif()" COMPONENT ${component})
  endforeach()
endfunction()

if(DLT645_BUILD_TOOLS)
  install(TARGETS dlt645-sim dlt645-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT dlt645-tools)
  dlt645_install_drop_rpath(dlt645-tools dlt645-read)
  install(FILES man/dlt645-read.1 man/dlt645-sim.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dlt645-tools)
endif()

# Bash completion: a file named after each command where bash-completion
# loads it from on first use. The folder is the one bash-completion's
# pkg-config file names, taken relative to its prefix, so that an install
# into another prefix (a scratch tree, /usr/local) stays inside it; for
# /usr it is Debian's /usr/share/bash-completion/completions.
set(DLT645_BASH_COMPLETION_GUESS ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(DLT645_BC_DIR bash-completion completionsdir)
  pkg_get_variable(DLT645_BC_PREFIX bash-completion prefix)
  if(DLT645_BC_DIR AND DLT645_BC_PREFIX)
    cmake_path(IS_PREFIX DLT645_BC_PREFIX "${DLT645_BC_DIR}" NORMALIZE
      DLT645_BC_UNDER_PREFIX)
    if(DLT645_BC_UNDER_PREFIX)
      file(RELATIVE_PATH DLT645_BASH_COMPLETION_GUESS
        "${DLT645_BC_PREFIX}" "${DLT645_BC_DIR}")
    endif()
  endif()
endif()
set(DLT645_BASH_COMPLETION_DIR ${DLT645_BASH_COMPLETION_GUESS} CACHE PATH
  "Where the programs' bash completions are installed (relative: to the prefix)")
if(DLT645_BUILD_TOOLS)
  install(FILES completions/bash/dlt645-read completions/bash/dlt645-sim
    DESTINATION ${DLT645_BASH_COMPLETION_DIR} COMPONENT dlt645-tools)
endif()
if(TARGET dlt645-gateway)
  # Like the rest of the gateway (gateway/CMakeLists.txt), only on request.
  install(FILES completions/bash/dlt645-gateway
    DESTINATION ${DLT645_BASH_COMPLETION_DIR}
    COMPONENT dlt645-gateway EXCLUDE_FROM_ALL)
endif()

configure_package_config_file(cmake/dlt645Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/dlt645Config.cmake
  INSTALL_DESTINATION ${DLT645_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/dlt645ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/dlt645Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/dlt645ConfigVersion.cmake
  DESTINATION ${DLT645_CMAKE_DIR} COMPONENT libdlt645api-dev)

# pkg-config paths relative to the file itself, so the tree can move.
file(RELATIVE_PATH DLT645_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(pc IN ITEMS dlt645 dlt645api)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT libdlt645api-dev)
endforeach()

# The build tree used as it is, without installing. pkg-config takes
# NAME-uninstalled.pc before NAME.pc from a folder of PKG_CONFIG_PATH, so
# PKG_CONFIG_PATH=BUILD_DIR gives these: the source tree's headers, the
# build tree's libraries, and a run path to them, so that a program built
# so runs as it is. CMake's find_package(dlt645) with dlt645_DIR=BUILD_DIR
# finds the targets exported here beside dlt645Config.cmake, which CMake
# links with a run path of their own.
foreach(pc IN ITEMS dlt645 dlt645api)
  file(STRINGS cmake/${pc}.pc.in DLT645_PC_DESCRIPTION REGEX "^Description: ")
  string(CONFIGURE "${DLT645_PC_DESCRIPTION}" DLT645_PC_DESCRIPTION @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${pc}-uninstalled.pc CONTENT
"libdir=$<TARGET_LINKER_FILE_DIR:${pc}>
includedir=${PROJECT_SOURCE_DIR}/include

Name: ${pc}
${DLT645_PC_DESCRIPTION} (build tree)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -l${pc}
Cflags: -I\${includedir}
")
endforeach()
export(EXPORT dlt645Targets NAMESPACE dlt645::
  FILE ${CMAKE_CURRENT_BINARY_DIR}/dlt645Targets.cmake)
