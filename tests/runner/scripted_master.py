# A master that speaks Locust's worker protocol (a ZeroMQ router, as
# Locust's own) and sends what a real one would not: spawn counts that are
# no counts, a reconnect with more messages right behind it, a stop while
# the users are slow to end. Exits 0 when the worker answered as it should,
# 1 with the reason otherwise.
#   scripted_master.py PORT hostile|lone|reconnect|stop
import math
import sys
import time

import msgpack
import zmq

port, mode = int(sys.argv[1]), sys.argv[2]
socket = zmq.Context().socket(zmq.ROUTER)
socket.bind(f"tcp://127.0.0.1:{port}")
heartbeats = 0


def fail(reason):
    print(reason, flush=True)
    sys.exit(1)


def receive(types, within=20):
    """The next message of one of `types` from the worker: (identity, type, data)."""
    global heartbeats
    deadline = time.time() + within
    while time.time() < deadline:
        if not socket.poll(100):
            continue
        identity, raw = socket.recv_multipart()
        kind, data, _ = msgpack.loads(raw, raw=False, strict_map_key=False)
        if kind == "heartbeat":
            heartbeats += 1
        if kind in types:
            return identity, kind, data
    fail(f"no {sorted(types)} from the worker within {within} s")


def send(identity, kind, data):
    socket.send_multipart([identity, msgpack.dumps([kind, data, identity.decode()])])


stamp = [1000.0]


def spawn(identity, counts):
    stamp[0] += 1
    send(identity, "spawn", {"timestamp": stamp[0], "user_classes_count": counts, "host": "",
                             "stop_timeout": None, "parsed_options": {}})


worker, _, _ = receive({"client_ready"})
send(worker, "ack", {"index": 0})

if mode == "hostile":
    for counts in ({"A": 2**63 - 1, "B": 2**63 - 1}, {"A": math.nan}, {"A": math.inf}, {"A": -math.inf},
                   {"A": 1e300}, {"A": -1e300}, {"A": -5}, {"A": 2.5}, {"A": "many"}, {"A": 2**64 - 1},
                   {"A": 600, "B": 600, "C": -1200}):
        spawn(worker, counts)
        _, _, data = receive({"exception", "spawning_complete"})
        if "msg" not in data:
            fail(f"the worker followed {counts}: {data}")
    spawn(worker, {"A": 1})
    _, _, data = receive({"spawning_complete"})
    if data["user_count"] != 1:
        fail(f"one user asked for, {data['user_count']} started")
elif mode == "lone":
    send(worker, "reconnect", None)
    again, _, _ = receive({"client_ready"})
    if again != worker:
        fail(f"after a lone reconnect the worker came back as {again}, not {worker}")
    send(worker, "ack", {"index": 0})
elif mode == "reconnect":
    send(worker, "reconnect", None)
    spawn(worker, {"A": 1})
    send(worker, "heartbeat", {"state": "running"})
    worker, _, _ = receive({"client_ready"})
    send(worker, "ack", {"index": 0})
    spawn(worker, {"A": 1})
    _, _, data = receive({"spawning_complete"})
    if data["user_count"] != 1:
        fail(f"one user asked for after the reconnect, {data['user_count']} started")
elif mode == "stop":
    spawn(worker, {"A": 2})
    receive({"spawning_complete"})
    time.sleep(2)
    send(worker, "stop", None)
    heartbeats = 0
    receive({"client_stopped"}, within=30)
    # Its users' closing calls take 2.5 s at least: the heartbeat went on
    # (one sent just before the stop may be in flight, a second is not).
    if heartbeats < 2:
        fail("no heartbeat while the worker's users were stopping")
    receive({"client_ready"})
send(worker, "quit", None)
print("ok", flush=True)
