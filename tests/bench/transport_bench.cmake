# The benchmark's kinds that take --transport, over a Unix socket: short
# runs that check every message arrives. A reactor kind refuses it.
if(IPC_BUILD_BENCH)
  foreach(impl raw plain service)
    add_test(NAME bench_unix_stream_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --transport unix --mode stream --size 3000 --count 300 --timeout 60)
    add_test(NAME bench_unix_pingpong_${impl}
      COMMAND $<TARGET_FILE:ipc_bench> --impl ${impl} --transport unix --mode pingpong --size 64 --count 200 --timeout 60)
  endforeach()
  add_test(NAME bench_unix_threads_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --transport unix --mode pingpong --size 64 --count 200 --threads 2 --timeout 60)
  add_test(NAME bench_unix_refused_by_reactor_kind
    COMMAND sh -c "$0 --impl ace-epoll --transport unix 2>/dev/null; test $? -eq 2" $<TARGET_FILE:ipc_bench>)
endif()
