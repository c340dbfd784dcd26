#!/usr/bin/env bash
# Test file servers for the photo publishing: one ProFTPD process on a loopback address serving
# FTP on ports 21 (when run as root) and 5999 and SFTP on a port of your choice, for one virtual
# user kept in its own password file (no system user is created), writing into DIR/data.
# Everything it makes lies in DIR; nothing outside it is touched.
#
#   scripts/fileservers.sh start DIR ADDRESS SFTP_PORT USER PASSWORD [OWNER_PID]
#       starts the server in the background; DIR/ports lists the FTP ports it serves. With
#       OWNER_PID, the server is also stopped once that process is gone (a test that crashed).
#   scripts/fileservers.sh rekey DIR
#       restarts it with a new SFTP host key (a server whose key changed)
#   scripts/fileservers.sh stop DIR
#       stops it
#
# The tests start and stop their own servers through this script (tests/support/FileServers.*).
set -euo pipefail

usage() { echo "usage: $0 start DIR ADDRESS SFTP_PORT USER PASSWORD [OWNER_PID] | rekey DIR | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")

server_pid() { [ -f "$dir/server.pid" ] && cat "$dir/server.pid" || true; }

# The server runs in a process group of its own (its sessions are its children): the whole group
# is stopped, the master first asked to end, then everything still there killed.
stop_server() {
  local pid
  pid=$(server_pid)
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 10); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
  fi
  rm -f "$dir/server.pid"
}

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

new_host_key() {
  rm -f "$dir/hostkey" "$dir/hostkey.pub"
  ssh-keygen -q -t ed25519 -N '' -C quorvel-test -f "$dir/hostkey"
  chmod 600 "$dir/hostkey"
}

start_server() {
  local address port
  address=$(cat "$dir/address")
  : > "$dir/proftpd.out"
  setsid proftpd -n -c "$dir/proftpd.conf" >>"$dir/proftpd.out" 2>&1 < /dev/null &
  echo $! > "$dir/server.pid"
  for port in $(cat "$dir/ports") $(cat "$dir/sftp_port"); do
    for _ in $(seq 1 100); do
      port_open "$address" "$port" && continue 2
      if ! kill -0 "$(server_pid)" 2>/dev/null; then
        echo "fileservers: the server ended at start:" >&2
        cat "$dir/proftpd.out" >&2
        rm -f "$dir/server.pid"
        return 1
      fi
      sleep 0.05
    done
    echo "fileservers: nothing listens on $address:$port" >&2
    cat "$dir/proftpd.out" >&2
    stop_server
    return 1
  done
}

case "$cmd" in
  start)
    [ $# -eq 6 ] || [ $# -eq 7 ] || usage
    address=$3 sftp_port=$4 user=$5 password=$6 owner=${7:-}
    command -v proftpd >/dev/null || { echo "fileservers: proftpd is not installed (scripts/setup.sh)" >&2; exit 1; }
    mkdir -p "$dir/data"
    if [ "$(id -u)" -eq 0 ]; then
      # The server drops to nobody; the virtual user's files belong to nobody too.
      run_user=nobody run_group=nogroup uid=65534 gid=65534 ftp_ports="21 5999"
    else
      run_user=$(id -un) run_group=$(id -gn) uid=$(id -u) gid=$(id -g) ftp_ports="5999"
    fi
    chown "$uid:$gid" "$dir/data"
    echo "$address" > "$dir/address"
    echo "$ftp_ports" > "$dir/ports"
    echo "$sftp_port" > "$dir/sftp_port"
    hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
    echo "$user:$hash:$uid:$gid::$dir/data:/bin/false" > "$dir/passwd"
    echo "$run_group:x:$gid:" > "$dir/group"
    chmod 600 "$dir/passwd" "$dir/group"
    new_host_key

    common="AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
Umask 022"
    {
      echo "ServerType standalone"
      echo "ServerName \"quorvel test\""
      echo "DefaultAddress $address"
      echo "SocketBindTight on"
      echo "Port ${ftp_ports%% *}"
      echo "User $run_user"
      echo "Group $run_group"
      echo "PidFile $dir/proftpd.pid"
      echo "ScoreboardFile $dir/proftpd.scoreboard"
      echo "SystemLog $dir/system.log"
      echo "TransferLog none"
      echo "WtmpLog off"
      echo "UseReverseDNS off"
      echo "DelayEngine off"
      echo "ControlsEngine off"
      echo "UseFtpUsers off"
      echo "PassivePorts 40000 40200"
      echo "ModulePath /usr/lib/proftpd"
      echo "LoadModule mod_sftp.c"
      echo "$common"
      for p in ${ftp_ports#* }; do
        [ "$p" = "${ftp_ports%% *}" ] && continue
        echo "<VirtualHost $address>"
        echo "  Port $p"
        echo "  PassivePorts 40000 40200"
        echo "$common"
        echo "</VirtualHost>"
      done
      echo "<VirtualHost $address>"
      echo "  Port $sftp_port"
      echo "  SFTPEngine on"
      echo "  SFTPHostKey $dir/hostkey"
      echo "  SFTPAuthMethods password"
      echo "  SFTPLog $dir/sftp.log"
      echo "$common"
      echo "</VirtualHost>"
    } > "$dir/proftpd.conf"
    stop_server
    start_server
    if [ -n "$owner" ]; then
      script=$(realpath "$0")
      (
        while kill -0 "$owner" 2>/dev/null; do sleep 2; done
        bash "$script" stop "$dir"
      ) >/dev/null 2>&1 </dev/null &
    fi
    ;;
  rekey)
    stop_server
    new_host_key
    start_server
    ;;
  stop)
    stop_server
    ;;
  *)
    usage
    ;;
esac
