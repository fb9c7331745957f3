#!/usr/bin/env bash
# Benchmarks of LvFTPSrv, as users run it, against vsftpd and pure-ftpd on
# loopback, with the same files and the same clients for every server. Not
# part of CI.
#
#   bench/run.sh            (as root: installs the peers' libraries, adds the
#                            system user "ftp" the peers' anonymous mode needs)
#
# All servers run at once; each workload is measured on each server in
# turn, BENCH_RUNS rounds, and the medians are compared. LvFTPSrv starts
# windowless from a temporary server folder with a stored account (home:
# the bench's data folder) and the profile's default logs on; the peers
# serve the same folder anonymously.
#
# Knobs: BENCH_DIR (work folder, /tmp/pellom_bench), BENCH_RUNS (rounds of
# each workload, 5), BENCH_BIG_MB (1024), BENCH_SESSIONS (50),
# BENCH_FILES (files per session, 20), BENCH_FILE_KB (10),
# BENCH_LIST_ENTRIES (1000), BENCH_LOGIN_PROCS (8 client processes),
# BENCH_LOGIN_THREADS (4 each), BENCH_LOGINS (100 per thread),
# BENCH_IDLE (1000 idle sessions), BENCH_IDLE_RUNS (3),
# BENCH_WORKLOADS (a subset of "download drop-download upload
# sendfile-upload files logins list idle"),
# BENCH_CPUS (a taskset CPU list for the servers, e.g. "0,1"),
# PELLOM_BIN (the bin/ folder of a build with the benchmark programs, which
# lie in its sibling testbin/; else an optimised build in BENCH_DIR),
# BENCH_COMPARE (other builds of LvFTPSrv measured in the same rounds, as
# "name:bin-folder" words, e.g. "before:/tmp/old/bin": a change's before
# and after on one loaded machine).
#
# Prints per workload the median of each server and ours over the better
# peer (above 1: ours is better; for memory per idle session, below 1), as
# the README's benchmark table, then each compared build's medians and
# ratios.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
W=${BENCH_DIR:-/tmp/pellom_bench}
RUNS=${BENCH_RUNS:-5}
BIG_MB=${BENCH_BIG_MB:-1024}
SESSIONS=${BENCH_SESSIONS:-50}
FILES=${BENCH_FILES:-20}
FILE_KB=${BENCH_FILE_KB:-10}
ENTRIES=${BENCH_LIST_ENTRIES:-1000}
LOGIN_PROCS=${BENCH_LOGIN_PROCS:-8}
LOGIN_THREADS=${BENCH_LOGIN_THREADS:-4}
LOGINS=${BENCH_LOGINS:-100}
IDLE=${BENCH_IDLE:-1000}
IDLE_RUNS=${BENCH_IDLE_RUNS:-3}
WORKLOADS=${BENCH_WORKLOADS:-download drop-download upload sendfile-upload files logins list idle}
CPUS=${BENCH_CPUS:-}
COMPARE=${BENCH_COMPARE:-}
OUR_USER=bench
OUR_PASS=bench-pass
ANON_PASS=bench@example.org
mkdir -p "$W"

log() { echo "== $*" >&2; }
# Runs a server (pinned when asked) in place of the calling subshell, so
# that "pin ... &" leaves the server's own pid in $!.
pin() { if [ -n "$CPUS" ]; then exec taskset -c "$CPUS" "$@"; else exec "$@"; fi; }

# --- our programs: a given build, or an optimised one without sanitizers
if [ -n "${PELLOM_BIN:-}" ]; then
  BIN=$(cd "$PELLOM_BIN" && pwd)
  BENCH_BIN=$(cd "$BIN/../testbin" && pwd)
else
  log "building the server and the bench programs"
  cmake -S "$src" -B "$W/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOM_SANITIZE=OFF -DPELLOM_TESTS=OFF -DPELLOM_BENCH=ON >/dev/null
  cmake --build "$W/build" -j3 --target LvFTPSrv ftpbench_client >/dev/null
  BIN="$W/build/bin"
  BENCH_BIN="$W/build/testbin"
