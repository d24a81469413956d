#!/usr/bin/env bash
# Builds the Debian package into a temporary folder and checks it without installing it:
# the control fields and the file list, lintian, the programs unpacked with dpkg -x (their
# console answers, and that every option and setting they know is in their manual page),
# the user units, the desktop entries, the manual pages and the icon sizes.
#
# Usage: check_package.sh BUILD_DIR VERSION CPACK_COMMAND
set -uo pipefail
build_dir=$(cd "$1" && pwd)
version=$2
cpack=${3:-cpack}
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
section() { echo "--- $*"; }

section "package"
if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
deb="$work/out/qortavo_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls -l "$work/out" >&2
  echo "FAIL: no package named qortavo_${version}_${arch}.deb" >&2
  exit 1
fi
echo "built $(basename "$deb")"

section "dpkg-deb --info"
dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb --info failed"
for line in " Package: qortavo" " Version: $version" " Architecture: $arch" \
    " Section: x11" " Priority: optional"; do
  grep -qxF -- "$line" "$work/info" || fail "control field missing: '$line'"
done
grep -qE '^ Maintainer: [^<]+ <[^@ ]+@[^> ]+>$' "$work/info" || fail "no maintainer with an address"
grep -qE '^ Description: .{10,}$' "$work/info" || fail "no short description"
# The long description: the lines after Description that start with two blanks.
long_lines=$(sed -n '/^ Description:/,/^ [A-Z][A-Za-z-]*:/p' "$work/info" | grep -c '^  ')
[ "$long_lines" -ge 3 ] || fail "long description has $long_lines lines"
for file in control md5sums; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +$file" "$work/info" || fail "control archive lacks $file"
done
depends=$(dpkg-deb --field "$deb" Depends)
# The run-time data the programs need besides their libraries.
for package in fonts-liberation2 adwaita-icon-theme; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done

section "dpkg-deb --contents"
dpkg-deb --contents "$deb" >"$work/contents" || fail "dpkg-deb --contents failed"
awk '$1 !~ /^d/ { print $6 }' "$work/contents" | sort >"$work/files"
{
  echo ./usr/bin/qortavo-controller
  echo ./usr/bin/qortavo-server
  echo ./usr/lib/systemd/user/qortavo-server-headless.service
  echo ./usr/lib/systemd/user/qortavo-server.service
  echo ./usr/share/applications/qortavo-controller.desktop
  echo ./usr/share/applications/qortavo-server.desktop
  echo ./usr/share/doc/qortavo/README.md
  echo ./usr/share/doc/qortavo/changelog.gz
  echo ./usr/share/doc/qortavo/copyright
  for size in 16 22 24 32 48 64 128 256; do
    echo "./usr/share/icons/hicolor/${size}x${size}/apps/qortavo.png"
  done
  echo ./usr/share/icons/hicolor/scalable/apps/qortavo.svg
  echo ./usr/share/man/man1/qortavo-controller.1.gz
  echo ./usr/share/man/man1/qortavo-server.1.gz
} | sort >"$work/expected-files"
diff -u "$work/expected-files" "$work/files" >"$work/files.diff" ||
  { cat "$work/files.diff" >&2; fail "the package's file list differs from the expected one"; }
awk '$2 != "root/root" { print }' "$work/contents" | grep . && fail "entries not owned by root"
awk '$1 !~ /^d/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print }' "$work/contents" | grep . &&
  fail "programs without mode 0755"
awk '$1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { print }' "$work/contents" |
  grep . && fail "data files without mode 0644"

section "lintian"
lintian --pedantic --display-info "$deb" >"$work/lintian" 2>"$work/lintian.err"
lintian_status=$?
cat "$work/lintian"
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2
if grep -q '^E: ' "$work/lintian" || [ $lintian_status -ne 0 ]; then
  fail "lintian reports errors (status $lintian_status)"
fi
echo "lintian: $(grep -c '^E: ' "$work/lintian") errors, $(grep -c '^W: ' "$work/lintian") warnings"

section "dpkg -x"
root="$work/root"
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
home="$work/home"
mkdir -p "$home"

# Runs an unpacked program without a screen in the empty home; stdout, stderr, status.
run_program() {  # name, program, arguments...
  local name=$1 program=$2
  shift 2
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
    "$root/usr/bin/$program" "$@" >"$work/$name.out" 2>"$work/$name.err")
  echo $? >"$work/$name.status"
}
# Compares one run's output, error output and status with what is expected.
expect_run() {  # name, expected start of stdout (printf format), whole or prefix
  local name=$1 expected=$2 match=$3
  local status
  status=$(cat "$work/$name.status")
  [ "$status" = 0 ] || fail "$name: exit status $status"
  [ -s "$work/$name.err" ] && fail "$name: error output: $(cat "$work/$name.err")"
  printf "$expected" >"$work/$name.expected"
  if [ "$match" = whole ]; then
    cmp -s "$work/$name.expected" "$work/$name.out" ||
      fail "$name: got '$(cat "$work/$name.out")'"
  else
    cmp -s -n "$(stat -c %s "$work/$name.expected")" "$work/$name.expected" "$work/$name.out" ||
      fail "$name: got '$(cat "$work/$name.out")'"
  fi
}
run_program server-help qortavo-server --help
run_program server-info qortavo-server --info
run_program controller-help qortavo-controller --help
run_program controller-info qortavo-controller --info
expect_run server-help 'Qor TAVO Server\n\nEnter:\nClear Config: --new-config\nAll progam info: --info\n' prefix
expect_run controller-help 'Qor TAVO Controller\n\nEnter:\nFastconnect: --connect=[HOSTNAME/IP]\nClear Config: --new-config\nAll progam info: --info\n' prefix
expect_run server-info "Qor TAVO Server\nVersion $version build 2-34\n\n" whole
expect_run controller-info "Qor TAVO Controller\nVersion $version build 52-657\n\n" whole
for program in server controller; do cat "$work/$program-help.out"; done

