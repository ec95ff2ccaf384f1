#!/usr/bin/env bash
# Sets Fernhollow up on a Debian 12 machine: installs the Debian packages it needs, builds it
# (Release, into build/), installs the plug-ins into the per-user folders that Linux hosts
# scan (~/.clap, ~/.vst3, ~/.lv2) and the programs into ~/.local/bin, and then shows the
# installed plug-in at work.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

step() { printf '\n== %s\n' "$*"; }

step "Debian packages"
bash scripts/deps.sh

step "Build (Release, build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"

step "Install into $HOME"
cmake --install build --prefix "$HOME"
bindir="$HOME/.local/bin"
for installed in "$HOME/.clap/Fernhollow.clap" "$HOME/.vst3/Fernhollow.vst3" "$HOME/.lv2/Fernhollow.lv2" \
                 "$bindir/fernhollow" "$bindir/fernhollow-render"; do
    [ -e "$installed" ] && echo "  $installed"
done
case ":$PATH:" in
    *":$bindir:"*) ;;
    *) echo "  note: $bindir is not on your PATH; add it to run fernhollow and fernhollow-render by name" ;;
esac

step "The installed plug-in, loaded through Fernhollow's own CLAP host"
# >>> TO BE COMPLETED: describe step <<<
# Loads ~/.clap/Fernhollow.clap and prints its descriptor, audio ports and parameters with
# their texts. The renderer's describe option is not there yet; until it is, this says so.
if [ -x "$bindir/fernhollow-render" ] && "$bindir/fernhollow-render" --help 2>&1 | grep -q -- '--describe'; then
    "$bindir/fernhollow-render" --describe
else
    echo "  (not available yet: fernhollow-render has no --describe option)"
fi

# >>> TO BE COMPLETED: demo render <<<
# Renders /usr/share/sonic-pi/samples/loop_garzul.flac (sonic-pi-samples) through the
# installed plug-in.

step "Done"
echo "Open your host and rescan plug-ins: Fernhollow is in ~/.clap, ~/.vst3 and ~/.lv2."
