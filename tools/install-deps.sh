#!/usr/bin/env bash
# Installs the Debian 12 packages Vireo needs to build, run and test. Skips apt when all are present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-multimedia-dev qt6-svg-dev qt6-websockets-dev qt6-5compat-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qt5compat-graphicaleffects qml6-module-qtmultimedia
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qcoro-qt6-dev libsqlitecpp-dev libsqlite3-dev nlohmann-json3-dev libtag1-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg libchromaprint-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libavformat-dev libavcodec-dev libavutil-dev minidlna
  fonts-dejavu-core xvfb xauth sqlite3 curl wrk nginx-light openssl
  playerctl zbar-tools imagemagick libxcb1-dev strace pulseaudio
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# dbus is already on Debian; naming it would upgrade it, so only check for the session tool.
command -v dbus-run-session >/dev/null 2>&1 || missing+=(dbus-daemon)
# The end-to-end test quits Vireo through MPRIS with dbus-send.
command -v dbus-send >/dev/null 2>&1 || missing+=(dbus-bin)
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
