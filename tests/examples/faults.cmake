# The fault tests share the soak checker with service_echo_client.
foreach(t test_fault_series test_fault_series_ace)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  endif()
endforeach()

if(IPC_BUILD_EXAMPLES)
  add_test(NAME examples.service_echo_soak
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/soak_e2e.sh $<TARGET_FILE:service_echo_server> $<TARGET_FILE:service_echo_client>)
  set_tests_properties(examples.service_echo_soak PROPERTIES TIMEOUT 120)
endif()

# Two network namespaces and a partition between them (root only; skipped
# with the reason elsewhere).
if(IPC_BUILD_EXAMPLES)
  add_test(NAME examples.partition
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/partition.sh $<TARGET_FILE:service_echo_server> $<TARGET_FILE:service_echo_client>)
  set_tests_properties(examples.partition PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
