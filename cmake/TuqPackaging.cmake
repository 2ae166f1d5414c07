# SPDX-License-Identifier: AGPL-3.0-or-later
# The desktop program's packages (scripts/package makes them):
# - TGZ: the installed tree in one folder, quillora/, with the marker
#   share/tuq-desktop/self-update and the list of the tree's entries beside it
#   (share/tuq-desktop/entries, which scripts/package adds to the tarball),
#   so that the program's updater may replace that tree, and only that tree,
#   with a newer one, and bin/tuq-register, which adds the tree's menu entry, file type and icon to
#   the user's desktop;
# - DEB: the same tree under /usr without either: a system install is updated
#   by the system's package manager only. Its triggers refresh the MIME,
#   desktop-entry and icon caches, so none is shipped.
include(GNUInstallDirs)

# The changelog's newest entry names the version that the packages carry.
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/changelog" changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^quillora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()

# Documentation of both packages: the machine-readable copyright file (with the
# licence's full text), the changelog and the manual page, compressed as
# Debian's policy asks (gzip -9n: no name or time stamp in the file).
find_program(TUQ_GZIP gzip REQUIRED)
set(doc_out "${CMAKE_BINARY_DIR}/packaging")
set(doc_dir "${CMAKE_INSTALL_DATADIR}/doc/quillora")
file(MAKE_DIRECTORY "${doc_out}")
add_custom_command(OUTPUT "${doc_out}/changelog.gz" "${doc_out}/tuq-desktop.1.gz"
  COMMAND ${TUQ_GZIP} -9n -c "${CMAKE_SOURCE_DIR}/packaging/changelog" > "${doc_out}/changelog.gz"
  COMMAND ${TUQ_GZIP} -9n -c "${CMAKE_SOURCE_DIR}/packaging/tuq-desktop.1" > "${doc_out}/tuq-desktop.1.gz"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog" "${CMAKE_SOURCE_DIR}/packaging/tuq-desktop.1"
  COMMENT "Compressing the changelog and the manual page")
add_custom_target(tuq-package-docs ALL DEPENDS "${doc_out}/changelog.gz" "${doc_out}/tuq-desktop.1.gz")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" "${doc_out}/changelog.gz"
  DESTINATION "${doc_dir}" COMPONENT desktop)
install(FILES "${doc_out}/tuq-desktop.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT desktop)
install(PROGRAMS "${CMAKE_SOURCE_DIR}/packaging/tuq-register" DESTINATION "${CMAKE_INSTALL_BINDIR}"
  COMPONENT self-update)

set(CPACK_PACKAGE_NAME "quillora")
set(CPACK_PACKAGE_VENDOR "Quillora")
set(CPACK_PACKAGE_CONTACT "Quillora <support@quillora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Exchange protected files between organisations and people")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillora packs a file or folder into one protected .tuq file, encrypted with
hybrid classical and post-quantum cryptography and signed by its sender. A
recipient opens it after the signature is checked and the recipient has
signed in; a service checks the sender's rules and releases the key shares,
and the file is decrypted on the recipient's computer only. It can send
view-only files, which other systems show page by page, watermarked, in a
window kept out of screen capture; on Linux it does not open them, since the
desktop offers no way to keep a window out of screen capture.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "quillora-${PROJECT_VERSION}-Linux")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL desktop self-update)
# Both packages ship stripped programs; scripts/package keeps the program's
# debug information in a separate file beside them.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillora.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The file type and the menu entry reach the desktop only through the caches
# these write (their triggers run when the package is installed): without
# them a .tuq file gets no default program. Bubblewrap keeps an Office
# conversion from the network and from the person's other files. The
# window's monospace style (paths and names) is Noto Sans Mono, and a letter
# it lacks falls to the proportional faces: Noto's core families draw the
# world's scripts in both (Devanagari, Arabic, Hebrew, Thai...), DejaVu the
# rest of the interface.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "desktop-file-utils, shared-mime-info, bubblewrap, fonts-noto-mono, fonts-noto-core, fonts-dejavu-core")
# What the program uses at run time beyond its libraries: the SVG loader of
# its window icon (only a recommendation of GTK's), a Secret Service for
# personal keys, polkit for the presence check, and LibreOffice for Office
# documents shown view-only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "librsvg2-common, gnome-keyring, polkitd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "libreoffice-writer-nogui | libreoffice-writer, libreoffice-calc-nogui | libreoffice-calc, libreoffice-impress-nogui | libreoffice-impress")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/TuqPackagingGenerators.cmake")
include(CPack)
