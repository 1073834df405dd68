"""An echo server and a client on one loop: the client sends three
messages, checks each echo and closes; the server stops after its last
connection, and the loop with it."""
import ipc

loop = ipc.EventLoop()
server = ipc.Server(loop, ipc.Options(idle_timeout=30))
server.listen(0)  # a free port
server.on_message = lambda conn, type, data: conn.send(type, data)
server.on_close = lambda conn, clean: loop.stop()

client = ipc.Client(loop)
messages = [b"hello", b"", bytes(range(256)) * 100]
echoed = []


def on_open(conn):
    for i, body in enumerate(messages):
        conn.send(i, body)


def on_message(conn, type, data):
    assert data == messages[type], "echo %d differs" % type
    echoed.append(type)
    if len(echoed) == len(messages):
        conn.close()


def on_connect_failed(error):
    raise error  # stops the loop; run() raises it


client.on_open = on_open
client.on_message = on_message
client.on_connect_failed = on_connect_failed
client.connect("127.0.0.1", server.port)
loop.run()
print("echoed %d messages from %s" % (len(echoed), ipc.__file__))
