"""Failures as ipc.Error with the register's code and IPC_ErrorText, the
options with IPC_Options' fields and defaults, and what send() refuses."""
import datetime
import errno
import os
import re

import pytest

import ipc
from conftest import Pair, run


def test_error_carries_code_and_text(loop, pair):
    other = ipc.Server(loop)
    with pytest.raises(ipc.Error) as caught:
        other.listen(pair.server.port)
    code = ipc.ERR_OS_BASE + errno.EADDRINUSE
    assert caught.value.code == code
    assert caught.value.text == ipc.error_text(code)
    assert "EADDRINUSE" in caught.value.text
    assert str(caught.value) == "%s (code %d)" % (ipc.error_text(code), code)


@pytest.mark.parametrize("address,code", [
    ("not an address", ipc.ERR_BAD_ADDRESS),
    ("unix:/" + "x" * 200, ipc.ERR_PATH_TOO_LONG),
])
def test_connect_refused_at_once(loop, address, code):
    client = ipc.Client(loop)
    with pytest.raises(ipc.Error) as caught:
        client.connect(address)
    assert caught.value.code == code


def test_connect_while_connecting(loop, pair):
    pair.connect()
    with pytest.raises(ipc.Error) as caught:
        pair.connect()
    assert caught.value.code == ipc.ERR_HAS_SOCKET


def test_connect_failed(loop):
    """A refused attempt reaches on_connect_failed with its ipc.Error."""
    closed = ipc.Server(loop)
    closed.listen(0)
    port = closed.port
    del closed  # nothing listens on the port any more
    failures = []

    def on_connect_failed(error):
        failures.append(error)
        loop.stop()

    client = ipc.Client(loop)
    client.on_connect_failed = on_connect_failed
    client.on_open = lambda conn: pytest.fail("connected to a closed port")
    client.connect("127.0.0.1", port)
    run(loop)
    assert [type(e) for e in failures] == [ipc.Error]
    assert failures[0].code == ipc.ERR_OS_BASE + errno.ECONNREFUSED
    assert client.connection is None


def test_oversized_message_ends_the_connection(loop):
    """A body beyond max_message closes the receiving end unclean, the
    reason in conn.error."""
    pair = Pair(loop, server_options=ipc.Options(max_message=100))
    ends = []

    def on_close(conn, clean):
        ends.append((clean, conn.error.code if conn.error else None))
        loop.stop()

    pair.server.on_message = lambda conn, kind, data: pytest.fail("an oversized body was delivered")
    pair.server.on_close = on_close
    pair.client.on_open = lambda conn: conn.send(1, bytes(101))
    pair.connect()
    run(loop)
    assert ends == [(False, ipc.ERR_BAD_COUNT)]


def test_queue_full(loop, pair):
    """Beyond queue_limit send() raises ERR_QUEUE_FULL and queues nothing."""
    pair = Pair(loop, client_options=ipc.Options(queue_limit=64 * 1024))
    outcome = []

    def on_open(conn):
        conn.send(1, bytes(60 * 1024))  # nothing queued: always taken
        held = conn.held_bytes
        with pytest.raises(ipc.Error) as caught:
            conn.send(1, bytes(60 * 1024))
        outcome.append((caught.value.code, conn.held_bytes == held))
        loop.stop()

    pair.client.on_open = on_open
    pair.connect()
    run(loop)
    assert outcome == [(ipc.ERR_QUEUE_FULL, True)]


@pytest.mark.parametrize("data,error", [
    ("text", TypeError),                     # a str has no bytes of its own
    (memoryview(bytes(8))[::2], BufferError),  # not contiguous
    (None, TypeError),
])
def test_send_refuses(loop, pair, data, error):
    refused = []

    def on_open(conn):
        with pytest.raises(error):
            conn.send(1, data)
        refused.append(conn.queued_bytes)
        loop.stop()

    pair.client.on_open = on_open
    pair.connect()
    run(loop)
    assert refused == [0]


