# Run inside a private mount namespace (unshare -m): mount the checkout and /proc into the
# toolchain root and run the command there with a clean environment.
# Usage: enter-root.sh ROOT CHECKOUT RELDIR NENV ENV... COMMAND...
set -e
root=$1; src=$2; rel=$3; nenv=$4; shift 4
envs=("${@:1:nenv}"); shift "$nenv"
mount --make-rprivate / 2>/dev/null || true
mount --bind "$src" "$root/src"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
exec chroot "$root" /usr/bin/env -i "${envs[@]}" /bin/sh -c 'cd "/src/$0" && exec "$@"' "$rel" "$@"
