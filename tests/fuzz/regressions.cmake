# Replays every fuzz finding kept in fuzz/regressions, and the seed corpus,
# through the same receive-path harness as the fuzz target, in every build.
add_executable(fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_receive.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ReceiveHarness.cpp)
target_include_directories(fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
target_link_libraries(fuzz_replay PRIVATE ipc vsk_framework ipc_warnings)
add_test(NAME fuzz_regressions COMMAND fuzz_replay
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
set_tests_properties(fuzz_regressions PROPERTIES TIMEOUT 300)

# The TLS device's receive path: its seed corpus and kept findings replayed.
add_executable(fuzz_tls_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_tls.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/TlsHarness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/TlsCerts.cpp)
target_include_directories(fuzz_tls_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fuzz_tls_replay PRIVATE ipc vsk_framework OpenSSL::SSL ipc_warnings)
add_test(NAME fuzz_tls_regressions COMMAND fuzz_tls_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_tls)
set_tests_properties(fuzz_tls_regressions PROPERTIES TIMEOUT 300)
