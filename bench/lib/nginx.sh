# Shared by the benchmarks that need a web server: a throw-away CA, a certificate for the
# publisher's host and nginx serving $work/www over HTTPS on a free loopback port.
# Source it with $work and $host set; it sets $port and $nginx_pid, and the caller's EXIT
# trap calls stop_nginx.

nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}

make_certificates() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Brisvale Bench CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
}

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
      -r 0-0 "https://$host/$probe"; then
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_nginx
  return 1
}

# Serves $work/www; $1 is a path under it that answers once the server is up.
serve_www() {
  probe=$1
  mkdir -p "$work/logs" "$work/temp"
  chmod 755 "$work"
  chmod -R a+rX "$work/www"
  make_certificates
  # A free loopback port: a taken one makes nginx exit at once, and the next is tried.
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if start_nginx "$port"; then
      return 0
    fi
  done
  echo "bench: nginx did not start" >&2
  cat "$work/logs/error.log" >&2 || true
  exit 1
}

