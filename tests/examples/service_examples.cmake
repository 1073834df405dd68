# The service examples, run as processes over loopback by a driver that also
# plays the hostile peers.
if(IPC_BUILD_EXAMPLES)
  add_executable(service_examples_e2e ${CMAKE_CURRENT_LIST_DIR}/service_e2e/service_examples_e2e.cpp)
  target_link_libraries(service_examples_e2e PRIVATE GTest::gtest ipc_warnings)
  target_include_directories(service_examples_e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # One attack table against each example server.
  add_test(NAME examples.service_echo
    COMMAND service_examples_e2e service $<TARGET_FILE:service_echo_server> $<TARGET_FILE:service_echo_client>)
  add_test(NAME examples.attacks_echo_server
    COMMAND service_examples_e2e echo $<TARGET_FILE:echo_server> $<TARGET_FILE:service_echo_client>)
  add_test(NAME examples.attacks_demo_service
    COMMAND service_examples_e2e demo $<TARGET_FILE:ipc_demo> $<TARGET_FILE:service_echo_client>)
  set_tests_properties(examples.service_echo examples.attacks_echo_server examples.attacks_demo_service
    PROPERTIES TIMEOUT 180)
endif()
