# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE, Package.cmake):
# the package's Depends, from the libraries that the binaries it holds link
# (CPACK_TOLVANE_BINARIES, the build's own), as dh_shlibdeps works out
# ${shlibs:Depends}.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps runs in a source package's folder: an empty debian/control.
set(work "${CPACK_PACKAGE_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
set(args)
foreach(binary IN LISTS CPACK_TOLVANE_BINARIES)
  if(NOT EXISTS "${binary}")
    message(FATAL_ERROR "${binary} is not built")
  endif()
  list(APPEND args "-e${binary}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${DPKG_SHLIBDEPS} -O ${args}
                WORKING_DIRECTORY "${work}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT out MATCHES "^shlibs:Depends=([^\n]+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed (status ${status}):\n${out}\n${err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
