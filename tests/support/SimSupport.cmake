# The private bus, the stand-ins as child processes and the stand-in's
# control calls, for the tests and for the benchmarks, which may be built
# without the tests: whichever comes first defines it.
include_guard(GLOBAL)
add_library(tolvane_simsupport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/PrivateBus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimControl.cpp)
target_include_directories(tolvane_simsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_simsupport PUBLIC tolvane_host_contract Qt6::Core Qt6::DBus)
