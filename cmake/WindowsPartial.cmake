# SPDX-License-Identifier: Apache-2.0
# A Windows build while some sources still call POSIX directly (TARNSECURE_POSIX_ONLY_SOURCES in
# cmake/Platform.cmake). The layer libraries build without those sources; so do the tests and
# corpus replays listed here, which need none of them, and which run under Wine. The program,
# its documentation and its installation come once nothing is left out.
if(NOT TARNSECURE_TESTS)
  return()
endif()
enable_testing()
include(GoogleTest)

# Programs that run under Wine see the build machine's files on drive Z:.
function(tarnsecure_wine_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

set(TARNSECURE_WINDOWS_TESTS
    firmware_image_test.cpp
    platform_test_windows.cpp
    rfc6979_test.cpp
    secret_string_test.cpp)
list(TRANSFORM TARNSECURE_WINDOWS_TESTS PREPEND ${PROJECT_SOURCE_DIR}/tests/)

tarnsecure_wine_path(key_dir ${PROJECT_BINARY_DIR}/tests/keys)
add_executable(tarnsecure_tests ${TARNSECURE_WINDOWS_TESTS})
target_include_directories(tarnsecure_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# Only the layers these tests use: an object of a higher layer that the linker took for one of
# the C++ library's inline functions would bring in what is left out.
target_link_libraries(tarnsecure_tests PRIVATE tarnsecure_secure_boot_v1 tarnsecure_warnings GTest::gtest
                                               GTest::gtest_main)
target_compile_definitions(tarnsecure_tests PRIVATE TEST_KEY_DIR="${key_dir}")
if(TARNSECURE_HSM)
  target_include_directories(tarnsecure_tests SYSTEM PRIVATE ${PKCS11_INCLUDE_DIR})
endif()
gtest_discover_tests(tarnsecure_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

# Every program needs nothing but Windows' own DLLs.
add_test(NAME windows.dlls COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-windows-dlls.sh
                                   $<TARGET_FILE:tarnsecure_tests>)
add_test(NAME layer_order COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers.sh ${PROJECT_SOURCE_DIR})
