#!/usr/bin/env python3
"""Measures the simulator program from outside against its load and limit goals.

usage: goals.py PATH-TO-qor-store-sim [CASE ...] [-- EXTRA SIMULATOR ARGUMENTS]
Cases: slow idle parallel chunked headers contentlength halfclose sessions pipelined bigreplies
stalledbodies (default: all).
Each case starts its own simulator on a free port and prints one line of figures.
"""
import os
import select
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

NS = None


def start(binary, extra):
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--quiet"] + extra,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    port = int(re.search(r":(\d+)$", line.strip()).group(1))
    return proc, port


def stop(proc, socks=()):
    for s in socks:
        s.close()
    proc.terminate()
    proc.wait()


def wsdl_namespace(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    return re.search(rb'targetNamespace="([^"]+)"', data).group(1).decode()


def call_bytes(port, op="Login", param="xmlLogin",
               arg="&lt;login&gt;&lt;username&gt;demo&lt;/username&gt;&lt;password&gt;demo&lt;/password&gt;&lt;/login&gt;",
               close=True):
    body = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            f'<SOAP-ENV:Body><{op} xmlns="{NS}"><{param}>{arg}</{param}></{op}></SOAP-ENV:Body></SOAP-ENV:Envelope>')
    head = (f"POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            f'SOAPAction: "{NS}/{op}"\r\nContent-Length: {len(body)}\r\n')
    if close:
        head += "Connection: close\r\n"
    return (head + "\r\n" + body).encode()


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(65536)
        if not d:
            return data
        data += d
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head, re.I)
    need = int(m.group(1)) if m else 0
    while len(rest) < need:
        d = s.recv(65536)
        if not d:
            break
        rest += d
    return head + b"\r\n\r\n" + rest


def login_ms(port, timeout=10):
    t = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(call_bytes(port))
        r = read_reply(s)
        s.close()
        ok = r.startswith(b"HTTP/1.1 200") and b"token" in r
    except OSError:
        ok = False
    return (time.time() - t) * 1000 if ok else None


def hwm_kb(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1])
    return 0


def case_slow(binary, extra):
    proc, port = start(binary, extra)
    socks = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /Storews/StoreSrv.asmx HTTP/1.1\r\n")
        socks.append(s)
    opened = time.time()
    worst, failed, samples = 0.0, 0, 0
    cut = {}
    while time.time() - opened < 14:
        for s in socks:
            if s in cut:
                continue
            try:
                s.send(b"X", socket.MSG_DONTWAIT)
            except OSError:
                pass
        end = time.time() + 3
        while time.time() < end:
            readable, _, _ = select.select([s for s in socks if s not in cut], [], [], 0)
            for s in readable:
                try:
                    cut[s] = (time.time() - opened, s.recv(12))
                except OSError:
                    cut[s] = (time.time() - opened, b"reset")
            ms = login_ms(port, timeout=6)
            samples += 1
            if ms is None:
                failed += 1
            else:
                worst = max(worst, ms)
            time.sleep(0.25)
    times = sorted(t for t, _ in cut.values())
    replies = sorted(set(r for _, r in cut.values()))
    print(f"slow: 200 slow clients (a byte every 3 s): {samples} logins, worst {worst:.1f} ms, "
          f"{failed} failed; {len(cut)} cut, between {times[0] if times else 0:.1f} and "
          f"{times[-1] if times else 0:.1f} s, with {replies}")
    stop(proc, socks)


def case_idle(binary, extra):
    proc, port = start(binary, extra)
    socks = []
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.settimeout(10)
        try:
            s.sendall(call_bytes(port, close=False))
            read_reply(s)
        except OSError:
            pass
        socks.append(s)
    lat = [login_ms(port, timeout=10) for _ in range(50)]
    ok = [x for x in lat if x is not None]
    print(f"idle: 1000 idle keep-alive connections: {len(ok)}/50 logins answered, "
          f"worst {max(ok) if ok else float('nan'):.1f} ms, median {sorted(ok)[len(ok)//2] if ok else float('nan'):.1f} ms")
    stop(proc, socks)


