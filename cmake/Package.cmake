# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB` in the build folder makes tarnsecure_{version}_{arch}.deb: the program, its
# manual page and its completions (the runtime component). The library package is not in it:
# it is for building other programs from this source, and its headers and static libraries
# would bring build dependencies (libssl-dev and others) that a user of the program does not
# need. The package's dependencies are those dpkg-shlibdeps finds for the program; PKCS#11
# providers are loaded at run time and are none of them.

set(CPACK_PACKAGE_NAME tarnsecure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnsecure maintainers <maintainers@tarnsecure.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "secure boot signing and flash encryption for VELD microcontrollers")
# The long description is shown as it is written: its lines stay within Debian's 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarnsecure signs firmware images for the Secure Boot V2 and V1 of the VELD\n"
    "family of microcontrollers (RSA-3072 PSS and ECDSA, also with keys held in\n"
    "an HSM over PKCS#11), verifies and reports signed images, generates and\n"
    "digests keys, and encrypts and decrypts flash contents as the chips'\n"
    "hardware does.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                               WORLD_READ WORLD_EXECUTE)
# The package's time stamps are those of the commit it is built from (SOURCE_DATE_EPOCH).
set(CPACK_TARNSECURE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake)
# What Debian wants beside the files that `cmake --install` puts in place: the copyright file,
# the changelog, the compressed manual page; and the zsh completion where Debian's zsh looks.
set(CPACK_TARNSECURE_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake)
# The arm64 package of a cross build (scripts/build-arm64.sh): dpkg-shlibdeps learns the
# dependencies from the arm64 packages of the build's sysroot, not from the machine's own.
if(CMAKE_CROSSCOMPILING AND TARNSECURE_ARM64_SYSROOT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/arm64-shlibdeps.sh.in ${PROJECT_BINARY_DIR}/arm64-shlibdeps.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_TARNSECURE_SHLIBDEPS ${PROJECT_BINARY_DIR}/arm64-shlibdeps.sh)
endif()
include(CPack)
