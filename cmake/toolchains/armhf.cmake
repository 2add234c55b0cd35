# Debian armhf (ARMv7-A, Thumb-2, VFPv3-D16, hard float): see cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QOR_TARGET_TRIPLE arm-linux-gnueabihf)
set(QOR_CLANG_TARGET armv7a-linux-gnueabihf)
set(QOR_TARGET_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(QOR_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
