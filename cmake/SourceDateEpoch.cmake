# SPDX-License-Identifier: Apache-2.0
# Included by CPack before it makes a package. The package's time stamps (of its files, of its
# archives, of its changelog entry) are SOURCE_DATE_EPOCH: the time of the commit it is built
# from, unless the environment sets it. Two builds of one commit then give the same bytes.
# Without git (a source archive), the time of the top CMakeLists.txt stands in.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(commit_time "")
  if(EXISTS "${CPACK_TARNSECURE_SOURCE_DIR}/.git")
    execute_process(COMMAND git -C "${CPACK_TARNSECURE_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT commit_time MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_TARNSECURE_SOURCE_DIR}/CMakeLists.txt" commit_time "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
# A cross build's own dpkg-shlibdeps (cmake/Package.cmake): CPack looks for the program only
# when none is named.
if(CPACK_TARNSECURE_SHLIBDEPS)
  set(SHLIBDEPS_EXECUTABLE ${CPACK_TARNSECURE_SHLIBDEPS})
endif()
