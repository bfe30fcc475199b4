#!/usr/bin/env bash
# Installs everything Brightwren needs to build, test and run on Debian 12.
# Idempotent: run it as often as you like; it only adds what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev git ca-certificates
  libsqlite3-dev libmodest-dev libcurl4-openssl-dev libre2-dev liburiparser-dev libpsl-dev publicsuffix
  libexpat1-dev zlib1g-dev nlohmann-json3-dev libsimdjson-dev
  libzip-dev zipcmp zipmerge ziptool libxlsxwriter-dev libcpp-httplib-dev libssl-dev
  libcli11-dev libspdlog-dev libfmt-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth xdotool libsecret-1-dev
  chromium nginx-light
  sqlite3 time
)
# The renderer sidecar's browser: the headless build of Chromium costs a
# third of the full browser's CPU per page (the full one stays as fallback).
packages+=(chromium-headless-shell)
# Node 20 may come from elsewhere; take Debian's only when none is installed.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node packages of the front end and the renderer sidecar, when present.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in frontend backend/sidecar; do
  if [ -f "$root/$dir/package.json" ]; then
    (cd "$root/$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
done

# The renderer sidecar's script (backend/sidecar/dist/server.js), where the
# backend's supervisor looks for it.
if [ -f "$root/backend/sidecar/package.json" ]; then
  (cd "$root/backend/sidecar" && npm run build --silent)
fi
