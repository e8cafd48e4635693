#!/bin/bash
# Installs the SDK into a scratch prefix, builds examples/room_app against the installed package
# in a folder of its own, and runs two copies of it in one room of the room server program.
# Usage: installed_sdk_test.sh BUILD_DIR SOURCE_DIR [CMAKE_CXX_COMPILER_LAUNCHER]
set -euo pipefail
build=$1
source=$2
launcher=${3:-}
scratch=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
cmake -S "$source/examples/room_app" -B "$scratch/app" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" > "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/app" > "$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }

# The server prints its address first; the port is read from that line.
exec 3< <(exec "$build/tools/roomserver/roomserver" --port 0 --media fixed --token example-token 2>/dev/null)
server=$!
read -r -t 20 -u 3 line || { echo "the room server did not start"; exit 1; }
port=${line##*:}
port=${port%%/*}
echo "$line"

"$scratch/app/room_app" 127.0.0.1 "$port" 501 example-token > "$scratch/a.out" &
first=$!
"$scratch/app/room_app" 127.0.0.1 "$port" 502 example-token > "$scratch/b.out" &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
cat "$scratch/a.out" "$scratch/b.out"
grep -q "video of user 502" "$scratch/a.out" && grep -q "message: hello from 502" "$scratch/a.out"
grep -q "video of user 501" "$scratch/b.out" && grep -q "message: hello from 501" "$scratch/b.out"
[ "$status" -eq 0 ] && echo "installed SDK: two applications met"
