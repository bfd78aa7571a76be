# Toolchain discovery and provisioning, sourced by ./run.
#
# Two modes:
#   host  - python3.14 with its headers, a C++20 compiler and CMake are on PATH: use them.
#   root  - otherwise, as root on Debian/Ubuntu: a private Debian testing root, made once with
#           debootstrap and cached outside the checkout; every command runs inside it through
#           `unshare -m` + bind mount + chroot, so nothing stays mounted afterwards.

TOOLCHAIN_PACKAGES="python3.14-dev python3.14-dbg python3.14-venv python3-pytest python3-hypothesis
python3-mypy python3-pip python3-scikit-build-core python3-uvloop python3-wheel g++ cmake ninja-build
valgrind python3-jsonschema python3-websockets python3-selenium chromium chromium-driver python3.15-dev"
# Installed with apt-get once debootstrap has made the root: debootstrap cannot choose between the
# alternatives a dependency of theirs offers (a D-Bus session bus), and leaves them unconfigured.
TOOLCHAIN_APT_ONLY="chromium chromium-driver"

toolchain_root="${MORVANE_TOOLCHAIN_ROOT:-/var/cache/morvane-master/debian-testing}"
toolchain_mode=""

say() { printf '[run] %s\n' "$*" >&2; }
die() { printf '[run] error: %s\n' "$*" >&2; exit 1; }

host_toolchain_ok() {
    command -v python3.14 >/dev/null 2>&1 || return 1
    python3.14 - <<'EOF' >/dev/null 2>&1 || return 1
import os, sysconfig
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
import pytest  # the test command needs it too
EOF
    command -v cmake >/dev/null 2>&1 || return 1
    local cxx="${CXX:-c++}"
    command -v "$cxx" >/dev/null 2>&1 || return 1
    printf '#include <coroutine>\nint main(){}\n' | "$cxx" -std=c++20 -x c++ - -o /dev/null >/dev/null 2>&1
}

# The Debian mirror this machine's apt already uses (deb822 or one-line format).
apt_mirror() {
    if [ -n "${MORVANE_DEBIAN_MIRROR:-}" ]; then printf '%s\n' "$MORVANE_DEBIAN_MIRROR"; return; fi
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk 'tolower($1)=="uris:" {for (i=2;i<=NF;i++) print $i}' \
          | grep -E '/debian/?$' | head -n 1)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
              | awk '$1=="deb" {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' \
              | grep -E '/debian/?$' | head -n 1)
    fi
    [ -n "$uri" ] || die "no Debian mirror found in the apt configuration; set MORVANE_DEBIAN_MIRROR"
    printf '%s\n' "$uri"
}

# The packages debootstrap installs: all but those left to apt-get.
debootstrap_packages() {
    local p
    for p in $TOOLCHAIN_PACKAGES; do
        case " $TOOLCHAIN_APT_ONLY " in *" $p "*) ;; *) printf '%s\n' "$p" ;; esac
    done
}

# apt-get install of the whole package list inside the root (only what is missing is fetched).
root_apt_install() {
    local log="$1"
    root_apt_update || return 1
    in_root_raw sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $(echo $TOOLCHAIN_PACKAGES)" \
        >"$log" 2>&1
}

# apt-get update inside the root. The mirror may serve a fixed snapshot whose Release file is past its
# Valid-Until date; only then is the update tried again without that date check (signatures are
# still checked).
root_apt_update() {
    local log; log=$(mktemp)
    if in_root_raw apt-get update -q >"$log" 2>&1 && ! grep -q 'is expired' "$log"; then rm -f "$log"; return 0; fi
    if grep -q 'is expired' "$log"; then
        say "the mirror's Release file is past its Valid-Until date: updating again without that check"
        rm -f "$log"
        in_root_raw apt-get update -q -o Acquire::Check-Valid-Until=false >/dev/null
        return
    fi
    cat "$log" >&2
    rm -f "$log"
    return 1
}

packages_stamp() { printf '%s\n' $TOOLCHAIN_PACKAGES | sort | sha256sum | cut -c1-16; }

