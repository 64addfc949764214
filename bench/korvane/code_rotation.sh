#!/usr/bin/env bash
# What sends of one-time codes rotating over more addresses than the code cache holds (1,024)
# deliver: PASSES (3) passes of POST /api/sendotp over ADDRESSES (1,500) e-mail addresses, SENDERS
# (16) at a time, PAUSE (10) seconds between passes (the code cache's eviction pass runs every
# 1.5 s), against the real hub, a throwaway MariaDB and the SMTP fake (which counts the
# messages): each pass's answers and time, the messages per address, and the hub's resident
# memory. Asserts nothing.
#   bench/korvane/code_rotation.sh [build-dir]   (HUB=path runs another hub binary, e.g. an
#   older build: HUB=/work/old/korvane)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${HUB:-$build/korvane/korvane}
fake=$build/tests/fakes/kv_fake
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)" || true

before_hub() {
  "$fake" smtp >"$w/smtp.out" 2>&1 &
  bench_pids+=($!)
  smtp_addr=$(listening_at "$w/smtp.out")
  mkdir -p "$w/tpl"
  printf 'Your code (%%s)\n<p>code: %%s</p>' >"$w/tpl/email.default"
  user_mgr_cfg="
  template_dir: tpl
  email: {server: \"$smtp_addr\", user: sender@example.com, pass: secret}"
}
. "$root/bench/korvane/hub_env.sh"
echo "hub: $hub"

python3 - "$port" "$hub_pid" "$w/smtp.out" "${ADDRESSES:-1500}" "${PASSES:-3}" "${SENDERS:-16}" "${PAUSE:-10}" <<'PY'
import collections, json, socket, sys, threading, time, urllib.parse
port, pid, smtp_out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
addresses, passes, senders, pause = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])

def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    return 0

def send(email):
    body = urllib.parse.urlencode({"email": email}).encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(b"POST /api/sendotp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except OSError as e:
        return f"error {type(e).__name__}"
    finally:
        s.close()
    try:
        return json.loads(got.partition(b"\r\n\r\n")[2]).get("code")
    except ValueError:
        return "unreadable"

def mails():
    return collections.Counter(line.split()[1].strip("<>") for line in open(smtp_out) if line.startswith("mail "))

targets = [f"rot{i}@example.com" for i in range(addresses)]
print(f"{passes} passes over {addresses} addresses, {senders} senders; resident {rss()} MB", flush=True)
start = time.monotonic()
for p in range(passes):
    if p:
        time.sleep(pause)
    t0 = time.monotonic()
    nxt, lock, tally = [0], threading.Lock(), collections.Counter()
    def sender():
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= addresses:
                return
            r = send(targets[i])
            with lock:
                tally[r] += 1
    ts = [threading.Thread(target=sender) for _ in range(senders)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"  pass {p + 1}: {time.monotonic() - t0:.1f} s, answers {dict(tally)}, resident {rss()} MB", flush=True)
time.sleep(1)  # the fake prints its messages every 100 ms
got = mails()
per = collections.Counter(got.get(t, 0) for t in targets)
print(f"all passes within {time.monotonic() - start:.1f} s; messages {sum(got.values())}; "
      f"addresses by messages received: {dict(sorted(per.items()))}", flush=True)
PY
