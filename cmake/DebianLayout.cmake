# SPDX-License-Identifier: Apache-2.0
# Run by CPack on the staged files of the Debian package, before it is built: puts the zsh
# completion where Debian's zsh looks for the completions of packages.
file(GLOB_RECURSE staged_zsh_completions "${CPACK_TEMPORARY_DIRECTORY}/_tarnsecure")
foreach(completion IN LISTS staged_zsh_completions)
  get_filename_component(site_functions "${completion}" DIRECTORY)
  get_filename_component(zsh_dir "${site_functions}" DIRECTORY)
  if(NOT site_functions MATCHES "/share/zsh/site-functions$")
    continue()
  endif()
  file(MAKE_DIRECTORY "${zsh_dir}/vendor-completions")
  file(RENAME "${completion}" "${zsh_dir}/vendor-completions/_tarnsecure")
  file(GLOB left_behind "${site_functions}/*")
  if(NOT left_behind)
    file(REMOVE_RECURSE "${site_functions}")
  endif()
endforeach()
