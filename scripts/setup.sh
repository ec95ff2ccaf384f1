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
# Only what is installed below; scripts/test.sh builds the tests and benchmarks in the same
# folder, reusing all of this.
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DFERNHOLLOW_TESTS=OFF -DFERNHOLLOW_BENCHMARKS=OFF
cmake --build build --parallel "$(nproc)" --target fernhollow_installable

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
"$bindir/fernhollow-render" --describe

step "Demo: a drum loop split into its transients and the rest"
# loop_garzul.flac comes with Debian's sonic-pi-samples (CC0). The stems and the
# spectrograms (made by sox) land in build/demo/.
demo="$root/build/demo"
loop=/usr/share/sonic-pi/samples/loop_garzul.flac
mkdir -p "$demo"
start=$(date +%s.%N)
"$bindir/fernhollow-render" --split --threshold 12dB --release 100ms "$loop" "$demo/loop_garzul.flac"
end=$(date +%s.%N)
seconds=$(soxi -D "$loop")
awk -v s="$seconds" -v a="$start" -v b="$end" \
    'BEGIN { printf "  rendered %.1f s of audio into two stems in %.2f s: %.0f s of audio per second\n", s, b - a, s / (b - a) }'
sox "$loop" -n remix - spectrogram -x 800 -y 257 -z 90 -t "loop_garzul: input" -o "$demo/input.png"
for stem in transients rest; do
    sox "$demo/loop_garzul.$stem.flac" -n remix - spectrogram -x 800 -y 257 -z 90 \
        -t "loop_garzul: $stem (threshold 12dB, release 100ms)" -o "$demo/$stem.png"
done
for made in "$demo"/loop_garzul.*.flac "$demo"/*.png; do
    echo "  $made"
done

step "Done"
echo "Open your host and rescan plug-ins: Fernhollow is in ~/.clap, ~/.vst3 and ~/.lv2."
