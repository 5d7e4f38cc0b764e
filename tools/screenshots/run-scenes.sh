#!/usr/bin/env bash
# The scenes of tools/screenshots.sh: makes the demo music folder, then runs the scene driver
# (the real application shell) under Xvfb with temporary data folders.
set -euo pipefail
out=$1
mkdir -p "$out"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VIREO_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
"$root/tools/screenshots/make-demo-music.sh" "$work/music"
mkdir -p "$work/config" "$work/data"
env -u DBUS_SESSION_BUS_ADDRESS \
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tools/screenshots/vireo-scenes" "$work/music" "$out" 2>"$work/scenes.log" || {
    cat "$work/scenes.log" >&2
    exit 1
  }

# The main window's states (onboarding, scanning, empty, alert, pages, search, menus, playing,
# panel over the blurred window), drawn by the window scenes tool over the real application.
scenes() { # appearance
  local mode=$1
  mkdir -p "$work/scenes-$mode/config" "$work/scenes-$mode/data"
  env -u DBUS_SESSION_BUS_ADDRESS \
    XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/scenes-$mode/data" XDG_CONFIG_HOME="$work/scenes-$mode/config" \
    QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/tests/ui/window/window_scenes" "$out/window" "$mode" \
      >"$work/scenes-$mode.log" 2>&1 || { cat "$work/scenes-$mode.log" >&2; exit 1; }
}
scenes dark
scenes light

# Every side panel and collection page, dark and light, over a demo library (Vireo.Panels).
if [ -x "$build/tests/ui/panels/panel_scenes" ]; then
  mkdir -p "$work/panels/config" "$work/panels/data"
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/panels/data" XDG_CONFIG_HOME="$work/panels/config" \
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/tests/ui/panels/panel_scenes" "$out" >"$work/panels.log" 2>&1 || {
      echo "panel scenes failed:" >&2; tail -20 "$work/panels.log" >&2; exit 1; }
fi
echo "pictures in $out"
