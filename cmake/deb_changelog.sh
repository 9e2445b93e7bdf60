#!/bin/sh
# Writes the package's Debian changelog, gzipped without a time stamp, to $2 for version $1. Its date is
# SOURCE_DATE_EPOCH when set, else the commit's, so two builds of one commit write the same bytes.
set -eu
version=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')
printf 'sablewirectl (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Sablewire <support@sablewire.example>  %s\n' \
  "$version" "$version" "$date" | gzip -9n > "$out"
