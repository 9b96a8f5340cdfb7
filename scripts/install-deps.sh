#!/bin/sh
# Installs every Debian package the build, the tests and CI need. Idempotent.
set -eu
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
PKGS="build-essential cmake ninja-build ccache git python3 python3-yaml pkg-config
 qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-svg-dev qt6-httpserver-dev
 libqt6websockets6 libqt6httpserver6 libqt6svg6 qt6-qpa-plugins
 qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev qtkeychain-qt6-dev libssl-dev libicu-dev
 libgtest-dev libgmock-dev googletest libbenchmark-dev
 clang-14 libclang-rt-14-dev lld
 dbus dbus-x11 gnome-keyring libsecret-tools openssl curl
 xvfb xauth xdotool fonts-dejavu-core
 qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
 gstreamer1.0-nice gstreamer1.0-pulseaudio gstreamer1.0-pipewire libgstreamer1.0-dev
 libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev libxcb-ewmh-dev
 qt6-image-formats-plugins libjpeg62-turbo-dev fonts-noto-color-emoji xdg-utils
 libqrencode-dev libzxing-dev python3-dbusmock libglib2.0-dev
 g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
