# Installs the build into fresh prefixes and checks the layout: a plain one,
# one holding a blank and a "%" (which the menu entry and the unit must
# quote), and a staged one (DESTDIR) whose files name the prefix, not the
# staging folder.
include(GNUInstallDirs)

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(STATUS "systemd-analyze not found: the unit's keys are checked, systemd's own verification is skipped")
endif()

function(fail what)
  message(FATAL_ERROR "[prefix '${prefix}', DESTDIR '${destdir}'] ${what}")
endfunction()

# The line "KEY=value" of text, or fails.
function(expect_line text line)
  string(FIND "\n${text}\n" "\n${line}\n" at)
  if(at EQUAL -1)
    fail("no line '${line}' in:\n${text}")
  endif()
endfunction()

# prefix: given to --install; destdir: empty or the staging folder; quoted:
# how a program path of the prefix is written into Exec= and ExecStart=.
function(check_install prefix destdir quoted)
  set(root "${destdir}${prefix}")
  file(REMOVE_RECURSE "${root}")
  set(ENV{DESTDIR} "${destdir}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  unset(ENV{DESTDIR})
  if(NOT rc EQUAL 0)
    fail("cmake --install failed: ${rc}")
  endif()

  set(dir "${root}/${CMAKE_INSTALL_LIBDIR}/tolvane")
  foreach(f "${dir}/tolvane" "${dir}/libpellum.so" "${dir}/kavori-irc" "${dir}/kavori-sim" "${dir}/vaziv-sim"
            "${dir}/zeva-host" "${dir}/zeva-notify"
            "${root}/share/icons/hicolor/scalable/apps/tolvane.svg"
            "${root}/share/applications/tolvane.desktop"
            "${root}/share/systemd/user/kavori-irc.service"
            "${root}/share/systemd/user/zeva-host.service")
    if(NOT EXISTS "${f}")
      fail("not installed: ${f}")
    endif()
  endforeach()

  # libpellum.so is the program's own, not a library to build against.
  foreach(f "${root}/include/pellum.h" "${root}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/pellum.pc"
            "${root}/lib/pkgconfig/pellum.pc")
    if(EXISTS "${f}")
      fail("installed, though libpellum.so is not a public library: ${f}")
    endif()
  endforeach()

  # The programs on PATH are relative links into the program folder, which
  # still hold inside DESTDIR.
  foreach(program tolvane kavori-irc zeva-host zeva-notify kavori-sim vaziv-sim)
    set(link "${root}/${CMAKE_INSTALL_BINDIR}/${program}")
    if(NOT IS_SYMLINK "${link}")
      fail("${link} is not a link")
    endif()
    file(READ_SYMLINK "${link}" target)
    if(IS_ABSOLUTE "${target}")
      fail("${link} -> ${target} is absolute")
    endif()
    file(REAL_PATH "${link}" resolved)
    file(REAL_PATH "${dir}/${program}" real)
    if(NOT resolved STREQUAL real)
      fail("${link} resolves to ${resolved}, not ${real}")
    endif()
  endforeach()
  execute_process(COMMAND "${root}/${CMAKE_INSTALL_BINDIR}/tolvane" --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^tolvane [0-9]")
    fail("tolvane --version through the link: status ${rc}, '${out}' '${err}'")
  endif()
  foreach(program kavori-irc zeva-host zeva-notify kavori-sim vaziv-sim)
    execute_process(COMMAND "${root}/${CMAKE_INSTALL_BINDIR}/${program}" --help
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "^Usage:")
      fail("${program} --help through the link: status ${rc}, '${err}'")
    endif()
  endforeach()

  # The menu entry and the unit start the programs where they will run,
  # without DESTDIR.
  string(REPLACE "%" "%%" exec "${prefix}/${CMAKE_INSTALL_LIBDIR}/tolvane")
  if(quoted)
    set(q "\"")
  endif()
  file(READ "${root}/share/applications/tolvane.desktop" desktop)
  expect_line("${desktop}" "Exec=${q}${exec}/tolvane${q}")

  set(lines_kavori-irc "Type=dbus" "BusName=KAVORI.Application" "RestartPreventExitStatus=2 4")
  set(lines_zeva-host "RestartPreventExitStatus=3 4")
  foreach(program kavori-irc zeva-host)
    set(unitFile "${root}/share/systemd/user/${program}.service")
    file(READ "${unitFile}" unit)
    foreach(line "ExecStart=${q}${exec}/${program}${q}" "Restart=on-failure" "WantedBy=default.target"
                 ${lines_${program}})
      expect_line("${unit}" "${line}")
    endforeach()
    if(NOT unit MATCHES "\nRestartSec=[1-9][0-9]*s?\n")
      fail("the unit restarts at once (no RestartSec):\n${unit}")
    endif()
    # systemd checks the file as it will read it, ExecStart= included (so
    # only where the program lies at the named path).
    if(SYSTEMD_ANALYZE AND destdir STREQUAL "")
      set(runtime "${BUILD}/testrun/install_layout/runtime")
      file(MAKE_DIRECTORY "${runtime}")
      file(CHMOD "${runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      set(ENV{XDG_RUNTIME_DIR} "${runtime}")
      execute_process(COMMAND ${SYSTEMD_ANALYZE} --user verify "${unitFile}"
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      # Some faults are only warned about, with status 0.
      if(NOT rc EQUAL 0 OR "${out}${err}" MATCHES "${program}.service")
        fail("systemd-analyze verify: status ${rc}\n${out}${err}")
      endif()
    endif()
  endforeach()

  # The installed program must not depend on the build folder.
  execute_process(COMMAND ldd "${dir}/tolvane" OUTPUT_VARIABLE libs)
  if(libs MATCHES "${BUILD}")
    fail("the installed program links into the build folder:\n${libs}")
  endif()
  message(STATUS "install layout ok: ${root}")
endfunction()

set(base ${BUILD}/testrun/install_layout)
file(REMOVE_RECURSE ${base})
check_install("${PREFIX}" "" FALSE)
check_install("${base}/with blank%" "" TRUE)
check_install("/opt/tolvane-staged" "${base}/destdir" FALSE)
