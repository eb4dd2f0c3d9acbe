#!/usr/bin/env bash
# require.sh WHAT CHECK -- COMMAND...
#   Runs COMMAND when the shell test CHECK succeeds.  Otherwise prints why and
#   exits 77 (reported by CTest as skipped), or 1 when CI=true, where a missing
#   tool is a failure.
what=$1; check=$2; shift 2
[ "$1" = "--" ] && shift
if ! bash -c "$check" >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "FAILED: $what is missing (CI=true: a missing tool is a failure)" >&2
    exit 1
  fi
  echo "SKIPPED: $what is missing"
  exit 77
fi
exec "$@"
