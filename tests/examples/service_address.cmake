# The service examples on IPv6 and Unix-socket addresses, as processes.
if(IPC_BUILD_EXAMPLES)
  add_executable(service_address_e2e ${CMAKE_CURRENT_LIST_DIR}/service_e2e/service_address_e2e.cpp)
  target_link_libraries(service_address_e2e PRIVATE ipc_test_support GTest::gtest ipc_warnings)
  add_test(NAME examples.service_address
    COMMAND service_address_e2e $<TARGET_FILE:service_echo_server> $<TARGET_FILE:service_echo_client>)
  set_tests_properties(examples.service_address PROPERTIES TIMEOUT 120)
endif()
