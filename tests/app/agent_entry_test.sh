#!/bin/sh
# The agent binary's admission and exit: a development build's settings
# code at start, a second start exits 0 at once
# while the first runs, --no-single-instance starts anyway, SIGTERM ends
# with 0 and leaves the first instance's activation socket alone (a later
# start still raises the first window), and without a display the agent
# says so and exits 1.
set -u
agent=$1
work=$(mktemp -d /tmp/ravo-entry-XXXXXX)
p1=""
p3=""
cleanup() {
  [ -n "$p1" ] && kill "$p1" 2>/dev/null
  [ -n "$p3" ] && kill "$p3" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=:93 TMPDIR="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen
log="$work/RavoRemoteAgent.log"

fail() {
  echo "FAIL: $*"
  cat "$log" 2>/dev/null
  exit 1
}
starts() { grep -c "agent start v0.2.0" "$log" 2>/dev/null || true; }
# Waits up to 10 s until the log holds $1 start lines.
wait_starts() {
  i=0
  while [ $i -lt 100 ]; do
    [ "$(starts)" -ge "$1" ] 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

"$agent" --lan >"$work/out1" 2>&1 &
p1=$!
wait_starts 1 || fail "no start line"
# A development build without a provisioned code says which code opens the
# settings in this run, on standard output and in the log.
i=0
while ! grep -q "settings code of this run is" "$work/out1" && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
code=$(sed -n 's/.*settings code of this run is \([0-9]*\)$/\1/p' "$work/out1")
[ ${#code} -eq 8 ] || fail "no settings code on standard output: $(cat "$work/out1")"
grep -q "settings: development build, code of this run $code" "$log" || fail "the log does not name the code"
i=0
while [ ! -S "$work/RavoRemoteAgent-93.sock" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ -S "$work/RavoRemoteAgent-93.sock" ] || fail "the first instance never listened for activation"

timeout 10 "$agent" --lan >/dev/null 2>&1
rc=$?
[ $rc -eq 0 ] || fail "second start exited with $rc"
kill -0 "$p1" 2>/dev/null || fail "the first instance is gone"
[ "$(starts)" -eq 1 ] || fail "the second start got past admission"

"$agent" --lan --no-single-instance >/dev/null 2>&1 &
p3=$!
wait_starts 2 || fail "--no-single-instance did not start"
kill -TERM "$p3"
wait "$p3"
rc=$?
p3=""
[ $rc -eq 0 ] || fail "SIGTERM to the unlocked instance gave $rc"

[ -S "$work/RavoRemoteAgent-93.sock" ] || fail "the unlocked instance removed the activation socket"
timeout 10 "$agent" --lan >/dev/null 2>&1
rc=$?
[ $rc -eq 0 ] || fail "a start after the unlocked instance exited with $rc"
[ "$(starts)" -eq 2 ] || fail "a start after the unlocked instance got past admission"
i=0
while ! grep -q "agent: activation request" "$log" && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
grep -q "agent: activation request" "$log" || fail "the first instance was not asked to come to the front"

kill -TERM "$p1"
wait "$p1"
rc=$?
p1=""
[ $rc -eq 0 ] || fail "SIGTERM to the first instance gave $rc"

env -u DISPLAY QT_QPA_PLATFORM= timeout 10 "$agent" --no-single-instance >"$work/err" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "without a display the agent exited with $rc"
grep -q "cannot open the X display" "$work/err" || fail "no reason given without a display"
echo PASS
