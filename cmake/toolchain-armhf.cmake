# Cross build for 32-bit ARM, hard-float ABI, with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Programs built here run under qemu-arm
# (qemu-user), so that the test suite runs on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DLT645_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DLT645_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DLT645_CROSS_TRIPLE}-g++)

set(DLT645_CROSS_SYSROOT /usr/${DLT645_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${DLT645_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross toolchain's C library goes with its loader; where Debian's armhf
# libraries are installed too (multiarch, for the gateway), theirs would be
# found first and do not fit that loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${DLT645_CROSS_SYSROOT}
  -E LD_LIBRARY_PATH=${DLT645_CROSS_SYSROOT}/lib:/usr/lib/${DLT645_CROSS_TRIPLE}:/lib/${DLT645_CROSS_TRIPLE})
set(DLT645_DEB_ARCHITECTURE armhf)
