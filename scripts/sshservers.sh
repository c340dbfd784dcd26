#!/usr/bin/env bash
# Test SSH servers for the photo publishing's SFTP transfers, on a loopback address, for one
# user with a password, writing into DIR/data. Everything they make lies in DIR.
#
#   scripts/sshservers.sh start openssh DIR ADDRESS PORT USER PASSWORD [OWNER_PID]
#       OpenSSH's sshd as Debian ships it, with host keys of three types (ed25519, ECDSA, RSA:
#       DIR/ssh_host_*_key.pub), password login and SFTP only. It runs as root in a mount
#       namespace of its own, where /etc/passwd and /etc/shadow are this server's copies holding
#       USER (uid 65534): nothing on the machine changes.
#   scripts/sshservers.sh start asyncssh DIR ADDRESS PORT USER PASSWORD [OWNER_PID]
#       an SFTP server of Python's asyncssh (DIR/ssh_host_ed25519_key.pub), which ends the
#       connection at any request that comes before the login.
#   scripts/sshservers.sh stop DIR
#
# With OWNER_PID, the server is also stopped once that process is gone (a test that crashed).
set -euo pipefail

usage() { echo "usage: $0 start openssh|asyncssh DIR ADDRESS PORT USER PASSWORD [OWNER_PID] | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1

server_pid() { [ -f "$dir/server.pid" ] && cat "$dir/server.pid" || true; }

stop_server() {
  local pid
  pid=$(server_pid)
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$dir/server.pid"
}

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

case "$cmd" in
  start)
    [ $# -eq 7 ] || [ $# -eq 8 ] || usage
    kind=$2 dir=$(realpath -m "$3") address=$4 port=$5 user=$6 password=$7 owner=${8:-}
    mkdir -p "$dir/data"
    stop_server
    : > "$dir/server.out"
    case "$kind" in
      openssh)
        [ "$(id -u)" -eq 0 ] || { echo "sshservers: the OpenSSH server needs root (a mount namespace of its own)" >&2; exit 1; }
        [ -x /usr/sbin/sshd ] || { echo "sshservers: openssh-server is not installed (scripts/setup.sh)" >&2; exit 1; }
        for t in ed25519 ecdsa rsa; do
          [ -f "$dir/ssh_host_${t}_key" ] || ssh-keygen -q -t "$t" -N '' -C quorvel-test -f "$dir/ssh_host_${t}_key"
        done
        chown 65534:65534 "$dir/data"
        chmod 755 "$dir"
        hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
        { grep -v "^$user:" /etc/passwd; echo "$user:x:65534:65534::$dir/data:/usr/sbin/nologin"; } > "$dir/passwd"
        { grep -v "^$user:" /etc/shadow 2>/dev/null || true; echo "$user:$hash:19000:0:99999:7:::"; } > "$dir/shadow"
        chmod 644 "$dir/passwd"
        chmod 600 "$dir/shadow"
        cat > "$dir/sshd_config" <<CONF
Port $port
ListenAddress $address
HostKey $dir/ssh_host_ed25519_key
HostKey $dir/ssh_host_ecdsa_key
HostKey $dir/ssh_host_rsa_key
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $user
StrictModes no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
LogLevel VERBOSE
CONF
        mkdir -p /run/sshd  # sshd's privilege separation folder (Debian's own place)
        setsid unshare --mount --propagation private sh -c \
          "mount --bind '$dir/passwd' /etc/passwd && mount --bind '$dir/shadow' /etc/shadow && exec /usr/sbin/sshd -D -e -f '$dir/sshd_config'" \
          >>"$dir/server.out" 2>&1 < /dev/null &
        echo $! > "$dir/server.pid"
        ;;
      asyncssh)
        /usr/bin/python3 -c 'import asyncssh' 2>/dev/null || { echo "sshservers: python3-asyncssh is not installed (scripts/setup.sh)" >&2; exit 1; }
        [ -f "$dir/ssh_host_ed25519_key" ] || ssh-keygen -q -t ed25519 -N '' -C quorvel-test -f "$dir/ssh_host_ed25519_key"
        setsid /usr/bin/python3 "$(dirname "$(realpath "$0")")/asyncssh_server.py" "$address" "$port" "$user" "$password" \
          "$dir/data" "$dir/ssh_host_ed25519_key" >>"$dir/server.out" 2>&1 < /dev/null &
        echo $! > "$dir/server.pid"
        ;;
      *) usage ;;
    esac
    for _ in $(seq 1 200); do
      port_open "$address" "$port" && break
      if ! kill -0 "$(server_pid)" 2>/dev/null; then
        echo "sshservers: the server ended at start:" >&2
        cat "$dir/server.out" >&2
        rm -f "$dir/server.pid"
        exit 1
      fi
      sleep 0.05
    done
    port_open "$address" "$port" || { echo "sshservers: nothing listens on $address:$port" >&2; cat "$dir/server.out" >&2; stop_server; exit 1; }
    if [ -n "$owner" ]; then
      script=$(realpath "$0")
      (
        while kill -0 "$owner" 2>/dev/null; do sleep 2; done
        bash "$script" stop "$dir"
      ) >/dev/null 2>&1 </dev/null &
    fi
    ;;
  stop)
    dir=$(realpath -m "$2")
    stop_server
    ;;
  *)
    usage
    ;;
esac
