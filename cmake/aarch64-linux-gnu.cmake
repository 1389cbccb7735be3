# aarch64-linux-gnu.cmake - cross-compiling for 64-bit ARM Linux with Debian's
# g++-aarch64-linux-gnu, against a sysroot of Debian's arm64 packages
#
# script/arm64 makes the sysroot (build/arm64-sysroot by default, or
# VARNELLE_ARM64_SYSROOT). The programs run under qemu-user with it as their
# root for libraries, so CTest starts every test program that way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch folder for the libraries (lib/aarch64-linux-gnu). CMake
# would read it from the compiler's link line, and fails to where the
# sysroot's path holds a quote or a space.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT VARNELLE_ARM64_SYSROOT)
    get_filename_component(VARNELLE_ARM64_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot
                           ABSOLUTE)
endif()
# The compiler checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNELLE_ARM64_SYSROOT)
set(CMAKE_SYSROOT ${VARNELLE_ARM64_SYSROOT})

# Headers, libraries and packages from the sysroot only; programs (the
# build's own tools) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VARNELLE_ARM64_SYSROOT})
