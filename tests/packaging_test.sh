#!/usr/bin/env bash
# The installation and the Debian packages, from a finished build:
#   cmake --install into a temporary prefix: every file in place, the unit naming the installed
#   program and passing `systemd-analyze verify`, its sandbox rated 2.5 or lower by
#   `systemd-analyze security` (and, where systemd runs this machine, the program doing one run of
#   a channel inside that sandbox), the logrotate rule compressing old logs and keeping them, the
#   desktop file valid, the program running;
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
  etc/logrotate.d/quorvel-headless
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

# --- the sandbox ------------------------------------------------------------------------------
# systemd's own rating of the units' exposure (0 safe ... 10 exposed): at most 2.5.
for u in quorvel-headless.service quorvel-status.service; do
  (cd "$TMP" && systemd-analyze security --offline=true --threshold=25 --no-pager \
     "$PREFIX/lib/systemd/system/$u" >"$TMP/security.txt" 2>&1) ||
    { cat "$TMP/security.txt"; fail "systemd-analyze security rates $u above 2.5"; }
  rating=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$TMP/security.txt")
  [ -n "$rating" ] || { cat "$TMP/security.txt"; fail "no exposure rating for $u"; }
  awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }' || fail "$u is rated $rating (above 2.5)"
  echo "packaging_test: $u exposure $rating"
done
for line in Type=notify NotifyAccess=main UMask=0027 ProtectSystem=strict ProtectHome=true PrivateDevices=true \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' SystemCallFilter=@system-service \
            CapabilityBoundingSet= MemoryDenyWriteExecute=true; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^WatchdogSec=[1-9]' "$unit" || fail "the unit has no watchdog"

# Inside the sandbox, where systemd runs this machine: one run of a channel against a database of
# its own (every switch off), as the service's settings would have it.
pid1=$(ps -p 1 -o comm= 2>/dev/null || true)
if [ "$pid1" = systemd ] && [ -d /run/systemd/system ] && command -v psql >/dev/null &&
   [ -n "${QUORVEL_DB_PASSWORD:-}" ]; then
  dbname="qv_pkgtest_$$"
  export PGPASSWORD="$QUORVEL_DB_PASSWORD"
  psql -h 127.0.0.1 -U postgres -qc "CREATE DATABASE $dbname" >/dev/null
  psql -h 127.0.0.1 -U postgres -d "$dbname" -q -f "$(dirname "$0")/fixtures/erp.sql" >/dev/null
  psql -h 127.0.0.1 -U postgres -d "$dbname" -qc "INSERT INTO PARAMETROS (SITE_TIMER_CADASTRO) VALUES (60)" >/dev/null
  state=/var/lib/quorvel-pkgtest
  rm -rf "$state"; install -d -m 0750 "$state/ini"
  cp "$PREFIX/bin/quorvel-headless" "$state/"
  printf '[CONEXAO]\nBase=%s\nHost=127.0.0.1\nPass=%s\n' "$dbname" "$QUORVEL_DB_PASSWORD" >"$state/ini/config.ini"
  chmod 0640 "$state/ini/config.ini"
  props=()
  while IFS= read -r l; do props+=(-p "$l"); done < <(sed -n '/^# --- Sandbox/,/^\[Install\]/p' "$unit" | grep -E '^[A-Z][A-Za-z]+=')
  out=$(systemd-run --quiet --wait --pipe --collect --unit "quorvel-pkgtest-$$" "${props[@]}" \
          -p DynamicUser=yes -p StateDirectory=quorvel-pkgtest \
          "$state/quorvel-headless" --home "$state" --run cadastros 2>&1) || true
  psql -h 127.0.0.1 -U postgres -qc "DROP DATABASE $dbname" >/dev/null || true
  [[ "$out" =~ Cadastros:\ run\ from\ [0-9:]+\ to\ [0-9:]+:\ ok ]] || fail "no run inside the sandbox: $out"
  bad=$(find "$state" -newer "$state/ini/config.ini" -type f -perm /0137 -print)
  [ -z "$bad" ] || fail "files the run made are open to others: $bad"
  rm -rf "$state" "/var/lib/private/quorvel-pkgtest"
  echo "packaging_test: one Cadastros run inside the sandbox: ok"
