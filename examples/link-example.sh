#!/usr/bin/env bash
# Links the blink example with the norvel binary given as $1 (default:
# build/norvel) into build/example/ (or the folder given as $2), shows what the linker printed and wrote,
# and checks the HEX file against the one examples/blink/README.md lists.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
norvel="$(cd "$(dirname "${1:-build/norvel}")" && pwd)/$(basename "${1:-build/norvel}")"
out="${2:-$top/build/example}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cd "$top"
rm -f "$out/blink.hex" "$out/blink.mp"
echo "\$ norvel -L examples/blink -o build/example/blink examples/blink/main.o examples/blink/util.o"
"$norvel" -L examples/blink -o "$out/blink" examples/blink/main.o examples/blink/util.o 2>&1
cd "$out"
echo
echo "== build/example/blink.hex"
cat blink.hex
echo
echo "== build/example/blink.mp"
cat blink.mp
sed -n '/^    :/s/^    //p' "$top/examples/blink/README.md" > expected.hex
if cmp -s expected.hex blink.hex; then
  echo "blink.hex is the image examples/blink/README.md shows"
else
  diff expected.hex blink.hex
  exit 1
fi
