#!/usr/bin/env bash
# The real hub under multipart uploads whose forms never end, all with one token: FORMS (10)
# connections each send one 8 KiB file part (the form's memory) and then PARTS (998) file parts of
# one byte, and hold before the closing boundary. Each declares a length past what the upload
# endpoint reads ahead (its limit, 100 MiB) and within the server's bound, so the form is parsed
# while its body still comes. Prints the descriptors the hub holds before and
# then (all of them, and those into its spool folder, with the bytes those take on disk), and the
# answer of a cheap request meanwhile. Asserts nothing.
#   flock /work/bench.lock bench/korvane/held_forms.sh [build-dir]   (HUB=path: another binary)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
upload_cfg_extra="  limit: 104857600
  chunk: 0
  conns: 0"
. "$root/bench/korvane/hub_env.sh"
hub_account
echo "hub $hub, pid $hub_pid"
python3 - "$port" "$hub_pid" "$token" "$w/data/queue/.spool" "${FORMS:-10}" "${PARTS:-998}" <<'PY'
import os, socket, sys, time
port, pid, token, spool = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
forms, parts = int(sys.argv[5]), int(sys.argv[6])

def fds():
    n, into, disk = 0, 0, 0
    for fd in os.listdir(f'/proc/{pid}/fd'):
        n += 1
        try:
            if os.readlink(f'/proc/{pid}/fd/{fd}').startswith(spool + '/'):
                into, disk = into + 1, disk + os.stat(f'/proc/{pid}/fd/{fd}').st_blocks * 512
        except OSError:
            pass
    return n, into, disk

def part(name, content):
    return (b'--b0und\r\nContent-Disposition: form-data; name="file"; filename="' + name.encode() +
            b'"\r\nContent-Type: application/octet-stream\r\n\r\n' + content + b'\r\n')

body = part('big', b'm' * 8192) + b''.join(part(f'p{i}', b'x') for i in range(parts))
head = (f'POST /api/upload?t={token}&name=held HTTP/1.1\r\nHost: x\r\n'
        f'Content-Type: multipart/form-data; boundary=b0und\r\n'
        f'Content-Length: {(100 << 20) + 4096}\r\n\r\n').encode()
before = fds()
socks = []
for i in range(forms):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(head + body)
    socks.append(s)
# Until the hub's descriptors stop changing.
last, still = None, 0
while still < 10:
    time.sleep(0.3)
    now = fds()
    still = still + 1 if now == last else 0
    last = now
n, into, disk = fds()
print(f'{forms} held forms of one 8 KiB part and {parts} parts of 1 byte ({len(body):,} bytes each)')
print(f'hub descriptors: {before[0]} before, {n} held ({into} into the spool, {disk:,} bytes on its disk)')
t = time.time()
c = socket.create_connection(('127.0.0.1', port))
c.sendall(b'GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
c.settimeout(10)
got = b''
try:
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
except OSError:
    pass
status = got.split(b'\r\n', 1)[0].decode(errors='replace')
print(f'GET /api/version meanwhile: {status} in {(time.time() - t) * 1000:.1f} ms')
for s in socks:
    s.close()
PY
