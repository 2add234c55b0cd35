# Cross-builds the tree for a Debian device architecture with the machine's
# own clang and lld, against a Debian root of that architecture as the
# system root (scripts/arch-root makes one), and runs what it builds, the
# tests among them, under qemu-user. Debian's cross gcc would conflict with
# gcc-multilib, which the test fixtures need; clang targets every
# architecture already.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
#         -DQOR_SYSROOT=/var/cache/qortool-roots/bookworm-armhf ...
#
# The architecture files set QOR_TARGET_TRIPLE (Debian's multiarch name),
# QOR_CLANG_TARGET, QOR_TARGET_FLAGS, QOR_QEMU and CMAKE_SYSTEM_PROCESSOR,
# then include this file.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT QOR_SYSROOT)
  set(QOR_SYSROOT "$ENV{QOR_SYSROOT}")
endif()
if(NOT QOR_SYSROOT OR NOT EXISTS "${QOR_SYSROOT}/usr/lib/${QOR_TARGET_TRIPLE}")
  message(FATAL_ERROR "QOR_SYSROOT must name a Debian root of ${QOR_TARGET_TRIPLE} "
                      "(scripts/arch-root makes one): '${QOR_SYSROOT}'")
endif()
set(QOR_SYSROOT "${QOR_SYSROOT}" CACHE PATH "Debian root of the target architecture")
# try_compile projects see the toolchain file again: hand them the root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_SYSROOT)

set(CMAKE_SYSROOT "${QOR_SYSROOT}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QOR_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${QOR_CLANG_TARGET})
set(CMAKE_C_FLAGS_INIT "${QOR_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QOR_TARGET_FLAGS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

# Libraries, headers and packages come from the root only; programs
# (pkg-config, the code generators) from the machine.
set(CMAKE_FIND_ROOT_PATH "${QOR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QOR_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QOR_SYSROOT}/usr/lib/${QOR_TARGET_TRIPLE}/pkgconfig:${QOR_SYSROOT}/usr/share/pkgconfig")

# Built programs run under qemu-user with the root's loader and libraries:
# ctest, gtest_discover_tests and the build's own generators use this.
find_program(QOR_QEMU_PROGRAM ${QOR_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QOR_QEMU_PROGRAM};-L;${QOR_SYSROOT}")