provision_root() {
    local stamp; stamp=$(packages_stamp)
    if [ -f "$toolchain_root/.morvane-ready" ] && [ "$(cat "$toolchain_root/.morvane-ready")" = "$stamp" ]; then
        return 0
    fi
    mkdir -p "$(dirname "$toolchain_root")"
    exec 9>"$toolchain_root.lock"
    flock 9
    if [ -f "$toolchain_root/.morvane-ready" ]; then
        if [ "$(cat "$toolchain_root/.morvane-ready")" != "$stamp" ]; then
            say "toolchain package list changed: installing the missing packages into $toolchain_root"
            local log="$toolchain_root.install.log"
            if ! root_apt_install "$log"; then
                tail -n 30 "$log" >&2
                die "could not install the missing packages into the toolchain root (full log: $log)"
            fi
            rm -f "$log"
            echo "$stamp" >"$toolchain_root/.morvane-ready"
        fi
        exec 9>&-
        return 0
    fi
    if ! command -v debootstrap >/dev/null 2>&1; then
        say "installing debootstrap with apt-get"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null \
            || die "could not install debootstrap"
    fi
    local mirror tmp
    mirror=$(apt_mirror)
    tmp="$toolchain_root.partial"
    rm -rf "$tmp"
    say "provisioning a private Debian testing root with Python 3.14 (once; about 3-5 minutes, 3 GB)"
    say "  into $toolchain_root (override with MORVANE_TOOLCHAIN_ROOT)"
    local t0=$SECONDS
    if ! debootstrap --variant=minbase --include="$(debootstrap_packages | paste -sd, -)" \
            testing "$tmp" "$mirror" >"$tmp.log" 2>&1; then
        tail -n 30 "$tmp.log" >&2
        die "debootstrap failed (full log: $tmp.log)"
    fi
    mkdir -p "$tmp/src"
    if ! (toolchain_root="$tmp" root_apt_install "$tmp.log"); then
        tail -n 30 "$tmp.log" >&2
        die "could not install the rest of the packages into the new toolchain root (full log: $tmp.log)"
    fi
    echo "$stamp" >"$tmp/.morvane-ready"
    rm -rf "$toolchain_root"
    mv "$tmp" "$toolchain_root"
    rm -f "$tmp.log"
    say "toolchain root ready after $((SECONDS - t0)) s"
    exec 9>&-
}

# Run a command inside the root with the checkout at /src; clean environment.
in_root_raw() {
    local env_vars=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                    TERM="${TERM:-dumb}")
    [ -n "${CI:-}" ] && env_vars+=(CI="$CI")
    env_vars+=(MORVANE_HOST_CHECKOUT="$project_dir")  # the checkout's path outside the root, for the demo's file argument
    local v
    for v in MORVANE_BUILD_JOBS HYPOTHESIS_PROFILE PYTEST_ADDOPTS MORVANE_LOOKUP_CACHE MORVANE_WITHOUT MORVANE_HYPOTHESIS_EXAMPLES; do
        [ -n "${!v:-}" ] && env_vars+=("$v=${!v}")
    done
    local rel="${RUN_CWD_REL:-}"
    unshare -m -- bash "$project_dir/tools/enter-root.sh" "$toolchain_root" "$project_dir" "$rel" \
        "${#env_vars[@]}" "${env_vars[@]}" "$@"
}

toolchain_setup() {
    if [ -n "$toolchain_mode" ]; then return; fi
    if [ "${MORVANE_FORCE_ROOT:-}" != 1 ] && host_toolchain_ok; then
        toolchain_mode=host
        return
    fi
    if [ "$(id -u)" = 0 ] && [ -r /etc/os-release ] && grep -qiE '^(ID|ID_LIKE)=.*(debian|ubuntu)' /etc/os-release \
            && command -v unshare >/dev/null 2>&1 && command -v chroot >/dev/null 2>&1; then
        toolchain_mode=root
        provision_root
        return
    fi
    die "no Python 3.14 toolchain found. Install python3.14 with its development headers (Python.h),
      pytest for it, a C++20 compiler (g++ 12+ or clang 16+) and CMake 3.20+, or run as root on a
      Debian or Ubuntu host so that ./run can provision a private toolchain root."
}

# Run a command with the toolchain: inside the root, or directly on the host.
tc() {
    toolchain_setup
    if [ "$toolchain_mode" = root ]; then
        in_root_raw "$@"
    else
        (cd "$project_dir/${RUN_CWD_REL:-}" && MORVANE_SRC="$project_dir" "$@")
    fi
}
