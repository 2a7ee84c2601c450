# Debian package of everything that is installed: library, header,
# pkg-config file, CMake package and tools. `cpack --preset default` or
# `cpack --preset armhf` writes dlt645_<version>_<architecture>.deb into
# the build folder.
if(NOT DLT645_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE DLT645_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dlt645)
set(CPACK_PACKAGE_VENDOR "dlt645 developers")
set(CPACK_PACKAGE_CONTACT "dlt645 developers <dlt645@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A shared library exporting readItem645(), which reads one measured value\n"
  "(energy, current, voltage, power, power factor, frequency, reactive\n"
  "power) from a meter on a serial line; with the dlt645-read reader and\n"
  "the dlt645-sim meter simulator.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DLT645_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.example.com/dlt645")
# The library needs only the C library; the tools carry the C++ runtime
# statically. The package test checks this against the symbol versions
# the binaries actually need.
set(DLT645_DEB_LIBC_VERSION 2.36)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${DLT645_DEB_LIBC_VERSION})")
include(CPack)
