# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM, hard-float ABI, with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Programs built here run under qemu-arm
# (qemu-user), so that the test suite runs on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DLT645_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DLT645_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DLT645_CROSS_TRIPLE}-g++)
# 64-bit file offsets on the 32-bit target (no interface of the libraries
# carries one). Everything is built with GCC 12: the notes on the parameter
# passing that GCC 7.1 changed for ARM concern no object here.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Where the target's libraries are: the cross toolchain's own (C and C++
# libraries), Debian's armhf packages installed through multiarch
# (/usr/include, /usr/lib/arm-linux-gnueabihf: libmosquitto, toml++,
# libsystemd, ...).
set(DLT645_CROSS_SYSROOT /usr/${DLT645_CROSS_TRIPLE})
set(DLT645_CROSS_MULTIARCH_LIBS
  /usr/lib/${DLT645_CROSS_TRIPLE} /lib/${DLT645_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${DLT645_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target only (libsystemd, libmosquitto).
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/${DLT645_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Installed as Debian installs for armhf: libraries in lib/<triplet>.
set(CMAKE_INSTALL_LIBDIR lib/${DLT645_CROSS_TRIPLE} CACHE PATH
  "Object code libraries (lib/${DLT645_CROSS_TRIPLE}, as multiarch has it)")

# The cross toolchain's C library goes with its loader; where Debian's armhf
# libraries are installed too (multiarch, for the gateway), theirs would be
# found first and do not fit that loader. The gateway's libraries come
# after it.
list(JOIN DLT645_CROSS_MULTIARCH_LIBS ":" DLT645_CROSS_RUNTIME_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${DLT645_CROSS_SYSROOT}
  -E LD_LIBRARY_PATH=${DLT645_CROSS_SYSROOT}/lib:${DLT645_CROSS_RUNTIME_PATH})
set(DLT645_DEB_ARCHITECTURE armhf)
