# SPDX-License-Identifier: Apache-2.0
# tarnsecure_sign_image(): a build step that signs a firmware image for Secure Boot V2 with the
# tarnsecure program of the same installation. It needs no language and none of the library's
# dependencies, so it works in project(fw NONE) and under a cross-compiling toolchain:
#
#   find_package(tarnsecure CONFIG REQUIRED COMPONENTS signing)
#   tarnsecure_sign_image(<output> INPUT <image>
#                         [KEYS <key>...]                          # PEM files or pkcs11: URIs
#                         [SIGNER_COMMAND <command> PUB_KEY <pem>] # a signer outside
#                         [APPEND] [SKIP_PADDING]
#                         [DEPENDS <file or target>...]
#                         [TARGET <name>])
#
# It adds a custom command that runs `tarnsecure sign-data --version 2` and makes <output>; the
# command runs again when the image, a key file, the public key, a DEPENDS entry or the program
# changes, and not otherwise. KEYS and SIGNER_COMMAND are alternatives. APPEND adds the new blocks
# to those of an image signed already (--append-signatures), SKIP_PADDING leaves the image
# unpadded (--skip-padding). TARGET also adds a target of that name, built by default, that
# makes <output>; without it, make a target of your own depend on <output>.
# A relative <output> lies in the current binary folder; relative INPUT, KEYS, PUB_KEY and
# DEPENDS files are taken from the current source folder, as add_custom_command takes them.
include_guard(GLOBAL)

function(tarnsecure_sign_image output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "APPEND;SKIP_PADDING" "INPUT;SIGNER_COMMAND;PUB_KEY;TARGET" "KEYS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarnsecure_sign_image: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INPUT)
    message(FATAL_ERROR "tarnsecure_sign_image: INPUT <image> is required.")
  endif()
  if(arg_KEYS AND arg_SIGNER_COMMAND)
    message(FATAL_ERROR "tarnsecure_sign_image: KEYS and SIGNER_COMMAND are alternatives.")
  endif()
  if(NOT arg_KEYS AND NOT arg_SIGNER_COMMAND)
    message(FATAL_ERROR "tarnsecure_sign_image: give KEYS, or SIGNER_COMMAND with PUB_KEY.")
  endif()
  if(arg_SIGNER_COMMAND AND NOT arg_PUB_KEY)
    message(FATAL_ERROR "tarnsecure_sign_image: SIGNER_COMMAND needs PUB_KEY, the public key of the signer.")
  endif()
  if(arg_PUB_KEY AND NOT arg_SIGNER_COMMAND)
    message(FATAL_ERROR "tarnsecure_sign_image: PUB_KEY goes with SIGNER_COMMAND.")
  endif()
  get_property(program GLOBAL PROPERTY TARNSECURE_PROGRAM)
  if(NOT program)
    message(FATAL_ERROR "tarnsecure_sign_image: no tarnsecure program; load this file through find_package(tarnsecure).")
  endif()

  cmake_path(ABSOLUTE_PATH output BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE signed)
  cmake_path(ABSOLUTE_PATH arg_INPUT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE image)
  set(command "${program}" sign-data --version 2)
  set(depends "${image}" "${program}")
  if(arg_KEYS)
    set(keys)
    foreach(key IN LISTS arg_KEYS)
      if(key MATCHES "^pkcs11:")
        list(APPEND keys "${key}")  # a key in a token: no file to depend on
      else()
        cmake_path(ABSOLUTE_PATH key BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE key_file)
        list(APPEND keys "${key_file}")
        list(APPEND depends "${key_file}")
      endif()
    endforeach()
    list(APPEND command --keyfile ${keys})
  else()
    cmake_path(ABSOLUTE_PATH arg_PUB_KEY BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE pub_key)
    list(APPEND command --signer-command "${arg_SIGNER_COMMAND}" --pub-key "${pub_key}")
    list(APPEND depends "${pub_key}")
  endif()
  if(arg_APPEND)
    list(APPEND command --append-signatures)
  endif()
  if(arg_SKIP_PADDING)
    list(APPEND command --skip-padding)
  endif()
  list(APPEND command --output "${signed}" "${image}")

  add_custom_command(
    OUTPUT "${signed}"
    COMMAND ${command}
    DEPENDS ${depends} ${arg_DEPENDS}
    COMMENT "Signing ${image} for Secure Boot V2"
    VERBATIM)
  if(arg_TARGET)
    add_custom_target(${arg_TARGET} ALL DEPENDS "${signed}")
  endif()
endfunction()
