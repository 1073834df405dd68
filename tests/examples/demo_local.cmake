# The demo with its service found by name on a Unix socket
# ($VOSKE_ROOT/run/Vsk/echo.sock) instead of the ports file's TCP port.
if(IPC_BUILD_EXAMPLES)
  add_test(NAME ipc_demo_local COMMAND ipc_demo --messages 300 --seconds 120 --local)
  set_tests_properties(ipc_demo_local PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VOSKE_ROOT="
    PASS_REGULAR_EXPRESSION "named local socket.*result     OK")
endif()
