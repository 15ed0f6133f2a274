# Cross build for the board: 32-bit MIPS little-endian Linux, with Debian's
# mipsel-linux-gnu compilers. Libraries for the target come from the sysroot
# that scripts/build/mipsel-sysroot.sh assembles (jsoncpp, SQLite, libmosquitto,
# GoogleTest) plus an include folder holding Boost alone; the build machine's
# own headers and libraries are never searched. Target programs run under
# qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(VARNOK_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/mipsel-sysroot"
    CACHE PATH "Target libraries assembled by scripts/build/mipsel-sysroot.sh")
get_filename_component(VARNOK_MIPSEL_SYSROOT "${VARNOK_MIPSEL_SYSROOT}" ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNOK_MIPSEL_SYSROOT)
if(NOT EXISTS "${VARNOK_MIPSEL_SYSROOT}/boost-include/boost")
  message(FATAL_ERROR "No target sysroot in ${VARNOK_MIPSEL_SYSROOT}: run scripts/build/mipsel-sysroot.sh")
endif()

set(CMAKE_FIND_ROOT_PATH "${VARNOK_MIPSEL_SYSROOT}/root" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files alone and puts the sysroot before
# the paths they give; the build machine's own would name x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VARNOK_MIPSEL_SYSROOT}/root/usr/lib/mipsel-linux-gnu/pkgconfig:${VARNOK_MIPSEL_SYSROOT}/root/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VARNOK_MIPSEL_SYSROOT}/root")
unset(ENV{PKG_CONFIG_PATH})

# Boost is used header-only; its CMake package describes the build machine.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${VARNOK_MIPSEL_SYSROOT}/boost-include" CACHE PATH "Boost headers alone")

# The target loader and C/C++ runtime come from the cross packages; programs
# of the build tree find their own libraries in the sysroot through their
# RUNPATH, and the libraries those need (libmosquitto's libssl) through the
# guest's library path.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu
    -E "LD_LIBRARY_PATH=${VARNOK_MIPSEL_SYSROOT}/root/usr/lib/mipsel-linux-gnu")
