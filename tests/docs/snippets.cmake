# The C++ blocks of README.md and docs/*.md (docs/snippets.py says how each
# is marked): every complete program is built with the tests and run alone
# under the time limit a reader's run would have; docs.blocks fails on a
# block without a marker and on a fragment whose lines are not in its file.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ipc_snippets ${CMAKE_CURRENT_BINARY_DIR}/docs_snippets)
set(ipc_snippets_script ${CMAKE_CURRENT_LIST_DIR}/snippets.py)
file(GLOB ipc_snippet_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/*.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ipc_snippet_docs} ${ipc_snippets_script})
execute_process(COMMAND ${Python3_EXECUTABLE} ${ipc_snippets_script} extract ${PROJECT_SOURCE_DIR} ${ipc_snippets}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot extract the documents' programs (${rc})")
endif()

file(STRINGS ${ipc_snippets}/programs.txt ipc_snippet_programs)
foreach(line IN LISTS ipc_snippet_programs)
  # NAME ACE DOCUMENT:LINE
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(GET fields 0 name)
  list(GET fields 1 ace)
  add_executable(snippet_${name} ${ipc_snippets}/${name}.cpp)
  target_link_libraries(snippet_${name} PRIVATE ipc vsk_framework ipc_warnings)
  if(ace)
    target_link_libraries(snippet_${name} PRIVATE ipc_ace)
  endif()
  add_test(NAME docs.program.${name} COMMAND snippet_${name})
  set_tests_properties(docs.program.${name} PROPERTIES TIMEOUT 20 WORKING_DIRECTORY ${ipc_snippets})
  # A program with threads also runs in the thread-sanitizer stage.
  file(STRINGS ${ipc_snippets}/${name}.cpp threads REGEX "^#include <thread>")
  if(threads)
    set_tests_properties(docs.program.${name} PROPERTIES LABELS threads)
  endif()
endforeach()

add_test(NAME docs.blocks COMMAND ${Python3_EXECUTABLE} ${ipc_snippets_script} check ${PROJECT_SOURCE_DIR} ${ipc_snippets})
set_tests_properties(docs.blocks PROPERTIES TIMEOUT 60)

# The program the guide's pieces on the life of a connection come from.
if(IPC_BUILD_EXAMPLES)
  add_test(NAME docs.connection_life COMMAND connection_life)
  set_tests_properties(docs.connection_life PROPERTIES TIMEOUT 20)
endif()
