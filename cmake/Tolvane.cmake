# Project-wide compile settings, the one-call module and the one-line test
# helper.

add_compile_options(-Wall -Wextra)
if(TOLVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang (scripts/fuzz.sh picks it)")
  endif()
  # Every library gets libFuzzer's coverage hooks; only the targets in fuzz/
  # link its main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tolvane_add_module(NAME [INTERFACE] [HIDDEN] [SOURCES ...]
#                    [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]
#                    [INCLUDES ...] [PRIVATE_INCLUDES ...])
# The static library tolvane_NAME, its alias tolvane::NAME and the calling
# folder as its public include folder (INCLUDES adds more). INTERFACE makes a
# header-only target instead: the folder and PUBLIC_DEPS are all it carries.
# HIDDEN keeps the library's symbols out of a shared library it goes into.
function(tolvane_add_module name)
  cmake_parse_arguments(M "INTERFACE;HIDDEN" ""
    "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDES;PRIVATE_INCLUDES" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tolvane_add_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  set(target tolvane_${name})
  if(M_INTERFACE)
    if(M_SOURCES OR M_PRIVATE_DEPS OR M_PRIVATE_INCLUDES OR M_HIDDEN)
      message(FATAL_ERROR "tolvane_add_module(${name}): a header-only module has public parts only")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${M_INCLUDES})
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_DEPS})
  else()
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${M_INCLUDES}
      PRIVATE ${M_PRIVATE_INCLUDES})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(M_HIDDEN)
      set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    endif()
  endif()
  add_library(tolvane::${name} ALIAS ${target})
endfunction()

# tolvane_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LOCKS port21923 ...]
#                  [LABELS ...] [TIMEOUT s] [ENV K=V ...]
#                  [MAIN core|gui|bus|gui_bus | OWN_MAIN])
# Without either, GoogleTest's own main (no Qt application). MAIN picks one
# of the shared mains in tests/support/TestMain.cpp: core a QCoreApplication,
# gui a QApplication, bus a QCoreApplication on a private session bus,
# gui_bus a QApplication on one. OWN_MAIN: the test brings its own main().
# Every test gets its own XDG_RUNTIME_DIR so presence markers never collide,
# and runs offscreen unless it sets QT_QPA_PLATFORM itself.
function(tolvane_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;MAIN" "SOURCES;LIBS;LOCKS;LABELS;ENV" ${ARGN})
  if(T_MAIN AND T_OWN_MAIN)
    message(FATAL_ERROR "tolvane_add_test(${name}): MAIN and OWN_MAIN exclude each other")
  endif()
  add_executable(${name} ${T_SOURCES})
  # The small helpers every test may use (CaseName.h, QtPrinters.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(T_MAIN)
    if(NOT T_MAIN MATCHES "^(core|gui|bus|gui_bus)$")
      message(FATAL_ERROR "tolvane_add_test(${name}): MAIN is core, gui, bus or gui_bus, not ${T_MAIN}")
    endif()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_link_libraries(${name} PRIVATE GTest::gtest Qt6::Core ${T_LIBS})
    if(T_MAIN MATCHES "gui")
      target_compile_definitions(${name} PRIVATE TOLVANE_TEST_MAIN_GUI=1)
      target_link_libraries(${name} PRIVATE Qt6::Widgets)
    endif()
    if(T_MAIN MATCHES "bus")
      target_compile_definitions(${name} PRIVATE TOLVANE_TEST_MAIN_BUS=1)
      target_link_libraries(${name} PRIVATE tolvane_testsupport)
    endif()
  elseif(T_OWN_MAIN)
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
