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

# Every side panel and collection page, dark and light, over a demo library (Vireo.Panels).
if [ -x "$build/tests/ui/panels/panel_scenes" ]; then
  mkdir -p "$work/panels/config" "$work/panels/data"
  XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/panels/data" XDG_CONFIG_HOME="$work/panels/config" \
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/tests/ui/panels/panel_scenes" "$out" >"$work/panels.log" 2>&1 || {
      echo "panel scenes failed:" >&2; tail -20 "$work/panels.log" >&2; exit 1; }
fi
echo "pictures in $out"
