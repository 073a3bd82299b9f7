#!/usr/bin/env bash
# Checks the systemd unit as systemd itself reads it, with the program path pointed at a built
# bridge_client: any warning (an unknown key, a bad value, a missing file) fails the check.
#   packaging/systemd/verify.sh path/to/bridge_client
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s|/usr/bin/bridge_client|$program|" \
  -e "s|EnvironmentFile=/etc/bridge-client/bridge-client.env|EnvironmentFile=$here/bridge-client.env|" \
  "$here/bridge-client.service" >"$dir/bridge-client.service"
grep -q "ExecStart=$program " "$dir/bridge-client.service"
out=$(systemd-analyze verify --man=no "$dir/bridge-client.service" 2>&1) || {
  printf '%s\n' "$out"
  exit 1
}
if [ -n "$out" ]; then
  printf 'systemd-analyze warned:\n%s\n' "$out"
  exit 1
fi
echo "bridge-client.service: verified"
