# The demo as a test: the echo service process, the named-service client
# and the oversize-header refusal, under a temporary ports file.
if(IPC_BUILD_EXAMPLES)
  add_test(NAME ipc_demo COMMAND ipc_demo --messages 1000 --seconds 120)
  set_tests_properties(ipc_demo PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VOSKE_ROOT=")
endif()
