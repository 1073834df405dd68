# The echo examples, run as two processes over loopback.
if(IPC_BUILD_EXAMPLES)
  set(ECHO_E2E ${CMAKE_CURRENT_LIST_DIR}/echo_e2e.sh $<TARGET_FILE:echo_server> $<TARGET_FILE:echo_client>)
  add_test(NAME examples.echo_roundtrip COMMAND bash ${ECHO_E2E} roundtrip 12 4)
  # A wide window lets echoes pile up, so that the server pauses its reading.
  add_test(NAME examples.echo_roundtrip_block64 COMMAND bash ${ECHO_E2E} roundtrip 64 32)
  add_test(NAME examples.echo_refuses_oversized_header COMMAND bash ${ECHO_E2E} oversized)
  set_tests_properties(examples.echo_roundtrip examples.echo_roundtrip_block64
    examples.echo_refuses_oversized_header PROPERTIES TIMEOUT 120)
endif()
