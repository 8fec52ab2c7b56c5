# Runs inside cmake --install (Install.cmake sets the TOLVANE_* folders):
# the files that name the prefix chosen then. They are written to a staging
# folder in the build and installed with file(INSTALL), which honours DESTDIR
# and keeps a link a link. The paths written into them leave DESTDIR out:
# that is where the files will run from.

set(dir "${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_SUBDIR}")

# One staging folder per prefix and DESTDIR, so that installs running at
# once (the layout test's, CPack's) never write each other's files.
string(MD5 staging "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(TOLVANE_STAGING_DIR "${TOLVANE_STAGING_DIR}/${staging}")

# bin/tolvane -> ../lib/tolvane/tolvane, and so for each program beside it
# (the demo's stand-ins too, whose man pages are installed): relative, so it
# holds for any prefix and inside DESTDIR. The programs resolve their own
# folder through it.
file(RELATIVE_PATH rel "/${TOLVANE_INSTALL_BINDIR}" "/${TOLVANE_INSTALL_SUBDIR}")
file(MAKE_DIRECTORY "${TOLVANE_STAGING_DIR}/bin")
set(links)
foreach(program tolvane kavori-irc zeva-host zeva-notify kavori-sim vaziv-sim)
  file(REMOVE "${TOLVANE_STAGING_DIR}/bin/${program}")
  file(CREATE_LINK "${rel}/${program}" "${TOLVANE_STAGING_DIR}/bin/${program}" SYMBOLIC)
  list(APPEND links "${TOLVANE_STAGING_DIR}/bin/${program}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_BINDIR}" FILES ${links})

# The menu entry. Exec= quotes a path holding a character the desktop entry
# format reserves, escapes ", `, $ and \ inside the quotes, then \ again as
# the key's text, and doubles % (its field codes).
set(exec "${dir}/tolvane")
if(exec MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
file(READ "${TOLVANE_SOURCE_DIR}/app/tolvane.desktop.in" text)
string(REPLACE "@TOLVANE_DIR@/tolvane" "${exec}" text "${text}")
file(MAKE_DIRECTORY "${TOLVANE_STAGING_DIR}/applications")
file(WRITE "${TOLVANE_STAGING_DIR}/applications/tolvane.desktop" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TOLVANE_INSTALL_DATADIR}/applications"
     FILES "${TOLVANE_STAGING_DIR}/applications/tolvane.desktop")

# The systemd user units of kavori-irc and zeva-host. systemd splits
# ExecStart= at blanks unless quoted, and takes % (specifiers) and $
# (variables) as its own.
file(MAKE_DIRECTORY "${TOLVANE_STAGING_DIR}/systemd")
set(units)
foreach(program kavori-irc zeva-host)
  set(exec "${dir}/${program}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  string(REPLACE "$" "$$" exec "${exec}")
  if(exec MATCHES "[ \t\"'\\\\]")
    set(exec "\"${exec}\"")
  endif()
  file(READ "${TOLVANE_SOURCE_DIR}/cmake/${program}.service.in" unit)
  string(REPLACE "@PROGRAM@" "${exec}" unit "${unit}")
  file(WRITE "${TOLVANE_STAGING_DIR}/systemd/${program}.service" "${unit}")
  list(APPEND units "${TOLVANE_STAGING_DIR}/systemd/${program}.service")
endforeach()
# share/systemd/user: the one folder systemd's user manager searches under
# each of /usr, /usr/local and ~/.local, so that "systemctl --user enable
# kavori-irc" finds the unit after an install to any of them. Under /usr
# (the package) Debian keeps units in lib/systemd/user.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TOLVANE_USER_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(TOLVANE_USER_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/share/systemd/user")
endif()
file(INSTALL DESTINATION "${TOLVANE_USER_UNIT_DIR}" FILES ${units})
