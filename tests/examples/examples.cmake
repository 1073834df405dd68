# The echo examples, run as two processes over loopback.
if(IPC_BUILD_EXAMPLES)
  set(ECHO_E2E ${CMAKE_CURRENT_LIST_DIR}/echo_e2e.sh $<TARGET_FILE:echo_server> $<TARGET_FILE:echo_client>)
  add_test(NAME examples.echo_roundtrip COMMAND bash ${ECHO_E2E} roundtrip 12 4)
  # A wide window lets echoes pile up, so that the server pauses its reading.
  add_test(NAME examples.echo_roundtrip_block64 COMMAND bash ${ECHO_E2E} roundtrip 64 32)
  add_test(NAME examples.echo_refuses_oversized_header COMMAND bash ${ECHO_E2E} oversized)
  # Started as a service manager starts it, stopped by SIGTERM.
  add_test(NAME examples.echo_serves_until_sigterm COMMAND bash ${ECHO_E2E} service)
  set_tests_properties(examples.echo_roundtrip examples.echo_roundtrip_block64
    examples.echo_refuses_oversized_header examples.echo_serves_until_sigterm PROPERTIES TIMEOUT 120)
endif()
# The examples as processes against hostile peers (examples/test_examples_limits.cpp,
# examples/test_examples_demo.cpp): they find the programs through these paths, and
# skip without them.
foreach(test_target IN ITEMS test_examples_limits test_examples_demo)
  if(IPC_BUILD_EXAMPLES AND TARGET ${test_target})
    target_compile_definitions(${test_target} PRIVATE
      ECHO_SERVER_PATH="$<TARGET_FILE:echo_server>"
      ECHO_CLIENT_PATH="$<TARGET_FILE:echo_client>"
      IPC_DEMO_PATH="$<TARGET_FILE:ipc_demo>")
    add_dependencies(${test_target} echo_server echo_client ipc_demo)
  endif()
endforeach()
