# The loads of client_memory.sh, against a running hub:
#   client_memory.py PORT PID TOKEN LOAD...   (settings from the environment, see client_memory.sh)
import os, resource, select, socket, statistics, sys, threading, time

import hubwatch

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
loads = sys.argv[4:]
env = lambda k, d: int(os.environ.get(k, d))
cap_mb = env("MEM_CAP_MB", 5000)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tick = os.sysconf("SC_CLK_TCK")
LOGIN = b"user=load&pass=Secret12"
FORM = b"application/x-www-form-urlencoded"
# The loads' bodies go to the login, whose URL-encoded form the framework reads (up to its 10 MiB
# bound); it refuses a POST to "/api/version" at its head, holding none of the body.
BODY_PATH = "/api/login"


def status(key):
    return hubwatch.status(pid, key)


def rss():
    return hubwatch.rss(pid)


def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick


def Watch():
    return hubwatch.Watch(pid, cap_mb)


def ask(request, timeout=60):
    """Sends a request on a new connection; (milliseconds to the first bytes of the answer, its status or None)."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(request)
        got = s.recv(65536)
        s.close()
    except OSError:
        got = b""
    took = (time.monotonic() - t0) * 1000
    line = got.split(b"\r\n", 1)[0].split()
    return took, (int(line[1]) if len(line) > 1 and line[1].isdigit() else None)


def cheap(timeout=60):
    took, code = ask(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n", timeout)
    return took, code == 200


def login(timeout=60):
    took, code = ask(b"POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(LOGIN), LOGIN), timeout)
    return took, code == 200


def cheap_series(n, gap):
    out = []
    for _ in range(n):
        out.append(cheap())
        time.sleep(gap)
    return out


def summary(lat):
    if not lat:
        return "none asked"
    ms = [m for m, _ in lat]
    ok = sum(1 for _, a in lat if a)
    return f"median {statistics.median(ms):.1f} ms, max {max(ms):.1f} ms, {ok}/{len(lat)} answered"


def report(name, watch, lat, before):
    after = rss()
    print(f"   {name}: peak resident {watch.peak} MB (+{watch.peak - before} MB), after {after} MB "
          f"(+{after - before} MB), peak threads {watch.threads}; cheap request {summary(lat)}", flush=True)


def after_close(at=(0.5, 1, 2, 5)):
    """Resident memory and threads at moments after the clients closed; sleeps until the last."""
    t0, out = time.monotonic(), []
    for t in at:
        time.sleep(max(0, t - (time.monotonic() - t0)))
        out.append(f"+{t:g} s {rss()} MB {status('Threads:')} threads")
    print("   after they closed: " + ", ".join(out), flush=True)


def settle():
    time.sleep(3)
    return rss()


def head(path, length, ctype=b"application/octet-stream"):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), ctype, length))


def hold_bodies(n, first, body_len, body, secs, watch):
    """n connections each sending its head (first, or first(i)) then all but the last byte of a
    body of body_len bytes (body(offset, count) gives the bytes); the cheap request every 0.5 s
    meanwhile. Returns the connections and the cheap requests' answers."""
    conns, left = [], {}
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(first(i) if callable(first) else first)
        s.setblocking(False)
        conns.append(s)
        left[s] = body_len - 1
    lat, sent, failed = [], 0, 0
    t0 = time.monotonic()
    poll = select.poll()
    by_fd = {s.fileno(): s for s in conns}
    for fd in by_fd:
        poll.register(fd, select.POLLOUT)
    while left and time.monotonic() - t0 < secs and not watch.killed:
        for fd, _ in poll.poll(200):
            s = by_fd[fd]
            try:
                done = body_len - 1 - left[s]
                k = s.send(body(done, min(1 << 20, left[s])))
                left[s] -= k
                sent += k
            except OSError:
                left[s] = 0
                failed += 1
            if left[s] == 0:
                del left[s]
                poll.unregister(fd)
        if time.monotonic() - t0 > len(lat) * 0.5:
            lat.append(cheap())
    print(f"   the clients sent {sent >> 20} MiB of {(n * (body_len - 1)) >> 20} MiB in "
          f"{time.monotonic() - t0:.1f} s; {len(left)} still had bytes to send, {failed} had a send fail", flush=True)
    return conns, lat


def answers(conns):
    """What the server has sent the connections so far: counts by status, closed, nothing."""
    seen = {}
    for s in conns:
        try:
            got = s.recv(4096)
            k = "closed" if not got else (got.split(b"\r\n", 1)[0].decode("latin-1") or "?")
            if b'"code":' in got:  # the upload's own reply
                k += " " + got.split(b"\r\n\r\n", 1)[-1].strip().decode("latin-1")[:90]
        except BlockingIOError:
            k = "nothing yet"
        except OSError as e:
            k = type(e).__name__
        seen[k] = seen.get(k, 0) + 1
    return ", ".join(f"{v} {k}" for k, v in sorted(seen.items(), key=lambda kv: -kv[1]))


