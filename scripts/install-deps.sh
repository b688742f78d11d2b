#!/usr/bin/env bash
# Installs every Debian package Morvane needs to build, test and run.
# Skips what is present; uses sudo when not root.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config make git ccache
  libgtest-dev libgmock-dev googletest
  libzmq3-dev libcurl4-openssl-dev libzip-dev libssl-dev openssl ca-certificates xxd
  nanopb libnanopb-dev python3-protobuf protobuf-compiler libstb-dev libmsgpack-cxx-dev libmsgpack-dev
  libsdl2-dev libsdl2-mixer-dev libimgui-dev libgl1-mesa-dri libgl1-mesa-dev
  # GTK for the tray icon and the file dialog; dbus-daemon for the tray's tests (a private bus each).
  # Not dbus-x11: its autolaunch would start a stray session bus for every sound server a test starts.
  libgtk-3-dev libayatana-appindicator3-dev dbus
  # The desktop's real-time service and what it needs: the system bus client library, polkit (which
  # decides for it) and RealtimeKit itself (its tests run both on a private system bus).
  libdbus-1-dev polkitd rtkit
  libx11-dev libxdamage-dev libxi-dev libxtst-dev libxext-dev libxres-dev libxss-dev libxcb1-dev libxcb-res0-dev libudev-dev libpulse-dev
  librust-blake3-dev
  fonts-noto-core fonts-dejavu-core
  xvfb xauth x11-utils openbox pulseaudio pulseaudio-utils espeak-ng sox lame b3sum socat imagemagick
  xdotool xinput procps util-linux x11-xkb-utils
)

. "$(dirname "${BASH_SOURCE[0]}")/apt-missing.sh"
apt_install_missing install-deps "${PKGS[@]}"
