# The demo as a test: the echo service process, the named-service client
# and the oversize-header refusal, under a temporary ports file.
if(IPC_BUILD_EXAMPLES)
  add_test(NAME ipc_demo COMMAND ipc_demo --messages 1000 --seconds 120)
  set_tests_properties(ipc_demo PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VOSKE_ROOT=")
  # A user's ports file without the service's entry: the service cannot open
  # its listener by name, and the demo reports that with the service's record.
  set(DEMO_ROOT_WITHOUT_ECHO ${CMAKE_CURRENT_BINARY_DIR}/demo_root_without_echo)
  file(WRITE ${DEMO_ROOT_WITHOUT_ECHO}/cfg/Vsk/ports "# no echo entry\nother = 4711\n")
  add_test(NAME ipc_demo_without_its_entry COMMAND ipc_demo --messages 10 --seconds 10)
  set_tests_properties(ipc_demo_without_its_entry PROPERTIES
    TIMEOUT 60
    ENVIRONMENT "VOSKE_ROOT=${DEMO_ROOT_WITHOUT_ECHO}"
    PASS_REGULAR_EXPRESSION "did not start listening.*\n.*InitService: Fail to get port number for echo")
endif()
