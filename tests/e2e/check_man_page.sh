#!/bin/sh
# The manual page renders with man(1) without warnings and names what operators look for.
set -u
page="$1"
warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null)
out=$(MANWIDTH=100 man -l "$page" 2>/dev/null) || { echo "man failed: $warnings"; exit 1; }
status=0
if [ -n "$warnings" ]; then echo "man warns: $warnings"; status=1; fi
for want in 'sablewirectl sensor support-bundle' 'sablewirectl preflight' '--skip-preflight' 'EXIT STATUS'; do
  printf '%s\n' "$out" | grep -q -F -- "$want" || { echo "missing: $want"; status=1; }
done
[ $status = 0 ] || printf '%s\n' "$out"
exit $status
