# The camera's CPU: little-endian MIPS32 with Debian's cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static binaries: the camera's userland is not Debian's, and qemu-user
# then runs the tests without a sysroot. The build that ships
# (TIDE_CAMERA_SHARED) links the camera's own C and C++ libraries
# dynamically instead; qemu-user runs it with "-L /usr/mipsel-linux-gnu".
if(NOT TIDE_CAMERA_SHARED)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static)
