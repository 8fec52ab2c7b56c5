# Install: the program, libpellum.so and the stand-ins in one folder (the
# program finds the library beside itself and keeps tolvane.ini and
# member.txt there, so install where the user may write, e.g.
# --prefix ~/.local), the library's header, a menu entry and an icon.
include(GNUInstallDirs)
set(TOLVANE_INSTALL_SUBDIR ${CMAKE_INSTALL_LIBDIR}/tolvane)

install(TARGETS tolvane kavori-irc kavori-sim vaziv-sim RUNTIME DESTINATION ${TOLVANE_INSTALL_SUBDIR})
install(TARGETS pellum LIBRARY DESTINATION ${TOLVANE_INSTALL_SUBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/zeva/pellum.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/app/tolvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/demo/member.txt ${PROJECT_SOURCE_DIR}/demo/scenario.tsv
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane/demo)
# The menu entry names the folder chosen at install time (--prefix).
install(CODE "
  set(dir \"\${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_SUBDIR}\")
  file(READ \"${PROJECT_SOURCE_DIR}/app/tolvane.desktop.in\" text)
  string(REPLACE \"@TOLVANE_DIR@\" \"\${dir}\" text \"\${text}\")
  set(out \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/tolvane.desktop\")
  message(STATUS \"Installing: \${out}\")
  file(WRITE \"\${out}\" \"\${text}\")
")
