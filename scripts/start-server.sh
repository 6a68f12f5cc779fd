#!/usr/bin/env bash
# Starts a Rowan server in the foreground on <data folder>/rowan.db (default data/), made on
# the first start, listening on 127.0.0.1 only. Installs what is missing and builds the
# server and the client tool when needed. Stop it with Ctrl-C.
#
# Settings (environment):
#   ROWAN_PORT            TCP port (default 2638)
#   ROWAN_SERVER_NAME     server name (default rowan)
#   ROWAN_ADMIN_USER      administrator of a new database (default admin)
#   ROWAN_ADMIN_PASSWORD, ROWAN_ADMIN_PASSWORD_FILE
#                         its password, read only when the database is made (default rowan);
#                         never printed and never put on a command line
#   ROWAN_CACHE           starting cache size (default 256m); the running cache grows and shrinks with the load
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${1:-data}"
port="${ROWAN_PORT:-2638}"
name="${ROWAN_SERVER_NAME:-rowan}"
cache="${ROWAN_CACHE:-256m}"
build="${ROWAN_BUILD_DIR:-$root/build/release}"
server="$build/src/rowan-server"
client="$build/client/rowan-sql"

case "$port" in ''|*[!0-9]*) echo "ROWAN_PORT must be a number" >&2; exit 2 ;; esac

# Install and build only what is missing or out of date (ninja decides). ROWAN_NO_BUILD=1
# runs the binaries of ROWAN_BUILD_DIR as they are (the tests of this script do).
if [ "${ROWAN_NO_BUILD:-0}" = 1 ]; then
  :
elif ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v tsql >/dev/null; then
  bash "$root/scripts/install-deps.sh"
fi
if [ "${ROWAN_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    (cd "$root" && cmake --preset release >/dev/null)
  fi
  ninja -C "$build" -j "${ROWAN_BUILD_JOBS:-$(nproc)}" rowan-server rowan-sql >/dev/null
fi

mkdir -p "$data"
data="$(cd "$data" && pwd)"
file="$data/rowan.db"
if [ -e "$file" ]; then state="opening"; else state="making"; fi
user="${ROWAN_ADMIN_USER:-admin}"
# FreeTDS finds the server by its name (the TDS login names the server it wants; a login
# that names another is refused): a configuration of one section, beside the database.
cat > "$data/freetds.conf" <<CONF
[$name]
	host = 127.0.0.1
	port = $port
	tds version = 5.0
CONF

cat <<INFO
Rowan server "$name": $state $file (its log beside it), listening on 127.0.0.1:$port.

Connect with the project's client (the password is asked for, or taken from
ROWAN_PASSWORD / ROWAN_PASSWORD_FILE):
  $client -h 127.0.0.1 -p $port -u $user -d rowan "select 1"

Connect with FreeTDS tsql (TDS 5.0; it asks for the password):
  FREETDSCONF=$data/freetds.conf tsql -S $name -U $user

Stop the server with Ctrl-C.
INFO

# The run directory (the lock file of the server name) lives in the data folder unless the
# caller chose one: servers of different data folders do not meet.
export ROWAN_RUN_DIR="${ROWAN_RUN_DIR:-$data/.run}"
mkdir -p -m 0700 "$ROWAN_RUN_DIR"
# exec: Ctrl-C (SIGINT) and SIGTERM reach the server itself, which stops in order.
exec "$server" -n "$name" -c "$cache" \
  -x "tcpip(port=$port;LA=127.0.0.1;NameCheck=NO)" \
  "$file" -n rowan -cr
