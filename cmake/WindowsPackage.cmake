# SPDX-License-Identifier: Apache-2.0
# The Windows program's installation and its package: `cpack -G ZIP` in the build folder makes
# tarnsecure-<version>-win64.zip, holding tarnsecure.exe (which needs no DLL but Windows' own),
# the README and the licence, in a folder of the same name.
install(TARGETS tarnsecure RUNTIME DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)

set(CPACK_PACKAGE_NAME tarnsecure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME tarnsecure-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
