# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under its prefix, in two components:
#   runtime:     bin/tarnsecure, the manual page and the bash and zsh completions;
#   development: the libraries, the public headers (include/tarnsecure/), the CMake package
#                (lib/cmake/tarnsecure/, imported target tarnsecure::tarnsecure, and the build
#                step tarnsecure_sign_image() of its component "signing") and
#                lib/pkgconfig/tarnsecure.pc.
# Paths follow GNUInstallDirs: under a prefix other than /usr the libraries go to lib/; under
# /usr, Debian's multiarch folder (lib/x86_64-linux-gnu). find_package and pkg-config look in both.
#
# Every library target defined under tarntool/ and src/ is installed and exported, whatever
# the layers make of them; tarnsecure_core is exported as tarnsecure::tarnsecure. Their
# usage requirements are made fit for another project here, in one place: what points into
# this source tree or serves only this build (include folders, compile definitions and
# options, helper targets such as the warning flags or CLI11, which the public headers do not
# need) is kept for the build tree alone.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNSECURE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnsecure)
set(TARNSECURE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library targets defined in a folder and the folders below it.
function(tarnsecure_library_targets directory out)
  set(found)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|INTERFACE)_LIBRARY$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    tarnsecure_library_targets(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Wraps in $<BUILD_INTERFACE:...> each entry of a usage requirement that is not already a
# generator expression.
function(tarnsecure_build_tree_only target property)
  get_target_property(entries ${target} ${property})
  if(NOT entries)
    return()
  endif()
  set(result)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^\\$<")
      list(APPEND result "${entry}")
    else()
      list(APPEND result "$<BUILD_INTERFACE:${entry}>")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY ${property} "${result}")
endfunction()

# Keeps for the build tree the link entries that name a target of this build that is not
# installed (given as `helpers`); also inside $<LINK_ONLY:...>, the form that the private
# dependencies of a static library take.
function(tarnsecure_hide_helpers target installed)
  get_target_property(entries ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT entries)
    return()
  endif()
  set(result)
  foreach(entry IN LISTS entries)
    set(name "${entry}")
    set(link_only OFF)
    if(entry MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(name "${CMAKE_MATCH_1}")
      set(link_only ON)
    endif()
    set(helper OFF)
    if(TARGET ${name} AND NOT name IN_LIST installed)
      get_target_property(imported ${name} IMPORTED)
      if(NOT imported)
        set(helper ON)
      endif()
    endif()
    if(helper AND link_only)
      list(APPEND result "$<LINK_ONLY:$<BUILD_INTERFACE:${name}>>")
    elseif(helper)
      list(APPEND result "$<BUILD_INTERFACE:${name}>")
    else()
      list(APPEND result "${entry}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${result}")
endfunction()

# The installed libraries in the order a linker needs them: each before those it uses.
function(tarnsecure_link_order libraries out)
  set(order)
  set(pending ${libraries})
  while(pending)
    set(progress OFF)
    foreach(library IN LISTS pending)
      # A library may come once nothing that is still pending uses it.
      set(used OFF)
      foreach(user IN LISTS pending)
        get_target_property(links ${user} INTERFACE_LINK_LIBRARIES)
        if(links AND links MATCHES "(^|;|:)${library}(>|;|$)")
          set(used ON)
        endif()
      endforeach()
      if(NOT used)
        list(APPEND order ${library})
        list(REMOVE_ITEM pending ${library})
        set(progress ON)
      endif()
    endforeach()
    if(NOT progress)
      message(FATAL_ERROR "The libraries use each other in a cycle: ${pending}")
    endif()
  endwhile()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

tarnsecure_library_targets(${PROJECT_SOURCE_DIR}/tarntool tarntool_libraries)
tarnsecure_library_targets(${PROJECT_SOURCE_DIR}/src source_libraries)
set(TARNSECURE_INSTALLED_LIBRARIES ${tarntool_libraries} ${source_libraries})

foreach(library IN LISTS TARNSECURE_INSTALLED_LIBRARIES)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
                   INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    tarnsecure_build_tree_only(${library} ${property})
  endforeach()
  tarnsecure_hide_helpers(${library} "${TARNSECURE_INSTALLED_LIBRARIES}")
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(tarnsecure_core PROPERTIES EXPORT_NAME tarnsecure)

# The program, its manual and completions.
install(TARGETS tarnsecure RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${TARNSECURE_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${TARNSECURE_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarnsecure COMPONENT runtime)
install(FILES ${TARNSECURE_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
        COMPONENT runtime)

# The library package. The public headers need nothing but the standard library and, for the
# callable entry, the error types, which it finds beside itself.
install(TARGETS ${TARNSECURE_INSTALLED_LIBRARIES} EXPORT tarnsecureTargets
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

# pkg-config: the same libraries, in link order, and what they need.
set(TARNSECURE_PC_LIBS "")
tarnsecure_link_order("${TARNSECURE_INSTALLED_LIBRARIES}" ordered_libraries)
foreach(library IN LISTS ordered_libraries)
  get_target_property(type ${library} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    string(APPEND TARNSECURE_PC_LIBS " -l$<TARGET_FILE_BASE_NAME:${library}>")
  endif()
endforeach()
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
