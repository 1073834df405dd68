# The fault tests share the soak checker with service_echo_client.
foreach(t test_fault_series)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  endif()
endforeach()
