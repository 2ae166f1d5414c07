# SPDX-License-Identifier: AGPL-3.0-or-later
# Read by CPack once per generator: the system package leaves out the marker
# that allows the program to replace its own tree. The tarball's tree is one
# folder, quillora/, so that unpacking it anywhere makes a folder of its own,
# which the updater may later replace whole.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL desktop)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/quillora")
endif()
