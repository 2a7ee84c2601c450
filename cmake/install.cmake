# Installation: headers, both libraries, tools, pkg-config files and a CMake
# package, so that a consumer writes find_package(dlt645) and links
# dlt645::api (the public API) or dlt645::dlt645 (readItem645), or asks
# pkg-config for dlt645api or dlt645.
include(CMakePackageConfigHelpers)

set(DLT645_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dlt645)

set_target_properties(dlt645 PROPERTIES PUBLIC_HEADER include/dlt645.h)
set_target_properties(dlt645api PROPERTIES EXPORT_NAME api)
install(TARGETS dlt645 dlt645api EXPORT dlt645Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT dlt645Targets NAMESPACE dlt645:: DESTINATION ${DLT645_CMAKE_DIR})

if(DLT645_BUILD_TOOLS)
  install(TARGETS dlt645-sim dlt645-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
  DESTINATION ${DLT645_CMAKE_DIR})

# pkg-config paths relative to the file itself, so the tree can move.
file(RELATIVE_PATH DLT645_PC_TO_PREFIX
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(pc IN ITEMS dlt645 dlt645api)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
