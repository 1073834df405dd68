# The benchmark's service kind checks that every message arrives, like the
# other kinds; nothing here looks at the times.
if(IPC_BUILD_BENCH)
  add_test(NAME bench_stream_service
    COMMAND $<TARGET_FILE:ipc_bench> --impl service --mode stream --size 3000 --count 300 --timeout 60)
  add_test(NAME bench_pingpong_service
    COMMAND $<TARGET_FILE:ipc_bench> --impl service --mode pingpong --size 64 --block 76 --count 200 --timeout 60)
  add_test(NAME bench_connections_service
    COMMAND $<TARGET_FILE:ipc_bench> --impl service --mode stream --size 1024 --count 20 --connections 200 --timeout 60)
  set_tests_properties(bench_connections_service PROPERTIES TIMEOUT 120)
endif()
