# SPDX-License-Identifier: Apache-2.0
# Run by CPack on the staged files of the Debian package, before it is built. It adds what
# Debian's policy asks of a package beside the files that `cmake --install` puts in place:
#   - the zsh completion moves to vendor-completions, where Debian's zsh looks for the
#     completions of packages (site-functions is for the local administrator);
#   - the manual page is compressed, and share/doc/tarnsecure holds the machine-readable
#     copyright file and the changelog (gzip -9n: no name or time in the header);
#   - every folder and the program are rwxr-xr-x, every other file rw-r--r--, whatever the
#     umask of the build was.
# The changelog entry is dated SOURCE_DATE_EPOCH (see SourceDateEpoch.cmake).
file(GLOB_RECURSE staged_programs "${CPACK_TEMPORARY_DIRECTORY}/tarnsecure")
list(FILTER staged_programs INCLUDE REGEX "/bin/tarnsecure$")
list(LENGTH staged_programs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "Expected one staged bin/tarnsecure, found: ${staged_programs}")
endif()
get_filename_component(bin_dir "${staged_programs}" DIRECTORY)
get_filename_component(prefix "${bin_dir}" DIRECTORY)

function(gzip_for_debian file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endfunction()

set(zsh_dir "${prefix}/share/zsh")
if(EXISTS "${zsh_dir}/site-functions/_tarnsecure")
  file(MAKE_DIRECTORY "${zsh_dir}/vendor-completions")
  file(RENAME "${zsh_dir}/site-functions/_tarnsecure" "${zsh_dir}/vendor-completions/_tarnsecure")
  file(GLOB left_behind "${zsh_dir}/site-functions/*")
  if(NOT left_behind)
    file(REMOVE_RECURSE "${zsh_dir}/site-functions")
  endif()
endif()

file(GLOB manual_pages "${prefix}/share/man/man*/*.[1-9]")
foreach(page IN LISTS manual_pages)
  gzip_for_debian("${page}")
endforeach()

set(doc_dir "${prefix}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc_dir}")
configure_file("${CPACK_TARNSECURE_DEBIAN_DIR}/copyright.in" "${doc_dir}/copyright" @ONLY)
string(TIMESTAMP TARNSECURE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CPACK_TARNSECURE_DEBIAN_DIR}/changelog.in" "${doc_dir}/changelog" @ONLY)
gzip_for_debian("${doc_dir}/changelog")

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${prefix}/*")
foreach(entry IN LISTS staged ITEMS "${prefix}")
  if(IS_DIRECTORY "${entry}" OR entry STREQUAL staged_programs)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
