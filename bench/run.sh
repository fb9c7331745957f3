#!/usr/bin/env bash
# Benchmarks of the FTP engine against vsftpd and pure-ftpd on loopback, with
# the same files and the same clients for every server. Not part of CI.
#
#   bench/run.sh            (as root: installs the peers' libraries, adds the
#                            system user "ftp" the peers' anonymous mode needs)
#
# Knobs: BENCH_DIR (work folder), BENCH_RUNS (repeats, median taken; 5),
# BENCH_BIG_RUNS (repeats of the 1 GiB transfers, which are cheap and vary
# most from run to run, about 15 % either way; 25),
# BENCH_BIG_MB (1024), BENCH_SESSIONS (50), BENCH_FILES (1000),
# BENCH_LOGIN_WORKERS (20), BENCH_LOGINS (200 per worker), BENCH_WORKLOADS
# (a subset of "download upload files logins").
#
# Prints, per workload, the median of each server and the ratios ours/peer
# of the rates (above 1: ours is faster).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
W=${BENCH_DIR:-/tmp/pellom_bench}
RUNS=${BENCH_RUNS:-5}
BIG_RUNS=${BENCH_BIG_RUNS:-25}
BIG_MB=${BENCH_BIG_MB:-1024}
SESSIONS=${BENCH_SESSIONS:-50}
FILES=${BENCH_FILES:-1000}
LOGIN_WORKERS=${BENCH_LOGIN_WORKERS:-20}
LOGINS=${BENCH_LOGINS:-200}
WORKLOADS=${BENCH_WORKLOADS:-download upload files logins}
USER_NAME=anonymous
PASS=bench@example.org
mkdir -p "$W"

log() { echo "== $*" >&2; }

# --- our programs, an optimised build without sanitizers
log "building the bench programs"
cmake -S "$src" -B "$W/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOM_SANITIZE=OFF -DPELLOM_TESTS=OFF >/dev/null
cmake --build "$W/build" -j4 --target ftpbench_server ftpbench_client >/dev/null
OURS="$W/build/bin/ftpbench_server"
CLIENT="$W/build/bin/ftpbench_client"

# --- the peers, unpacked side by side (their packages conflict)
if [ ! -x "$W/peers/vsftpd/usr/sbin/vsftpd" ] || [ ! -x "$W/peers/pure/usr/sbin/pure-ftpd" ]; then
  log "fetching vsftpd and pure-ftpd"
  mkdir -p "$W/debs" "$W/peers"
  (cd "$W/debs" && apt-get download vsftpd pure-ftpd >/dev/null)
  dpkg -x "$W"/debs/vsftpd_*.deb "$W/peers/vsftpd"
  dpkg -x "$W"/debs/pure-ftpd_*.deb "$W/peers/pure"
fi
missing=()
ldconfig -p | grep -q libwrap.so.0 || missing+=(libwrap0)
ldconfig -p | grep -q libpopt.so.0 || missing+=(libpopt0)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- the same files for everybody; the anonymous root belongs to root
DATA="$W/data"
if [ ! -f "$DATA/big.bin" ] || [ "$(stat -c %s "$DATA/big.bin")" != $((BIG_MB << 20)) ]; then
  log "making the files"
  mkdir -p "$DATA/small" "$DATA/upload"
  head -c $((BIG_MB << 20)) /dev/urandom > "$DATA/big.bin"
  for i in $(seq 0 $((FILES - 1))); do head -c 4096 /dev/urandom > "$DATA/small/$(printf 'f%04d' "$i")"; done
fi
chown -R root:root "$DATA"
chmod 755 "$DATA" "$DATA/small"
chmod 777 "$DATA/upload"
cp "$DATA/big.bin" "$W/up.bin" 2>/dev/null || true
if ! getent passwd ftp >/dev/null; then
  log "adding the system user ftp (anonymous root $DATA)"
  useradd --system --home-dir "$DATA" --no-create-home --shell /usr/sbin/nologin ftp
else
  usermod --home "$DATA" ftp
fi

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

start_ours() {
  local out="$W/ours.port"
  "$OURS" --user "$USER_NAME" --pass "$PASS" --home "$DATA" --port 0 --addr 127.0.0.1 >"$out" 2>"$W/ours.err" &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q PORT "$out" && break; sleep 0.1; done
  LAST_PORT=$(awk '{print $2}' "$out")
}

