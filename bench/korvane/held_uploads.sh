#!/usr/bin/env bash
# The real hub under uploads that never end, all with one token (conns: 0, no limit): UPLOADS (14)
# octet-stream uploads of SIZE_MIB (100) MiB each send all but their last byte and hold. Prints
# what the hub's spool folder holds then (the files the hub has open there, which have no name,
# and du of what is named there), the bound (upload_spool_bytes, UPLOAD_SPOOL_BYTES, default
# 1 GiB), the replies the uploads got, and the answer of one more small upload. Asserts nothing.
#   flock /work/bench.lock bench/korvane/held_uploads.sh [build-dir]   (HUB=path: another binary)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
bound=${UPLOAD_SPOOL_BYTES:-1073741824}
# The example configuration's upload limits.
upload_cfg_extra="  limit: 104857600
  chunk: 0
  conns: 0"
hub_cfg_extra="upload_spool_bytes: $bound"
. "$root/bench/korvane/hub_env.sh"
hub_account
echo "hub $hub, pid $hub_pid"
python3 - "$port" "$hub_pid" "$token" "$w/data/queue/.spool" "$bound" "${UPLOADS:-14}" "${SIZE_MIB:-100}" <<'PY'
import os, socket, subprocess, sys, threading, time
port, pid, token, spool, bound = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
uploads, size = int(sys.argv[6]), int(sys.argv[7]) << 20

def held():
    n, total = 0, 0
    for fd in os.listdir(f'/proc/{pid}/fd'):
        try:
            if os.readlink(f'/proc/{pid}/fd/{fd}').startswith(spool + '/'):
                st = os.stat(f'/proc/{pid}/fd/{fd}')
                n, total = n + 1, total + st.st_blocks * 512
        except OSError:
            pass
    return n, total

def head(name, length):
    return (f'POST /api/upload?t={token}&name={name} HTTP/1.1\r\nHost: x\r\n'
            f'Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n').encode()

def reply(s):
    s.settimeout(0.5)
    got = b''
    try:
        while b'\r\n\r\n' not in got or not got.endswith(b'\n'):
            b = s.recv(65536)
            if not b:
                break
            got += b
    except OSError:
        pass
    return got.split(b'\r\n\r\n', 1)[-1].decode(errors='replace').strip()

socks, sent = [], [0] * uploads
block = b'u' * (1 << 20)
def send(i, s):
    try:
        s.sendall(head(f'held{i}', size))
        left = size - 1
        while left:
            n = s.send(block[:min(left, len(block))])
            left -= n
            sent[i] += n
    except OSError:
        pass
threads = []
for i in range(uploads):
    s = socket.create_connection(('127.0.0.1', port))
    socks.append(s)
    t = threading.Thread(target=send, args=(i, s), daemon=True)
    t.start()
    threads.append(t)
    time.sleep(0.05)
# Until the spool stops growing.
last, still = -1, 0
while still < 10:
    time.sleep(0.3)
    n, total = held()
    still = still + 1 if total == last else 0
    last = total
n, total = held()
du = subprocess.run(['du', '-sb', spool], capture_output=True, text=True).stdout.split()[0]
print(f'{uploads} uploads of {size >> 20} MiB held, {sum(sent) / (1 << 20):.0f} MiB sent')
print(f'spool folder {spool}: {n} files open, {total:,} bytes on disk; du of named files {du}; bound {bound:,}')
print(f'within the bound: {"yes" if total <= bound else "NO"}')
replies = {}
for s in socks:
    r = reply(s) or '(none yet: held)'
    replies[r] = replies.get(r, 0) + 1
for r, k in sorted(replies.items(), key=lambda kv: -kv[1]):
    print(f'  {k:3d} x {r}')
s = socket.create_connection(('127.0.0.1', port))
s.sendall(head('small', 6) + b'sixsix')
s.settimeout(10)
print('one more upload of 6 bytes:', reply(s) if True else '')
PY
