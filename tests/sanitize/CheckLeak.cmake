# Runs PROGRAM with the suite's sanitizer options and fails unless the leak
# report names the planted leak.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
foreach(needle "detected memory leaks" "plantedLeakDirect")
  string(FIND "${err}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the leak report lacks '${needle}' (exit ${status}):\n${err}")
  endif()
endforeach()
if(status EQUAL 0)
  message(FATAL_ERROR "a program with leaks ended with status 0")
endif()
message(STATUS "the planted leak is reported (exit ${status})")
