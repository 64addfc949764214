# The loads of decode_memory.sh, against a running hub:
#   decode_memory.py PORT PID LOAD SERVICE-PORT   (settings from the environment, see decode_memory.sh)
import os, socket, sys, threading, time

import hubwatch

port, pid, load, service = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
env = lambda k, d: os.environ.get(k, d)
tick = os.sysconf("SC_CLK_TCK")


def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick


def ask(request, timeout=120):
    """Sends a request on a new connection; (seconds to the whole answer, its status line and the start of its body)."""
    t0 = time.monotonic()
    got = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(request)
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
    except OSError as e:
        got = got or str(e).encode()
    head, _, body = got.partition(b"\r\n\r\n")
    return time.monotonic() - t0, head.split(b"\r\n", 1)[0].decode(), body.decode(errors="replace")


def mesg(body):
    for line in body.splitlines():
        if '"mesg"' in line:
            return line.strip()
    return body[:120].replace("\n", " ")


def choose(kind):
    s = socket.create_connection(("127.0.0.1", service))
    s.sendall(b"GET /choose?%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % kind.encode())
    while s.recv(65536):
        pass
    s.close()


B2S = b"GET /api/b2s?netid=12 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
choose("bad")
ask(B2S)
choose("objects" if load == "objects" else "keys")
time.sleep(1)

results = []
loop_secs = float(env("LOOP_SECS", "0"))
def run(request):
    end = time.monotonic() + loop_secs
    while True:
        results.append(ask(request))
        if time.monotonic() >= end:
            return


if load == "bodies":
    n, mib = int(env("BODIES", "8")), float(env("BODY_MIB", "10"))
    items = int((mib * (1 << 20) - len('{"user":[]}') + 1) // 3)
    body = b'{"user":[' + b",".join([b'""'] * items) + b"]}"
    req = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    jobs = [threading.Thread(target=run, args=(req,)) for _ in range(n)]
    what = f"{n} simultaneous /api/login with a JSON body of {len(body)} bytes ({items} empty texts)"
else:
    n = 4 if load == "b2s4" else 1
    req = B2S
    jobs = [threading.Thread(target=run, args=(req,)) for _ in range(n)]
    what = f"{n} simultaneous /api/b2s?netid=12"

cheap = []
done = threading.Event()
def cheap_loop():
    while not done.is_set():
        t, line, _ = ask(b"GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30)
        cheap.append((t, line))
        time.sleep(0.1)

before, cpu0 = hubwatch.rss(pid), cpu()
w = hubwatch.Watch(pid, int(env("MEM_CAP_MB", "5000")))
c = threading.Thread(target=cheap_loop)
c.start()
t0 = time.monotonic()
for j in jobs:
    j.start()
for j in jobs:
    j.join()
took = time.monotonic() - t0
done.set()
c.join()
time.sleep(5)
after = hubwatch.rss(pid)
w.end()
if loop_secs:
    what += f", each sent again as soon as answered for {loop_secs:.0f} s ({len(results)} in all)"
print(f"   {what}: all answered within {took:.1f} s")
for t, line, body in results[:1] + [r for r in results[1:] if mesg(r[2]) != mesg(results[0][2])]:
    print(f"   answer ({t:.1f} s): {line} {mesg(body)}"[:240])
print(f"   resident memory: {before} MB before, {w.peak} MB at peak (+{w.peak - before}), {after} MB 5 s after "
      f"(+{after - before}); threads at most {w.threads}; processor time {cpu() - cpu0:.1f} s")
if cheap:
    worst = max(t for t, _ in cheap)
    bad = sum(1 for _, line in cheap if " 200 " not in line + " ")
    print(f"   cheap request meanwhile: {len(cheap)} asked, slowest {worst * 1000:.0f} ms, {bad} not answered 200")