# Clients that send all but the last byte of a large body, then wait.
def held(path=None):
    nheld, held_mb = env("HELD", 60), env("HELD_MB", 50)
    path = path or os.environ.get("HELD_PATH", BODY_PATH)
    before = settle()
    print(f"== {nheld} clients x {held_mb} MiB bodies to POST {path}, all but the last byte "
          f"(before: {before} MB)", flush=True)
    size = held_mb << 20
    piece = b"b" * (1 << 20)
    watch = Watch()
    ctype = b"application/octet-stream" if path.startswith("/api/upload") else FORM
    first = lambda i: head(path.format(token=token, i=i), size, ctype)
    conns, lat = hold_bodies(nheld, first, size, lambda at, n: piece[:n], env("HELD_SECS", 45), watch)
    lat += cheap_series(6, 0.5)  # while they hold what they sent
    print(f"   while they hold: resident {rss()} MB; the clients have had: {answers(conns)}", flush=True)
    for s in conns:
        s.close()
    time.sleep(3)
    watch.end()
    report("held bodies", watch, lat, before)


# The same as upload chunks, which the upload endpoint reads (two chunks per file, the first held).
def held_upload():
    held("/api/upload?t={token}&name=held{i}.bin&cnt=2&idx=1")


# Clients that trickle a declared body of 100 KB.
def trickle():
    ntrickle = env("TRICKLE", 2000)
    before = settle()
    print(f"== {ntrickle} clients trickling a 100 KB body to POST {BODY_PATH}", flush=True)
    watch = Watch()
    bodies = []
    for _ in range(ntrickle):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(head(BODY_PATH, 100000, FORM) + b"x" * 1000)
        except OSError:
            pass
        bodies.append(s)
    lat = []
    for _ in range(3):
        for s in bodies:
            try:
                s.send(b"x" * 100)
            except OSError:
                pass
        lat += cheap_series(4, 0.5)
    for s in bodies:
        s.close()
    time.sleep(3)
    watch.end()
    report("trickling bodies", watch, lat, before)


# Connections that send a chunk-size line that never ends.
def lines():
    nlines = env("LINES", 12)
    before = settle()
    print(f"== {nlines} connections sending a chunk-size line that never ends, for 10 s", flush=True)
    watch = Watch()
    c0 = cpu()
    stop = time.monotonic() + 10
    sent = [0]
    def line_sender():
        while time.monotonic() < stop:
            try:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                          % (BODY_PATH.encode(), FORM))
                while time.monotonic() < stop:
                    s.sendall(b"1" * 65536)
                    sent[0] += 65536
            except OSError:
                pass
    senders = [threading.Thread(target=line_sender) for _ in range(nlines)]
    for t in senders:
        t.start()
    lat = []
    while time.monotonic() < stop:
        lat.append(cheap())
        time.sleep(0.1)
    for t in senders:
        t.join()
    used = cpu() - c0
    time.sleep(3)
    watch.end()
    report("never-ending chunk-size lines", watch, lat, before)
    print(f"   the hub used {used / 10:.2f} cores; the clients sent {sent[0] >> 20} MiB", flush=True)


