#!/usr/bin/env bash
# A test proxy: nginx on a loopback address, as it stands in front of the web service or Pos
# Controle, with its own private CA. Everything it makes lies in DIR.
#
#   scripts/proxy.sh start DIR ADDRESS [OWNER_PID]
#       HTTP on ADDRESS:8080 and HTTPS on ADDRESS:8443 (a certificate for ADDRESS signed by the CA
#       DIR/ca.crt). /sinc/EnviaGrupo and /v2/ lead to nothing behind it (nginx's own 502 page);
#       /sinc/EnviaBanner answers a JSON reply, compressed for a client that asks for it;
#       /v2/auth/token answers a token. DIR/access.log has a line per request: the path, the
#       Accept-Encoding asked and the compression ratio ("-" when sent plain).
#   scripts/proxy.sh stop DIR
#
# With OWNER_PID, the proxy is also stopped once that process is gone (a test that crashed).
set -euo pipefail

usage() { echo "usage: $0 start DIR ADDRESS [OWNER_PID] | stop DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")

stop_proxy() {
  local pid
  pid=$( [ -f "$dir/server.pid" ] && cat "$dir/server.pid" || true)
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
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
    [ $# -eq 3 ] || [ $# -eq 4 ] || usage
    address=$3 owner=${4:-}
    [ -x /usr/sbin/nginx ] || { echo "proxy: nginx is not installed (scripts/setup.sh)" >&2; exit 1; }
    mkdir -p "$dir/tmp"
    stop_proxy
    if [ ! -f "$dir/server.crt" ]; then
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/ca.key" \
        -out "$dir/ca.crt" -days 2 -subj "/CN=Quorvel test CA" 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/server.key" \
        -out "$dir/server.csr" -subj "/CN=$address" 2>/dev/null
      printf 'subjectAltName=IP:%s\n' "$address" > "$dir/server.ext"
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
        -out "$dir/server.crt" -days 2 -extfile "$dir/server.ext" 2>/dev/null
    fi
    # a reply large enough to be worth compressing
    data=$(printf '{"id":%d,"texto":"uma linha repetida"},' $(seq 1 60))
    cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  log_format quorvel '\$uri \$http_accept_encoding \$gzip_ratio';
  access_log $dir/access.log quorvel;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen $address:8080;
    listen $address:8443 ssl;
    ssl_certificate $dir/server.crt;
    ssl_certificate_key $dir/server.key;
    location /sinc/EnviaGrupo { proxy_pass http://$address:9; }
    location /v2/auth/token { default_type application/json; return 200 '{"jwt":"token-por-https"}'; }
    location /v2/ { proxy_pass http://$address:9; }
    location /sinc/EnviaBanner {
      gzip on;
      gzip_types application/json;
      gzip_min_length 1;
      default_type application/json;
      return 200 '{"success":true,"data":[${data%,}]}';
    }
  }
}
CONF
    : > "$dir/nginx.out"
    setsid /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" >>"$dir/nginx.out" 2>&1 </dev/null &
    echo $! > "$dir/server.pid"
    for port in 8080 8443; do
      for _ in $(seq 1 200); do
        port_open "$address" "$port" && continue 2
        if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
          echo "proxy: nginx ended at start:" >&2
          cat "$dir/nginx.out" "$dir/error.log" >&2 || true
          exit 1
        fi
        sleep 0.05
      done
      echo "proxy: nothing listens on $address:$port" >&2
      stop_proxy
      exit 1
    done
    if [ -n "$owner" ]; then
      script=$(realpath "$0")
      (
        while kill -0 "$owner" 2>/dev/null; do sleep 2; done
        bash "$script" stop "$dir"
      ) >/dev/null 2>&1 </dev/null &
    fi
    ;;
  stop)
    stop_proxy
    ;;
  *)
    usage
    ;;
esac
