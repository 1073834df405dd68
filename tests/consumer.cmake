# The library as a dependency: installed and found with find_package(IPC),
# and added with add_subdirectory() (BUILD_TESTING=OFF builds only the libraries).
add_test(NAME consumer.find_package
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-installed
          -DMODE=install -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check.cmake)
add_test(NAME consumer.add_subdirectory
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-subdir
          -DMODE=subdir -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/check.cmake)
set_tests_properties(consumer.find_package consumer.add_subdirectory PROPERTIES TIMEOUT 600)
