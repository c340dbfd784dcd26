#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the program need.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  clang libclang-rt-14-dev llvm
  libpq-dev postgresql postgresql-client
  libcurl4-openssl-dev libssh2-1-dev libssl-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libwebp-dev
  libboost-json1.81-dev
  qt6-base-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  openssh-client curl xvfb
  systemd dpkg-dev desktop-file-utils logrotate
  prometheus
  proftpd-core proftpd-mod-crypto openssl
  openssh-server python3-asyncssh nginx
  webp imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Services installed here are started by the test script on their own ports, never by the
  # package: where no policy forbids it, a package's own start is refused for the install.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}" || status=$?
  [ -z "$policy" ] || $SUDO rm -f "$policy"
  exit $status
else
  echo "setup: all packages present"
fi
