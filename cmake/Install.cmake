# Install: the programs, libpellum.so and the stand-ins in one folder (the
# program finds the library beside itself; it keeps tolvane.ini and
# member.txt there while the user may write to it, e.g. --prefix ~/.local,
# else in the user's config folder), links to tolvane, kavori-irc, zeva-host
# and zeva-notify in bin/, a menu entry, an icon and systemd user units for
# kavori-irc and zeva-host. dist/ adds the man pages, the icon's sizes, the
# AppStream file and the copyright.
#
# libpellum.so is not a public library: tolvane loads it by path from its
# own folder, and nothing else links it. So neither pellum.h nor a
# pkg-config file is installed (the tests build against the source tree's
# header), and the library stays in the program's folder, out of the
# loader's search path.
include(GNUInstallDirs)
# lib/tolvane, not the multiarch folder: a program's private folder
# (Debian: /usr/lib/PACKAGE).
set(TOLVANE_INSTALL_SUBDIR lib/tolvane)

# Every program the install holds; Package.cmake reads the list too.
set(TOLVANE_INSTALLED_PROGRAMS tolvane kavori-irc kavori-sim vaziv-sim zeva-host zeva-notify)
install(TARGETS ${TOLVANE_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${TOLVANE_INSTALL_SUBDIR})
install(TARGETS pellum LIBRARY DESTINATION ${TOLVANE_INSTALL_SUBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/app/tolvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/demo/member.txt ${PROJECT_SOURCE_DIR}/demo/scenario.tsv
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane/demo)

# The links in bin/, the menu entry and the units depend on the prefix given
# at install time; InstallGenerated.cmake makes them then.
install(CODE "
  set(TOLVANE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TOLVANE_STAGING_DIR \"${CMAKE_BINARY_DIR}/install-staging\")
  set(TOLVANE_INSTALL_SUBDIR \"${TOLVANE_INSTALL_SUBDIR}\")
  set(TOLVANE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TOLVANE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallGenerated.cmake)
