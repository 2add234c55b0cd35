# Debian arm64 (AArch64): see cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QOR_TARGET_TRIPLE aarch64-linux-gnu)
set(QOR_CLANG_TARGET aarch64-linux-gnu)
set(QOR_TARGET_FLAGS "")
set(QOR_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
