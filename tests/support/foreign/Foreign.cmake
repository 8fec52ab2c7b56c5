# Another local user for the tests: foreign-peer (what it can do) and the
# class that runs it as nobody. libc only, so the library's tests link it.
include_guard(GLOBAL)
add_executable(foreign-peer ${CMAKE_CURRENT_LIST_DIR}/ForeignPeer.cpp)
add_library(tolvane_foreignuser STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ForeignUser.cpp ${CMAKE_CURRENT_LIST_DIR}/ForeignUser.h)
# EnvOverride.h lies in the folder above.
target_include_directories(tolvane_foreignuser PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..)
add_dependencies(tolvane_foreignuser foreign-peer)
