# The library as a dependency, one step per MODE:
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPREFIX=... -DMODE=... [-DCXX=...] -P check.cmake
#   install          builds the library alone and installs it to PREFIX
#   find_package     CMake consumers of IPC::ipc (plain loop, front door); runs
#                    them; no libACE loaded
#   find_package_ace CMake consumers with COMPONENTS ace; runs all four programs
#   pkg_config       the four built from pkg-config's flags alone (ipc, ipc-ace)
#                    against a copy of the prefix in another place; every
#                    installed header compiled under strict warnings
# Every program runs without LD_LIBRARY_PATH: the run paths must do.
#   quiet_found      find_package prints nothing and leaves no ACE_* variable
#   quiet_hidden     the same with ACE hidden: COMPONENTS ace not found, IPC::ipc found
#   subdir           add_subdirectory() from a parent with BUILD_TESTING on
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
unset(ENV{LD_LIBRARY_PATH})

# Standard output and error in the order written.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# A plain-loop program must not load libACE.
function(no_ace program)
  run(ldd ${program})
  if(run_output MATCHES "libACE")
    message(FATAL_ERROR "${program} loads libACE:\n${run_output}")
  endif()
endfunction()

set(app ${SOURCE_DIR}/tests/consumer)

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/lib -DBUILD_TESTING=OFF)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/lib -j 4)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${WORK_DIR}/lib --prefix ${PREFIX})
  if(EXISTS ${PREFIX}/include/IPC/IPC_AceConnector.h)
    message(FATAL_ERROR "internal header installed")
  endif()
  if(NOT EXISTS ${PREFIX}/include/IPC/IPC_AceInterface.h OR NOT EXISTS ${PREFIX}/include/IPC/IPC_QTransmission.h
     OR NOT EXISTS ${PREFIX}/include/IPC/IPC_Version.h)
    message(FATAL_ERROR "public headers missing from ${PREFIX}/include/IPC")
  endif()
  no_ace(${PREFIX}/lib/libipc.so)

elseif(MODE STREQUAL "find_package")
  run(${CMAKE_COMMAND} -S ${app} -B ${WORK_DIR}/app -DCMAKE_PREFIX_PATH=${PREFIX})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/app -j 4)
  foreach(program consumer consumer_service)
    run(${WORK_DIR}/app/${program})
    no_ace(${WORK_DIR}/app/${program})
  endforeach()

elseif(MODE STREQUAL "find_package_ace")
  run(${CMAKE_COMMAND} -S ${app} -B ${WORK_DIR}/app -DCMAKE_PREFIX_PATH=${PREFIX} -DIPC_CONSUMER_ACE=ON)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/app -j 4)
  foreach(program consumer_ace consumer_reactor consumer consumer_service)
    run(${WORK_DIR}/app/${program})
  endforeach()
  no_ace(${WORK_DIR}/app/consumer)

elseif(MODE STREQUAL "pkg_config")
  find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
  # The prefix moved: the pkg-config files and the libraries' run paths must
  # not name the place of the install.
  set(moved ${WORK_DIR}/moved)
  file(COPY ${PREFIX}/ DESTINATION ${moved})
  set(ENV{PKG_CONFIG_PATH} ${moved}/lib/pkgconfig)
  foreach(pc_source ipc:plain ipc:service ipc-ace:ace ipc-ace:reactor)
    string(REPLACE ":" ";" pc_source ${pc_source})
    list(GET pc_source 0 pc)
    list(GET pc_source 1 source)
    run(${pkg_config} --cflags --libs ${pc})
    string(STRIP "${run_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(program ${WORK_DIR}/consumer-${source})
    # Only what pkg-config gives (and the compiler's default standard).
    run(${CXX} -o ${program} ${app}/${source}.cpp ${flags})
    run(${program})
    run(ldd ${program})
    string(FIND "${flags};${run_output}" "${PREFIX}/" named)
    if(NOT named EQUAL -1)
      message(FATAL_ERROR "${program} refers to the prefix it was copied from:\n${flags}\n${run_output}")
    endif()
    if(pc STREQUAL "ipc")
      no_ace(${program})
    endif()
  endforeach()
  # Every installed header, each on its own and all together, under a user's
  # strict warnings: one that includes a header left out of the install, or
  # that is not self-contained, fails here.
  file(GLOB headers RELATIVE ${PREFIX}/include ${PREFIX}/include/IPC/*.h ${PREFIX}/include/framework/*.h)
  set(strict -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wold-style-cast -Werror)
  set(all "")
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${h} id)
    file(WRITE ${WORK_DIR}/${id}.cpp "#include \"${h}\"\n")
    run(${CXX} ${strict} -fsyntax-only ${WORK_DIR}/${id}.cpp ${flags})
    string(APPEND all "#include \"${h}\"\n")
  endforeach()
  file(WRITE ${WORK_DIR}/all_headers.cpp "${all}")
  run(${CXX} ${strict} -fsyntax-only ${WORK_DIR}/all_headers.cpp ${flags})

elseif(MODE MATCHES "^quiet_")
  set(args -S ${app}/quiet -DCMAKE_PREFIX_PATH=${PREFIX})
  if(MODE STREQUAL "quiet_found")
    list(APPEND args -DEXPECT_ACE=ON)
  else()
    # No pkg-config module and no header directory for ACE.
    file(MAKE_DIRECTORY ${WORK_DIR}/no-pkgconfig)
    set(ENV{PKG_CONFIG_LIBDIR} ${WORK_DIR}/no-pkgconfig)
    unset(ENV{PKG_CONFIG_PATH})
    find_path(ace_dir NAMES ACE.h PATHS /usr/local/include/ace /usr/include/ace NO_DEFAULT_PATH NO_CACHE)
    if(NOT ace_dir)
      message(FATAL_ERROR "no ACE header directory to hide")
    endif()
    list(APPEND args "-DCMAKE_IGNORE_PATH=${ace_dir}")
  endif()
  run(${CMAKE_COMMAND} ${args} -B ${WORK_DIR}/app)
  string(FIND "${run_output}" "-- quiet-begin\n-- quiet-end\n" markers)
  if(markers EQUAL -1)
    message(FATAL_ERROR "find_package(IPC) printed between the markers:\n${run_output}")
  endif()
  if(MODE STREQUAL "quiet_hidden")
    # REQUIRED, on the other hand, stops with the reason.
    execute_process(COMMAND ${CMAKE_COMMAND} ${args} -B ${WORK_DIR}/required -DREQUIRE_ACE=ON
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "component ace: ACE")
      message(FATAL_ERROR "REQUIRED COMPONENTS ace with ACE hidden (${rc}):\n${out}\n${err}")
    endif()
  endif()

elseif(MODE STREQUAL "subdir")
  run(${CMAKE_COMMAND} -S ${app} -B ${WORK_DIR}/app -DIPC_SOURCE_DIR=${SOURCE_DIR} -DBUILD_TESTING=ON)
  foreach(extra tests examples bench)
    if(EXISTS ${WORK_DIR}/app/ipc/${extra})
      message(FATAL_ERROR "${extra} configured in a sub-project")
    endif()
  endforeach()
  file(STRINGS ${WORK_DIR}/app/CMakeCache.txt gtest REGEX "^GTest_DIR")
  if(gtest)
    message(FATAL_ERROR "a sub-project looked for GoogleTest")
  endif()
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/app -j 4)
  run(${WORK_DIR}/app/consumer)
  run(${WORK_DIR}/app/consumer_ace)
  no_ace(${WORK_DIR}/app/consumer)

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
