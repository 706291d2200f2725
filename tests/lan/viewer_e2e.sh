#!/bin/bash
# Two real agents in one network namespace, each on its own Xvfb and run
# from a private copy: A listens (--lan), B registers with the scriptable
# server and its viewer connects to A from the LAN viewer page, driven with
# xdotool. Checks the picture, pointer mapping, typing, files both ways and
# the end by either side. Then B is replaced by C, LAN-only as well (no
# server at all): C opens the viewer from its LAN-ready view and connects
# with A's LAN password, read off A's screen, without a prompt on A.
# Exit 77 means skipped.
set -u
BIN=${RAVO_BINARY_DIR:-build/release}/bin/RavoRemoteAgent
SRC=${RAVO_SOURCE_DIR:-.}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }
for tool in Xvfb xdotool import compare xterm node openssl tesseract; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -x "$BIN" ] || { echo "FAIL: no agent binary at $BIN"; exit 1; }

W=$(mktemp -d /tmp/ravo-viewer-e2e-XXXXXX)
NS=ravo-vw-$$
PIDS=()
FAILED=0
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  exec 3>&-
  ip netns del $NS 2>/dev/null
  [ -n "${RAVO_E2E_SAVE:-}" ] && cp $W/*.png "$RAVO_E2E_SAVE"/ 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
check() {  # check <description> <condition...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; FAILED=1; fi
}
# An Xvfb on the first free display number from $2. Two runs may pick the
# same number at once: the X server's lock file decides, and the loser
# exits, so the number is ours only once the lock names our server.
start_xvfb() {  # start_xvfb <name> <first number>: the number lands in $W/<name>.display
  local n i pid
  for n in $(seq "$2" 199); do
    [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1280x800x24 +extension XTEST +extension RANDR -nolisten tcp >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 100); do
      kill -0 $pid 2>/dev/null || break
      if [ "$(tr -d ' \n' < /tmp/.X$n-lock 2>/dev/null)" = "$pid" ] && DISPLAY=:$n xdpyinfo >/dev/null 2>&1; then
        PIDS+=($pid)
        echo $n > $W/$1.display
        return 0
      fi
      sleep 0.1
    done
    kill $pid 2>/dev/null
  done
  return 1
}

ip netns add $NS || { echo "FAIL: ip netns add"; exit 1; }
ip netns exec $NS sh -c 'ip link set lo up; ip link add va type veth peer name vb;
  ip addr add 10.77.0.1/24 dev va; ip addr add 10.77.0.2/24 dev vb; ip link set va up; ip link set vb up'
start_xvfb a 150 && start_xvfb b $(($(cat $W/a.display) + 1)) || { echo "FAIL: Xvfb did not start"; exit 1; }
DA=:$(cat $W/a.display)
DB=:$(cat $W/b.display)

for who in a b c; do
  mkdir -p $W/$who/bin $W/$who/run $W/$who/config/RavoRemote $W/$who/Downloads
  chmod 700 $W/$who/run
  ln "$BIN" $W/$who/bin/ 2>/dev/null || cp "$BIN" $W/$who/bin/
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $W/key.pem -out $W/cert.pem -days 2 \
  -subj /CN=10.77.0.1 -addext subjectAltName=IP:10.77.0.1 >/dev/null 2>&1
printf '[Agent]\r\nCaFile=%s\r\n' $W/cert.pem > $W/b/config/RavoRemote/agent.ini
# The server reads commands from stdin; an open, silent pipe keeps it up.
mkfifo $W/srv.in
exec 3<>$W/srv.in
ip netns exec $NS node $SRC/tests/node/server_support.js --cert $W/cert.pem --key $W/key.pem --bind 10.77.0.1 \
  --port 3219 <&3 > $W/srv.out 2>&1 & PIDS+=($!)
for i in $(seq 100); do grep -q listening $W/srv.out && break; sleep 0.1; done

agent_env() {
  echo env DISPLAY=$2 HOME=$W/$1 XDG_CONFIG_HOME=$W/$1/config XDG_RUNTIME_DIR=$W/$1/run TMPDIR=$W/$1 \
    QT_QPA_PLATFORM=xcb LSAN_OPTIONS=suppressions=$SRC/tests/e2e/lsan.supp
}
ip netns exec $NS $(agent_env a $DA) $W/a/bin/RavoRemoteAgent --no-single-instance --lan > $W/a.out 2>&1 & PIDS+=($!)
ip netns exec $NS $(agent_env b $DB) $W/b/bin/RavoRemoteAgent --no-single-instance --server-address 10.77.0.1 \
  --server-port 3219 --clinic-id E2E-2 --clinic-name test --lan-port 0 > $W/b.out 2>&1 & PIDS+=($!)
BPID=$!
ALOG=$W/a/run/RavoRemoteAgent.log
BLOG=$W/b/run/RavoRemoteAgent.log
for i in $(seq 100); do grep -q 'lan listening' $ALOG 2>/dev/null && grep -q '"hello"' $W/srv.out && break; sleep 0.1; done
sleep 1

# B's request form: the LAN button opens the viewer page, whose address box
# has the focus; its primary button connects. A's consent view has the focus on "allow".
MB=$(DISPLAY=$DB xdotool search --class RavoRemoteAgentMain | head -1)
eval "$(DISPLAY=$DB xdotool getwindowgeometry --shell "$MB")"
MX=$X MY=$Y
DISPLAY=$DB xdotool mousemove $((MX + 92)) $((MY + 438)) click 1
sleep 1
DISPLAY=$DB xdotool type --delay 30 10.77.0.1
connect_and_allow() {
  DISPLAY=$DB xdotool mousemove $((MX + 298)) $((MY + 438)) click 1
  V=
  for i in $(seq 10); do
    sleep 1.5
    V=$(DISPLAY=$DB xdotool search --onlyvisible --class RavoRemoteLanViewer 2>/dev/null | head -1)
    [ -n "$V" ] && return 0
    DISPLAY=$DA xdotool key Return
  done
  return 1
}
check "B's viewer window opens after A's user allows" connect_and_allow
[ -n "$V" ] || exit 1
sleep 3
TITLE=$(DISPLAY=$DB xdotool getwindowname "$V")
echo "title: $TITLE"
CODE=$(grep -o 'rtc: verification code [0-9]\{3\} [0-9]\{3\}' $ALOG | tail -1 | cut -d' ' -f4-)
echo "A's banner code: $CODE"
# The code reads left to right inside the title, as on A's banner.
LRI=$'\xe2\x81\xa6' PDI=$'\xe2\x81\xa9'
check "the title carries A's banner code" grep -q "کد امنیتی ${LRI}${CODE:-none}${PDI}" <<<"$TITLE"
eval "$(DISPLAY=$DB xdotool getwindowgeometry --shell "$V")"
VX=$X VY=$Y
check "the window takes 85 % of the screen, centred" test "$WIDTH x $HEIGHT at $VX,$VY" = "1088 x 680 at 96,60"

# The picture: 1280 x 800 in 1088 x 642 under the toolbar is 1027 x 642 at (30, 38).
DISPLAY=$DA xdotool mousemove 1279 0
# Lossy tiles are refined once they stay still: on a loaded machine that can
# take a few more seconds, so look again a bounded number of times.
for i in $(seq 6); do
  sleep 2
  import -display $DA -window root $W/a-screen.png
  import -display $DB -window root $W/b-screen.png
  convert $W/b-screen.png -crop 1027x642+$((VX + 30))+$((VY + 38)) +repage -resize '1280x800!' $W/b-picture.png
  MAE=$(compare -metric MAE $W/a-screen.png $W/b-picture.png null: 2>&1 | sed 's/.*(\(.*\))/\1/')
  awk -v m="$MAE" 'BEGIN { exit !(m < 0.03) }' && break
done
echo "picture difference (mean absolute, 0..1): $MAE"
check "B's viewer shows A's screen" awk -v m="$MAE" 'BEGIN { exit !(m < 0.03) }'

# Pointer: the client point of A's pixel (px, py) is (30 + px*1026/1279, 38 + py*641/799).
pointer_maps() {
  local ok=0
  for pt in "0 0" "1279 799" "640 400" "100 700"; do
    set -- $pt
    DISPLAY=$DB xdotool mousemove $((VX + 30 + ($1 * 1026 + 639) / 1279)) $((VY + 38 + ($2 * 641 + 399) / 799))
    sleep 0.4
    eval "$(DISPLAY=$DA xdotool getmouselocation --shell)"
    echo "  A's pointer for $1,$2: $X,$Y"
    [ $((X - $1)) -ge -1 ] && [ $((X - $1)) -le 1 ] && [ $((Y - $2)) -ge -1 ] && [ $((Y - $2)) -le 1 ] || ok=1
  done
  return $ok
}
check "moves over the viewer put A's pointer on the mapped pixel" pointer_maps

# Typing into a terminal on A, from the physical keys.
DISPLAY=$DA xterm -geometry 60x10+700+600 -e bash --norc -i </dev/null >/dev/null 2>&1 & PIDS+=($!)
sleep 1.5
XW=$(DISPLAY=$DA xdotool search --pid "${PIDS[-1]}" | tail -1)
DISPLAY=$DA xdotool windowfocus "$XW"
DISPLAY=$DB xdotool mousemove $((VX + 30 + 770 * 1026 / 1279)) $((VY + 38 + 680 * 641 / 799)) click 1
sleep 0.3
DISPLAY=$DB xdotool type --delay 40 "echo typed-OK > $W/typed.txt"
DISPLAY=$DB xdotool key Return
sleep 1.5
check "keys typed in the viewer reach a window on A" test "$(cat $W/typed.txt 2>/dev/null)" = typed-OK

# Files: B's send-file button and its dialog; A's own send-file button.
echo "from the technician" > $W/to-a.txt
DISPLAY=$DB xdotool mousemove $((VX + 408)) $((VY + 19)) click 1
sleep 1.5
DISPLAY=$DB xdotool type --delay 20 "$W/to-a.txt"
DISPLAY=$DB xdotool key Return
echo "from the user" > $W/to-b.txt
sleep 1
DISPLAY=$DA xdotool mousemove 640 477 click 1
sleep 1.5
DISPLAY=$DA xdotool type --delay 20 "$W/to-b.txt"
DISPLAY=$DA xdotool key Return
sleep 2
import -display $DB -window root $W/b-files.png
check "B's file lands in A's download folder" \
  test "$(cat $W/a/Downloads/Tandriel/to-a.txt 2>/dev/null)" = "from the technician"
check "A's file lands in B's download folder" test "$(cat $W/b/Downloads/Tandriel/to-b.txt 2>/dev/null)" = "from the user"

# The technician ends it: B's end button; A's session stops (its streamer's summary line).
DISPLAY=$DB xdotool mousemove $((VX + 1088 - 62)) $((VY + 19)) click 1
sleep 2
import -display $DA -window root $W/a-ended.png
import -display $DB -window root $W/b-ended.png
check "the viewer's end hides its window" test -z "$(DISPLAY=$DB xdotool search --onlyvisible --class RavoRemoteLanViewer)"
check "the viewer's end stops A's session" grep -q 'screen: ' $ALOG

# Again, and A's user ends it from A's banner.
check "a second connection opens" connect_and_allow
sleep 2
DISPLAY=$DA xdotool mousemove 395 19 click 1
sleep 2
check "A's end is reported to the viewer" grep -q 'lan viewer: the agent ended the session' $BLOG
check "A's end hides the viewer window" test -z "$(DISPLAY=$DB xdotool search --onlyvisible --class RavoRemoteLanViewer)"
import -display $DB -window root $W/b-ended-by-agent.png

# --- C: LAN-only on B's display, no server anywhere.
kill $BPID 2>/dev/null
for i in $(seq 50); do kill -0 $BPID 2>/dev/null || break; sleep 0.1; done
ip netns exec $NS $(agent_env c $DB) $W/c/bin/RavoRemoteAgent --no-single-instance --lan --lan-port 47801 \
  > $W/c.out 2>&1 & PIDS+=($!)
CLOG=$W/c/run/RavoRemoteAgent.log
for i in $(seq 100); do grep -q 'lan listening' $CLOG 2>/dev/null && break; sleep 0.1; done
sleep 1.5
# A's LAN password, as its user reads it from A's window: the last line of
# the LAN block under the LAN-ready text.
MA=$(DISPLAY=$DA xdotool search --class RavoRemoteAgentMain | head -1)
eval "$(DISPLAY=$DA xdotool getwindowgeometry --shell "$MA")"
import -display $DA -window root $W/a-ready.png
convert $W/a-ready.png -crop 380x70+$((X + 30))+$((Y + 342)) +repage -resize 300% -colorspace Gray $W/a-lan-block.png
PASSWORD=$(tesseract $W/a-lan-block.png - --psm 6 2>/dev/null | grep -oE '(^|[^0-9.])[0-9]{6}([^0-9.]|$)' | tr -dc '0-9' | head -c 6)
echo "A's LAN password as read off its screen: ${PASSWORD:-none}"
check "A's LAN password is readable on A's screen" test ${#PASSWORD} -eq 6
MC=$(DISPLAY=$DB xdotool search --class RavoRemoteAgentMain | head -1)
eval "$(DISPLAY=$DB xdotool getwindowgeometry --shell "$MC")"
CX=$X CY=$Y
import -display $DB -window root $W/c-ready.png
# The LAN-ready view's "اتصال در شبکه داخلی" opens the page; the address box
# has the focus. C listens on a port of its own, its default for others: A's is named.
DISPLAY=$DB xdotool mousemove $((CX + 298)) $((CY + 438)) click 1
sleep 1
DISPLAY=$DB xdotool type --delay 30 10.77.0.1:47800
DISPLAY=$DB xdotool mousemove $((CX + 360)) $((CY + 289)) click 1
DISPLAY=$DB xdotool type --delay 30 "$PASSWORD"
import -display $DB -window root $W/c-page.png
DISPLAY=$DB xdotool mousemove $((CX + 298)) $((CY + 438)) click 1
V=
for i in $(seq 20); do
  sleep 0.5
  V=$(DISPLAY=$DB xdotool search --onlyvisible --class RavoRemoteLanViewer 2>/dev/null | head -1)
  [ -n "$V" ] && break
done
check "C's viewer opens with the password, without a prompt on A" test -n "$V"
if [ -n "$V" ]; then
  check "A logged the password connection" grep -q 'lan: connected with the LAN password from 10.77.0.' $ALOG
  sleep 3
  eval "$(DISPLAY=$DB xdotool getwindowgeometry --shell "$V")"
  VX=$X VY=$Y
  check "C's moves put A's pointer on the mapped pixel" pointer_maps
  import -display $DB -window root $W/c-viewing.png
  DISPLAY=$DB xdotool mousemove $((VX + 1088 - 62)) $((VY + 19)) click 1
  sleep 2
  check "C's end hides its viewer window" test -z "$(DISPLAY=$DB xdotool search --onlyvisible --class RavoRemoteLanViewer)"
fi
exit $FAILED
