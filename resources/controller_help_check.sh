#!/usr/bin/env bash
# Checks that the built help document opens in ordinary PDF tools: pdfinfo reads it as A4 with
# more than one page, pdftoppm renders every page, and the text of the main chapters is in it.
set -euo pipefail
pdf=${1:?usage: controller_help_check.sh <conhelp.pdf>}

info=$(pdfinfo "$pdf")
echo "$info"
pages=$(awk '/^Pages:/ {print $2}' <<<"$info")
if [ -z "$pages" ] || [ "$pages" -lt 2 ]; then
  echo "FAIL: expected several pages, pdfinfo says '${pages}'" >&2
  exit 1
fi
if ! grep -q '^Page size:.*(A4)' <<<"$info"; then
  echo "FAIL: pages are not A4" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pdftoppm -r 20 -png "$pdf" "$out/page"
rendered=$(find "$out" -name 'page*.png' -size +0 | wc -l)
if [ "$rendered" -ne "$pages" ]; then
  echo "FAIL: pdftoppm rendered $rendered of $pages pages" >&2
  exit 1
fi

if command -v pdftotext >/dev/null; then
  text=$(pdftotext -layout "$pdf" -)
  for phrase in "Connecting to a display server" "Enter Hostname or IP" "The buttons" \
                "Get Machine Infos" "Countdown on display" "EEFF00" "FF2200" \
                "3840 x 2160" "Service mode" "--ssk_nvt"; do
    if ! grep -qF -- "$phrase" <<<"$text"; then
      echo "FAIL: the text \"$phrase\" is missing" >&2
      exit 1
    fi
  done
fi
echo "OK: $pages A4 pages, all rendered"
