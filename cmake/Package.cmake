# The Debian package, made by CPack's DEB generator from the install rules
# (scripts/package.sh). CPack rather than a debian/ folder with debhelper:
# the install rules (Install.cmake, dist/) stay the one description of what
# goes where, for ~/.local and for the package alike, and the package is
# packed from the build the tests already ran, in seconds, instead of a
# second full build from a copy of the source. What debhelper would add is
# asked for here: dependencies computed by dpkg-shlibdeps, stripped
# binaries, md5sums, root-owned files, gzip -9n man pages and changelog
# (dist/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tolvane developers")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # tolvane_0.55_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TOLVANE_HOMEPAGE})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends: from the libraries the binaries link (dpkg-shlibdeps), never by
# hand, worked out when cpack runs by PackageDepends.cmake, as debhelper's
# dh_shlibdeps does. Not through CPACK_DEBIAN_PACKAGE_SHLIBDEPS: the scan
# that option starts also gives the package postinst and postrm scripts that
# run ldconfig for any library one folder below /usr/lib, libpellum.so in
# the program's private folder included, which the loader never searches
# (lintian: package-has-unnecessary-activation-of-ldconfig-trigger), and
# CPack has no setting to leave them out. So the package has no maintainer
# scripts (CheckPackage.sh checks that). libpellum.so is loaded at run time,
# not linked; its own needs count all the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_TOLVANE_BINARIES)
foreach(program IN LISTS TOLVANE_INSTALLED_PROGRAMS)
  list(APPEND CPACK_TOLVANE_BINARIES ${CMAKE_BINARY_DIR}/bin/${program})
endforeach()
list(APPEND CPACK_TOLVANE_BINARIES ${CMAKE_BINARY_DIR}/bin/libpellum.so)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageDepends.cmake)
# Wayland needs Qt's plugin for it; the ZEVA scripts' notifications need a
# notification daemon (any package that provides one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, notification-daemon")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dbus-user-session")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "event wall and sticky-note relay beside an IRC client")
# The synopsis comes from the summary; these are the paragraphs below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tolvane attaches to a running IRC client through its automation object on
the session bus, shows each event as a time-stamped line on a compact
window, relays it to the scripts of the sticky-note program VAziv over
ZEVA, and gives channel operator status to listed members who join.

The package holds tolvane with libpellum.so, its private ZEVA client
library; kavori-irc, a headless IRC client that serves the automation
object on live networks; zeva-host, a ZEVA server that runs your own
scripts on each relayed event, with zeva-notify, desktop notifications for
private messages and highlights; systemd user units for kavori-irc and
zeva-host; and the stand-ins kavori-sim and vaziv-sim for demos and tests,
which stay in /usr/lib/tolvane.")
include(CPack)
