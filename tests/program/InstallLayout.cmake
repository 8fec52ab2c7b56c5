# Installs the build into a fresh prefix and checks the layout.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
include(GNUInstallDirs)
set(dir ${PREFIX}/${CMAKE_INSTALL_LIBDIR}/tolvane)
foreach(f ${dir}/tolvane ${dir}/libpellum.so ${dir}/kavori-sim ${dir}/vaziv-sim
          ${PREFIX}/include/pellum.h
          ${PREFIX}/share/icons/hicolor/scalable/apps/tolvane.svg
          ${PREFIX}/share/applications/tolvane.desktop)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/applications/tolvane.desktop desktop)
if(NOT desktop MATCHES "Exec=${dir}/tolvane\n")
  message(FATAL_ERROR "the menu entry does not start the installed program:\n${desktop}")
endif()
# The installed program must not depend on the build folder.
execute_process(COMMAND ldd ${dir}/tolvane OUTPUT_VARIABLE libs)
if(libs MATCHES "${BUILD}")
  message(FATAL_ERROR "the installed program links into the build folder:\n${libs}")
endif()
message(STATUS "install layout ok: ${dir}")