# Connections that declare a body and send only their heads, kept open; meanwhile a new
# connection's cheap request and a small login, each started once a second on its own.
def heads():
    groups = [tuple(map(int, g.split(":"))) for g in os.environ.get("HEADS", "240:1048576 600:65536").split()]
    window = env("HEADS_SECS", 20)
    before = settle()
    desc = " and ".join(f"{n} declaring Content-Length: {size}" for n, size in groups)
    print(f"== silent heads: {desc} to POST {BODY_PATH}, head only, kept open; probes for {window} s "
          f"(before: {before} MB, {status('Threads:')} threads)", flush=True)
    keep = socket.create_connection(("127.0.0.1", port), timeout=60)
    keep.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
    keep.recv(65536)
    watch = Watch()
    conns = []
    t0 = time.monotonic()
    for n, size in groups:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(head(BODY_PATH, size, FORM))
            s.setblocking(False)
            conns.append(s)
    longest = max(len(head(BODY_PATH, size, FORM)) for _, size in groups)
    print(f"   {len(conns)} heads of at most {longest} bytes sent in {time.monotonic() - t0:.1f} s", flush=True)
    cut = []  # seconds from the first head at which the server closed attacking connections
    open_ = set(conns)
    stop = [False]
    def watch_cut():
        poll = select.poll()
        by_fd = {s.fileno(): s for s in conns}
        for fd in by_fd:
            poll.register(fd, select.POLLIN)
        while open_ and not stop[0]:
            for fd, _ in poll.poll(200):
                s = by_fd[fd]
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                poll.unregister(fd)
                open_.discard(s)
                cut.append(time.monotonic() - t0)
    cutter = threading.Thread(target=watch_cut, daemon=True)
    cutter.start()
    got = {"cheap": [], "login": []}
    def probe(kind, fn):
        got[kind].append(fn(70))
    probes, kept = [], []
    start = time.monotonic()
    while time.monotonic() - start < window:
        for kind, fn in (("cheap", cheap), ("login", login)):
            t = threading.Thread(target=probe, args=(kind, fn))
            t.start()
            probes.append(t)
        t1 = time.monotonic()
        try:
            keep.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
            kept.append(((time.monotonic() - t1) * 1000, b" 200 " in keep.recv(65536)))
        except OSError:
            kept.append(((time.monotonic() - t1) * 1000, False))
        time.sleep(max(0, 1 - (time.monotonic() - t1)))
    still = len(open_)
    held_rss, held_threads = rss(), status("Threads:")
    for t in probes:
        t.join()
    stop[0] = True
    cutter.join()
    print(f"   at the window's end: {still}/{len(conns)} attacking connections open, resident {held_rss} MB, "
          f"{held_threads} threads" + (f"; the server cut {len(cut)} of them, the first at {min(cut):.1f} s, "
                                       f"the last at {max(cut):.1f} s" if cut else "; none cut while probes waited"),
          flush=True)
    for kind in ("cheap", "login"):
        print(f"   {kind} request on a new connection: {summary(got[kind])}", flush=True)
    print(f"   cheap request on a connection opened before: {summary(kept)}", flush=True)
    for s in conns:
        s.close()
    keep.close()
    time.sleep(3)
    watch.end()
    report("silent heads", watch, [], before)


# Clients that send all but the last byte of a large URL-encoded login form.
def forms():
    n, size = env("FORMS", 100), int(float(os.environ.get("FORM_MIB", "9.9")) * (1 << 20))
    before = settle()
    print(f"== {n} clients x {size} byte URL-encoded forms to POST /api/login, all but the last byte "
          f"(before: {before} MB, {status('Threads:')} threads)", flush=True)
    start = LOGIN + b"&pad="
    pad = b"a" * (1 << 20)
    def body(at, k):
        if at < len(start):
            return (start[at:] + pad)[:k]
        return pad[:k]
    watch = Watch()
    conns, lat = hold_bodies(n, head("/api/login", size, b"application/x-www-form-urlencoded"), size, body,
                             env("FORM_SECS", 40), watch)
    lat += cheap_series(6, 0.5)
    during = rss()
    print(f"   while they hold: resident {during} MB; the clients have had: {answers(conns)}", flush=True)
    # Held past the hub's read deadline (60 s), their handlers all run at once on what came.
    hold = env("FORM_HOLD", 0)
    if hold:
        lat += cheap_series(hold * 2, 0.5)
        print(f"   after {hold} s more: the clients have had: {answers(conns)}", flush=True)
    for s in conns:
        s.close()
    after_close()
    watch.end()
    report("held login forms (after: 5 s after they closed)", watch, lat, before)


# Memory given back: one large upload chunk, then many clients holding 1 MiB bodies.
def release():
    chunk_mb, n = env("CHUNK_MB", 30), env("RELEASE", 200)
    before = settle()
    first = f"one {chunk_mb} MiB upload chunk, then" if chunk_mb else "no upload chunk first;"
    print(f"== {first} {n} clients holding 1 MiB bodies to POST {BODY_PATH} (before: {before} MB)", flush=True)
    watch = Watch()
    if chunk_mb:
        size = chunk_mb << 20
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        t0 = time.monotonic()
        s.sendall(head(f"/api/upload?t={token}&name=big.bin&cnt=1&idx=1", size))
        piece = b"u" * (1 << 20)
        for _ in range(chunk_mb):
            s.sendall(piece)
        got = s.recv(65536)
        s.close()
        reply = got.split(b"\r\n\r\n", 1)[-1].strip().decode("latin-1")
        print(f"   the chunk: answered in {time.monotonic() - t0:.1f} s: {reply[:80]}; resident {rss()} MB, "
              f"peak so far {watch.peak} MB", flush=True)
    size = 1 << 20
    piece = b"b" * size
    conns, lat = hold_bodies(n, head(BODY_PATH, size, FORM), size, lambda at, k: piece[:k], 60, watch)
    lat += cheap_series(6, 0.5)
    during = rss()
    for s in conns:
        s.close()
    after_close()
    watch.end()
    after = rss()
    print(f"   resident before {before} MB, while held {during} MB, peak {watch.peak} MB, 5 s after they closed "
          f"{after} MB (+{after - before} MB); peak threads {watch.threads}; cheap request {summary(lat)}", flush=True)


