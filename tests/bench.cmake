# The benchmark program checks that every message arrives; a short run of
# each kind keeps it working. Nothing here looks at the times.
if(IPC_BUILD_BENCH)
  foreach(impl raw plain ace-select ace-epoll)
    add_test(NAME bench_stream_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --mode stream --size 3000 --count 300 --timeout 60)
    add_test(NAME bench_pingpong_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --mode pingpong --size 64 --block 76 --count 200 --timeout 60)
  endforeach()
  add_test(NAME bench_connections_ace_epoll
    COMMAND $<TARGET_FILE:ipc_bench> --impl ace-epoll --mode stream --size 1024 --count 20 --connections 200 --timeout 60)
  add_test(NAME bench_queued_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --send buffer --mode stream --size 1000 --count 300 --connections 3 --timeout 60)
  set_tests_properties(bench_connections_ace_epoll bench_queued_plain PROPERTIES TIMEOUT 120)
endif()
