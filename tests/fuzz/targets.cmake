# Replays the seed corpus and the kept findings of each fuzz target in
# fuzz/corpus_<name>/ through the target's own entry, in every build.
foreach(name ports_file program_options service_link)
  set(target fuzz_${name})
  add_executable(${target}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_input.cpp)
  target_include_directories(${target}_replay PRIVATE ${PROJECT_SOURCE_DIR}/examples ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_replay PRIVATE ipc vsk_framework ipc_warnings)
  add_test(NAME ${target}_regressions COMMAND ${target}_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_${name})
  set_tests_properties(${target}_regressions PROPERTIES TIMEOUT 300)
endforeach()
