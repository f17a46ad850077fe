# 32-bit Windows with clang and lld-link, without a C runtime (none comes
# with them on Linux): main is the entry point, and what it returns the exit
# code. Packages are searched for on the host too (BOTH), so
# CMAKE_PREFIX_PATH=PREFIX finds obsnip's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,/nodefaultlib,/entry:main,/safeseh:no")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
