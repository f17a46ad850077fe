# 32-bit Windows with mingw-w64's GCC (Debian's gcc-mingw-w64-i686). Packages
# are searched for only inside the target's root, as cross toolchains set it:
# obsnip's package is the host's, so give its folder as obsnip_DIR
# (-Dobsnip_DIR=PREFIX/lib/cmake/obsnip), which find_package takes as it is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
