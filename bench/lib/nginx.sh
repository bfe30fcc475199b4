# Sourced by the benchmark scripts: a throw-away nginx on an ephemeral
# loopback port with a temporary configuration.
#
#   start_nginx DIR ROOT WORKERS [SERVER_CONFIG]
#       Serves ROOT with WORKERS worker processes, keeping its files in DIR;
#       SERVER_CONFIG is added inside the server block. Sets nginx_port and
#       returns once the port accepts connections.
#   stop_nginx
#       Stops it (for the caller's exit trap); harmless when none runs.
#   nginx_workdir
#       Makes a fresh folder $tmp for nginx and the crawl's data (exported as
#       BRIGHTWREN_DATA_DIR), removed with nginx stopped when the script exits.

nginx_pid=
nginx_port=

start_nginx() {
  local dir=$1 root=$2 workers=$3 extra=${4:-}
  mkdir -p "$dir/logs"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { text/html html; text/plain txt; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    $extra
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nginx did not start on 127.0.0.1:$nginx_port (see $dir/logs/error.log)" >&2
  return 1
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}

# Installs Debian's nginx when it is missing (as root, or through sudo). Only
# the binary is used: the benchmarks never touch the system's configuration.
ensure_nginx() {
  command -v nginx >/dev/null && return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing nginx with apt-get" >&2
  $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null ||
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >/dev/null
  # Debian starts the packaged service on port 80; the benchmarks run their own.
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
  PATH=$PATH:/usr/sbin command -v nginx >/dev/null
}

nginx_workdir() {
  tmp=$(mktemp -d)
  trap 'stop_nginx; rm -rf "$tmp"' EXIT
  chmod 755 "$tmp"
  export BRIGHTWREN_DATA_DIR="$tmp/data"
}
