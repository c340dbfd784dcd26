#!/usr/bin/env bash
# The installation and the Debian packages, from a finished build:
#   cmake --install into a temporary prefix: every file in place, the unit naming the installed
#   program and passing `systemd-analyze verify`, the desktop file valid, the program running;
#   cpack -G DEB: the packages' contents (dpkg-deb -c), their Depends from the shared libraries,
#   the maintainer scripts, and the packaged unit verified against the package's own tree.
# Usage: packaging_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
TMP=$(mktemp -d /tmp/qv-packaging.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "packaging_test: $*" >&2; exit 1; }
has_window=0
[ -x "$BUILD/src/quorvel" ] && has_window=1

# --- cmake --install into a prefix ----------------------------------------------------------
PREFIX="$TMP/prefix"
cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" || { cat "$TMP/install.log"; fail "cmake --install failed"; }
expected=(
  bin/quorvel-headless
  lib/systemd/system/quorvel-headless.service
  lib/systemd/system/quorvel-status.service
  lib/systemd/system/quorvel-status.timer
  lib/sysusers.d/quorvel.conf
  share/quorvel/config.ini.example
  share/doc/quorvel-headless/README.md
)
[ "$has_window" = 1 ] && expected+=(bin/quorvel share/applications/quorvel.desktop
                                    share/icons/hicolor/scalable/apps/quorvel.svg)
for f in "${expected[@]}"; do [ -e "$PREFIX/$f" ] || fail "cmake --install did not install $f"; done
[ -x "$PREFIX/bin/quorvel-headless" ] || fail "bin/quorvel-headless is not executable"

unit="$PREFIX/lib/systemd/system/quorvel-headless.service"
grep -qx "ExecStart=$PREFIX/bin/quorvel-headless --home /var/lib/quorvel" "$unit" ||
  fail "the installed unit does not start the installed program: $(grep ExecStart "$unit")"
grep -qx "StateDirectory=quorvel" "$unit" || fail "the unit has no StateDirectory=quorvel"
grep -qx "User=quorvel" "$unit" || fail "the unit does not run as the user quorvel"
systemd-analyze verify "$unit" || fail "systemd-analyze verify refuses the installed unit"
check="$PREFIX/lib/systemd/system/quorvel-status.service"
grep -qx "ExecStart=$PREFIX/bin/quorvel-headless --home /var/lib/quorvel --status" "$check" ||
  fail "the status check does not run the installed program: $(grep ExecStart "$check")"
systemd-analyze verify "$check" "$PREFIX/lib/systemd/system/quorvel-status.timer" ||
  fail "systemd-analyze verify refuses the status check or its timer"
grep -q '^u quorvel ' "$PREFIX/lib/sysusers.d/quorvel.conf" || fail "no user in the sysusers entry"
[ "$has_window" = 1 ] && { desktop-file-validate "$PREFIX/share/applications/quorvel.desktop" ||
                           fail "desktop-file-validate refuses quorvel.desktop"; }

# The installed programs run.
[ "$("$PREFIX/bin/quorvel-headless" --version)" = "quorvel-headless $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")" ] ||
  fail "the installed quorvel-headless does not run"
"$PREFIX/bin/quorvel-headless" --help | grep -q '^Exit status:' || fail "--help lists no exit status"
[ "$has_window" = 1 ] && { "$PREFIX/bin/quorvel" --help | grep -q -- '--no-autostart' ||
                           fail "the installed quorvel does not run"; }

