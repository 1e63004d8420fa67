#!/usr/bin/env bash
# Installs what is missing, builds a release binary and serves a demo library (three
# small albums of generated tones with tags, cover pictures and lyrics) in the
# compatible Subsonic mode on 127.0.0.1:4535 with the passcode "demo" (or the first
# argument). Further arguments go to the server: "-listen :4535" serves other
# devices of the network too. Once the server is up, prints how to connect an app.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --run
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF >/dev/null
ninja -C "$build" pc-library
music="$root/build/demo-library"
if [[ ! -d "$music" ]]; then
  python3 scripts/make_demo_library.py "$music"
fi

passcode=${1:-demo}
(($# > 0)) && shift
listen=127.0.0.1:4535
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -listen | --listen) listen=${args[i + 1]:-$listen} ;;
    -listen=* | --listen=*) listen=${args[i]#*=} ;;
  esac
done
host=${listen%:*}
port=${listen##*:}
host=${host#[}
host=${host%]}

# What apps store while trying the demo stays beside the demo library, unless a
# data folder is named.
LYRAVALE_DATA_DIR=${LYRAVALE_DATA_DIR:-$root/build/demo-state} \
  LYRAVALE_SUBSONIC=compatible "$build/pc-library" -music "$music" -token "$passcode" "$@" &
server=$!
trap 'kill "$server" 2>/dev/null || true' INT TERM EXIT

# The server listens only after its start line; then the hint follows it once.
probe=$host
case $probe in "" | 0.0.0.0 | ::) probe=127.0.0.1 ;; esac
up=""
for ((i = 0; i < 600; i++)); do
  kill -0 "$server" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/$probe/$port") 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
if [[ -n $up ]]; then
  case $host in
    "" | 0.0.0.0 | ::)
      addresses=$(hostname -I 2>/dev/null || true)
      server_urls=""
      for a in $addresses; do
        [[ $a == *:* ]] && continue
        server_urls+="http://$a:$port  "
      done
      server_urls=${server_urls%  }
      [[ -n $server_urls ]] || server_urls="http://<this computer's network address>:$port"
      cat <<EOF

Connect a Subsonic app (on a phone, a tablet or this computer):
  Server:     $server_urls
              (http://127.0.0.1:$port from this computer)
  User name:  any name works
  Password:   $passcode
Stop the server with Ctrl-C.
EOF
      ;;
    *)
      cat <<EOF

Connect a Subsonic app on this computer:
  Server:     http://$host:$port
  User name:  any name works
  Password:   $passcode
To reach it from a phone on the same network, start the demo with
  scripts/demo.sh $(printf %q "$passcode") -listen :$port
and give the app this computer's network address (hostname -I shows it).
Stop the server with Ctrl-C.
EOF
      ;;
  esac
fi
wait "$server"
