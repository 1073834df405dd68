"""TLS through ipc.TlsConfig: each field reaches the library, verification
holds, and its failures arrive with the register's code and OpenSSL's
reason. Certificates are made per run with the openssl command."""
import os
import shutil
import subprocess

import pytest

import ipc
from conftest import Pair, run

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="the openssl command is not installed")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, a server certificate from it for 127.0.0.1 and localhost, and an
    unrelated CA."""
    d = str(tmp_path_factory.mktemp("tls"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test-ca", cwd=d)
    openssl("req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=other",
            cwd=d)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext", cwd=d)
    os.chmod(os.path.join(d, "server.key"), 0o600)  # a key others may read is refused
    return d


def tls_options(**fields):
    options = ipc.Options()
    options.tls = ipc.TlsConfig(enabled=True, **fields)
    return options


@pytest.mark.parametrize("ca,server_name,expected", [
    ("ca.pem", "", None),                              # the address, 127.0.0.1, verified
    ("ca.pem", "localhost", None),                     # the name, verified
    ("other.pem", "", ipc.ERR_TLS_VERIFY),             # a chain to another CA
    ("ca.pem", "wrong.example", ipc.ERR_TLS_VERIFY),   # a name the certificate does not carry
])
def test_verified_exchange(loop, certs, ca, server_name, expected):
    server_options = tls_options(cert_file=os.path.join(certs, "server.pem"),
                                 key_file=os.path.join(certs, "server.key"))
    pair = Pair(loop, server_options, tls_options(ca_file=os.path.join(certs, ca), server_name=server_name))
    pair.server.on_message = lambda conn, kind, data: conn.send(kind, data)
    echoes, ends = [], []

    def on_message(conn, kind, data):
        echoes.append((kind, data))
        conn.close()

    def on_close(conn, clean):
        ends.append((clean, conn.error.code if conn.error else None, conn.tls_error))
        loop.stop()

    pair.client.on_open = lambda conn: conn.send(7, b"secret")
    pair.client.on_message = on_message
    pair.client.on_close = on_close
    pair.connect()
    run(loop)
    if expected is None:
        assert (echoes, ends) == ([(7, b"secret")], [(True, None, "")])
    else:
        assert echoes == []
        [(clean, code, reason)] = ends
        assert (clean, code) == (False, expected)
        assert "verif" in reason


def test_unusable_configuration(loop, certs):
    client = ipc.Client(loop, tls_options(ca_file=os.path.join(certs, "missing.pem")))
    with pytest.raises(ipc.Error) as caught:
        client.connect("127.0.0.1", 1)
    assert caught.value.code == ipc.ERR_TLS_CONFIG