def case_parallel(binary, extra):
    proc, port = start(binary, extra)
    url = f"http://127.0.0.1:{port}/Storews/StoreSrv.asmx"
    body = call_bytes(port).split(b"\r\n\r\n", 1)[1]
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(body)
        path = f.name
    results = {}
    for name, headers in (("keep-alive", []), ("close", ["-H", "Connection: close"])):
        cmd = (["curl", "-s", "--parallel", "--parallel-max", "200", "--noproxy", "*",
                "-H", "Content-Type: text/xml", "-H", f'SOAPAction: "{NS}/Login"', "--data-binary", f"@{path}"]
               + headers + [url] * 200)
        best = None
        for _ in range(3):
            t = time.time()
            subprocess.run(cmd, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            el = time.time() - t
            best = el if best is None else min(best, el)
        results[name] = best
    os.unlink(path)
    print(f"parallel: 200 calls by curl --parallel-max 200: keep-alive {results['keep-alive']:.3f} s, "
          f"Connection: close {results['close']:.3f} s, ratio {results['keep-alive'] / results['close']:.2f}")
    stop(proc)


def stream_until_answer(port, head, piece, limit_bytes):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    sent = 0
    status = None
    s.setblocking(False)
    while sent < limit_bytes:
        try:
            d = s.recv(4096)
            if d:
                status = d[:12].decode(errors="replace")
                break
            break
        except BlockingIOError:
            pass
        except OSError:
            break
        try:
            sent += s.send(piece)
        except BlockingIOError:
            time.sleep(0.001)
        except OSError:
            break
    if status is None:
        s.setblocking(True)
        s.settimeout(5)
        try:
            status = s.recv(4096)[:12].decode(errors="replace")
        except OSError:
            status = "(none)"
    s.close()
    return status, sent


def case_chunked(binary, extra):
    proc, port = start(binary, ["--max-body", "1024"] + extra)
    before = hwm_kb(proc)
    head = (b"POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    chunk = b"%x\r\n" % 65536 + b"a" * 65536 + b"\r\n"
    status, sent = stream_until_answer(port, head, chunk, 200 * 1024 * 1024)
    print(f"chunked: 200 MB chunked body, --max-body 1024: {status!r} after {sent} bytes sent; "
          f"server peak RSS {before} -> {hwm_kb(proc)} kB")
    stop(proc)


def case_headers(binary, extra):
    proc, port = start(binary, extra)
    before = hwm_kb(proc)
    lines = b"".join(b"X-Filler-%07d: some value here ok\r\n" % i for i in range(1000))
    status, sent = stream_until_answer(port, b"GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: x\r\n",
                                       lines, 146 * 1024 * 1024)
    print(f"headers: 1.5 million header lines offered: {status!r} after {sent} bytes; "
          f"server peak RSS {before} -> {hwm_kb(proc)} kB")
    stop(proc)


def case_contentlength(binary, extra):
    proc, port = start(binary, extra)
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
              b"Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde")
    print(f"contentlength: two differing Content-Length headers: {s.recv(100)[:12]!r}")
    stop(proc)


def case_halfclose(binary, extra):
    proc, port = start(binary, extra)
    socks = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(call_bytes(port, close=False))
        s.shutdown(socket.SHUT_WR)
        socks.append(s)
    got = 0
    for s in socks:
        try:
            got += 1 if read_reply(s).startswith(b"HTTP/1.1 200") else 0
        except OSError:
            pass
        s.close()
    print(f"halfclose: {got} of 20 half-closed clients got their reply")
    stop(proc)


def login_rate(port, seconds=3, clients=4):
    count = [0]
    lock = threading.Lock()
    end = time.time() + seconds

    def run():
        s = socket.create_connection(("127.0.0.1", port))
        req = call_bytes(port, close=False)
        n = 0
        while time.time() < end:
            s.sendall(req)
            read_reply(s)
            n += 1
        with lock:
            count[0] += n
        s.close()
    ts = [threading.Thread(target=run) for _ in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return count[0] / seconds


def case_sessions(binary, extra):
    rates = {}
    for target in (1000, 90000):
        proc, port = start(binary, ["--max-sessions", str(target)] + extra)
        s = socket.create_connection(("127.0.0.1", port))
        req = call_bytes(port, close=False)
        for _ in range(target):
            s.sendall(req)
            read_reply(s)
        s.close()
        rates[target] = login_rate(port)
        stop(proc)
    print(f"sessions: logins/s with 1,000 sessions held {rates[1000]:.0f}, with 90,000 {rates[90000]:.0f} "
          f"({100 * (rates[90000] / rates[1000] - 1):+.1f} %) (a Python client; see sim_bench for C++ figures)")


def rss_kb(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def watch(proc, port, seconds):
    """Logins and resident memory, sampled four times a second."""
    worst, failed, peak = 0.0, 0, 0
    end = time.time() + seconds
    while time.time() < end:
        ms = login_ms(port, timeout=5)
        if ms is None:
            failed += 1
        else:
            worst = max(worst, ms)
        peak = max(peak, rss_kb(proc))
        time.sleep(0.25)
    return worst, failed, peak


def token_of(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(call_bytes(port))
    r = read_reply(s)
    s.close()
    return re.search(rb"&lt;token&gt;([0-9a-f]+)&lt;/token&gt;", r).group(1).decode()


def case_pipelined(binary, extra):
    proc, port = start(binary, extra)
    s = socket.create_connection(("127.0.0.1", port))
    req = b"GET /Storews/StoreSrv.asmx?wsdl HTTP/1.1\r\nHost: x\r\n\r\n"
    total = 20000
    sender = threading.Thread(target=lambda: s.sendall(req * total))
    sender.start()
    time.sleep(1.5)
    s.settimeout(5)
    answered, other, buf = 0, b"", b""
    try:
        while answered < total:
            while b"\r\n\r\n" not in buf:
                d = s.recv(65536)
                if not d:
                    raise OSError("closed")
                buf += d
            head, _, buf = buf.partition(b"\r\n\r\n")
            need = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            while len(buf) < need:
                d = s.recv(65536)
                if not d:
                    raise OSError("closed")
                buf += d
            buf = buf[need:]
            if not head.startswith(b"HTTP/1.1 200"):
                other = head[:12]
                break
            answered += 1
    except OSError:
        pass
    sender.join(timeout=5)
    print(f"pipelined: {total} GETs in one go, read 1.5 s late: {answered} answered in order"
          + (f", then {other!r}" if other else ""))
    s.close()
    stop(proc)


def case_bigreplies(binary, extra):
    proc, port = start(binary, ["--patients", "250000"] + extra)
    token = token_of(port)
    arg = (f"&lt;extendedpatientreplicate&gt;&lt;token&gt;{token}&lt;/token&gt;&lt;afterid&gt;&lt;/afterid&gt;"
           f"&lt;maxrecords&gt;250000&lt;/maxrecords&gt;&lt;/extendedpatientreplicate&gt;")
    req = call_bytes(port, op="ExtendedPatientReplicate", param="xmlReplicate", arg=arg, close=False)
    # How big the reply is: one client that reads it all.
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(req)
    got = bytearray()
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    size = int(re.search(rb"Content-Length: (\d+)", bytes(got), re.I).group(1))
    left = size - (len(got) - got.index(b"\r\n\r\n") - 4)
    while left > 0:
        left -= len(s.recv(1 << 20))
    s.close()
    socks = []
    for _ in range(40):
        c = socket.create_connection(("127.0.0.1", port))
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.sendall(req)
        socks.append(c)
    worst, failed, peak = watch(proc, port, 12)
    print(f"bigreplies: 40 clients that never read a {size / 1e6:.0f} MB ExtendedPatientReplicate: "
          f"peak RSS {max(peak, 0) / 1024:.0f} MB (VmHWM {hwm_kb(proc) / 1024:.0f} MB); logins meanwhile: "
          f"worst {worst:.1f} ms, {failed} failed")
    stop(proc, socks)


def case_stalledbodies(binary, extra):
    proc, port = start(binary, extra)
    before = rss_kb(proc)
    size = 16 * 1024 * 1024
    head = (b"POST /Storews/StoreSrv.asmx HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
            b"SOAPAction: \"x\"\r\nContent-Length: %d\r\n\r\n" % size)
    piece = b" " * 65536
    socks = []
    for _ in range(30):
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(head)
        left = size - 1
        while left > 0:
            n = c.send(piece[:min(left, len(piece))])
            left -= n
        socks.append(c)
    worst, failed, peak = watch(proc, port, 6)
    held = 30 * (size - 1)
    print(f"stalledbodies: 30 clients one byte short of a 16 MB body ({held / 2**20:.0f} MiB held): "
          f"RSS {before / 1024:.0f} -> peak {peak / 1024:.0f} MiB, {(peak * 1024 - held) / 2**20:.0f} MiB above "
          f"the bodies; logins meanwhile: worst {worst:.1f} ms, {failed} failed")
    stop(proc, socks)


def main():
    global NS
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        i = args.index("--")
        args, extra = args[:i], args[i + 1:]
    binary, cases = args[0], args[1:] or ["slow", "idle", "parallel", "chunked", "headers",
                                          "contentlength", "halfclose", "sessions", "pipelined",
                                          "bigreplies", "stalledbodies"]
    proc, port = start(binary, extra)
    NS = wsdl_namespace(port)
    stop(proc)
    for c in cases:
        globals()["case_" + c](binary, extra)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
