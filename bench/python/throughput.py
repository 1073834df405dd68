#!/usr/bin/python3
"""Throughput from Python: one stream of N messages from a sending process
to a receiving process over loopback, through the ipc module and, as a
peer for comparison only, through ZeroMQ's Python binding (PUSH/PULL).
Each library gets the same work on the receiving side (count the message
and its length); the time is the receiver's, from its first message to
its last. Sizes and peers alternate within each repeat, so that the noise
of a shared machine falls on all of them; the figures are medians.

    bench/python/throughput.py [--count N] [--repeats R] [--sizes 64,1024]

Needs the ipc module on PYTHONPATH (build/python); ZeroMQ's binding
(Debian python3-zmq) is left out with a note when it is missing.
"""
import argparse
import statistics
import subprocess
import sys
import time

import ipc

try:
    import zmq
except ImportError:
    zmq = None

# Bytes kept queued ahead of the socket, topped up once a round (the C++
# benchmark's window), so that memory stays bounded however long the run.
WINDOW = 256 * 1024


def receive_ipc(size, count, zero_copy):
    loop = ipc.EventLoop()
    server = ipc.Server(loop)
    server.listen("127.0.0.1:0")
    server.zero_copy = zero_copy
    state = {"n": 0, "bytes": 0, "first": 0.0, "last": 0.0}

    def on_message(conn, kind, data):
        if state["n"] == 0:
            state["first"] = time.perf_counter()
        state["n"] += 1
        state["bytes"] += len(data)
        if state["n"] == count:
            state["last"] = time.perf_counter()

    server.on_message = on_message
    server.on_close = lambda conn, clean: loop.stop()  # the sender's close, after the last message
    print(server.port, flush=True)
    loop.run(timeout=120)
    return state


def send_ipc(port, size, count):
    loop = ipc.EventLoop()
    client = ipc.Client(loop)
    payload = bytes(size)
    sent = [0]

    def pump(conn):
        while sent[0] < count and conn.queued_bytes < WINDOW:
            conn.send(1, payload)
            sent[0] += 1
        if sent[0] < count:
            loop.run_after(0, lambda: pump(conn))  # the next round, once the socket has taken some
        else:
            conn.close()

    client.on_open = pump
    client.on_close = lambda conn, clean: loop.stop()
    client.connect("127.0.0.1", port)
    loop.run(timeout=120)


def receive_zmq(size, count):
    context = zmq.Context()
    pull = context.socket(zmq.PULL)
    port = pull.bind_to_random_port("tcp://127.0.0.1")
    print(port, flush=True)
    state = {"n": 0, "bytes": 0}
    data = pull.recv()
    state["first"] = time.perf_counter()
    state["n"], state["bytes"] = 1, len(data)
    while state["n"] < count:
        data = pull.recv()
        state["n"] += 1
        state["bytes"] += len(data)
    state["last"] = time.perf_counter()
    pull.close()
    context.term()
    return state


def send_zmq(port, size, count):
    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    push.connect("tcp://127.0.0.1:%d" % port)
    payload = bytes(size)
    for _ in range(count):
        push.send(payload)
    push.close(linger=-1)
    context.term()


PEERS = {
    "ipc": (send_ipc, lambda size, count: receive_ipc(size, count, False)),
    "ipc view": (send_ipc, lambda size, count: receive_ipc(size, count, True)),
    "pyzmq (peer)": (send_zmq, receive_zmq),
}


def trial(peer, size, count):
    """Messages a second of one stream, measured by its receiver."""
    receiver = subprocess.Popen([sys.executable, __file__, "--receive", peer, str(size), str(count)],
                                stdout=subprocess.PIPE, text=True)
    try:
        port = int(receiver.stdout.readline())
        PEERS[peer][0](port, size, count)
        result = receiver.stdout.readline().split()
        receiver.wait(timeout=120)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    n, total, seconds = int(result[0]), int(result[1]), float(result[2])
    if n != count or total != n * size:
        raise SystemExit("%s: %d messages of %d bytes received, %d of %d sent" % (peer, n, total, count, size))
    return (count - 1) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sizes", default="64,1024")
    parser.add_argument("--receive", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.receive:
        peer, size, count = args.receive[0], int(args.receive[1]), int(args.receive[2])
        state = PEERS[peer][1](size, count)
        print(state["n"], state["bytes"], "%.9f" % (state["last"] - state["first"]), flush=True)
        return
    peers = [p for p in PEERS if zmq is not None or "zmq" not in p]
    if zmq is None:
        print("pyzmq is not installed (Debian python3-zmq): the peer is left out")
    sizes = [int(s) for s in args.sizes.split(",")]
    rates = {(p, s): [] for p in peers for s in sizes}
    for _ in range(args.repeats):
        for size in sizes:
            for peer in peers:
                rates[(peer, size)].append(trial(peer, size, args.count))
    print("%d messages a stream, median of %d repeats; Python %s, pyzmq %s" %
          (args.count, args.repeats, sys.version.split()[0], zmq.__version__ if zmq else "-"))
    print("| size | " + " | ".join("%s msg/s" % p for p in peers) + " | ipc / pyzmq |")
    print("|---:|" + "---:|" * (len(peers) + 1))
    for size in sizes:
        med = {p: statistics.median(rates[(p, size)]) for p in peers}
        ratio = "%.2f" % (med["ipc"] / med["pyzmq (peer)"]) if "pyzmq (peer)" in med else "-"
        print("| %d B | " % size + " | ".join("%.0f (%.0f MB/s)" % (med[p], med[p] * size / 1e6) for p in peers)
              + " | %s |" % ratio)


if __name__ == "__main__":
    main()
