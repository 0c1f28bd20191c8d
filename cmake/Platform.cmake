# SPDX-License-Identifier: Apache-2.0
# Which sources each operating system builds. A source that talks to the operating system in
# its own way has a twin for each: name_posix.cpp and name_windows.cpp, of which each build
# takes its own; everything else is shared.
#
# The sources below still call POSIX directly (signals, termios, dlopen, file modes and
# links): a Windows build leaves them out until they go through the portability layer, and
# with them every program that needs them (the executable, the documentation generator, most
# of the tests). What remains builds and is tested for Windows already.
set(TARNSECURE_POSIX_ONLY_SOURCES
    tarntool/interrupt.cpp
    src/common/files.cpp
    src/common/image_data.cpp
    src/common/piece_stream.cpp
    src/keys/generate.cpp
    src/flash_encryption/aes_xts.cpp
    src/flash_encryption/tweaked_aes.cpp
    src/tarn_hsm_sign/pkcs11_library.cpp
    src/tarn_hsm_sign/pkcs11_pin.cpp
    src/cli/entry.cpp
    src/cli/group.cpp)

if(WIN32 AND TARNSECURE_POSIX_ONLY_SOURCES)
  set(TARNSECURE_WINDOWS_PORT_COMPLETE OFF)
else()
  set(TARNSECURE_WINDOWS_PORT_COMPLETE ON)
endif()

# Keeps in the list `var` (absolute paths) the sources of the operating system built for.
function(tarnsecure_platform_sources var)
  set(sources ${${var}})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    foreach(source IN LISTS TARNSECURE_POSIX_ONLY_SOURCES)
      list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${source})
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
