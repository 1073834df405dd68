# The benchmark program checks that every message arrives; a short run of
# each kind keeps it working. Nothing here looks at the times.
if(IPC_BUILD_BENCH)
  foreach(impl raw plain ace-select ace-epoll ace-engine ace-engine-queued)
    add_test(NAME bench_stream_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --mode stream --size 3000 --count 300 --timeout 60)
    add_test(NAME bench_pingpong_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --mode pingpong --size 64 --block 76 --count 200 --timeout 60)
  endforeach()
  add_test(NAME bench_connections_ace_epoll
    COMMAND $<TARGET_FILE:ipc_bench> --impl ace-epoll --mode stream --size 1024 --count 20 --connections 200 --timeout 60)
  add_test(NAME bench_connections_ace_engine
    COMMAND $<TARGET_FILE:ipc_bench> --impl ace-engine --mode stream --size 1024 --count 20 --connections 200 --timeout 60)
  add_test(NAME bench_connections_ace_engine_queued
    COMMAND $<TARGET_FILE:ipc_bench> --impl ace-engine-queued --mode stream --size 1000 --count 300 --connections 3 --timeout 60)
  add_test(NAME bench_queued_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --send buffer --mode stream --size 1000 --count 300 --connections 3 --timeout 60)
  set_tests_properties(bench_connections_ace_epoll bench_connections_ace_engine
    bench_connections_ace_engine_queued bench_queued_plain PROPERTIES TIMEOUT 120)
endif()
if(IPC_BUILD_BENCH)
  # The command line: --help is a success with the usage on standard output;
  # a malformed number and an unknown option are refused with status 2.
  add_test(NAME bench_help COMMAND sh -c "$0 --help 2>/dev/null | grep -q '^usage: ipc_bench'" $<TARGET_FILE:ipc_bench>)
  foreach(case "size abc" "port 70000" "count -1" "bogus 1")
    string(REPLACE " " "_" name "${case}")
    add_test(NAME bench_refuses_${name}
      COMMAND sh -c "$0 --${case} 2>/dev/null; test $? -eq 2" $<TARGET_FILE:ipc_bench>)
  endforeach()
endif()
if(IPC_BUILD_BENCH)
  # The engine's options: pairs of loop threads, idle connections on the
  # server's loop, and accept mode after idle connections.
  add_test(NAME bench_threads_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode pingpong --size 64 --count 200 --threads 3 --timeout 60)
  add_test(NAME bench_idle_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode pingpong --size 64 --count 200 --idle 300 --timeout 60)
  add_test(NAME bench_accept_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode accept --count 300 --idle 100 --timeout 60)
  set_tests_properties(bench_threads_plain bench_idle_plain bench_accept_plain PROPERTIES TIMEOUT 120)
endif()
