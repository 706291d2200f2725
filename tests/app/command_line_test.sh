#!/bin/sh
# Both programs' command lines as a newcomer meets them: --help lists every
# option the README's tables list and exits 0, --version names the version,
# a mistyped option or a missing value is refused with exit 2 and a line
# that names it, before anything else happens.
set -u
agent=$1
server=$2
readme=$3
work=$(mktemp -d /tmp/ravo-cli-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/out" "$work/err" 2>/dev/null
  exit 1
}
# The agent must not start even when everything else would let it.
export TMPDIR="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen DISPLAY=:95

expect() {  # expect CODE STREAM PATTERN -- COMMAND...
  code=$1 stream=$2 pattern=$3
  shift 4
  timeout 10 "$@" >"$work/out" 2>"$work/err"
  rc=$?
  [ $rc -eq "$code" ] || fail "$* exited with $rc, not $code"
  grep -q -e "$pattern" "$work/$stream" || fail "$* did not print \"$pattern\""
}

expect 0 out "^Usage: RavoRemoteAgent" -- "$agent" --help
cp "$work/out" "$work/agent-help"
# Every option of the README's agent table is in the help.
sed -n '/^## Options/,/^## /p' "$readme" | grep -o '^| `--[a-z-]*' | cut -c4- | sort -u >"$work/listed"
[ -s "$work/listed" ] || fail "no options found in the README"
while read -r option; do
  grep -q -e "^  $option\b" "$work/agent-help" || fail "--help does not list $option"
done <"$work/listed"
expect 0 out "^Usage: RavoRemoteAgent" -- "$agent" --lan -h
expect 0 out "^Tandriel (RavoRemoteAgent) 0.2.0$" -- "$agent" --version
expect 2 err "unknown option --bogus" -- "$agent" --lan --bogus
expect 2 err "unknown option -lan" -- "$agent" -lan
expect 2 err "option --server needs a value" -- "$agent" --server
expect 2 err 'unexpected argument "https://x"' -- "$agent" https://x
[ ! -e "$work/RavoRemoteAgent.log" ] || fail "a refused command line reached the start"

expect 0 out "^usage: ravo-server --config FILE" -- "$server" --help
expect 0 out "^ravo-server 0.2.0$" -- "$server" --version
expect 2 err "unknown option --bogus" -- "$server" --bogus --config "$work/none.conf"
expect 2 err "option --config needs a file" -- "$server" --config
expect 2 err "^usage: ravo-server" -- "$server"
echo PASS
