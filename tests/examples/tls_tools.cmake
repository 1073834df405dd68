# The service echo examples over TLS as processes (needs the openssl
# command, which makes the run's certificates).
if(IPC_BUILD_EXAMPLES)
  add_test(NAME examples.service_echo_tls
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tls_tools_e2e.sh
      $<TARGET_FILE:service_echo_server> $<TARGET_FILE:service_echo_client>)
  set_tests_properties(examples.service_echo_tls PROPERTIES TIMEOUT 120)
endif()
