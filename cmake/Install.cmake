# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under its prefix, in two components:
#   runtime:     bin/tarnsecure, the manual page and the bash and zsh completions;
#   development: the library, the public headers (include/tarnsecure/), the CMake package
#                (lib/cmake/tarnsecure/, imported target tarnsecure::tarnsecure, and the build
#                step tarnsecure_sign_image() of its component "signing") and
#                lib/pkgconfig/tarnsecure.pc.
# Paths follow GNUInstallDirs: under a prefix other than /usr the libraries go to lib/; under
# /usr, Debian's multiarch folder (lib/x86_64-linux-gnu). find_package and pkg-config look in both.
#
# The package holds one library, libtarnsecure.a (target tarnsecure_library, exported as
# tarnsecure::tarnsecure), made of the objects of every layer. Its users see the public
# headers alone; what it links (OpenSSL, zlib and, with the HSM support, inih and p11-kit) comes
# into their link only, and nothing that serves this build alone (the layers' include folders
# and definitions, CLI11, the JSON library) reaches them.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNSECURE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnsecure)
set(TARNSECURE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

target_include_directories(tarnsecure_library INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The program, its manual and completions.
install(TARGETS tarnsecure RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${TARNSECURE_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${TARNSECURE_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarnsecure COMPONENT runtime)
install(FILES ${TARNSECURE_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
        COMPONENT runtime)

# The library package. The public headers need nothing but the standard library and, for the
# callable entry, the error types, which it finds beside itself.
install(TARGETS tarnsecure_library EXPORT tarnsecureTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
file(GLOB TARNSECURE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tarnsecure/*.hpp)
install(FILES ${TARNSECURE_PUBLIC_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnsecure COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/tarntool/errors.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnsecure/tarntool COMPONENT development)
install(EXPORT tarnsecureTargets NAMESPACE tarnsecure:: DESTINATION ${TARNSECURE_CMAKE_DIR}
        COMPONENT development)
# The program that tarnsecure_sign_image() runs, found relative to the installed config file.
set(TARNSECURE_PROGRAM_PATH ${CMAKE_INSTALL_BINDIR}/tarnsecure)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnsecureConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tarnsecureConfig.cmake
                              INSTALL_DESTINATION ${TARNSECURE_CMAKE_DIR} PATH_VARS TARNSECURE_PROGRAM_PATH)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnsecureConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarnsecureConfig.cmake ${PROJECT_BINARY_DIR}/tarnsecureConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/tarnsecureSigning.cmake
        DESTINATION ${TARNSECURE_CMAKE_DIR} COMPONENT development)

# pkg-config: the same library, and what it needs.
set(TARNSECURE_PC_LIBS " -l$<TARGET_FILE_BASE_NAME:tarnsecure_library>")
set(TARNSECURE_PC_REQUIRES "libcrypto >= 3.0, zlib")
if(TARNSECURE_HSM)
  string(APPEND TARNSECURE_PC_REQUIRES ", inih, p11-kit-1")
  foreach(library IN LISTS CMAKE_DL_LIBS)
    string(APPEND TARNSECURE_PC_LIBS " -l${library}")
  endforeach()
endif()
file(RELATIVE_PATH TARNSECURE_PC_PREFIX "/${TARNSECURE_PKGCONFIG_DIR}" "/")
string(REGEX REPLACE "/$" "" TARNSECURE_PC_PREFIX "${TARNSECURE_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnsecure.pc.in ${PROJECT_BINARY_DIR}/tarnsecure.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tarnsecure.pc INPUT ${PROJECT_BINARY_DIR}/tarnsecure.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/tarnsecure.pc DESTINATION ${TARNSECURE_PKGCONFIG_DIR} COMPONENT development)
