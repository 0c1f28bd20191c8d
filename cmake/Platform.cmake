# SPDX-License-Identifier: Apache-2.0
# Which sources each operating system builds. A source that talks to the operating system in
# its own way has a twin for each: name_posix.cpp and name_windows.cpp, of which each build
# takes its own; everything else is shared.

# Keeps in the list `var` (absolute paths) the sources of the operating system built for.
function(tarnsecure_platform_sources var)
  set(sources ${${var}})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
