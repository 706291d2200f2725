#!/usr/bin/env bash
# The Debian packages as an administrator meets them. scripts/package builds
# them twice (the project's version and a higher one) and lintian finds no
# error; then, in a private mount and network namespace, they are installed
# into an overlay of this machine (nothing changes outside it): the server
# starts from its unit's command line as the unit's user and makes its
# self-signed certificate, a technician made with "ravo-server admin" logs in
# over the console's socket, and the installed agent, configured only by
# /etc/ravo-remote/agent.ini, registers. The upgrade keeps the configuration,
# the certificate, the database and its technician; the purge leaves nothing
# of ours. Exit 77 (skipped) when root, the packaging tools or a display are
# missing.
set -u
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }
  done
  exit 1
}
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

if [ "${1:-}" != --inside ]; then
  build=$1
  source=$2
  work=""
  [ "$(id -u)" = 0 ] || skip "needs root for a mount namespace"
  for tool in dh dpkg-deb lintian unshare setpriv sqlite3 node; do
    command -v "$tool" >/dev/null || skip "needs $tool (scripts/setup installs it)"
  done
  [ -n "${DISPLAY:-}" ] || skip "needs an X display (DISPLAY) for the agent"
  display=${DISPLAY#*:}
  xsocket=/tmp/.X11-unix/X${display%%.*}
  [ -S "$xsocket" ] || skip "needs the display's socket $xsocket"
  grep -qw overlay /proc/filesystems || skip "needs overlayfs"
  [ -d "$source/tests/node/node_modules/ws" ] || skip "needs the npm modules (scripts/setup installs them)"

  work=$(mktemp -d /tmp/ravo-packages-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$project" ] || fail "no project version in $build/CMakeCache.txt"
  next="$project+1"

  # Both versions side by side: stripping and compressing take most of it.
  started=$(date +%s.%N)
  "$source/scripts/package" --no-build --build-dir "$build" --out "$work/v1" >"$work/package1.log" 2>&1 &
  p1=$!
  "$source/scripts/package" --no-build --build-dir "$build" --out "$work/v2" --version "$next" \
    >"$work/package2.log" 2>&1 &
  p2=$!
  wait $p1 || fail "scripts/package failed"
  wait $p2 || fail "scripts/package --version $next failed"
  echo "packages built in $(seconds_since "$started") s"
  rm -rf "$work/v1/work" "$work/v2/work"
  for p in ravo-remote-agent ravo-server; do
    for v in v1 v2; do
      ls "$work/$v/${p}_"*.deb >/dev/null 2>&1 || fail "$v has no $p package"
    done
    deb=$(ls "$work/v1/${p}_"*.deb)
    echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
  done

  # Lintian: no error (warnings and notes are printed, and allowed).
  started=$(date +%s.%N)
  lintian --fail-on error --tag-display-limit 0 "$work"/v1/*.deb >"$work/lintian.log" 2>&1
  rc=$?
  cat "$work/lintian.log"
  echo "lintian took $(seconds_since "$started") s"
  [ $rc = 0 ] || fail "lintian found errors"

  export work source project next xsocket DISPLAY
  # A PID namespace too: whatever the run leaves ends with it.
  unshare --mount --net --pid --fork --propagation private bash "$0" --inside
  exit $?
fi

# ---- inside the namespaces ----------------------------------------------
ip link set lo up || fail "no loopback in the namespace"
ovl="$work/ovl"
mkdir -p "$ovl"
# The upper layer on a file system of its own: overlayfs refuses one inside
# its lower layer, which here is the whole root.
mount -t tmpfs -o mode=755 tmpfs "$ovl" || fail "cannot mount a tmpfs"
mkdir "$ovl/upper" "$ovl/work" "$ovl/root"
root="$ovl/root"
upper="$ovl/upper"
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$ovl/work" "$root" ||
  fail "cannot mount the overlay"
mount -t proc proc "$root/proc" || fail "cannot mount /proc"
for d in sys dev; do mount --rbind "/$d" "$root/$d" || fail "cannot bind /$d"; done
mkdir -p "$root/tmp/.X11-unix" "$root/debs"
touch "$root$xsocket"
mount --bind "$xsocket" "$root$xsocket" || fail "cannot bind the display's socket"
mount --bind "$work" "$root/debs" || fail "cannot bind the packages"
in_root() { chroot "$root" "$@"; }
# The packages of version folder $1 as the overlay sees them.
debs() { (cd "$work" && ls "$1"/ravo-remote-agent_*.deb "$1"/ravo-server_*.deb) | sed 's,^,/debs/,'; }
# Mode and owner of a file, by the overlay's own user names.
owner() { in_root stat -c "$@"; }
as_service() { in_root setpriv --reuid=ravo-server --regid=ravo-server --init-groups -- "$@"; }

server_pid=""
agent_pid=""
stop() {
  local pid
  for pid in $agent_pid $server_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  agent_pid=""
  server_pid=""
}
trap stop EXIT

# Installing.
started=$(date +%s.%N)
DEBIAN_FRONTEND=noninteractive in_root dpkg -i $(debs v1) \
  </dev/null >"$work/install.log" 2>&1 || fail "dpkg -i failed"
echo "installed in $(seconds_since "$started") s"
for f in /usr/bin/RavoRemoteAgent /usr/bin/ravo-server /usr/share/applications/ravo-remote-agent.desktop \
  /usr/share/icons/hicolor/64x64/apps/ravo-remote-agent.png /etc/xdg/autostart/ravo-remote-agent.desktop \
  /etc/ravo-remote/agent.ini /usr/share/ravo-server/console/index.html /lib/systemd/system/ravo-server.service \
  /etc/systemd/system/multi-user.target.wants/ravo-server.service /usr/share/man/man1/ravo-server.1.gz \
  /usr/share/man/man1/RavoRemoteAgent.1.gz; do
  [ -e "$root$f" ] || [ -L "$root$f" ] || fail "$f is not installed"
done
in_root dpkg -S /usr/share/polkit-1/actions/org.ravoremote.agent.policy >/dev/null 2>&1 ||
  fail "the agent's package has no polkit action"
grep -q '^Hidden=true' "$root/etc/xdg/autostart/ravo-remote-agent.desktop" || fail "autostart is on by default"
shell=$(in_root getent passwd ravo-server | cut -d: -f7)
[ "$shell" = /usr/sbin/nologin ] || fail "the service user's shell is \"$shell\""
[ "$(owner '%a %U %G' /etc/ravo-server/ravo-server.conf)" = "640 root ravo-server" ] ||
  fail "ravo-server.conf is $(owner '%a %U %G' /etc/ravo-server/ravo-server.conf)"
[ "$(owner '%a %U' /var/lib/ravo-server)" = "750 ravo-server" ] ||
  fail "/var/lib/ravo-server is $(owner '%a %U' /var/lib/ravo-server)"
grep -q 'deb-systemd-invoke stop .*ravo-server.service' "$root/var/lib/dpkg/info/ravo-server.prerm" ||
  fail "removing the package does not stop the service"

# The server as its unit starts it.
unit="$root/lib/systemd/system/ravo-server.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
[ -n "$exec_start" ] && [ -n "$user" ] && [ -n "$group" ] || fail "the unit has no ExecStart, User or Group"
start_server() {
  # The unit's command line, split as systemd would (it has no quotes).
  # shellcheck disable=SC2086
  chroot "$root" setpriv --reuid="$user" --regid="$group" --init-groups -- $exec_start >>"$work/server.log" 2>&1 &
  server_pid=$!
  local i listening
  for i in $(seq 1 100); do
    listening=$(grep -c 'listening on' "$work/server.log")
    [ "$listening" -ge "$1" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(tail -3 "$work/server.log")"
    sleep 0.1
  done
  fail "the server never listened"
}
start_server 1
grep -q 'made a self-signed certificate /var/lib/ravo-server/self-signed.pem (SHA-256 [0-9A-F:]*)' \
  "$work/server.log" || fail "the first start did not say it made a certificate"
[ "$(owner '%a %U' /var/lib/ravo-server/self-signed.key)" = "600 ravo-server" ] ||
  fail "the key is $(owner '%a %U' /var/lib/ravo-server/self-signed.key)"
cert_sum=$(sha256sum <"$root/var/lib/ravo-server/self-signed.pem")

# A technician from the shell as root; the database stays the service's.
in_root ravo-server admin create-technician sara --display-name "سارا احمدی" --generate-password \
  >"$work/admin.log" 2>&1 || fail "admin create-technician failed"
password=$(sed -n 's/^password: //p' "$work/admin.log")
[ -n "$password" ] || fail "no password printed"
[ "$(owner %U /var/lib/ravo-server/ravo-server.db)" = ravo-server ] || fail "root took the database"
as_service ravo-server admin list-technicians | grep -q '^sara ' || fail "the service user does not list sara"

# Logs in on the console's socket trusting the self-signed certificate,
# after fetching the console's page (from /usr/share).
login() {
  node -e '
    const [ws, ca, password] = process.argv.slice(1);
    const WebSocket = require(ws);
    const https = require("https");
    const opts = { ca: require("fs").readFileSync(ca) };
    setTimeout(() => { console.error("timed out"); process.exit(5); }, 10000);
    https.get("https://localhost:3219/", opts, (r) => {
      let body = "";
      r.on("data", (d) => (body += d));
      r.on("end", () => {
        if (r.statusCode !== 200 || !body.includes("<html")) { console.error("console page", r.statusCode); process.exit(6); }
        const s = new WebSocket("wss://localhost:3219/ws/tech", opts);
        s.on("open", () => s.send(JSON.stringify({ type: "login", name: "sara", password })));
        s.on("message", (m) => { const t = JSON.parse(m).type; if (t === "login-ok") process.exit(0); if (t === "login-failed") process.exit(3); });
        s.on("error", (e) => { console.error(e.message); process.exit(4); });
      });
    }).on("error", (e) => { console.error(e.message); process.exit(4); });
  ' "$source/tests/node/node_modules/ws" "$root/var/lib/ravo-server/self-signed.pem" "$password" \
    >>"$work/login.log" 2>&1 || fail "sara could not log in ($?)"
}
login

# The installed agent, as an ordinary user, set up only by the
# administrator's file: the server, and its certificate as ca.pem beside it.
cp "$root/var/lib/ravo-server/self-signed.pem" "$root/etc/ravo-remote/ca.pem"
cat >>"$root/etc/ravo-remote/agent.ini" <<'INI'
ServerAddress=localhost
ServerPort=3219
CaFile=ca.pem
ClinicId=clinic-7
ClinicName=درمانگاه هفت
INI
home=/tmp/agent-home
mkdir -p "$root$home/run" && chmod 700 "$root$home/run" && chown -R nobody:nogroup "$root$home"
chroot "$root" setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run QT_QPA_PLATFORM=xcb \
  RavoRemoteAgent >"$work/agent.log" 2>&1 &
agent_pid=$!
query() { as_service sqlite3 -readonly /var/lib/ravo-server/ravo-server.db "$1" 2>/dev/null; }
registered=""
for _ in $(seq 1 150); do
  registered=$(query "SELECT c.clinic_key FROM computers m JOIN clinics c ON c.id = m.clinic_id")
  [ -n "$registered" ] && break
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended"
  sleep 0.1
done
[ "$registered" = clinic-7 ] || fail "the agent did not register (clinics: \"$registered\")"
stop

# Upgrade: a changed conffile, the certificate, the database stay.
echo "# the administrator's own line" >>"$root/etc/ravo-server/ravo-server.conf"
DEBIAN_FRONTEND=noninteractive in_root dpkg -i $(debs v2) \
  </dev/null >"$work/upgrade.log" 2>&1 || fail "the upgrade failed"
for p in ravo-remote-agent ravo-server; do
  [ "$(in_root dpkg-query -W -f='${Version}' $p)" = "$next" ] || fail "$p was not upgraded"
done
grep -q "the administrator's own line" "$root/etc/ravo-server/ravo-server.conf" || fail "the upgrade replaced the conffile"
[ "$(owner '%a %G' /etc/ravo-server/ravo-server.conf)" = "640 ravo-server" ] || fail "the upgrade opened ravo-server.conf"
grep -q '^ClinicId=clinic-7' "$root/etc/ravo-remote/agent.ini" || fail "the upgrade replaced agent.ini"
[ -f "$root/etc/ravo-remote/ca.pem" ] || fail "the upgrade removed ca.pem"
[ "$(sha256sum <"$root/var/lib/ravo-server/self-signed.pem")" = "$cert_sum" ] || fail "the upgrade changed the certificate"
start_server 2
grep -q 'using the self-signed certificate' "$work/server.log" || fail "the restarted server made a new certificate"
login
[ "$(query 'SELECT count(*) FROM computers')" = 1 ] || fail "the upgrade lost the computer"
stop

# Removal keeps what purge then removes; nothing of ours is left after it.
in_root dpkg -r ravo-remote-agent ravo-server >"$work/remove.log" 2>&1 || fail "dpkg -r failed"
[ -f "$root/var/lib/ravo-server/ravo-server.db" ] || fail "removal took the database"
in_root dpkg -P ravo-remote-agent ravo-server >"$work/purge.log" 2>&1 || fail "dpkg -P failed"
rm -rf "${root:?}$home"
# A whiteout (a character device) marks a file of the machine's that the
# purge removed in the overlay, such as the polkit action scripts/setup put
# there for the build.
left=$(cd "$upper" && find . -iname '*ravo*' ! -type c | grep -v '^\./var/log/')
[ -z "$left" ] || fail "left after the purge: $left"
for f in passwd group shadow gshadow; do
  ! grep -q '^ravo-server:' "$root/etc/$f" || fail "the purge left ravo-server in /etc/$f"
done
! grep -qs 'ravo' "$root/var/lib/dpkg/status" || fail "dpkg still lists a package of ours"
echo PASS
