#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so a suite that takes
# the product's fixed core ports (19091, 13808, 13809) or routes everything to 127.0.0.1 meets
# neither a running app, nor a second test run, nor what either leaves in TIME_WAIT, and no packet
# of it can leave the machine. Without the privilege for a namespace the command runs in the
# machine's own network (CTest then serialises such suites by their resource lock), unless
# LODESTEL_REQUIRE_NETNS is set, which makes that an error.
#   scripts/netns-run.sh <program> [args...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: netns-run.sh <program> [args...]" >&2; exit 2; }
if [ -z "${LODESTEL_IN_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  export LODESTEL_IN_NETNS=1
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
if [ -z "${LODESTEL_IN_NETNS:-}" ] && [ -n "${LODESTEL_REQUIRE_NETNS:-}" ]; then
  echo "netns-run: cannot make a network namespace (needs root or user namespaces)" >&2
  exit 1
fi
exec "$@"
