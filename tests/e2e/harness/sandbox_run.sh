#!/bin/sh
# Runs commands on a throw-away copy of this host. Called as the first process of fresh mount and PID
# namespaces (unshare --mount --pid --fork --kill-child --mount-proc, optionally --net), it builds a new root
# on tmpfs: copy-on-write layers over the system trees (the paths the tool manages hidden there, empty),
# empty file systems over /data, /tmp and /dev/shm, /dev /proc /sys, and only the host directories the caller names. Nothing the
# commands do reaches the host outside those named directories, and every process they leave behind dies
# with the namespace.
#
#   sandbox_run.sh WORK STAGE CWD -- command args...   make the host, run one command, end
#   sandbox_run.sh --hold WORK STAGE CWD               make the host, then wait until standard input ends
#   sandbox_run.sh --exec OUT CWD -- command args...   run one command of a held sandbox (through nsenter)
#
# WORK is the caller's empty work directory (its "out" directory, when present, holds the captured "stdin",
# "stdout", "stderr", "after" and "status" files; without it the command runs interactively); STAGE a tree
# of files copied over the new root; CWD the working directory. WORK and CWD stay the host's own directories.
# Environment, each list one path a line:
#   SW_SANDBOX_KEEP_RO, SW_SANDBOX_KEEP  more host directories visible at their own path (read-only, writable)
#   SW_SANDBOX_REMOVE                    paths removed before the command, taken literally
#   SW_SANDBOX_NET=1                     bring loopback up (with unshare --net)
#   SW_SANDBOX_AFTER                     shell commands run after the command; output in out/after
# Inside, /run/sablewire-test-sandbox lists the sandbox's own directories, for the stand-ins.
# Exit status 125 with a "sandbox:" message means the sandbox itself could not be made.
# shellcheck disable=SC2015 # "a && b || die": die is meant to run when either fails
set -uf
caller_path=${PATH:-}
PATH=/usr/sbin:/usr/bin:/sbin:/bin

die() {
  echo "sandbox: $*" >&2
  exit 125
}

# Copy-on-write layers over these trees; the sandbox's own empty file systems at /data and /tmp.
layered="/etc /opt /root /run /usr /var"
owned="/data /tmp"
# What the installers, stop, purge and migration write or remove: empty directories whatever the host holds.
fresh="/etc/cni /etc/rancher /etc/runit /etc/sablewire /etc/systemd/system
/opt/cni /opt/oskava /opt/sablewire
/run/cloud-init /run/flannel /run/k3s /run/netns
/usr/local/bin /usr/local/lib/systemd
/var/lib/cni /var/lib/kubelet /var/lib/rancher /var/log/containers /var/log/pods /var/oskava"

