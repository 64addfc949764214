#!/usr/bin/env bash
# The framework's refusals and its read-ahead, against the real hub and a throwaway MariaDB
# (early_refusals.py); prints figures, asserts nothing. The loads (LOADS, default both):
#   refused    HELD (40) clients each send SENT_MB (1) MiB of a URL-encoded form declaring DECLARED_MB
#              (50) MiB to GET-only "/api/version" and wait up to WAIT (20) s: the answers, the time to
#              them, and the hub's peak resident memory, spool files and threads while they wait
#   too_large  LARGE (10) clients each send a login form declaring DECLARED_MB MiB as fast as the hub
#              takes it, until it answers: the bytes sent before the answer, the time, the peaks
#   chunked    PIPE (20) clients each pipeline ROUNDS (50) small chunked forms to GET-only
#              "/api/version", each followed by a GET of it: the answers each got (not in LOADS' default);
#              then HELD clients each send SENT_MB MiB of a chunked body that never ends to it: the time
#              to the answer and to the end of the connection, the peaks
# OLD=path runs the same loads against that hub binary too (an older build, its own database).
#   bench/korvane/early_refusals.sh [build-dir]   (HUB=path: another binary)
#   OLD=/work/old/korvane flock /work/bench.lock bench/korvane/early_refusals.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
[ -z "${OLD:-}" ] || [ -x "$OLD" ] || { echo "no $OLD" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
. "$root/bench/korvane/hub_env.sh"
echo "new: $hub, old: ${OLD:-none}; $(nproc) cores; each load on a hub of its own"
n=0
for load in ${LOADS:-refused too_large}; do
  for which in new ${OLD:+old}; do
    kill "$hub_pid" 2>/dev/null || true
    n=$((n + 1))
    mkdir -p "$w/$n"
    bin=$hub
    [ "$which" = new ] || bin=$OLD
    start_hub "$bin" "$w/$n" "korvane_$n"
    LOADS=$load python3 "$root/bench/korvane/early_refusals.py" "$port" "$hub_pid" "$which"
  done
done
