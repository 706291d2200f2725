#!/bin/sh
# One user, two X sessions: an agent starts on each of two X servers and
# both run together, while a second start on the first display only raises
# the agent already there.
set -u
agent=$1
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 0; }
work=$(mktemp -d /tmp/ravo-displays-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  for p in $pids; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/RavoRemoteAgent.log" 2>/dev/null
  exit 1
}
export TMPDIR="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb
unset XAUTHORITY

# Each X server picks a free display number itself and writes it to a file.
xserver() {
  Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 >"$work/display$1" 2>/dev/null &
  pids="$pids $!"
  i=0
  while [ ! -s "$work/display$1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$work/display$1" ] || fail "Xvfb $1 did not start"
  echo ":$(head -n 1 "$work/display$1")"
}
d1=$(xserver 1) || exit 1
d2=$(xserver 2) || exit 1
starts() { grep -c "agent start v0.2.0" "$work/RavoRemoteAgent.log" 2>/dev/null || true; }
wait_for() {  # wait_for FILE-TEST PATH, up to 10 s
  i=0
  while ! test "$1" "$2" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  test "$1" "$2"
}
key() { echo "$1" | sed 's/^://; s/\..*//'; }

DISPLAY=$d1 "$agent" --lan --lan-port 0 >/dev/null 2>&1 &
a1=$!
pids="$pids $a1"
wait_for -S "$work/RavoRemoteAgent-$(key "$d1").sock" || fail "the agent on $d1 never listened"
DISPLAY=$d2 "$agent" --lan --lan-port 0 >/dev/null 2>&1 &
a2=$!
pids="$pids $a2"
wait_for -S "$work/RavoRemoteAgent-$(key "$d2").sock" || fail "the agent on $d2 did not start beside the first"
kill -0 "$a1" 2>/dev/null || fail "the agent on $d1 is gone"
[ "$(starts)" -eq 2 ] || fail "expected two starts, the log has $(starts)"

# A second start on the first display is still turned away.
DISPLAY=$d1 timeout 10 "$agent" --lan --lan-port 0 >/dev/null 2>&1
rc=$?
[ $rc -eq 0 ] || fail "a second start on $d1 exited with $rc"
[ "$(starts)" -eq 2 ] || fail "a second start on $d1 got past admission"

for p in $a1 $a2; do
  kill -TERM "$p"
  wait "$p"
  rc=$?
  [ $rc -eq 0 ] || fail "SIGTERM gave $rc"
done
echo PASS
