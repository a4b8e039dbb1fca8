#!/usr/bin/env bash
# download: Download of a 1 GiB package from nginx over HTTPS on loopback, progress reported,
# beside `curl -o` of the same URL from the same server. Run through bench/run, which builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bytes=$((1 << 30))
host=cdn.brisvale.test
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers may run as another user: they must be able to read the package.
chmod 755 "$work"

# A throw-away CA and a certificate for the publisher's host, made for this run only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Brisvale Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/www/releases/packages" "$work/logs" "$work/temp" "$work/out"
truncate -s "$bytes" "$work/www/releases/packages/bench.zip"
chmod -R a+rX "$work/www"

start_nginx() {
  local port=$1
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  server {
    listen 127.0.0.1:$port ssl;
    server_name $host;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
EOF
  nginx -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -sf --cacert "$work/ca.pem" --connect-to "$host:443:127.0.0.1:$port" -o /dev/null \
      -r 0-0 "https://$host/releases/packages/bench.zip"; then
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
  return 1
}

# A free loopback port: a taken one makes nginx exit at once, and the next is tried.
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  if start_nginx "$port"; then
    break
  fi
done
if [ -z "$nginx_pid" ]; then
  echo "bench/download.sh: nginx did not start" >&2
  cat "$work/logs/error.log" >&2 || true
  exit 1
fi

echo "download: 1 GiB from nginx on 127.0.0.1:$port over HTTPS, curl -o against Download"
build/release/bench/bench_download "https://$host/releases/packages/bench.zip" "$work/ca.pem" \
  "$host:443:127.0.0.1:$port" "$work/out" "$bytes" "$@"
