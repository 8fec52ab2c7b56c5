# Project-wide compile settings and the one-line test helper.

add_compile_options(-Wall -Wextra)
if(TOLVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tolvane_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LOCKS port21923 ...]
#                  [LABELS ...] [TIMEOUT s] [ENV K=V ...] [OWN_MAIN])
# OWN_MAIN: the test brings its own main() (for a QCoreApplication or
# QApplication, or a private bus started before anything touches D-Bus).
# Every test gets its own XDG_RUNTIME_DIR so presence markers never collide,
# and runs offscreen unless it sets QT_QPA_PLATFORM itself.
function(tolvane_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  endif()
  set(rt ${CMAKE_BINARY_DIR}/testrun/${name})
  file(MAKE_DIRECTORY ${rt})
  file(CHMOD ${rt} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "XDG_RUNTIME_DIR=${rt};QT_QPA_PLATFORM=offscreen;TOLVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
