# shellcheck shell=bash disable=SC2154
# nginx serving a folder over HTTPS on loopback, for the benchmarks, the end-to-end tests and
# the demo. Source it with these set:
#   work  a private folder; nginx's configuration, logs and temporary files go here, and it
#         serves $work/www
#   host  the publisher's host name, which the server certificate names
#   tls   optional: a folder holding ca.pem, server.pem and server.key; make_certificates
#         makes a throw-away set in $work and points tls there
#   logs  optional: where nginx writes access.log and error.log; $work/logs when not set
#   package_rate  optional: the bytes per second at which the packages under
#         /releases/packages/ are sent, for a download that stays under way a while
#   package_ranges  optional: "off" answers every request for a package with the whole
#         file, as a server without ranges does
# Then start_nginx PORT PROBE, or serve_www PROBE for any free port; the caller's EXIT trap
# calls stop_nginx.

nginx_pid=
tls=${tls:-}
logs=${logs:-$work/logs}
package_rate=${package_rate:-}
package_ranges=${package_ranges:-}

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
  tls=$work
}

# port_answers PORT: whether something accepts connections on 127.0.0.1:PORT.
port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# port_holder PORT: what listens on 127.0.0.1:PORT, as ss shows it, when it can tell.
port_holder() {
  ss -Hltnp "sport = :$1" 2>/dev/null || true
}

# start_nginx PORT PROBE: serves $work/www on 127.0.0.1:PORT and returns once this nginx
# answers there and serves PROBE, a path under the web root. Sets nginx_pid. Returns 2 at
# once when the port is taken: something answers there already, or nginx cannot bind it.
# Returns 1 when nginx did not come up for another reason; $logs/error.log says which.
start_nginx() {
  local port=$1 probe=$2
  mkdir -p "$logs" "$work/temp" "$work/www"
  : >"$logs/error.log"
  if port_answers "$port"; then
    return 2
  fi
  # A token only this server can hand back: another server answering on the port, even
  # with the same certificate and files, is never taken for it.
  local token
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s' "$token" >"$work/www/.probe"
  # Run as root, nginx's workers drop to an unprivileged user that must be able to read
  # what they serve.
  chmod 755 "$work"
  chmod -R a+rX "$work/www"
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $logs/error.log;
events { worker_connections 64; }
http {
  access_log $logs/access.log;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  types { application/json json; application/zip zip; }
  server {
    listen 127.0.0.1:$port ssl;
    server_name $host;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $work/www;
    location /releases/packages/ { ${package_rate:+limit_rate $package_rate;} ${package_ranges:+max_ranges 0;} }
  }
}
CONF
  nginx -p "$work" -e "$logs/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  local get=(curl -sf --max-time 2 --cacert "$tls/ca.pem" --connect-to "$host:443:127.0.0.1:$port")
  for _ in $(seq 100); do
    if [ "$("${get[@]}" "https://$host/.probe" 2>/dev/null)" = "$token" ]; then
      rm -f "$work/www/.probe"
      if "${get[@]}" -o /dev/null -r 0-0 "https://$host/$probe"; then
        return 0
      fi
      break
    fi
    # nginx retries a taken port for a few seconds before it gives up: no need to wait.
    if grep -q 'Address already in use' "$logs/error.log"; then
      stop_nginx
      return 2
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_nginx
  if grep -q 'Address already in use' "$logs/error.log"; then
    return 2
  fi
  return 1
}

# serve_www PROBE: a throw-away CA, then nginx on a free loopback port; sets port.
serve_www() {
  local probe=$1
  make_certificates
  # A taken port is told at once, and the next is tried.
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if start_nginx "$port" "$probe"; then
      return 0
    fi
  done
  echo "nginx did not start" >&2
  cat "$logs/error.log" >&2 || true
  exit 1
}