# Holders that each send their bytes once (on threads of their own: a hub that reads nothing of them
# must not hold up the others), then a new connection's cheap request and a small login.
def hold_and_probe(name, sends, watch, before):
    conns = []
    def send(data):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conns.append(s)
        try:
            s.sendall(data)
        except OSError:
            pass
    threads = [threading.Thread(target=send, args=(d,)) for d in sends]
    for t in threads:
        t.start()
        time.sleep(0.002)
    for t in threads:
        t.join(60)
    time.sleep(2)
    lat = [cheap(10) for _ in range(3)]
    logins = [ask(b"POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(LOGIN), LOGIN), 10) for _ in range(3)]
    print(f"   while held: resident {rss()} MB, small login " +
          ", ".join(f"{ms:.0f} ms {code}" for ms, code in logins), flush=True)
    for s in conns:
        s.close()
    after_close()
    watch.end()
    report(name, watch, lat, before)


# BIGHEADS (300) complete heads of ~1 MB declaring a 100-byte body that never comes.
def bigheads():
    n, before = env("BIGHEADS", 300), settle()
    print(f"== {n} complete ~1 MB heads{' of 125,000 small fields' if env('BIGHEAD_FIELDS', 0) else ''} "
          f"whose declared bodies never come (before: {before} MB)", flush=True)
    # BIGHEAD_FIELDS=1: the megabyte as 125,000 fields "X-a: b", which cost more parsed than one long one.
    pad = b"X-a: b\r\n" * 125000 if env("BIGHEAD_FIELDS", 0) else b"X-Pad: " + b"p" * 1000000 + b"\r\n"
    h = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         pad + b"Content-Length: 100\r\n\r\n")
    hold_and_probe("held large heads", [h] * n, Watch(), before)


# TRAILERS (300) chunked login forms whose 1 MB of trailers never ends.
def trailers():
    n, before = env("TRAILERS", 300), settle()
    print(f"== {n} chunked login forms whose 1 MB trailers never end (before: {before} MB)", flush=True)
    t = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\nX-T: " % (len(LOGIN), LOGIN) + b"t" * 1000000)
    hold_and_probe("held trailers", [t] * n, Watch(), before)


# DEAF (30) clients posting a 10 MiB login form (its answer repeats the account text) and never reading.
# The account text is DEAF_USER bytes, by default as many as leave the form within its 10 MiB bound
# (a form past it is refused as too large, with an answer that repeats nothing). DEAF_JSON=1 sends the
# login as a JSON body instead, whose decoding holds at most 4 MiB: DEAF_USER is 4,000,000 by default.
def deaf():
    n, before = env("DEAF", 30), settle()
    as_json = env("DEAF_JSON", 0)
    user = env("DEAF_USER", 4000000 if as_json else (10 << 20) - len(b"user=&pass=x"))
    if as_json:
        body, ctype = b'{"user":"' + b"u" * user + b'","pass":"x"}', b"application/json"
    else:
        body, ctype = b"user=" + b"u" * user + b"&pass=x", FORM
    print(f"== {n} clients never reading the answer to a {len(body)} byte login {'JSON body' if as_json else 'form'} "
          f"(before: {before} MB)", flush=True)
    hold_and_probe("deaf to 10 MiB answers", [head("/api/login", len(body), ctype) + body] * n, Watch(), before)


# FALLING: 130 held 9.9 MiB login forms and 130 held 1,000,000-byte ones, last byte unsent, then bodies of
# falling sizes for the spool's last room.
def falling():
    before = settle()
    print(f"== 130 x 9.9 MiB and 130 x 1,000,000 byte held forms, then falling sizes (before: {before} MB)", flush=True)
    form = lambda n: head("/api/login", n, b"application/x-www-form-urlencoded") + LOGIN + b"&pad=" + b"a" * (n - len(LOGIN) - 6)
    sends = [form(int(9.9 * (1 << 20)))] * 130 + [form(1000000)] * 130
    size = 500000
    while size >= 100:
        sends.append(form(size))
        size //= 2
    hold_and_probe("held forms and falling sizes", sends, Watch(), before)


print(f"no load: resident {rss()} MB, threads {status('Threads:')}, cheap request {cheap()[0]:.1f} ms", flush=True)
for load in loads:
    globals()[load]()
    if not os.path.exists(f"/proc/{pid}"):
        print("the hub has ended", flush=True)
        break
