"""Messages both ways, every byte checked: between the binding's own server
and client, and with the C++ example service on either side."""
import array
import subprocess

import pytest

import ipc
from conftest import LIMIT, Pair, pattern, program, run

# (type, size): the block edges, a body of many blocks, the types' range.
MESSAGES = [(0, 0), (1, 1), (2, 11), (3, 12), (4, 13), (-5, 4095), (2**31 - 1, 65536),
            (-2**31, (1 << 20) + 3)]

# What send() accepts: any contiguous buffer.
BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview_slice": lambda b: memoryview(b"--" + b + b"--")[2:2 + len(b)],
    "array": lambda b: array.array("B", b),
}


def echo(conn, kind, data):
    conn.send(kind, data)


def exchange(loop, client, messages, make=bytes, zero_copy=False):
    """Sends every message from the client and collects the echoes; closes
    when the last is back. Answers (echoes, clean end seen by the client)."""
    got, ends = [], []
    client.zero_copy = zero_copy

    def on_open(conn):
        for kind, size in messages:
            conn.send(kind, make(pattern(size, kind)))

    def on_message(conn, kind, data):
        got.append((kind, bytes(data)))
        if len(got) == len(messages):
            conn.close()

    def on_close(conn, clean):
        ends.append(clean)
        loop.stop()

    client.on_open, client.on_message, client.on_close = on_open, on_message, on_close
    run(loop)
    return got, ends


@pytest.mark.parametrize("make", BUFFERS.values(), ids=BUFFERS.keys())
@pytest.mark.parametrize("zero_copy", [False, True], ids=["bytes", "view"])
def test_binding_to_binding(loop, pair, make, zero_copy):
    pair.server.zero_copy = zero_copy
    pair.server.on_message = echo
    pair.connect()
    got, ends = exchange(loop, pair.client, MESSAGES, make, zero_copy)
    assert got == [(kind, pattern(size, kind)) for kind, size in MESSAGES]
    assert ends == [True]


def test_data_types(loop, pair):
    """bytes by default; with zero_copy a read-only view of the body."""
    seen = []

    def on_message(conn, kind, data):
        seen.append((type(data), getattr(data, "readonly", None)))
        if len(seen) == 1:
            pair.server.zero_copy = True
        else:
            loop.stop()

    pair.server.on_message = on_message
    pair.client.on_open = lambda conn: [conn.send(1, b"abc") for _ in range(2)]
    pair.connect()
    run(loop)
    assert seen == [(bytes, None), (memoryview, True)]


def test_against_cpp_service(loop, echo_service):
    """The binding's client against the C++ echo service."""
    process, port = echo_service
    client = ipc.Client(loop)
    client.connect("127.0.0.1", port)
    got, ends = exchange(loop, client, MESSAGES)
    assert got == [(kind, pattern(size, kind)) for kind, size in MESSAGES]
    assert ends == [True]
    process.terminate()
    assert process.wait(timeout=LIMIT) == 0


def test_cpp_client_against_binding(loop):
    """The C++ echo client checks every echo of the binding's server byte for
    byte and exits 0 only when all were right."""
    server = ipc.Server(loop)
    server.listen(0)
    server.on_message = echo
    closes = []

    def on_close(conn, clean):
        closes.append(clean)
        loop.stop()

    server.on_close = on_close
    client = subprocess.Popen([program("service_echo_client"), "--port", str(server.port), "--count", "30",
                               "--max-size", "200000"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        run(loop)
        output = client.communicate(timeout=LIMIT)[0]
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    assert client.returncode == 0, output
    assert closes == [True]