else
  echo "packaging_test: the service is not started under systemd here: PID 1 is '${pid1:-unknown}'" \
       "$([ -d /run/systemd/system ] && echo "" || echo "and /run/systemd/system does not exist")" \
       "(systemd is not this machine's service manager); the sandbox is checked by its rating alone"
fi

# --- the logrotate rule -----------------------------------------------------------------------
# Run on a copy of the rule pointed at a folder of its own (as root here, without its "su"): the
# logs seen before today are compressed and kept, today's is left as it is, nothing is deleted;
# the retention line, once uncommented, deletes only what is older than it says.
rule="$PREFIX/etc/logrotate.d/quorvel-headless"
if command -v logrotate >/dev/null; then
  lr="$TMP/logrotate"; mkdir -p "$lr/Log"
  today=$(date +%d-%m-%Y)
  for d in 01-01-2020 13-12-2024 14-12-2024 "$today"; do echo "$d line" >"$lr/Log/Erro_$d.txt"; done
  touch -d '2020-01-01 12:00' "$lr/Log/Erro_01-01-2020.txt"
  sed -e "s|/var/lib/quorvel|$lr|g" -e '/^ *su /d' "$rule" >"$lr/rule"
  { echo 'logrotate state -- version 2'
    for d in 01-01-2020 13-12-2024 14-12-2024; do echo "\"$lr/Log/Erro_$d.txt\" 2000-1-1-0:0:0"; done; } >"$lr/state"
  logrotate -s "$lr/state" "$lr/rule" || fail "logrotate refuses the rule"
  for d in 01-01-2020 13-12-2024 14-12-2024; do
    [ -f "$lr/Log/Erro_$d.txt.1.gz" ] && [ ! -e "$lr/Log/Erro_$d.txt" ] || { ls -l "$lr/Log"; fail "Erro_$d.txt not compressed"; }
    [ "$(zcat "$lr/Log/Erro_$d.txt.1.gz")" = "$d line" ] || fail "Erro_$d.txt.1.gz does not hold the log"
  done
  [ "$(cat "$lr/Log/Erro_$today.txt")" = "$today line" ] || fail "today's log was touched"
  logrotate -s "$lr/state" "$lr/rule" || fail "logrotate refuses the rule the second time"
  [ "$(ls "$lr/Log" | wc -l)" = 4 ] || { ls -l "$lr/Log"; fail "logrotate deleted or added a file"; }
  # The retention, set to 365 days: the log of 2020 goes, those of this year stay.
  grep -c "^ *#find .*-mtime +365 -delete" "$rule" | grep -qx 1 || fail "no single retention line in the rule"
  sed -e 's|^\( *\)#find |\1find |' "$lr/rule" >"$lr/rule-kept"
  touch -d '2 days ago' "$lr/Log/Erro_13-12-2024.txt.1.gz"
  echo '"'"$lr/Log/Erro_$today.txt"'" 2000-1-1-0:0:0' >>"$lr/state"
  logrotate -s "$lr/state" "$lr/rule-kept" || fail "logrotate refuses the rule with its retention set"
  [ ! -e "$lr/Log/Erro_01-01-2020.txt.1.gz" ] || fail "the retention kept a log older than 365 days"
  [ -f "$lr/Log/Erro_13-12-2024.txt.1.gz" ] || fail "the retention deleted a recent log"
else
  echo "packaging_test: logrotate is not installed; its rule is not run (scripts/setup.sh installs it)"
fi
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
         /usr/lib/sysusers.d/quorvel.conf /usr/share/quorvel/config.ini.example \
         /etc/logrotate.d/quorvel-headless; do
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
grep -qx /etc/logrotate.d/quorvel-headless "$TMP/control/conffiles" || fail "the logrotate rule is not a conffile"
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
