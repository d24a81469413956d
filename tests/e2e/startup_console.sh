#!/usr/bin/env bash
# The console options of both programs, run as real processes in a temporary HOME.
# Usage: startup_console.sh SERVER CONTROLLER
set -euo pipefail
server=$1
controller=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
# Any box must go to standard error, never wait on a screen.
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME INPUT PROGRAM ARGS...: runs the program with INPUT on standard input, stores its
# output in $work/NAME.out and fails the check when it does not exit with code 0.
run() {
  local name=$1 input=$2
  shift 2
  local code=0
  printf '%s' "$input" | timeout 20 "$@" >"$work/$name.out" 2>"$work/$name.err" || code=$?
  if [ "$code" -ne 0 ]; then
    fail "$name: exit code $code"
    cat "$work/$name.err" >&2
  fi
}

# expect NAME EXPECTED: the output of NAME must be exactly EXPECTED (printf format).
expect() {
  local name=$1
  # shellcheck disable=SC2059
  printf "$2" >"$work/$name.expected"
  if ! cmp -s "$work/$name.expected" "$work/$name.out"; then
    fail "$name: unexpected output"
    diff "$work/$name.expected" "$work/$name.out" >&2 || true
  fi
}

run server-info "" "$server" --info
expect server-info 'Qor TAVO Server\nVersion 0.2.3 build 2-34\n\n'

run server-help "" "$server" --help
expect server-help 'Qor TAVO Server\n\nEnter:\nClear Config: --new-config\nAll progam info: --info\nRun without a window: --headless\nStart in full screen: --fullscreen\nCommand port N, image port N+1 (default 5008): --port=N\n'

data=$HOME/.qor-tavo
if [ "$(stat -c %a "$data" 2>/dev/null)" != 700 ]; then
  fail "data directory $data missing or not mode 700"
fi

# A changed screen mode must survive the reset; the picture paths must not.
mkdir -p "$data"
printf '[gerenal]\nfirststart = 0\nscreenmode = 2\ndefaultlogo = /x.jpg\n' >"$data/server.cfg"
run server-new-config $'Y\n' "$server" --new-config
expect server-new-config 'Qor TAVO Server\n\nYou want really create a new config? [yes/no (ENTER: no)] \nconfig update!\n'
printf '\xef\xbb\xbf\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \nfirststart = 0\nscreenmode = 2\nupdatehost = \nservicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n' >"$work/server.cfg.expected"
if ! cmp -s "$work/server.cfg.expected" "$data/server.cfg"; then
  fail "server.cfg after --new-config"
  od -c "$data/server.cfg" >&2 || true
fi

run server-new-config-no $'\n' "$server" --new-config
expect server-new-config-no 'Qor TAVO Server\n\nYou want really create a new config? [yes/no (ENTER: no)] \n'

run controller-info "" "$controller" --info
expect controller-info 'Qor TAVO Controller\nVersion 0.2.3 build 52-657\n\n'
if [ ! -s "$data/config.cfg" ]; then
  fail "controller did not write config.cfg"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all console checks passed"
