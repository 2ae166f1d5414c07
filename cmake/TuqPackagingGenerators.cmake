# SPDX-License-Identifier: AGPL-3.0-or-later
# Read by CPack once per generator: the system package leaves out the marker
# that allows the program to replace its own tree.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL desktop)
endif()