# Every library the programs load comes from a package the package depends on.
for program in qortavo-server qortavo-controller; do
  for soname in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # "package:arch[, package:arch]: path" per file of that name.
    owners=$(dpkg-query -S "*/$soname" 2>/dev/null | grep -v '^diversion' |
      sed 's/: \/.*//; s/, /\n/g' | sed 's/:.*//' | sort -u)
    found=no
    for owner in $owners; do
      [[ ", $depends," == *", $owner"[\ ,]* ]] && found=yes
    done
    [ $found = yes ] || fail "$program needs $soname (from: ${owners//$'\n'/ }) but Depends lacks it"
  done
done

section "manual pages"
for page in qortavo-server qortavo-controller; do
  file="$root/usr/share/man/man1/$page.1.gz"
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  # Wide and without hyphenation, so that no option is cut in two.
  MANWIDTH=250 man --nh --nj -l "$file" >"$work/$page.txt" 2>/dev/null ||
    fail "man -l $page failed"
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION FILES "EXIT STATUS" EXAMPLES; do
    grep -qx "$heading" "$work/$page.txt" || fail "man $page has no $heading section"
  done
done
# Every option a program lists in its help and every key it writes into its configuration
# file have an entry in its page.
for program in server controller; do
  page="$work/qortavo-$program.txt"
  for option in $(grep -o -- '--[a-z][a-z-]*' "$work/$program-help.out" | sort -u); do
    # An entry of its own: the option starts a line of the page, alone or in a list.
    grep -qE -- "^ *([^ ]+, )*$option([=, ]|\$)" "$page" ||
      fail "qortavo-$program(1) does not describe $option"
  done
done
for pair in server:server.cfg controller:config.cfg; do
  program=${pair%%:*}
  config="$home/.qor-tavo/${pair#*:}"
  [ -s "$config" ] || { fail "$program wrote no ${pair#*:}"; continue; }
  for key in $(sed -n 's/^\([a-z][a-z0-9]*\) = .*/\1/p' "$config"); do
    grep -qE "^ *$key( |,|$)" "$work/qortavo-$program.txt" ||
      fail "qortavo-$program(1) does not describe the setting $key"
  done
done

section "systemd-analyze verify"
units="$root/usr/lib/systemd/user"
declare -A wanted_by=([qortavo-server.service]=graphical-session.target
                      [qortavo-server-headless.service]=default.target)
declare -A option=([qortavo-server.service]=--fullscreen
                   [qortavo-server-headless.service]=--headless)
mkdir -p "$work/units" "$work/run"
chmod 700 "$work/run"
for unit in "${!wanted_by[@]}"; do
  file="$units/$unit"
  grep -qx "ExecStart=/usr/bin/qortavo-server ${option[$unit]}" "$file" ||
    fail "$unit: ExecStart is $(grep '^ExecStart=' "$file")"
  for line in Restart=on-failure "WantedBy=${wanted_by[$unit]}"; do
    grep -qx "$line" "$file" || fail "$unit lacks $line"
  done
  # The program is checked where the package unpacked it.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$file" >"$work/units/$unit"
done
[ -x "$root/usr/bin/qortavo-server" ] || fail "the units' program is not executable"
# A user manager of its own: runtime folder and home in the work folder; the manual page
# named by Documentation= is looked up in the unpacked tree.
verify_output=$(cd "$work" && XDG_RUNTIME_DIR="$work/run" HOME="$home" \
  MANPATH="$root/usr/share/man" systemd-analyze --user verify "$work"/units/*.service 2>&1)
verify_status=$?
[ $verify_status -eq 0 ] && [ -z "$verify_output" ] ||
  fail "systemd-analyze verify (status $verify_status): $verify_output"

section "desktop entries"
for entry in "$root"/usr/share/applications/*.desktop; do
  output=$(desktop-file-validate "$entry" 2>&1) && [ -z "$output" ] ||
    fail "desktop-file-validate $(basename "$entry"): $output"
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$root/usr/bin/$exec_program" ] || fail "$(basename "$entry"): Exec $exec_program not in the package"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "$(basename "$entry"): no icon named $icon"
done

section "icons"
for png in "$root"/usr/share/icons/hicolor/*x*/apps/qortavo.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  # The PNG signature, then the header chunk with width and height as 32-bit big-endian.
  signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
  read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$signature" = 89504e470d0a1a0a ] && [ "${width}x${height}" = "$size" ] ||
    fail "$png is ${width}x${height}, not $size"
done

if [ $failures -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "package checks passed"
