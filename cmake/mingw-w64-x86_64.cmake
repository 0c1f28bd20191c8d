# SPDX-License-Identifier: Apache-2.0
# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (packages g++-mingw-w64-x86-64-posix
# and gcc-mingw-w64-x86-64-posix). The POSIX thread model is the one whose C++ library has
# std::thread and std::mutex.
#
# TARNSECURE_WINDOWS_DEPENDENCIES names the folders that hold the libraries built for Windows
# (OpenSSL, inih, GoogleTest) and the header-only ones; scripts/build-windows.sh makes them.
# Only they and the MinGW-w64 system folder are searched for headers, libraries and CMake
# packages: the build machine's own /usr/include and /usr/lib are never mixed in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNSECURE_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TARNSECURE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNSECURE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNSECURE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNSECURE_MINGW_TRIPLET} ${TARNSECURE_WINDOWS_DEPENDENCIES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNSECURE_WINDOWS_DEPENDENCIES)

# One executable that needs nothing but Windows' own DLLs: the compiler's runtime libraries
# (libgcc, libstdc++, winpthread) are linked in, and so are OpenSSL and zlib.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# Programs built here run under Wine: the test runner and build steps start them through it.
find_program(TARNSECURE_WINE wine)
if(TARNSECURE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNSECURE_WINE})
endif()
