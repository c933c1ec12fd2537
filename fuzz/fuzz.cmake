# One libFuzzer program per fuzz/<name>_fuzz.cpp, linked against the core library of this build tree.
# Included from the top-level CMakeLists.txt when ZDV_FUZZ is on. `make fuzz` runs each for a while;
# scripts/run-tests replays fuzz/corpus/<name>/ and fuzz/crashes/<name>/ through each (regression mode).
file(GLOB ZDV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
# In every harness: its own HOME, never the user's
add_library(zdv_fuzz_home OBJECT ${CMAKE_SOURCE_DIR}/fuzz/private_home.cpp)
set(ZDV_FUZZERS)
foreach(src IN LISTS ZDV_FUZZ_SOURCES)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE zandorvine_core zdv_fuzz_home)
  # the fuzzer's own main only here; the library has the coverage hooks alone (fuzzer-no-link)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  list(APPEND ZDV_FUZZERS ${name})
endforeach()
# the resolver runs against the real web UI's table
target_link_libraries(assets_fuzz PRIVATE zandorvine_web_assets)
# the dispatcher, the bridge's plugin commands and the sign-in catcher run against the in-memory desktop
target_link_libraries(dispatch_fuzz PRIVATE zandorvine_os_memory)
target_link_libraries(bridge_message_fuzz PRIVATE zandorvine_os_memory)
target_link_libraries(oauth_catcher_fuzz PRIVATE zandorvine_os_memory)
add_custom_target(fuzzers DEPENDS ${ZDV_FUZZERS})
