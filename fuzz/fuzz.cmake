# One program per fuzz/<name>_fuzz.cpp, linked against the core library of this build tree (beside the
# network library, which is opened from the program's folder).
# In the clang tree (ZDV_FUZZ) it is a libFuzzer program, which `make fuzz` runs for a while. In the test
# build it has the replay main of fuzz/replay_main.cpp instead: scripts/run-tests replays fuzz/corpus/<name>/
# and fuzz/crashes/<name>/ through each, under the test build's sanitizers.
file(GLOB ZDV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
# In every harness: its own HOME, never the user's
add_library(zdv_fuzz_home OBJECT ${CMAKE_SOURCE_DIR}/fuzz/private_home.cpp)
if(NOT ZDV_FUZZ)
  add_library(zdv_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
endif()
set(ZDV_FUZZERS)
foreach(src IN LISTS ZDV_FUZZ_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE zandorvine_core zdv_fuzz_home)
  if(ZDV_FUZZ)
    # the fuzzer's own main only here; the library has the coverage hooks alone (fuzzer-no-link)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE zdv_fuzz_replay)
  endif()
  list(APPEND ZDV_FUZZERS ${name})
endforeach()
# the resolver runs against the real web UI's table
target_link_libraries(assets_fuzz PRIVATE zandorvine_web_assets)
# the dispatcher, the bridge's plugin commands and the sign-in catcher run against the in-memory desktop
target_link_libraries(dispatch_fuzz PRIVATE zandorvine_os_memory)
target_link_libraries(bridge_message_fuzz PRIVATE zandorvine_os_memory)
target_link_libraries(oauth_catcher_fuzz PRIVATE zandorvine_os_memory)
add_custom_target(fuzzers DEPENDS ${ZDV_FUZZERS})
