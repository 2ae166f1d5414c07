# The desktop program's packages (scripts/package makes them):
# - TGZ: the installed tree with the marker share/tuq-desktop/self-update, so
#   that the program's updater may replace that tree with a newer one;
# - DEB: the same tree under /usr without the marker: a system install is
#   updated by the system's package manager only. Its triggers refresh the
#   MIME, desktop-entry and icon caches, so none is shipped.
set(CPACK_PACKAGE_NAME "quillora")
set(CPACK_PACKAGE_VENDOR "Quillora")
set(CPACK_PACKAGE_CONTACT "Quillora <support@quillora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Exchange protected files between organisations and people")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "quillora-${PROJECT_VERSION}-Linux")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL desktop self-update)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/TuqPackagingGenerators.cmake")
include(CPack)
