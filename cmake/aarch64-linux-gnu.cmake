# SPDX-License-Identifier: Apache-2.0
# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler (package g++-aarch64-linux-gnu).
#
# TARNSECURE_ARM64_SYSROOT names the folder into which scripts/build-arm64.sh unpacks Debian's
# arm64 packages of the libraries. Only it and the compiler's own folder are searched for
# headers, libraries and CMake packages: the machine's amd64 ones are never mixed in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${TARNSECURE_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNSECURE_ARM64_SYSROOT)

# Debian puts the headers that differ per architecture (OpenSSL's configuration) in a folder of
# the architecture's own, which the cross compiler does not look in by itself.
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_INIT "-isystem ${TARNSECURE_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
endforeach()
# The libraries' own dependencies (libffi of p11-kit, ...) are found in the sysroot at link time.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TARNSECURE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${TARNSECURE_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})
# No run path in what is built: the emulator finds the libraries under the sysroot by itself
# (-L below), and a run path naming the sysroot would leave the build folder's name in the
# program even after installing strips the path, so two builds in two folders would differ.
set(CMAKE_SKIP_BUILD_RPATH ON)
# pkg-config reads the sysroot's files: p11-kit's proxy module is where the arm64 package puts it.
set(ENV{PKG_CONFIG_LIBDIR} "${TARNSECURE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TARNSECURE_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under qemu-user, with the sysroot as the root that the arm64 loader and
# libraries are found under; "max" offers every instruction qemu emulates, the cryptography
# extensions among them.
find_program(TARNSECURE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TARNSECURE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNSECURE_QEMU_AARCH64} -cpu max -L ${TARNSECURE_ARM64_SYSROOT})
endif()
