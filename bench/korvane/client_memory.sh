#!/usr/bin/env bash
# What hostile clients can make the real hub hold, beside a cheap request ("/api/version" on a new
# connection), each load on its own against a throwaway MariaDB (client_memory.py); prints the
# hub's resident memory before, at the peak and after, its threads and the cheap request's latency.
# The loads (LOADS, default "held trickle lines"); their bodies are URL-encoded forms to "/api/login",
# which the framework reads up to the form's bound of 10 MiB ("/api/version" refuses a POST at its
# head, before any body):
#   held     HELD (60) clients x HELD_MB (50) MiB bodies to "/api/login" (HELD_PATH), all but the
#            last byte, sent for at most HELD_SECS (45) s
#   held_upload  the same as the first of two upload chunks each, which the upload endpoint reads
#   trickle  TRICKLE (2000) clients trickling a declared 100 KB body
#   lines    LINES (12) connections sending a chunk-size line that never ends, for 10 s
#   heads    connections that declare a body and send only their heads, kept open (HEADS, "240:1048576
#            600:65536", count:length); for HEADS_SECS (20) s a new connection's cheap request and a small
#            login are started once a second (each waits up to 70 s), and a kept-alive connection asks too
#   forms    FORMS (100) clients x FORM_MIB (9.9) MiB URL-encoded login forms, all but the last byte,
#            kept FORM_HOLD (0) s more before they close (65: past the hub's read deadline)
#   bigheads BIGHEADS (300) complete ~1 MB heads declaring a 100-byte body that never comes; then
#            a new connection's cheap request and a small login (each waits up to 10 s);
#            BIGHEAD_FIELDS=1 makes the megabyte 125,000 fields "X-a: b"
#   trailers TRAILERS (300) chunked login forms whose 1 MB of trailers never ends; the same probes
#   deaf     DEAF (30) clients posting a 10 MiB login form (its answer repeats the account text of
#            DEAF_USER bytes, by default as many as the form's bound leaves) never reading; DEAF_JSON=1
#            sends it as a JSON body (DEAF_USER 4,000,000, within what its decoding may hold)
#   falling  130 held 9.9 MiB login forms and 130 held 1,000,000-byte ones (last byte unsent), then
#            bodies of falling sizes to fill the spool's last room; the same probes
#   release  one CHUNK_MB (30) MiB upload chunk (0: none), then RELEASE (200) clients holding 1 MiB
#            bodies; resident memory 5 s after they closed
# The hub has the example configuration's upload limits. A watchdog ends the hub past MEM_CAP_MB
# (5000) resident. Asserts nothing; run one load per hub for clean figures.
#   bench/korvane/client_memory.sh [build-dir]   (HUB=path runs another hub binary, e.g. an older build)
#   LOADS=heads flock /work/bench.lock bench/korvane/client_memory.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
# The example configuration's upload limits: a whole file of 100 MiB, chunks of any size.
upload_cfg_extra="  limit: 104857600
  chunk: 0
  conns: 0"
. "$root/bench/korvane/hub_env.sh"
hub_account
echo "hub $hub (pid $hub_pid), $(nproc) cores"
python3 "$root/bench/korvane/client_memory.py" "$port" "$hub_pid" "$token" ${LOADS:-held trickle lines}
