# The loads of early_refusals.sh, against a running hub:
#   early_refusals.py PORT PID NAME   (settings from the environment, see early_refusals.sh)
import os, select, socket, statistics, sys, threading, time

import hubwatch

port, pid, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
env = lambda k, d: int(os.environ.get(k, d))
MiB = 1 << 20
declared = env("DECLARED_MB", 50) * MiB
wait = env("WAIT", 20)


def spooled():
    """Bytes in the hub's unnamed files (its spool's, as they have no name while in use)."""
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").endswith("(deleted)"):
                total += os.stat(f"/proc/{pid}/fd/{fd}").st_size
        except OSError:
            pass
    return total


def head(path, ctype):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {declared}\r\n\r\n").encode()


def status_of(got):
    line = got.split(b"\r\n", 1)[0].split()
    return line[1].decode() if len(line) > 1 else "none"


class Peak:
    """The most the hub held beside its start: resident memory and spool files, sampled every 50 ms."""
    def __init__(self):
        self.rss0, self.spool = hubwatch.rss(pid), 0
        self.watch = hubwatch.Watch(pid, env("MEM_CAP_MB", 5000))
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()
    def run(self):
        while not self.stop:
            self.spool = max(self.spool, spooled())
            time.sleep(0.05)
    def end(self):
        self.stop = True
        self.t.join()
        self.watch.end()
        return (f"peak resident +{self.watch.peak - self.rss0} MB, peak spool {self.spool / MiB:.1f} MiB, "
                f"peak threads {self.watch.threads}")


def refused():
    """Clients that each send the head and SENT_MB MiB of a form declaring DECLARED_MB MiB to a GET-only
    endpoint, then wait: how long until the answer's first bytes, and what the hub held meanwhile."""
    n, sent = env("HELD", 40), env("SENT_MB", 1) * MiB
    took, codes = [None] * n, [None] * n
    peak = Peak()
    socks = []
    def client(i):
        s = socket.create_connection(("127.0.0.1", port))
        socks.append(s)
        s.settimeout(wait)
        t0 = time.monotonic()
        try:
            s.sendall(head("/api/version", "application/x-www-form-urlencoded") + b"a" * sent)
            got = s.recv(65536)
        except OSError:
            got = b""
        took[i] = time.monotonic() - t0
        codes[i] = status_of(got)
    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)  # what the hub still holds for the clients, which are all still there
    print(f"   {name} refused: {n} x {declared // MiB} MiB declared forms to GET-only /api/version, "
          f"{sent // MiB} MiB sent: answers {sorted(set(codes))} "
          f"({sum(c == '405' for c in codes)} x 405), time to answer median {statistics.median(took) * 1000:.0f} ms, "
          f"max {max(took) * 1000:.0f} ms (wait {wait} s); {peak.end()}", flush=True)
    for s in socks:
        s.close()


def too_large():
    """Clients that each send a login form declaring DECLARED_MB MiB as fast as the hub takes it, until it
    answers: the bytes it took before the answer (sent, so some in socket buffers) and the time."""
    n = env("LARGE", 10)
    took, taken, codes = [None] * n, [None] * n, [None] * n
    piece = b"a" * (256 << 10)
    peak = Peak()
    def client(i):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        out = head("/api/login", "application/x-www-form-urlencoded") + b"user="
        left, sent, got = declared - 5, 0, b""
        t0 = time.monotonic()
        while time.monotonic() - t0 < 60:
            r, w, _ = select.select([s], [s] if left > 0 or out else [], [], 1)
            if r:
                try:
                    got = s.recv(65536)
                except OSError:
                    pass
                break
            if w:
                if not out and left > 0:
                    out = piece[:left]
                    left -= len(out)
                try:
                    k = s.send(out)
                except OSError:
                    break
                sent += k
                out = out[k:]
        took[i], taken[i], codes[i] = time.monotonic() - t0, sent, status_of(got)
        j = got.find(b'"code": ')
        if j >= 0:
            codes[i] += "/" + got[j + 8:j + 11].decode()
        s.close()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"   {name} too large: {n} x {declared // MiB} MiB declared login forms, sent as fast as taken: answers "
          f"{sorted(set(codes))}, sent before the answer median {statistics.median(taken) / MiB:.1f} MiB, "
          f"time to answer median {statistics.median(took) * 1000:.0f} ms, max {max(took) * 1000:.0f} ms; "
          f"{peak.end()}", flush=True)


def chunked():
    """PIPE clients that each pipeline ROUNDS small chunked forms to GET-only /api/version, each followed by a
    GET of it, on one connection: the answers they got; then HELD clients that each send SENT_MB MiB of a
    chunked body that never ends to it: the time to the answer and to the end of the connection."""
    n, rounds = env("PIPE", 20), env("ROUNDS", 50)
    one = (b"POST /api/version HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\na=b&c\r\n0\r\n\r\nGET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
    answers = [0] * n
    peak = Peak()
    t0 = time.monotonic()
    def pipelined(i):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(wait)
        got = b""
        try:
            s.sendall(one * rounds)
            while got.count(b"HTTP/1.1 ") < 2 * rounds:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        except OSError:
            pass
        answers[i] = got.count(b"HTTP/1.1 ")
        s.close()
    threads = [threading.Thread(target=pipelined, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"   {name} chunked pipelined: {n} x {rounds} x (small chunked form to GET-only /api/version + GET): "
          f"answers per connection median {statistics.median(answers)} of {2 * rounds}, "
          f"all in {(time.monotonic() - t0) * 1000:.0f} ms; {peak.end()}", flush=True)

    held, sent = env("HELD", 40), env("SENT_MB", 1) * MiB
    took, ended, codes = [None] * held, [None] * held, [None] * held
    peak = Peak()
    def endless(i):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(wait)
        t0 = time.monotonic()
        got = b""
        try:
            s.sendall(b"POST /api/version HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"10000000\r\n" + b"a" * sent)
            got = s.recv(65536)
            took[i] = time.monotonic() - t0
            while s.recv(65536):
                pass
        except OSError:
            pass
        took[i] = took[i] if took[i] is not None else time.monotonic() - t0
        ended[i] = time.monotonic() - t0
        codes[i] = status_of(got) + ("/close" if b"Connection: close" in got else "")
        s.close()
    threads = [threading.Thread(target=endless, args=(i,)) for i in range(held)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"   {name} chunked endless: {held} x a 256 MiB chunk to GET-only /api/version, {sent // MiB} MiB sent: "
          f"answers {sorted(set(codes))}, time to answer median {statistics.median(took) * 1000:.0f} ms, "
          f"to the end of the connection median {statistics.median(ended) * 1000:.0f} ms, "
          f"max {max(ended) * 1000:.0f} ms (wait {wait} s); {peak.end()}", flush=True)


for load in os.environ.get("LOADS", "refused too_large").split():
    {"refused": refused, "too_large": too_large, "chunked": chunked}[load]()
