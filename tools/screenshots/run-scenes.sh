#!/usr/bin/env bash
# The scenes of tools/screenshots.sh (skeleton: the main window in both appearances).
set -euo pipefail
out=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VIREO_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"

shoot() { # appearance name
  local dark=$1 name=$2
  mkdir -p "$work/$name/config/Vireo" "$work/$name/data"
  printf '[General]\nvireo_prefers_dark_mode=%s\n' "$dark" > "$work/$name/config/Vireo/defaults.ini"
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/$name/data" XDG_CONFIG_HOME="$work/$name/config" \
    xvfb-run -a -s "-screen 0 1280x800x24" bash -c "
      '$build/src/app/vireo' >'$work/$name.log' 2>&1 &
      sleep 5
      import -window root '$out/$name.png'
      kill %1"
}
shoot true main-window-dark
shoot false main-window-light

# The main window's states (onboarding, scanning, empty, alert, pages, search, menus, playing,
# panel over the blurred window), drawn by the window scenes tool over the real application.
scenes() { # appearance
  local mode=$1
  mkdir -p "$work/scenes-$mode/config" "$work/scenes-$mode/data"
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/scenes-$mode/data" XDG_CONFIG_HOME="$work/scenes-$mode/config" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/tests/ui/window/window_scenes" "$out/window" "$mode" \
      >"$work/scenes-$mode.log" 2>&1 || { cat "$work/scenes-$mode.log" >&2; exit 1; }
}
scenes dark
scenes light
echo "pictures in $out"
