# cmake -DLIBRARY=path/libpellum.so -P CheckExports.cmake
# Fails unless the library exports exactly the nine functions of pellum.h.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [TtWwiI] (.+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)
set(expected pellum_CheckVAziv pellum_EndScript pellum_GetList pellum_GetRep pellum_Init
  pellum_LoadScript pellum_Send pellum_Send_NoInit pellum_Version)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported functions: ${found}\nexpected: ${expected}")
endif()
message(STATUS "libpellum.so exports exactly the nine functions")
