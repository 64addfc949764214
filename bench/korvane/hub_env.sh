# Sourced by the hub's benchmarks: starts a throwaway MariaDB and the hub ($hub) on a free port
# with a minimal configuration, its CCS at $ccs_url1 (default: a closed port), $upload_cfg_extra
# added to its upload section, $user_mgr_cfg (indented lines) as its user management section and
# $hub_cfg_extra at its end. Sets w (the work folder, removed at exit unless KEEP=1), dbport, port
# and hub_pid, and defines sql. A function before_hub, when the script defines one, runs just
# before the configuration is written (to start a fake and name it there); processes it adds to
# bench_pids end with the hub.
# start_hub BINARY FOLDER DATABASE starts another hub the same way (e.g. an older build beside
# the new one), setting port and hub_pid again; hub_account makes an account in the last started
# hub and sets token to a session of it. listening_at FILE [TENTHS] waits (5 s by default) for a
# fake's "listening on ADDR" line in FILE and prints ADDR; scheduler_row IDENT PORT registers a
# scheduling service on loopback in the hub's database (before the hub starts).
w=$(mktemp -d /tmp/korvane-bench.XXXXXX)
dsn=$("$root/scripts/mariadb" start "$w/db")
hub_pid=
hub_pids=()
bench_pids=()
trap 'kill "${hub_pids[@]}" "${bench_pids[@]}" 2>/dev/null || true; "$root/scripts/mariadb" stop "$w/db" >/dev/null; [ "${KEEP:-0}" = 1 ] || rm -rf "$w"' EXIT
dbport=${dsn##*:}; dbport=${dbport%%)*}
sql() { mariadb --no-defaults -uroot -h127.0.0.1 -P"$dbport" "$@"; }
listening_at() {
  local _
  for _ in $(seq "${2:-50}"); do grep -q "listening on" "$1" 2>/dev/null && break; sleep 0.1; done
  awk '/listening on/ {print $3; exit}' "$1"
}
scheduler_row() {
  sql -e 'CREATE DATABASE IF NOT EXISTS korvane_load CHARACTER SET utf8mb4'
  sql korvane_load <"$root/korvane/schema/scheduler.sql"
  sql korvane_load -e "INSERT INTO scheduler (ident, status, host, port) VALUES ('$1', 0, 'http://127.0.0.1', $2)"
}

start_hub() {
  local bin=$1 dir=$2 um=${user_mgr_cfg:-'{}'}
  hub_db=$3
  sql -e "CREATE DATABASE IF NOT EXISTS $hub_db CHARACTER SET utf8mb4"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$dir/ui" && echo bench >"$dir/ui/VERSION"
  cat >"$dir/korvane.yaml" <<YAML
port: $port
gui_path: ui
token_seed: $(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
dsn:
  host: 127.0.0.1
  port: $dbport
  user: root
  name: $hub_db
user_mgr: $um
ccs:
  ident: load
  url1: ${ccs_url1:-http://127.0.0.1:9}
erp:
  addr: http://127.0.0.1:9
upload_cfg:
  queue: data/queue
  store: data/store
${upload_cfg_extra:-}
logging:
  path: logs
${hub_cfg_extra:-}
YAML
  (cd "$dir" && exec "$bin" -conf "$dir/korvane.yaml" </dev/null >"$dir/hub.out" 2>&1) &
  hub_pid=$!
  hub_pids+=("$hub_pid")
  for _ in $(seq 150); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/version" && break; sleep 0.1; done
  hub_pid=$(pgrep -P "$hub_pid" -x korvane || echo "$hub_pid")
  hub_pids+=("$hub_pid")
}

hub_account() {
  local hash
  hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("Secret12", crypt.mksalt(crypt.METHOD_BLOWFISH)))')
  sql "$hub_db" -e "INSERT INTO _um_users (name, login, passwd, role) VALUES ('load', 'load', '$hash', 1)"
  token=$(curl -sf -X POST --data 'user=load&pass=Secret12' "http://127.0.0.1:$port/api/login" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
  curl -sf "http://127.0.0.1:$port/api/auth?t=$token" | grep -q '"code": 200' || { echo "no token" >&2; exit 1; }
}

mkdir -p "$w/ui"
if declare -F before_hub >/dev/null; then before_hub; fi
start_hub "$hub" "$w" korvane_load