start_vsftpd() {
  local port; port=$(free_port); LAST_PORT=$port
  mkdir -p "$W/empty"
  cat > "$W/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
anon_root=$DATA
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
seccomp_sandbox=NO
secure_chroot_dir=$W/empty
xferlog_enable=NO
max_clients=0
max_per_ip=0
delay_failed_login=0
EOF
  "$W/peers/vsftpd/usr/sbin/vsftpd" "$W/vsftpd.conf" >"$W/vsftpd.err" 2>&1 &
  PIDS+=($!)
}

start_pure() {
  local port; port=$(free_port); LAST_PORT=$port
  "$W/peers/pure/usr/sbin/pure-ftpd" -S "127.0.0.1,$port" -e -H -A -4 -c 500 -C 500 -O clf:/dev/null \
    >"$W/pure.err" 2>&1 &
  PIDS+=($!)
}

wait_port() { for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# rate per workload: MB/s for the big transfers, files/s, logins/s. A client
# failure does not stop the run: the rate counts what was done, and the
# failures are listed per server at the end.
measure() {
  local port=$1 what=$2 fails="$W/failures.$3"
  local url="ftp://$USER_NAME:bench%40example.org@127.0.0.1:$port"
  case $what in
    download)
      curl -sS -o /dev/null -w '%{time_total}\n' "$url/big.bin" | awk -v mb="$BIG_MB" '{printf "%.1f\n", mb/$1}' ;;
    upload)
      local t
      t=$(curl -sS -T "$W/up.bin" -w '%{time_total}\n' "$url/upload/up-$RANDOM$RANDOM.bin")
      rm -f "$DATA"/upload/* 2>/dev/null || true
      echo "$t" | awk -v mb="$BIG_MB" '{printf "%.1f\n", mb/$1}' ;;
    files)
      { "$CLIENT" files "$port" "$USER_NAME" "$PASS" "$SESSIONS" "$FILES" small 2>>"$fails" || true; } \
        | awk '{printf "%.0f\n", $3/$2}' ;;
    logins)
      { "$CLIENT" logins "$port" "$USER_NAME" "$PASS" "$LOGIN_WORKERS" "$LOGINS" 2>>"$fails" || true; } \
        | awk '{printf "%.0f\n", $3/$2}' ;;
  esac
}

rm -f "$W"/failures.*
declare -A PORT
start_ours; PORT[ours]=$LAST_PORT
start_vsftpd; PORT[vsftpd]=$LAST_PORT
start_pure; PORT[pure-ftpd]=$LAST_PORT
for s in ours vsftpd pure-ftpd; do
  wait_port "${PORT[$s]}" || { echo "$s did not start" >&2; cat "$W"/*.err >&2; exit 1; }
done
log "ports: ours ${PORT[ours]}, vsftpd ${PORT[vsftpd]}, pure-ftpd ${PORT[pure-ftpd]}"

# Runs alternate between the servers so that load and write-back on the
# machine hit each of them alike.
declare -A RESULT VALS
for what in $WORKLOADS; do
  runs=$RUNS
  case $what in download|upload) runs=$BIG_RUNS ;; esac
  for _ in $(seq "$runs"); do
    for s in ours vsftpd pure-ftpd; do
      sync
      VALS[$what,$s]+="$(measure "${PORT[$s]}" "$what" "$s") "
    done
  done
  for s in ours vsftpd pure-ftpd; do
    RESULT[$what,$s]=$(printf '%s\n' ${VALS[$what,$s]} | median)
    log "$what $s: ${VALS[$what,$s]}-> ${RESULT[$what,$s]}"
  done
done

printf '\n%-34s %10s %10s %10s %9s %9s\n' "workload (median of $BIG_RUNS or $RUNS)" ours vsftpd pure-ftpd "/vsftpd" "/pure"
declare -A units labels
units=([download]="MB/s" [upload]="MB/s" [files]="files/s" [logins]="logins/s")
labels=([download]="$BIG_MB MiB download (curl)" [upload]="$BIG_MB MiB upload (curl)"
        [files]="$SESSIONS sessions x $FILES files" [logins]="logins/s, $LOGIN_WORKERS workers")
for what in $WORKLOADS; do
  o=${RESULT[$what,ours]} v=${RESULT[$what,vsftpd]} p=${RESULT[$what,pure-ftpd]}
  printf '%-34s %10s %10s %10s %9.2f %9.2f\n' "${labels[$what]} [${units[$what]}]" "$o" "$v" "$p" \
    "$(echo "$o $v" | awk '{print ($2>0)?$1/$2:0}')" "$(echo "$o $p" | awk '{print ($2>0)?$1/$2:0}')"
done

for s in ours vsftpd pure-ftpd; do
  if [ -s "$W/failures.$s" ]; then
    printf '\nclient failures with %s:\n' "$s"
    sed 's/^/  /' "$W/failures.$s"
  fi
done
