# The Debian package, made by CPack from the install rules: cpack -G DEB in a
# build directory (make package). Everything goes under /usr.

set(CPACK_PACKAGE_NAME "vantrel")
set(CPACK_PACKAGE_VENDOR "Vantrel developers")
# The maintainer, with an address (Debian's Maintainer field wants one).
set(VANTREL_MAINTAINER "Vantrel developers <maintainers@vantrel.example>"
    CACHE STRING "The package's maintainer: a name and an address in <>")
set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrel walks a directory tree, deletes the files of an AutoLISP-borne
virus and its disguised container, and cuts infected LISP sources back to
the user's own lines, keeping the untouched copy beside them. It comes with
a scan window (vantrel) and a command line (vantrel-scan).")
# The version comes from project(); CPack takes it from there.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# A .deb on Linux; a plain archive elsewhere until there is an installer.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "DEB")
else()
  set(CPACK_GENERATOR "ZIP")
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

# The libraries the programs link to, from dpkg-shlibdeps when it is there;
# otherwise the Qt 6 libraries of Debian 12 by name. The window's Chinese texts
# need a font that has them, which no library dependency brings.
set(vantrel_depends "")
find_program(VANTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  list(APPEND vantrel_depends "libc6" "libstdc++6" "libsystemd0")
  if(VANTREL_GUI)
    list(APPEND vantrel_depends "libqt6core6 (>= 6.4)" "libqt6gui6 (>= 6.4)" "libqt6widgets6 (>= 6.4)")
  endif()
endif()
if(VANTREL_GUI)
  list(APPEND vantrel_depends "fonts-wqy-microhei")
endif()
list(JOIN vantrel_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)