# IPC_Options' defaults (IPC/IPC_Service.h), durations in seconds.
DEFAULTS = {
    "block_size": 12, "max_message": 16 << 20, "body_budget": 256 << 20, "body_reserve": 16 << 20,
    "queue_limit": 32 << 20, "header_deadline": 10.0, "body_deadline": 30.0, "close_deadline": 10.0,
    "idle_timeout": 0.0, "keep_alive": True, "keep_alive_idle_seconds": 60, "keep_alive_interval_seconds": 10,
    "keep_alive_probes": 6, "user_timeout": 0.0, "connect_timeout": 10.0, "allow_peers": ipc.PeerAccess.USER,
    "service_domain": "", "name_servers": [],
}
TLS_DEFAULTS = {
    "enabled": False, "cert_file": "", "key_file": "", "ca_file": "", "ca_dir": "", "verify_peer": True,
    "client_certs": ipc.ClientCerts.NONE, "server_name": "", "allow_tls12": False, "groups": "",
    "handshake_deadline": 10.0,
}


def header_fields(struct):
    """The data members of a struct of IPC/IPC_Service.h or the TLS
    configuration's header, in snake_case."""
    root = os.path.join(os.path.dirname(__file__), "..", "..", "IPC")
    for header in ("IPC_Service.h", os.path.join("tls", "IPC_TlsConfig.h")):
        text = open(os.path.join(root, header), encoding="utf-8").read()
        start = text.find("struct %s {" % struct)
        if start >= 0:
            body = text[start:text.index("\n};", start)]
            names = re.findall(r"^    [\w:<>, ]+?\s(\w+)(?:\s*=.*|\{.*\})?;", body, re.M)
            return {re.sub(r"([A-Z])", lambda m: "_" + m.group(1).lower(), n) for n in names}
    raise AssertionError("no struct " + struct)


@pytest.mark.parametrize("struct,defaults", [("IPC_Options", DEFAULTS), ("IPC_TlsConfig", TLS_DEFAULTS)])
def test_every_field_is_bound(struct, defaults):
    """A field added to the C++ options and not to the binding (or to this
    table of defaults) fails here."""
    fields = header_fields(struct) - {"tls"}
    assert fields == set(defaults)


def test_option_defaults():
    options = ipc.Options()
    assert {name: getattr(options, name) for name in DEFAULTS} == DEFAULTS
    assert {name: getattr(options.tls, name) for name in TLS_DEFAULTS} == TLS_DEFAULTS


@pytest.mark.parametrize("value,seconds", [(2, 2.0), (0.25, 0.25), (datetime.timedelta(milliseconds=1500), 1.5)])
def test_durations_in_seconds(value, seconds):
    options = ipc.Options(idle_timeout=value)
    assert options.idle_timeout == seconds


@pytest.mark.parametrize("fields,error", [
    ({"idle_timeout": -1}, ValueError),
    ({"idle_timeout": float("nan")}, ValueError),
    ({"max_message": -1}, TypeError),
    ({"no_such_field": 1}, AttributeError),
])
def test_bad_options(fields, error):
    with pytest.raises(error):
        ipc.Options(**fields)


def test_name_servers_round_trip():
    options = ipc.Options(name_servers=["127.0.0.1:5353", "[::1]:53"], service_domain="svc.test")
    assert (options.name_servers, options.service_domain) == (["127.0.0.1:5353", "[::1]:53"], "svc.test")


def test_tls_options_are_kept_in_place():
    options = ipc.Options()
    options.tls.enabled = True
    options.tls.server_name = "localhost"
    assert (options.tls.enabled, options.tls.server_name) == (True, "localhost")


def test_bad_tls_configuration(loop):
    """A server with TLS on and no certificate cannot listen."""
    options = ipc.Options()
    options.tls.enabled = True
    server = ipc.Server(loop, options)
    with pytest.raises(ipc.Error) as caught:
        server.listen(0)
    assert caught.value.code == ipc.ERR_TLS_CONFIG
