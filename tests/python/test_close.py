"""How connections end: close() after the queue, abort() without it, stop(),
and handles kept after the end, which raise instead of touching a
connection that is gone."""
import gc
import weakref

import pytest

import ipc
from conftest import pattern, run

COUNT = 24
SIZE = 1 << 20


def ends_of(loop, pair, on_client_open, on_server_message=None):
    """Runs until both ends have closed; answers (messages the server got,
    {side: (clean, error)}, the handles of both ends)."""
    got, ends, handles = [], {}, {}

    def closer(side):
        def on_close(conn, clean):
            ends[side] = (clean, conn.error)
            handles[side] = conn
            if len(ends) == 2:
                loop.stop()
        return on_close

    def on_message(conn, kind, data):
        got.append((kind, data))
        if on_server_message:
            on_server_message(conn, kind, data)

    pair.server.on_message = on_message
    pair.server.on_close = closer("server")
    pair.client.on_close = closer("client")
    pair.client.on_open = on_client_open
    pair.connect()
    run(loop)
    return got, ends, handles


def test_close_sends_the_queue_first(loop, pair):
    def on_open(conn):
        for i in range(COUNT):
            conn.send(i, pattern(SIZE, i))
        conn.close()
        with pytest.raises(ipc.Error) as caught:  # closing: nothing more is taken
            conn.send(0, b"late")
        assert caught.value.code == ipc.ERR_CLOSED

    got, ends, handles = ends_of(loop, pair, on_open)
    assert [kind for kind, _ in got] == list(range(COUNT))
    assert all(data == pattern(SIZE, kind) for kind, data in got)
    assert ends == {"server": (True, None), "client": (True, None)}
    # The counts as they were at the end, kept by the detached handles.
    whole = COUNT * SIZE
    assert handles["client"].traffic == {"messages_received": 0, "bytes_received": 0,
                                         "messages_sent": COUNT, "bytes_sent": whole}
    assert handles["server"].traffic == {"messages_received": COUNT, "bytes_received": whole,
                                         "messages_sent": 0, "bytes_sent": 0}


def test_abort_drops_the_queue(loop, pair):
    def on_open(conn):
        for i in range(COUNT):
            conn.send(i, pattern(SIZE, i))
        conn.abort()

    got, ends, _ = ends_of(loop, pair, on_open)
    assert len(got) < COUNT
    assert ends["client"] == (True, None)


def test_handle_after_close_raises(loop, pair):
    _, _, handles = ends_of(loop, pair, lambda conn: conn.close())
    for conn in handles.values():
        assert not conn.open
        assert conn.id >= 1 and conn.peer.startswith("127.0.0.1:")
        for call in (lambda: conn.send(1, b"x"), conn.close, conn.abort, lambda: conn.queued_bytes):
            with pytest.raises(ipc.Error) as caught:
                call()
            assert caught.value.code == ipc.ERR_CLOSED
    assert pair.client.connection is None


def test_server_stop_closes_every_connection(loop, pair):
    def on_open(conn):
        assert pair.client.connection is conn
        conn.send(1, b"hello")

    _, ends, _ = ends_of(loop, pair, on_open, lambda conn, kind, data: pair.server.stop())
    assert ends["server"] == (True, None)
    assert ends["client"][0] is True


def test_server_dropped_inside_its_callback(loop, pair):
    """The last reference to a server dropped inside its own callback: the
    server goes after the callback, its connections without callbacks, and
    the handle Python kept raises."""
    kept, ends = [], []

    def on_message(conn, kind, data):
        kept.append(conn)
        pair.server = None
        gc.collect()

    def on_close(conn, clean):
        ends.append(clean)
        loop.stop()

    pair.server.on_message = on_message
    pair.server.on_close = lambda conn, clean: pytest.fail("a dropped server called back")
    pair.client.on_open = lambda conn: conn.send(1, b"x")
    pair.client.on_close = on_close
    pair.connect()
    run(loop)
    assert len(ends) == 1
    with pytest.raises(ipc.Error) as caught:
        kept[0].send(1, b"x")
    assert caught.value.code == ipc.ERR_CLOSED


def test_server_in_a_cycle_with_its_callback_is_collected(loop):
    """A callback that refers to its own server makes a cycle; the collector
    breaks it, and the server is destroyed: its port is free again."""
    server = ipc.Server(loop)
    server.listen(0)
    port = server.port
    server.on_message = lambda conn, kind, data: server.stop()
    gone = weakref.ref(server)
    del server
    gc.collect()
    assert gone() is None
    ipc.Server(loop).listen(port)
