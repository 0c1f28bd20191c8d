# SPDX-License-Identifier: Apache-2.0
# Every dependency names the Debian package that provides it, so that a missing one stops
# the configure step with a message that says what to install.
function(tarnsecure_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install the Debian package '${package}' "
                        "(sudo apt-get install ${package}).")
  endif()
endfunction()

find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
tarnsecure_require(OpenSSL_FOUND "OpenSSL 3 (libcrypto)" libssl-dev)

find_package(ZLIB QUIET)
tarnsecure_require(ZLIB_FOUND "zlib" zlib1g-dev)

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp)
tarnsecure_require(CLI11_INCLUDE_DIR "CLI11" libcli11-dev)
add_library(tarnsecure_cli11 INTERFACE)
target_include_directories(tarnsecure_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})

find_package(nlohmann_json 3 QUIET)
tarnsecure_require(nlohmann_json_FOUND "nlohmann-json (JSON for Modern C++)" nlohmann-json3-dev)

if(TARNSECURE_HSM)
  find_path(INIH_INCLUDE_DIR ini.h)
  find_library(INIH_LIBRARY inih)
  if(NOT INIH_INCLUDE_DIR OR NOT INIH_LIBRARY)
    set(INIH_FOUND OFF)
  else()
    set(INIH_FOUND ON)
  endif()
  tarnsecure_require(INIH_FOUND "inih (INI file reader)" libinih-dev)
  add_library(tarnsecure::inih UNKNOWN IMPORTED)
  set_target_properties(tarnsecure::inih PROPERTIES IMPORTED_LOCATION ${INIH_LIBRARY}
                                                    INTERFACE_INCLUDE_DIRECTORIES ${INIH_INCLUDE_DIR})
  find_path(PKCS11_INCLUDE_DIR p11-kit/pkcs11.h PATH_SUFFIXES p11-kit-1)
  tarnsecure_require(PKCS11_INCLUDE_DIR "the PKCS#11 header of p11-kit" libp11-kit-dev)
  # pkcs11: URIs are read by p11-kit's own parser.
  find_library(P11KIT_LIBRARY p11-kit)
  tarnsecure_require(P11KIT_LIBRARY "the p11-kit library" libp11-kit-dev)
  add_library(tarnsecure::p11kit UNKNOWN IMPORTED)
  set_target_properties(tarnsecure::p11kit PROPERTIES IMPORTED_LOCATION ${P11KIT_LIBRARY})
  # With no provider library named, tokens are reached through p11-kit's proxy module, which
  # loads the providers registered on the system.
  # Where it is installed (Debian package p11-kit-modules) comes from p11-kit's pkg-config file;
  # without that package the same proxy is reached through libp11-kit itself.
  # Windows has no proxy module: the build machine's pkg-config would name its own.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND AND NOT WIN32)
    pkg_get_variable(P11KIT_PROXY_MODULE p11-kit-1 proxy_module)
  endif()
  if(NOT P11KIT_PROXY_MODULE)
    set(P11KIT_PROXY_MODULE "")
  endif()
endif()

if(TARNSECURE_TESTS)
  find_package(GTest QUIET)
  tarnsecure_require(GTest_FOUND "GoogleTest" libgtest-dev)
endif()
if(TARNSECURE_BENCH)
  find_package(benchmark QUIET)
  tarnsecure_require(benchmark_FOUND "Google Benchmark" libbenchmark-dev)
endif()
