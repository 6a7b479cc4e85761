#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Kelo Desktop:
# the Debian packages not yet installed, then the page's npm packages from the lockfile.
set -euo pipefail
cd "$(dirname "$0")/.."

paquets=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-dev
  libssh-dev libssl-dev libsodium-dev libbrotli-dev libre2-dev libicu-dev libsecret-1-dev libnotify-dev
  libfmt-dev libarchive-dev zlib1g-dev libgtest-dev libgmock-dev brotli
  python3 openssl openssh-server openssh-client minisign
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver python3-gi
  openbox xdotool x11-utils  # a window manager and real X input for the drag-region checks
  libfyaml-dev libyaml-cpp-dev  # only for bench/yaml.sh, which measures them beside libyaml
  clang-16 libclang-rt-16-dev  # libFuzzer and the sanitizers' runtimes, for bench/fuzz.sh
)
manquants=()
for paquet in "${paquets[@]}"; do
  dpkg-query -W -f='${Status}' "$paquet" 2>/dev/null | grep -q 'install ok installed' || manquants+=("$paquet")
done
if ((${#manquants[@]})); then
  echo "Installation des paquets manquants : ${manquants[*]}"
  sudo_si_besoin=()
  [ "$(id -u)" -ne 0 ] && sudo_si_besoin=(sudo)
  "${sudo_si_besoin[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_si_besoin[@]}" apt-get install -y -qq --no-install-recommends "${manquants[@]}"
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_si_besoin=()
  [ "$(id -u)" -ne 0 ] && sudo_si_besoin=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_si_besoin[@]}" apt-get install -y -qq nodejs npm
fi

# npm ci again whenever the lockfile changed since the packages were installed, not only when none are.
if [ -f front/package-lock.json ] && ! cmp -s front/package-lock.json front/node_modules/.kelo-lockfile; then
  (cd front && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.kelo-lockfile)
fi