# --- Debian packages ------------------------------------------------------------------------
(cd "$TMP" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/pkg" >"$TMP/cpack.log" 2>&1) ||
  { cat "$TMP/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$TMP"/pkg/quorvel-headless_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { ls -R "$TMP/pkg"; fail "no quorvel-headless package"; }

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' > "$TMP/contents"
for f in /usr/bin/quorvel-headless /usr/lib/systemd/system/quorvel-headless.service \
         /usr/lib/sysusers.d/quorvel.conf /usr/share/quorvel/config.ini.example; do
  grep -qx "$f" "$TMP/contents" || { cat "$TMP/contents"; fail "$f is not in $(basename "$deb")"; }
done
grep -q '^/usr/bin/quorvel$' "$TMP/contents" && fail "the window program is in the headless package"
[ "$(dpkg-deb -f "$deb" Package)" = quorvel-headless ] || fail "wrong package name"
# Depends: the package of every shared library the program links to, and the maintainer
# scripts' tools.
depends=$(dpkg-deb -f "$deb" Depends)
needs_pkg() {  # the package holding a shared library file (either side of the merged /usr)
  local real; real=$(readlink -f "$1")
  { dpkg-query -S "$real" || dpkg-query -S "${real#/usr}" || dpkg-query -S "/usr$real"; } 2>/dev/null |
    head -1 | cut -d: -f1
}
ldd "$PREFIX/bin/quorvel-headless" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' > "$TMP/ldd"
for lib in $(objdump -p "$PREFIX/bin/quorvel-headless" | awk '$1 == "NEEDED" {print $2}'); do
  path=$(awk -v l="$lib" '$1 == l {print $2}' "$TMP/ldd")
  [ -n "$path" ] || fail "$lib not found by ldd"
  pkg=$(needs_pkg "$path")
  [ -n "$pkg" ] || fail "no package holds $path"
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] || fail "Depends lacks $pkg ($lib): $depends"
done
for pkg in adduser init-system-helpers; do
  [[ "$depends" == *"$pkg"* ]] || fail "Depends lacks $pkg: $depends"
done

# The maintainer scripts: the user, the home folder, the unit enabled and started.
dpkg-deb -e "$deb" "$TMP/control"
for s in postinst prerm postrm; do
  [ -x "$TMP/control/$s" ] || fail "no executable $s in the package"
  sh -n "$TMP/control/$s" || fail "$s is not valid sh"
done
grep -q 'adduser --system --group --home /var/lib/quorvel' "$TMP/control/postinst" || fail "postinst makes no user"
grep -q 'deb-systemd-helper enable quorvel-headless.service' "$TMP/control/postinst" ||
  fail "postinst does not enable the unit"
grep -q 'deb-systemd-invoke "$action" quorvel-headless.service' "$TMP/control/postinst" ||
  fail "postinst does not start the unit"

# The packaged unit, checked inside the package's own tree (given the system's own targets and
# slices, which every service is ordered against).
dpkg-deb -x "$deb" "$TMP/root"
cp -nL /lib/systemd/system/*.target /lib/systemd/system/*.slice "$TMP/root/usr/lib/systemd/system/" 2>/dev/null || true
grep -qx "ExecStart=/usr/bin/quorvel-headless --home /var/lib/quorvel" \
  "$TMP/root/usr/lib/systemd/system/quorvel-headless.service" || fail "the packaged unit does not start /usr/bin/quorvel-headless"
systemd-analyze verify --root="$TMP/root" /usr/lib/systemd/system/quorvel-headless.service ||
  fail "systemd-analyze verify refuses the packaged unit"

if [ "$has_window" = 1 ]; then
  wdeb=$(ls "$TMP"/pkg/quorvel_*.deb 2>/dev/null | head -1)
  [ -n "$wdeb" ] || fail "no quorvel (window) package"
  dpkg-deb -c "$wdeb" | awk '{print $NF}' | sed 's|^\./|/|' > "$TMP/wcontents"
  for f in /usr/bin/quorvel /usr/share/applications/quorvel.desktop /usr/share/icons/hicolor/scalable/apps/quorvel.svg; do
    grep -qx "$f" "$TMP/wcontents" || { cat "$TMP/wcontents"; fail "$f is not in $(basename "$wdeb")"; }
  done
  [[ "$(dpkg-deb -f "$wdeb" Depends)" == *libqt6widgets6* ]] || fail "the window package does not depend on Qt"
fi
echo "packaging_test: ok ($(basename "$deb")$([ "$has_window" = 1 ] && echo ", $(basename "$wdeb")"))"
