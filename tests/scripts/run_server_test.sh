#!/usr/bin/env bash
# scripts/run-server, run as a newcomer would: twice in a row (the second
# while the first still serves, then after it), with --help and with a
# mistyped option. Every run but --reset keeps the CA and prints the same
# login, which the server still accepts; the login file is the owner's only.
set -u
server=$1
source=$2
work=$(mktemp -d /tmp/ravo-run-server-XXXXXX)
dev="$work/dev"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/out*; do echo "--- $f"; cat "$f"; done
  exit 1
}
export RAVO_SERVER=$server
run() { "$source/scripts/run-server" --dir "$dev" --port "$port" "$@"; }

# A free port: nothing answers on it.
port=""
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"

# Starts run-server in the background and waits up to 20 s for it to serve.
start() {
  # Not through run(): $! must be the script itself, which becomes the server.
  "$source/scripts/run-server" --dir "$dev" --port "$port" "$@" >"$work/out$n" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q "Technician:" "$work/out$n" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "run $n ended early"
    sleep 0.1
  done
  fail "run $n never served"
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=""
}
password() { sed -n 's/.*Technician:  name "tech", password "\([^"]*\)".*/\1/p' "$work/out$1"; }
ca() { sha256sum "$dev/ca.pem" | cut -d' ' -f1; }

# Logs in as the printed technician over the console's socket, trusting ca.pem.
modules=${RAVO_NODE_MODULES:-$source/tests/node/node_modules}
login() {
  if [ ! -d "$modules/ws" ]; then
    echo "note: $modules/ws is missing (scripts/setup installs it); login not tried"
    return 0
  fi
  node -e '
    const [ws, port, ca, password] = process.argv.slice(1);
    const WebSocket = require(ws);
    const s = new WebSocket(`wss://localhost:${port}/ws/tech`, { ca: require("fs").readFileSync(ca) });
    s.on("open", () => s.send(JSON.stringify({ type: "login", name: "tech", password })));
    s.on("message", (m) => { const t = JSON.parse(m).type; if (t === "login-ok") process.exit(0); if (t === "login-failed") process.exit(3); });
    s.on("error", (e) => { console.error(e.message); process.exit(4); });
    setTimeout(() => process.exit(5), 10000);
  ' "$modules/ws" "$port" "$dev/ca.pem" "$1" || fail "the login \"$1\" was refused ($?)"
}

n=1
start
pw=$(password 1)
[ -n "$pw" ] || fail "run 1 printed no password"
ca1=$(ca)
login "$pw"
[ "$(stat -c %a "$dev/login.txt")" = 600 ] || fail "login.txt is $(stat -c %a "$dev/login.txt")"
[ "$(stat -c %a "$dev")" = 700 ] || fail "the development folder is $(stat -c %a "$dev")"
[ "$(stat -c %a "$dev/ca.key")" = 600 ] || fail "ca.key is $(stat -c %a "$dev/ca.key")"

# A second run while the first serves changes nothing and says why.
run >"$work/out2" 2>&1
rc=$?
[ $rc -eq 2 ] || fail "a second run on the busy port gave $rc"
grep -q "port $port is in use" "$work/out2" || fail "the second run did not name the busy port"
[ "$(ca)" = "$ca1" ] || fail "the second run changed the CA"
login "$pw"

for bad in "--help" "-h"; do
  run "$bad" >"$work/out3" 2>&1 || fail "$bad gave $?"
  grep -q "^Usage: scripts/run-server" "$work/out3" || fail "$bad printed no usage"
done
run --bogus >"$work/out4" 2>&1
rc=$?
[ $rc -eq 2 ] || fail "--bogus gave $rc"
grep -q "unknown option --bogus" "$work/out4" || fail "--bogus was not named"
run my-host >"$work/out4" 2>&1 && fail "a stray argument was taken"
[ "$(ca)" = "$ca1" ] || fail "--help or a mistake changed the CA"
stop

# After the first run ends, the next one serves the same CA and login.
n=5
start
[ "$(password 5)" = "$pw" ] || fail "run 5 printed another password"
[ "$(ca)" = "$ca1" ] || fail "run 5 changed the CA"
login "$pw"
stop

# --reset starts over.
n=6
start --reset
[ "$(password 6)" != "$pw" ] || fail "--reset kept the password"
[ "$(ca)" != "$ca1" ] || fail "--reset kept the CA"
login "$(password 6)"
stop
echo PASS
