#!/usr/bin/env bash
# regress.sh BINARY SEEDS [DICT]
#   Runs a fuzz target over its committed corpus, then a short fixed-seed run
#   of mutations from it.  Fails, showing the report, on any finding.  New inputs
#   go to a temporary folder, never into the committed corpus.
set -euo pipefail
bin=$(realpath "$1"); seeds=$(realpath "$2"); dict=${3:+$(realpath "$3")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
args=(-seed=1 -runs="${FUZZ_REGRESSION_RUNS:-3000}" -timeout=10 -rss_limit_mb=2048
      -artifact_prefix="$work/" -print_final_stats=1)
[ -n "$dict" ] && args+=(-dict="$dict")
if ! TMPDIR="$work" "$bin" "${args[@]}" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
  cat "$work/log"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] && { echo "finding: $f"; od -A d -t x1 "$f" | head -40; }
  done
  exit 1
fi
grep -E "stat::number_of_executed_units|Done" "$work/log" || true
