#!/usr/bin/env bash
# The demo's steps, run inside the sandbox by scripts/demo.sh.
set -uo pipefail
tool=$1; src=$2
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; echo "(exit status $?)"; }

step "$tool" version -s
step "$tool" init
step cat sablewirectl.yaml
step "$tool" sensor status   # no settings on this fresh host yet: refused with status 1

mkdir -p /etc/sablewire
cat > /etc/sablewire/sablewirectl.yaml <<'YAML'
sensor:
  api:
    password: demo-password
  kubernetes:
    distro: k3s
  management_interface:
    name: lo
YAML
chmod 600 /etc/sablewire/sablewirectl.yaml
step "$tool" -v sensor deploy --dry-run
