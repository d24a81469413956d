#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; the packaging
# adds the icon renderer and the tools that build and check the Debian package.
# Idempotent: packages already present are not touched, and nothing runs when all are there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libgtk-3-dev libx11-dev libturbojpeg0-dev libcurl4-openssl-dev
  libsoup-3.0-dev libjson-glib-dev libmosquitto-dev mosquitto mosquitto-clients openssl
  fonts-liberation2 adwaita-icon-theme
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick python3 poppler-utils netcat-openbsd procps
  clang libclang-rt-14-dev
  python3-websockets chromium chromium-driver python3-selenium
  librsvg2-bin
  dpkg-dev lintian desktop-file-utils systemd man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
