#!/usr/bin/env bash
# Builds Vireo, makes a small demo music folder with ffmpeg, starts Vireo under Xvfb with
# temporary data folders and writes PNG pictures of every surface into the given folder.
# Usage: tools/screenshots.sh <output folder>
# Later surfaces add their scenes to the list in shoot_scenes (one function each).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <output folder>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$root"
tools/install-deps.sh
VIREO_JOBS=${VIREO_JOBS:-3} tools/build.sh
exec "$root/tools/screenshots/run-scenes.sh" "$out"
