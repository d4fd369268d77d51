#!/usr/bin/env bash
# Links the blink example with the norvel binary given as $1 (default:
# build/norvel) in a scratch folder and compares the HEX file with the one
# examples/blink/README.md shows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
norvel="$(cd "$(dirname "${1:-build/norvel}")" && pwd)/$(basename "${1:-build/norvel}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$norvel" -L "$here/blink" -o blink "$here/blink/main.o" "$here/blink/util.o"
sed -n '/^    :/s/^    //p' "$here/blink/README.md" > expected.hex
if cmp -s expected.hex blink.hex; then
  echo "blink.hex as expected"
else
  diff expected.hex blink.hex
  exit 1
fi
