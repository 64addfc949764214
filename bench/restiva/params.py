#!/usr/bin/env python3
"""Memory cost of request parameters: the peak resident size that concurrent requests with large
queries or form bodies add to the example service. Prints figures, asserts nothing.

    bench/restiva/params.py [build-dir]
"""
import os
import socket
import subprocess
import sys
import threading
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
server = os.path.join(build, "tests/restiva/restiva_example_server")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return int(line.split()[1]) // 1024  # MB


def send(port, raw, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(raw)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    out.append(data.split(b"\r\n", 1)[0].decode() + " " + data.split(b"\r\n\r\n", 1)[-1][:60].decode(errors="replace"))


def query(n, value_len):
    return "&".join(f"k{i}={'v' * value_len}" for i in range(n))


def run(name, make, clients=20):
    port = free_port()
    proc = subprocess.Popen([server, f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.1)
        out = []
        send(port, make(), out)  # warm-up: one request of the kind
        before = status(proc.pid, "VmHWM:")
        out = []
        ts = [threading.Thread(target=send, args=(port, make(), out)) for _ in range(clients)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        after = status(proc.pid, "VmHWM:")
        kept = status(proc.pid, "VmRSS:")
        print(f"{name}: peak {before} -> {after} MB (+{after - before} MB for {clients} requests); "
              f"resident afterwards {kept} MB; answer: {sorted(set(out))[0]}")
    finally:
        proc.kill()
        proc.wait()


def get(q):
    return lambda: f"GET /api/any?{q} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()


def post(body):
    return lambda: (f"POST /api/any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n"
                    ).encode() + body.encode()


empty = "&".join(f"k{i}=" for i in range(150000))[:980000]
run(f"GET, {len(empty) // 1000} KB query of {empty.count('&') + 1} empty parameters", get(empty))
wide = query(9000, 100)
run(f"GET, {len(wide) // 1000} KB query of 9000 parameters of 100 bytes", get(wide))
form = "&".join(f"k{i}=" for i in range(270000))[:1900000]
run(f"POST, {len(form) // 1000} KB form of {form.count('&') + 1} empty parameters", post(form), clients=40)
wide_form = query(9000, 200)
run(f"POST, {len(wide_form) // 1000} KB form of 9000 parameters of 200 bytes", post(wide_form), clients=40)