# An absolute path without empty, "." or ".." parts (so "/" itself does not qualify).
plain() {
  case "$1" in /*) ;; *) return 1 ;; esac
  case "$1/" in *//* | */./* | */../*) return 1 ;; esac
  return 0
}

# In a tree the sandbox owns (layered or its own).
sandboxed() {
  for t in $layered $owned; do
    case "$1" in "$t" | "$t"/*) return 0 ;; esac
  done
  return 1
}

# One path lies in the other (or they are the same).
overlaps() {
  case "$1/" in "$2"/*) return 0 ;; esac
  case "$2/" in "$1"/*) return 0 ;; esac
  return 1
}

# Runs the command with the captured files of OUT (or interactively), then the after-commands.
run_command() {
  out=$1
  shift
  after=${SW_SANDBOX_AFTER:-}
  unset SW_SANDBOX_AFTER SW_SANDBOX_KEEP SW_SANDBOX_KEEP_RO SW_SANDBOX_NET SW_SANDBOX_REMOVE
  PATH=$caller_path
  if [ -d "$out" ]; then
    "$@" <"$out/stdin" >"$out/stdout" 2>"$out/stderr"
    status=$?
    if [ -n "$after" ]; then
      sh -c "$after" >"$out/after" 2>&1 </dev/null
    fi
    # Written last: its absence tells the caller the sandbox failed before or around the command.
    echo "$status" >"$out/status"
  else
    "$@"
    status=$?
  fi
  exit "$status"
}

mode=run
case "${1:-}" in
  --hold) mode="hold"; shift ;;
  --exec) mode="exec"; shift ;;
esac

if [ "$mode" = exec ]; then
  [ $# -ge 3 ] && [ "$3" = -- ] || die "usage: sandbox_run.sh --exec OUT CWD -- command args..."
  out=$1; cwd=$2
  shift 3
  plain "$out" && [ -d "$out" ] || die "the output directory \"$out\" is not an existing absolute path"
  cd "$cwd" || die "cannot enter $cwd"
  run_command "$out" "$@"
fi

if [ "$mode" = hold ]; then
  [ $# -eq 3 ] || die "usage: sandbox_run.sh --hold WORK STAGE CWD"
else
  [ $# -ge 4 ] && [ "$4" = -- ] || die "usage: sandbox_run.sh WORK STAGE CWD -- command args..."
fi
work=$1; stage=$2; cwd=$3
shift 3
[ "$mode" = run ] && shift

# A failed mkdtemp leaves an empty name: without this check the layers would land at the host's root.
plain "$work" && [ -d "$work" ] || die "the work directory \"$work\" is not an existing absolute path"
case "$work" in *[!A-Za-z0-9/._+-]*) die "the work directory \"$work\" has characters mount options cannot hold" ;; esac
[ -z "$stage" ] || { plain "$stage" && [ -d "$stage" ]; } || die "the stage directory \"$stage\" does not exist"
plain "$cwd" && [ -d "$cwd" ] || die "the working directory \"$cwd\" is not an existing absolute path"

# Host directories that stay visible: read-only ones first, then the writable ones (the work and working
# directories among them), each list parents before children.
keeps=
add_keeps() {
  while IFS= read -r p; do
    [ -z "$p" ] || keeps="$keeps$1 $p
"
  done <<EOF
$2
EOF
}
add_keeps ro "${SW_SANDBOX_KEEP_RO:-}"
add_keeps rw "$work
$cwd
${SW_SANDBOX_KEEP:-}"
while IFS= read -r k; do
  [ -n "$k" ] || continue
  p=${k#* }
  plain "$p" || die "cannot keep \"$p\": not an absolute path without . or .. parts"
done <<EOF
$keeps
EOF

layers=$work/layers
root=$work/root
mkdir -p "$layers" "$root" || die "cannot create $layers and $root"
mount -t tmpfs -o mode=0700 sablewire-layers "$layers" || die "cannot mount tmpfs on $layers"
mount -t tmpfs -o mode=0755 sablewire-root "$root" || die "cannot mount tmpfs on $root"
dirs="$root/.old $root/dev $root/proc $root/sys $root/data"
for t in $layered; do dirs="$dirs $root$t $layers${t}.up $layers${t}.work"; done
# shellcheck disable=SC2086 # the work directory holds no blanks (checked above)
mkdir -p $dirs && mkdir -m 1777 "$root/tmp" || die "cannot lay out the new root in $root"
# The host's top-level links (bin -> usr/bin and the like) as they are.
links=
set +f
for e in /*; do
  [ -L "$e" ] && links="$links $e"
done
set -f
if [ -n "$links" ]; then
  # shellcheck disable=SC2086 # top-level names
  cp -P $links "$root/" || die "cannot copy the top-level links"
fi
for d in /dev /proc /sys; do
  mount --rbind "$d" "$root$d" || die "cannot bind $d"
done
# The managed paths the host has are hidden by opaque directories in the layer above: they look empty
# and stay ordinary directories, which the tool removes as it would on a real host (a file system mounted
# there could not be removed).
opaque=
for p in $fresh; do
  for t in $layered; do
    case "$p" in "$t"/*) ;; *) continue ;; esac
    if [ -d "$p" ] && [ ! -L "$p" ]; then
      mkdir -p "$layers$t.up${p#"$t"}" || die "cannot hide $p"
      opaque="$opaque $layers$t.up${p#"$t"}"
    fi
  done
done
if [ -n "$opaque" ]; then
  # shellcheck disable=SC2086 # the work directory holds no blanks (checked above)
  python3 -c 'import os, sys
for p in sys.argv[1:]: os.setxattr(p, "trusted.overlay.opaque", b"y")' $opaque || die "cannot hide the managed paths"
fi
for t in $layered; do
  [ -d "$t" ] || continue
  mount -t overlay sablewire-overlay -o "lowerdir=$t,upperdir=$layers$t.up,workdir=$layers$t.work" "$root$t" ||
    die "cannot put a copy-on-write layer over $t"
done
cd "$root" && pivot_root . .old || die "cannot switch to the new root"
cd / || die "cannot enter the new root"
if [ -d /dev/shm ]; then
  mount -t tmpfs -o mode=1777,nosuid,nodev sablewire-shm /dev/shm || die "cannot mount a private /dev/shm"
fi
# From here on, absolute links resolve inside the new root; the host's stays reachable at /.old only until
# the kept directories are bound.
kept_ro=
while IFS= read -r k; do
  [ -n "$k" ] || continue
  how=${k%% *}; p=${k#* }
  if [ "$how" = ro ]; then
    # A read-only directory inside one already kept comes with it.
    skip=
    while IFS= read -r q; do
      [ -n "$q" ] || continue
      case "$p/" in "$q"/*) skip=1 ;; esac
    done <<EOF
$kept_ro
EOF
    [ -z "$skip" ] || continue
    kept_ro="$kept_ro
$p"
  fi
  [ -d "$p" ] || mkdir -p "$p" || die "cannot create $p in the sandbox"
  if [ "$how" = ro ]; then
    mount --bind -o ro "/.old$p" "$p" || die "cannot make $p visible read-only"
  else
    mount --bind "/.old$p" "$p" || die "cannot make $p visible"
  fi
done <<EOF
$keeps
EOF
umount -l /.old && rmdir /.old || die "cannot let go of the host's root"

missing=
for p in $fresh; do
  if [ -L "$p" ]; then
    rm -f "$p" || die "cannot remove the link $p"
    missing="$missing $p"
  elif [ -e "$p" ]; then
    [ -z "$(ls -A "$p")" ] || die "$p was not hidden"
  else
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086 # fixed paths
  mkdir -p $missing || die "cannot create the empty directories"
fi
# The stand-in service managers start a service only where this file exists, and only an executable in
# one of the directories it lists: the sandbox's own, which hold nothing of the host's.
# shellcheck disable=SC2086 # fixed paths
printf '%s\n' $fresh $owned >/run/sablewire-test-sandbox || die "cannot write /run/sablewire-test-sandbox"
if [ "${SW_SANDBOX_NET:-0}" = 1 ]; then
  ip link set lo up || die "cannot bring loopback up"
fi

# Files the test placed on the host.
if [ -n "$stage" ]; then
  set +f
  for f in "$stage"/* "$stage"/.[!.]*; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      cp -a "$stage/." / || die "cannot place the staged files"
      break
    fi
  done
  set -f
fi

# Removals, taken literally: only clean absolute paths inside the sandbox's trees, after links are
# resolved, and never a kept host directory or anything around one.
if [ -n "${SW_SANDBOX_REMOVE:-}" ]; then
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    plain "$p" || die "refusing to remove \"$p\": not an absolute path without . or .. parts"
    parent=$(realpath -m -- "${p%/*}/") || die "cannot resolve $p"
    resolved=${parent%/}/${p##*/}
    sandboxed "$resolved" || die "refusing to remove \"$p\": $resolved is outside the sandbox's trees"
    while IFS= read -r k; do
      [ -n "$k" ] || continue
      kp=${k#* }
      ! overlaps "$resolved" "$kp" || die "refusing to remove \"$p\": the host's $kp is visible there"
    done <<EOF
$keeps
EOF
    rm -rf --one-file-system -- "$resolved" || die "cannot remove $p"
  done <<EOF
$SW_SANDBOX_REMOVE
EOF
fi

cd "$cwd" || die "cannot enter $cwd"
if [ "$mode" = hold ]; then
  : >"$work/out/ready" || die "cannot write $work/out/ready"
  # The caller holds the other end of standard input; when it closes (or the caller dies), the sandbox ends.
  while read -r _; do :; done
  exit 0
fi
run_command "$work/out" "$@"
