#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet:
# those for building, installing and the demo, and with --tests also those only the tests
# and benchmarks need. Recommended packages are left out. Does nothing (and asks for
# nothing) when all of them are there.
#
#   deps.sh [--tests] [PACKAGE...]      (PACKAGE: further Debian packages a script needs)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
withtests=0
extra=()
for argument in "$@"; do
    case "$argument" in
        --tests) withtests=1 ;;
        -*) echo "deps: unknown option $argument" >&2; exit 2 ;;
        *) extra+=("$argument") ;;
    esac
done

# The list up to the "tests only" line, or all of it.
mapfile -t packages < <(awk -v all="$withtests" '/^## tests only/ { if (!all) exit } { print }' "$here/packages.txt" \
    | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d')
packages+=("${extra[@]}")

# One query for all: the packages dpkg knows as installed (architecture suffix dropped).
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null \
    | awk '$2 == "installed" { sub(/:.*/, "", $1); print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: all ${#packages[@]} Debian packages are installed"
    exit 0
fi

echo "deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps: not root and no sudo; install them by hand" >&2; exit 1; }
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
