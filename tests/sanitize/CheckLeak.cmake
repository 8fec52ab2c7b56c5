# Runs PROGRAM with the suite's sanitizer options and fails unless the leak
# report names every planted leak: once with the fast unwinder (what the
# tests themselves run with), once with full unwinding (what programs on a
# real display run with, tests/support/LeakStacks.h), whose stacks reach
# down through Qt and GLib to main.
if(NOT "$ENV{LSAN_OPTIONS}" MATCHES "suppressions=")
  message(FATAL_ERROR "LSAN_OPTIONS names no suppressions file, so this check proves nothing: "
                      "run the suite with the options of scripts/test.sh")
endif()
set(base "$ENV{LSAN_OPTIONS}")
foreach(unwinding fast full)
  if(unwinding STREQUAL "full")
    set(ENV{LSAN_OPTIONS} "${base}:fast_unwind_on_malloc=0")
  endif()
  execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
  foreach(needle "detected memory leaks" "plantedLeakDirect" "plantedLeakInCallback")
    string(FIND "${err}" "${needle}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${unwinding} unwinding: the leak report lacks '${needle}' (exit ${status}):\n${err}")
    endif()
  endforeach()
  if(status EQUAL 0)
    message(FATAL_ERROR "${unwinding} unwinding: a program with leaks ended with status 0")
  endif()
  message(STATUS "${unwinding} unwinding: both planted leaks are reported (exit ${status})")
endforeach()