fi
CLIENT="$BENCH_BIN/ftpbench_client"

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
  log "making the big file"
  mkdir -p "$DATA"
  head -c $((BIG_MB << 20)) /dev/urandom > "$DATA/big.bin"
fi
if [ ! -f "$DATA/small/.made-$ENTRIES-$FILE_KB" ]; then
  log "making $ENTRIES files of $FILE_KB KiB"
  rm -rf "$DATA/small"
  mkdir -p "$DATA/small"
  python3 - "$DATA/small" "$ENTRIES" "$FILE_KB" <<'EOF'
import os, sys
folder, n, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(folder, "f%04d" % i), "wb") as f:
        f.write(os.urandom(kb * 1024))
EOF
  touch "$DATA/small/.made-$ENTRIES-$FILE_KB"
fi
mkdir -p "$DATA/upload"
chown -R root:root "$DATA"
chmod 755 "$DATA" "$DATA/small"
chmod 777 "$DATA/upload"
[ -f "$W/up.bin" ] && [ "$(stat -c %s "$W/up.bin")" = $((BIG_MB << 20)) ] || cp "$DATA/big.bin" "$W/up.bin"
if ! getent passwd ftp >/dev/null; then
  log "adding the system user ftp (anonymous root $DATA)"
  useradd --system --home-dir "$DATA" --no-create-home --shell /usr/sbin/nologin ftp
else
  usermod --home "$DATA" ftp >/dev/null
fi

# Many idle sessions need many descriptors, in the servers and the client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

declare -A PORT SPID USER_OF PASS_OF

# start_ours NAME BIN: LvFTPSrv of the build in BIN as server NAME.
start_ours() {
  local name=$1 bin=$2
  # The helper holds the server until it gets a SIGTERM (at exit).
  pin env PELLOM_BIN="$bin" python3 "$src/bench/lvftpsrv_site.py" "$OUR_USER" "$OUR_PASS" "$DATA" \
    >"$W/$name.out" 2>"$W/$name.err" &
  PIDS+=($!)
  for _ in $(seq 300); do grep -q '^PORT' "$W/$name.out" 2>/dev/null && break; sleep 0.1; done
  read -r _ PORT[$name] _ SPID[$name] _ < "$W/$name.out" || { cat "$W/$name.err" >&2; exit 1; }
  USER_OF[$name]=$OUR_USER; PASS_OF[$name]=$OUR_PASS
}

start_vsftpd() {
  local port; port=$(free_port); PORT[vsftpd]=$port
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
idle_session_timeout=3600
EOF
  pin "$W/peers/vsftpd/usr/sbin/vsftpd" "$W/vsftpd.conf" >"$W/vsftpd.err" 2>&1 &
  PIDS+=($!); SPID[vsftpd]=$!
  USER_OF[vsftpd]=anonymous; PASS_OF[vsftpd]=$ANON_PASS
}

start_pure() {
  local port; port=$(free_port); PORT[pure-ftpd]=$port
  local max=$((IDLE + 100))
  pin "$W/peers/pure/usr/sbin/pure-ftpd" -S "127.0.0.1,$port" -e -H -A -4 -c "$max" -C "$max" -I 60 \
    -O clf:/dev/null >"$W/pure.err" 2>&1 &
  PIDS+=($!); SPID[pure-ftpd]=$!
  USER_OF[pure-ftpd]=anonymous; PASS_OF[pure-ftpd]=$ANON_PASS
}

wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One measurement of a workload on a server; prints its figure (MiB/s,
# files/s, logins/s, entries/s; for idle "ms KiB-per-session"). A client
# failure does not stop the run: the figure counts what was done, and the
# failures are listed per server at the end.
measure() {
  local s=$1 what=$2 fails="$W/failures.$1"
  local port=${PORT[$s]} user=${USER_OF[$s]} pass=${PASS_OF[$s]}
  local url="ftp://$user:${pass//@/%40}@127.0.0.1:$port"
  case $what in
    download)
      curl -sS -o /dev/null -w '%{time_total}\n' "$url/big.bin" 2>>"$fails" | awk -v mb="$BIG_MB" '{printf "%.1f\n", mb/$1}' ;;
    drop-download)
      # The same for downloads: this client drops the bytes in the kernel.
      { "$CLIENT" download "$port" "$user" "$pass" big.bin 2>>"$fails" || true; } \
        | awk '{printf "%.1f\n", $3/1048576/$2}' ;;
    upload)
      local t
      t=$(curl -sS -T "$W/up.bin" -w '%{time_total}\n' "$url/upload/up-$RANDOM$RANDOM.bin" 2>>"$fails")
      rm -f "$DATA"/upload/* 2>/dev/null || true
      echo "$t" | awk -v mb="$BIG_MB" '{printf "%.1f\n", mb/$1}' ;;
    sendfile-upload)
      # curl copies every byte and runs out of CPU first on loopback (its
      # time equals the transfer's with every server): this client sends the
      # file with sendfile, so the server sets the pace.
      { "$CLIENT" upload "$port" "$user" "$pass" "$W/up.bin" "upload/sf-$RANDOM$RANDOM.bin" 2>>"$fails" || true; } \
        | awk '{printf "%.1f\n", $3/1048576/$2}'
      rm -f "$DATA"/upload/* 2>/dev/null || true ;;
    files)
      { "$CLIENT" files "$port" "$user" "$pass" "$SESSIONS" "$FILES" small 2>>"$fails" || true; } \
        | awk '{printf "%.0f\n", $3/$2}' ;;
    logins)
      local i
      for i in $(seq "$LOGIN_PROCS"); do
        "$CLIENT" logins "$port" "$user" "$pass" "$LOGIN_THREADS" "$LOGINS" 2>>"$fails" &
      done | awk '{n += $3; if ($2 > t) t = $2} END {printf "%.0f\n", (t > 0) ? n / t : 0}'
      wait ;;
    list)
      { "$CLIENT" list "$port" "$user" "$pass" 8 20 small 2>>"$fails" || true; } \
        | awk '{printf "%.0f\n", $4/$2}' ;;
    idle)
      { "$CLIENT" idle "$port" "$user" "$pass" "$IDLE" small/f0000 "${SPID[$s]}" 2>>"$fails" || true; } \
        | awk '{printf "%.2f %.1f %.1f\n", $2*1000, ($3>0)?($5-$4)/$3:0, ($3>0)?($7-$6)/$3:0}'
      sleep 2 ;; # the peers' processes end
  esac
}

# Runs alternate between the servers so that load and write-back on the
# machine hit each of them alike. The first three servers are ours and the
# two peers; more are compared builds of ours.
run_section() {
  local title=$1; shift
  local servers=("$@") what s runs
  declare -A RESULT=() VALS=()
  for what in $WORKLOADS; do
    runs=$RUNS
    [ "$what" = idle ] && runs=$IDLE_RUNS
    case $what in
      # The first big transfer of a run is often several times slower for
      # whoever goes first (page cache, write-back, CPU frequency): one
      # transfer per server that does not count.
      download|drop-download|upload|sendfile-upload)
        for s in "${servers[@]}"; do sync; measure "$s" "$what" >/dev/null; done ;;
    esac
    local round=0
    for _ in $(seq "$runs"); do
      # Each round starts with the next server, so that none always comes
      # right after the same one.
      local order=("${servers[@]:round % ${#servers[@]}}" "${servers[@]:0:round % ${#servers[@]}}")
      round=$((round + 1))
      for s in "${order[@]}"; do
        sync
        local v; v=$(measure "$s" "$what")
        if [ "$what" = idle ]; then
          VALS[$what,$s]+="${v%% *} "
          VALS[mem,$s]+="$(echo "$v" | awk '{print $2}') "
          VALS[rss,$s]+="$(echo "$v" | awk '{print $3}') "
        else
          VALS[$what,$s]+="$v "
        fi
      done
    done
    local keys=$what
    [ "$what" = idle ] && keys="idle mem rss"
    for k in $keys; do
      for s in "${servers[@]}"; do
        if [ "$k" = mem ] || [ "$k" = rss ]; then
          # The first round only: a server that stays up keeps the memory of
          # the sessions before and would show next to nothing later.
          RESULT[$k,$s]=$(printf '%s\n' ${VALS[$k,$s]} | head -n 1)
        else
          RESULT[$k,$s]=$(printf '%s\n' ${VALS[$k,$s]} | median)
        fi
        log "$k $s: ${VALS[$k,$s]}-> ${RESULT[$k,$s]}"
      done
    done
  done

  local me=${servers[0]} extras=("${servers[@]:3}") x
  printf '\n### %s%s, medians of %s rounds (idle: %s)\n\n' "$title" "${CPUS:+, servers pinned to CPUs $CPUS}" "$RUNS" "$IDLE_RUNS"
  printf '| workload | LvFTPSrv | vsftpd | pure-ftpd | ours / better peer |'
  for x in "${extras[@]}"; do printf ' %s | %s / better peer |' "$x" "$x"; done
  printf '\n|---|---|---|---|---|'
  for x in "${extras[@]}"; do printf -- '---|---|'; done
  printf '\n'
  declare -A labels=(
    [download]="$BIG_MB MiB download (curl), MiB/s"
    [drop-download]="$BIG_MB MiB download (client that copies nothing), MiB/s"
    [upload]="$BIG_MB MiB upload (curl), MiB/s"
    [sendfile-upload]="$BIG_MB MiB upload (sendfile client), MiB/s"
    [files]="$SESSIONS sessions x $FILES files of $FILE_KB KiB, files/s"
    [logins]="logins/s, $LOGIN_PROCS client processes"
    [list]="LIST of $ENTRIES entries, entries/s"
    [idle]="one more session beside $IDLE idle ones, ms (lower is better)"
    [mem]="memory per idle session, PSS KiB (lower is better)"
    [rss]="memory per idle session, RSS KiB (lower is better)")
  # ours (or a compared build) over the better peer: the higher peer
  # figure, or the lower one where lower is better
  ratio() {
    local k=$1 o=$2 v=$3 p=$4
    case $k in
      idle|mem|rss) echo "$o $v $p" | awk '{b=($2<$3)?$2:$3; printf "%.2f", (b>0)?$1/b:0}' ;;
      *) echo "$o $v $p" | awk '{b=($2>$3)?$2:$3; printf "%.2f", (b>0)?$1/b:0}' ;;
    esac
  }
  for what in $WORKLOADS; do
    local keys=$what
    [ "$what" = idle ] && keys="idle mem rss"
    for k in $keys; do
      local o=${RESULT[$k,$me]} v=${RESULT[$k,vsftpd]} p=${RESULT[$k,pure-ftpd]}
      printf '| %s | %s | %s | %s | %s |' "${labels[$k]}" "$o" "$v" "$p" "$(ratio "$k" "$o" "$v" "$p")"
      for x in "${extras[@]}"; do
        printf ' %s | %s |' "${RESULT[$k,$x]}" "$(ratio "$k" "${RESULT[$k,$x]}" "$v" "$p")"
      done
      printf '\n'
    done
  done
}

rm -f "$W"/failures.*
start_ours ours "$BIN"
start_vsftpd
start_pure
servers=(ours vsftpd pure-ftpd)
for word in $COMPARE; do
  name=${word%%:*}
  start_ours "$name" "$(cd "${word#*:}" && pwd)"
  servers+=("$name")
done
for s in "${!PORT[@]}"; do
  wait_port "${PORT[$s]}" || { echo "$s did not start" >&2; cat "$W"/*.err >&2; exit 1; }
done
log "ports: $(for s in "${servers[@]}"; do printf '%s %s ' "$s" "${PORT[$s]}"; done)"

run_section "LvFTPSrv (stored account, default logs)" "${servers[@]}"

for s in "${!PORT[@]}"; do
  if [ -s "$W/failures.$s" ]; then
    printf '\nclient failures with %s:\n' "$s"
    sort "$W/failures.$s" | uniq -c | sort -rn | head -10 | sed 's/^/  /'
  fi
done
