#!/bin/sh
# Runs the feed's throughput benchmark on a private broker of its own.
#   bench/amqp/amqp_bench.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
dir=$(mktemp -d)
trap 'sh "$root/tests/broker/broker.sh" stop "$dir/node"' EXIT
sh "$root/tests/broker/broker.sh" start "$dir/node" >/dev/null
TAPEWATCH_BROKER_DIR="$dir/node" "$build/bench/amqp/amqp_bench"
