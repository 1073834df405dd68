# The Python binding's tests: each test_*.py here run by pytest under the
# interpreter the module was built for, with the module and the example
# programs of this build. Skipped, saying why, where the binding is not
# built (no pybind11) or pytest is missing.
set(ipc_python_skip "")
if(NOT IPC_BUILD_PYTHON)
  set(ipc_python_skip "the Python binding is not built (pybind11 not found, or IPC_BUILD_PYTHON off; Debian: python3-pybind11 pybind11-dev)")
else()
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import pytest" RESULT_VARIABLE ipc_pytest_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT ipc_pytest_rc EQUAL 0)
    set(ipc_python_skip "pytest is not installed for ${Python_EXECUTABLE} (Debian: python3-pytest)")
  endif()
endif()

if(ipc_python_skip)
  add_test(NAME python.skipped COMMAND ${CMAKE_COMMAND} -E echo "python tests skipped: ${ipc_python_skip}")
  set_tests_properties(python.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "python tests skipped")
  return()
endif()

set(ipc_python_env PYTHONPATH=$<TARGET_FILE_DIR:ipc_python> PYTHONDONTWRITEBYTECODE=1)
# A sanitized module needs the sanitizers' runtime loaded first; the
# interpreter's own memory, never freed at exit, is no leak of ours.
if(IPC_SANITIZE)
  set(ipc_preload "")
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND ipc_preload " ${path}")
  endforeach()
  string(STRIP "${ipc_preload}" ipc_preload)
  list(APPEND ipc_python_env "LD_PRELOAD=${ipc_preload}" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
endif()
if(IPC_BUILD_EXAMPLES)
  list(APPEND ipc_python_env IPC_EXAMPLES_DIR=$<TARGET_FILE_DIR:service_echo_server>)
endif()
file(GLOB ipc_python_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(test IN LISTS ipc_python_tests)
  get_filename_component(name ${test} NAME_WE)
  add_test(NAME python.${name}
    COMMAND ${CMAKE_COMMAND} -E env ${ipc_python_env}
            ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider --rootdir ${CMAKE_CURRENT_LIST_DIR} ${test})
  set_tests_properties(python.${name} PROPERTIES TIMEOUT 300)
endforeach()

# The guide's example, run as a user runs it.
add_test(NAME python.example_echo
  COMMAND ${CMAKE_COMMAND} -E env ${ipc_python_env} ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/python/examples/echo.py)
set_tests_properties(python.example_echo PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "echoed 3 messages")

# The installed module: imported from the consumer tests' prefix, with
# nothing of the build tree on the path, finding the libraries by its run
# path.
if(DEFINED IPC_CONSUMER_WORK)
  add_test(NAME python.installed
    COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
            PYTHONPATH=${IPC_CONSUMER_WORK}/prefix/${IPC_PYTHON_INSTALL_DIR} PYTHONDONTWRITEBYTECODE=1
            ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/python/examples/echo.py)
  set_tests_properties(python.installed PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED ipc_installed
    PASS_REGULAR_EXPRESSION "echoed 3 messages from .*/prefix/")
endif()

# The benchmark's script in a short run (both peers when pyzmq is there).
add_test(NAME python.bench_smoke
  COMMAND ${CMAKE_COMMAND} -E env ${ipc_python_env}
          ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bench/python/throughput.py --count 2000 --repeats 1)
set_tests_properties(python.bench_smoke PROPERTIES TIMEOUT 120)
