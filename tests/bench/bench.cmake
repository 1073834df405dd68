# The benchmark program checks that every message arrives; a short run of
# each kind keeps it working. Nothing here looks at the times.
if(IPC_BUILD_BENCH)
  foreach(impl raw raw-blocking raw-busy raw-gather plain ace-select ace-epoll ace-engine ace-engine-queued)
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
  # Pinned pairs: each thread on a CPU of its own where there are enough,
  # else the line says so. Beyond any machine's CPUs it must say so and
  # print no figure.
  add_test(NAME bench_threads_pinned_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode stream --size 64 --count 2000 --threads 2 --pin --timeout 60)
  # The loops' spin before waiting, on the library's loop kinds.
  add_test(NAME bench_busy_poll_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode pingpong --size 64 --count 200 --busy-poll 20 --timeout 60)
  add_test(NAME bench_threads_not_measurable
    COMMAND sh -c "out=$($0 --impl plain --mode stream --count 20 --threads 64 --pin) && echo \"$out\" | grep -q 'not measurable here' && ! echo \"$out\" | grep -q msgs_per_s" $<TARGET_FILE:ipc_bench>)
  # More connections than loops, pinned: each loop beside its client takes
  # its share and no more, or a server loop waits for one that never comes.
  add_test(NAME bench_threads_connections_pinned_plain
    COMMAND $<TARGET_FILE:ipc_bench> --impl plain --mode stream --size 64 --count 500 --threads 2 --connections 3 --pin --timeout 60)
  # The library-free pairs: every message of every pair checked, with a
  # block larger than the header (bodies padded and split), pinned or not.
  foreach(case "stream 1000 --threads 3" "pingpong 200 --threads 3 --pin" "stream 300 --threads 2 --block 40 --pin"
               "pingpong 100 --block 100" "stream 200 --size 70000 --threads 2")
    separate_arguments(args UNIX_COMMAND "${case}")
    list(POP_FRONT args mode count)
    string(REGEX REPLACE "[ -]+" "_" name "${case}")
    add_test(NAME bench_raw_gather_${name}
      COMMAND $<TARGET_FILE:ipc_bench> --impl raw-gather --mode ${mode} --count ${count} ${args} --timeout 60)
  endforeach()
  # --threads is refused where a kind cannot run pairs.
  foreach(impl raw service ace-engine)
    add_test(NAME bench_threads_refused_${impl}
      COMMAND sh -c "$0 --impl ${impl} --threads 2 2>/dev/null; test $? -eq 2" $<TARGET_FILE:ipc_bench>)
  endforeach()
  set_tests_properties(bench_threads_plain bench_idle_plain bench_accept_plain bench_threads_pinned_plain
    bench_threads_connections_pinned_plain PROPERTIES TIMEOUT 120)
endif()
