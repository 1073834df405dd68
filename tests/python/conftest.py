"""Shared fixtures of the Python binding's tests: a loop, a server and a
client on it over loopback, and the loop run with a bound (a test that
would hang fails instead)."""
import os
import subprocess

import pytest

import ipc

LIMIT = 20  # seconds any one run of a loop may take


class Expired(Exception):
    pass


def run(loop, expect=None):
    """Runs the loop until a callback stops it, or until `expect` is raised
    from it; fails when neither happens within LIMIT. The limit is a timer of
    the loop itself, so that a wait that cannot be left (the interpreter lock
    held through it) fails too."""
    def expire():
        raise Expired("the loop was not stopped within %d s" % LIMIT)

    timer = loop.run_after(LIMIT, expire)
    try:
        if expect is None:
            assert loop.run(timeout=2 * LIMIT)
        else:
            with pytest.raises(expect) as caught:
                loop.run(timeout=2 * LIMIT)
            return caught.value
    finally:
        loop.cancel(timer)


def pattern(size, seed=0):
    """Bytes in which every position differs from its neighbours', so that a
    byte lost, doubled or moved shows."""
    return bytes((i * 7 + seed) % 251 for i in range(size))


class Pair:
    """A server on port 0 and a client connected to it, on one loop."""

    def __init__(self, loop, server_options=None, client_options=None):
        self.loop = loop
        self.server = ipc.Server(loop, server_options or ipc.Options())
        self.server.listen(0)
        self.client = ipc.Client(loop, client_options or ipc.Options())

    def connect(self):
        self.client.connect("127.0.0.1", self.server.port)


@pytest.fixture
def loop():
    return ipc.EventLoop()


@pytest.fixture
def pair(loop):
    return Pair(loop)


def program(name):
    """A built example program's path, from the build; skips without it."""
    path = os.environ.get("IPC_EXAMPLES_DIR")
    if not path or not os.path.exists(os.path.join(path, name)):
        pytest.skip("the example programs were not built (IPC_BUILD_EXAMPLES)")
    return os.path.join(path, name)


@pytest.fixture
def echo_service():
    """The C++ service_echo_server on a free loopback port: (process, port)."""
    process = subprocess.Popen([program("service_echo_server"), "--listen", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line
        yield process, int(line.rsplit(":", 1)[1])
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=LIMIT)
        process.stdout.close()
        process.stderr.close()
