# Cross build for arm64 (aarch64) on a Debian machine of another architecture,
# with Debian's cross compiler and the arm64 libraries installed multiarch:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libre2-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# scripts/package --arch arm64 and scripts/container use it. The arm64 programs
# run here under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which the test
# discovery of a build with tests needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

find_program(CAS_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(CAS_QEMU_AARCH64)
  # The arm64 loader and libc of the multiarch install live at their usual
  # paths (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so no -L.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAS_QEMU_AARCH64})
endif()
