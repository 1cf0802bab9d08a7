#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with.
# Idempotent: when all packages are present it returns without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git lld
  # tests and benchmarks
  curl libgtest-dev libgmock-dev libbenchmark-dev python3 openssl nlohmann-json3-dev rapidjson-dev locales
  # tests acting as another account: ACLs (setfacl) and a second account (useradd, userdel)
  acl passwd
  # core: HTTP, crypto, database, XML, archives
  libcurl4-openssl-dev libssl-dev libsqlite3-dev sqlite3 libtinyxml-dev libarchive-dev
  # instant messaging: the XMPP client library, and the server the tests run
  libstrophe-dev prosody
  # archive extraction benchmark; PCI device names
  libarchive-tools pci.ids
  # window framework and browser engine
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-image-formats-plugins libgl-dev fonts-noto-cjk
  # Qt's own Chinese texts (dialogs, buttons); the keyboard and X headers Qt's CMake files
  # and the window framework look for
  qt6-translations-l10n libxkbcommon-dev libxcb1-dev
  # desktop integration: opening URLs and folders, the desktop folder
  xdg-utils xdg-user-dirs
  # a real X display with a window manager: the child-window test, bench/idle_cpu.sh
  xvfb openbox
  # torrent engine, and the test seeder's bindings
  libtorrent-rasterbar-dev python3-libtorrent
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
