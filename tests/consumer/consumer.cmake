# The library as a dependency: installed once to a temporary prefix, then
# found with find_package(IPC) (with and without the component ace) and with
# pkg-config, quietly with ACE hidden; and added with add_subdirectory().
set(IPC_CONSUMER_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check.cmake)
set(IPC_CONSUMER_WORK ${CMAKE_CURRENT_BINARY_DIR}/consumer)
foreach(mode install find_package find_package_ace pkg_config quiet_found quiet_hidden subdir)
  add_test(NAME consumer.${mode}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${IPC_CONSUMER_WORK}/${mode}
            -DPREFIX=${IPC_CONSUMER_WORK}/prefix -DMODE=${mode} -DCXX=${CMAKE_CXX_COMPILER}
            -P ${IPC_CONSUMER_CHECK})
  set_tests_properties(consumer.${mode} PROPERTIES TIMEOUT 600)
  if(mode STREQUAL "install")
    set_tests_properties(consumer.${mode} PROPERTIES FIXTURES_SETUP ipc_installed)
  elseif(NOT mode STREQUAL "subdir")
    set_tests_properties(consumer.${mode} PROPERTIES FIXTURES_REQUIRED ipc_installed)
  endif()
endforeach()
