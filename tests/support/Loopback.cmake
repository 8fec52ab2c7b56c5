# The one loopback test server (scripted ZEVA answers, or connections handed
# to the caller), for the tests and for the benchmarks, which may be built
# without the tests: whichever comes first defines it.
include_guard(GLOBAL)
find_package(Threads REQUIRED)
add_library(tolvane_loopback STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LoopbackServer.cpp ${CMAKE_CURRENT_LIST_DIR}/LoopbackServer.h)
target_include_directories(tolvane_loopback PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_loopback PUBLIC tolvane_common Threads::Threads)
