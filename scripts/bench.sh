#!/usr/bin/env bash
# Benchmarks the library against the standard tools on one machine and prints one table: each row's
# median for us and for the peer tool, the ratio, the goal and whether it was met. Everything is served by
# an nginx of our own on 127.0.0.1 (one worker, sendfile on), stopped by its PID at the end; runs of ours
# and of the peer alternate, and every output is checked (cmp, diff -r, digests) before a time counts.
# Each timed run of the big-file rows starts from the same page-cache state: the source cached, the last
# output removed and every dirty page written back (see settle).
#
#   scripts/bench.sh            the full suite (Release build in build/bench, ~14 minutes, ~19 GiB of disk)
#   scripts/bench.sh --smoke    tiny sizes and one run each: checks every output, never a time
#
# Environment: BUILD_DIR (build folder; default build/bench), BENCH_PREBUILT=1 (use BUILD_DIR as it is),
# BENCH_DIR (data and outputs; default BUILD_DIR/run), BENCH_RUNS (runs of each side; default 5, the
# 2 GiB and speed-limit rows 3), QZDL_TEST_SYSTEM_CA=1 (also the HTTPS/HTTP/2 row: it puts a test CA
# into the system certificate store and removes it at the end).
# The exit status says whether every output was right, never whether a goal was met.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1
build="${BUILD_DIR:-$root/build/bench}"
work="${BENCH_DIR:-$build/run}"

if [ -z "${BENCH_PREBUILT:-}" ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZDL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target qzdownloadsdk bench_dl_host bench_measure bench_md5 hdiff_bench >/dev/null
fi
host="$build/bench/bench_dl_host"
measure="$build/bench/bench_measure"
md5tool="$build/bench/bench_md5"
hdiff="$build/bench/hdiff_bench"
for tool in "$host" "$measure" "$md5tool" "$hdiff"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done

if [ "$smoke" = 1 ]; then
  RUNS=1 BIG_RUNS=1
  BIG_MB=4 MID_MB=1 SMALL_COUNT=20 SMALL_KB=4 LIMIT=400000 LIMIT_BYTES=800000
  ZIP_SCALE=1 BIG_ZIP_MB=4 MD5_MB=8 STORE_COUNT=200 PATCH_MB=4
  MEM_COUNTS="300" TASKS_FEW=500 TASKS_MANY=2000 SETTLE_WAIT_S=5
else
  RUNS=${BENCH_RUNS:-5} BIG_RUNS=${BENCH_RUNS:-3}
  BIG_MB=2048 MID_MB=256 SMALL_COUNT=2000 SMALL_KB=64 LIMIT=5000000 LIMIT_BYTES=100000000
  ZIP_SCALE=100 BIG_ZIP_MB=4500 MD5_MB=1024 STORE_COUNT=10000 PATCH_MB=128
  MEM_COUNTS="10000 100000" TASKS_FEW=50000 TASKS_MANY=200000 SETTLE_WAIT_S=60
fi

data="$work/data"  # made once and kept between runs of the script
www="$data/www"
out="$work/out"
nginx_dir="$work/nginx"
mkdir -p "$www" "$out" "$nginx_dir"

nginx_pid=""
ca_installed=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid"
    for _ in $(seq 100); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.05; done
  fi
  if [ -n "$ca_installed" ]; then
    rm -f "$ca_installed"
    update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

fail() { echo "bench: $*" >&2; exit 1; }
note() { echo "-- $*" >&2; }

# ---- data ----------------------------------------------------------------------------------------
make_file() {  # make_file PATH MiB: random content, made once
  [ -f "$1" ] && [ "$(stat -c %s "$1")" = "$(($2 * 1048576))" ] && return 0
  head -c "$(($2 * 1048576))" /dev/urandom >"$1.part" && mv "$1.part" "$1"
}
note "making the data in $data (kept for the next run)"
make_file "$www/big.bin" "$BIG_MB"
make_file "$www/mid.bin" "$MID_MB"
make_file "$data/md5.bin" "$MD5_MB"
[ -f "$www/four.bin" ] || head -c 4096 /dev/urandom >"$www/four.bin"
head -c "$LIMIT_BYTES" "$www/big.bin" >"$www/limit.bin" 2>/dev/null || true
if [ "$(stat -c %s "$www/limit.bin")" != "$LIMIT_BYTES" ]; then
  head -c "$LIMIT_BYTES" /dev/urandom >"$www/limit.bin"
fi
if [ ! -f "$www/small/.done-$SMALL_COUNT-$SMALL_KB" ]; then
  rm -rf "$www/small" && mkdir -p "$www/small"
  head -c "$((SMALL_COUNT * SMALL_KB * 1024))" /dev/urandom >"$data/small.all"
  (cd "$www/small" && split -b "$((SMALL_KB * 1024))" -a 5 -d "$data/small.all" f && for f in f*; do mv "$f" "$f.bin"; done)
  rm -f "$data/small.all"
  touch "$www/small/.done-$SMALL_COUNT-$SMALL_KB"
fi
if [ ! -f "$data/zip.done-$ZIP_SCALE" ]; then
  # Mixed content: random (incompressible) files, plain text and many small files, deflated by zip.
  rm -rf "$data/tree" "$www/mixed.zip" && mkdir -p "$data/tree/random" "$data/tree/text" "$data/tree/small"
  for i in $(seq "$((ZIP_SCALE * 2 / 5 > 0 ? ZIP_SCALE * 2 / 5 : 1))"); do
    head -c 2097152 /dev/urandom >"$data/tree/random/r$i.bin"
  done
  for i in $(seq "$((ZIP_SCALE * 2 / 5 > 0 ? ZIP_SCALE * 2 / 5 : 1))"); do
    (yes "line $i of a text file, with some words and the number $((i * 7919)) in it" || true) |
      head -c 2621440 >"$data/tree/text/t$i.txt"
  done
  head -c "$((ZIP_SCALE * 200 * 1024))" /dev/urandom | base64 -w 76 >"$data/small.txt"
  (cd "$data/tree/small" && split -b 10240 -a 5 -d "$data/small.txt" s)
  rm -f "$data/small.txt"
  (cd "$data/tree" && zip -q -r "$www/mixed.zip" .)
  touch "$data/zip.done-$ZIP_SCALE"
fi
zip_bytes=$(stat -c %s "$www/mixed.zip")
tree_bytes=$(du -sb "$data/tree" | cut -f1)
if [ ! -f "$data/zip64.done-$BIG_ZIP_MB" ]; then
  # Over 4 GiB (zip64 sizes and offsets): one stored entry of BIG_ZIP_MB MiB (sparse, with a random head),
  # then small entries whose local headers lie past it.
  rm -rf "$data/tree64" "$www/big64.zip" && mkdir -p "$data/tree64/after"
  truncate -s "$((BIG_ZIP_MB * 1048576))" "$data/tree64/big.bin"
  head -c 1048576 /dev/urandom | dd of="$data/tree64/big.bin" conv=notrunc status=none
  for i in 1 2 3; do head -c 65536 /dev/urandom >"$data/tree64/after/a$i.bin"; done
  (cd "$data/tree64" && zip -q -0 -r "$www/big64.zip" big.bin after)
  touch "$data/zip64.done-$BIG_ZIP_MB"
fi
zip64_bytes=$(stat -c %s "$www/big64.zip")

# ---- nginx ---------------------------------------------------------------------------------------
tls=0
[ "${QZDL_TEST_SYSTEM_CA:-}" = "1" ] && tls=1
if [ "$tls" = 1 ]; then
  ca="$nginx_dir/ca"
  mkdir -p "$ca"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/ca.key" -out "$ca/ca.crt" -days 2 \
    -subj "/CN=qzdl bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout "$ca/server.key" -out "$ca/server.csr" -subj "/CN=localhost" \
    >/dev/null 2>&1
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' \
    >"$ca/server.ext"
  openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" -CAcreateserial \
    -out "$ca/server.crt" -days 2 -extfile "$ca/server.ext" >/dev/null 2>&1
  mkdir -p /usr/local/share/ca-certificates
  ca_installed="/usr/local/share/ca-certificates/qzdl-bench-ca-$$.crt"
  cp "$ca/ca.crt" "$ca_installed"
  update-ca-certificates >/dev/null 2>&1
fi

start_nginx() {
  # Its workers run as the user who runs this script (root included), so they read the data as it is.
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 20000))
    tls_port=$((port + 1))
    local tls_server=""
    if [ "$tls" = 1 ]; then
      tls_server="server { listen 127.0.0.1:$tls_port ssl http2; root $www;
        ssl_certificate $ca/server.crt; ssl_certificate_key $ca/server.key; }"
    fi
    rm -f "$nginx_dir/nginx.pid"
    cat >"$nginx_dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  log_format bench '\$connection \$server_protocol \$status \$body_bytes_sent \$request_uri';
  access_log $nginx_dir/access.log bench;
  client_body_temp_path $nginx_dir/client_body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
    # Any name below /virt/ is one small file: the restart row's many stored files.
    location /virt/ { rewrite ^ /small/f00000.bin break; }
    # Any name below /four/ is one 4 KiB file: the memory rows' tasks of many files.
    location /four/ { rewrite ^ /four.bin break; }
  }
  $tls_server
}
EOF
    if nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" 2>/dev/null; then
      for _ in $(seq 100); do [ -s "$nginx_dir/nginx.pid" ] && break; sleep 0.02; done
      nginx_pid=$(cat "$nginx_dir/nginx.pid")
      return 0
    fi
  done
  fail "nginx did not start (see $nginx_dir/error.log)"
}
start_nginx
base="http://127.0.0.1:$port"
tbase="https://127.0.0.1:$tls_port"
curl -sf -o /dev/null "$base/mid.bin" || fail "nginx does not serve $base/mid.bin"

# ---- helpers -------------------------------------------------------------------------------------
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" | tail -n 1; }  # field KEY < "k=v ..."
results="$work/results"
rm -rf "$results" && mkdir -p "$results"
record() { echo "$3" >>"$results/$1.$2"; }  # record ROW SIDE VALUE
med() { median <"$results/$1.$2"; }
maximum() { sort -n | tail -n 1; }

# settle PATH...: the state every timed run of a big-file row starts from. The last run's output is
# removed and every dirty page is written back, so that no run pays for the writeback of another's
# output (or of the source just made). Others may be writing on the same machine: sync runs again until
# the system's dirty pages are below SETTLE_DIRTY_MIB, for at most SETTLE_WAIT_S. Records where it ended.
SETTLE_DIRTY_MIB=4
dirty_kib() { awk '/^Dirty:/ { print $2 }' /proc/meminfo; }
settle() {
  rm -rf "$@"
  local tries=$((SETTLE_WAIT_S * 10)) dirty
  sync
  dirty=$(dirty_kib)
  while [ "$dirty" -ge $((SETTLE_DIRTY_MIB * 1024)) ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
    sync
    dirty=$(dirty_kib)
  done
  [ "$dirty" -lt $((SETTLE_DIRTY_MIB * 1024)) ] || record settle timeouts 1
  record settle dirty_kib "$dirty"
}

# Runs a command under bench_measure; its cost line goes to $work/cost.
measured() { "$measure" "$@" 2>"$work/cost.raw" >"$work/stdout.raw" || { cat "$work/cost.raw" >&2; return 1; }; tail -n 1 "$work/cost.raw" >"$work/cost"; }

# Our download of a file list: prints the host's line.
ours() {  # ours FILES_JSON DEST [host options...]
  local files=$1 dest=$2; shift 2
  rm -rf "$out/dl" "$dest" && mkdir -p "$out/dl"
  "$host" download --download-path "$out/dl" --files "$files" --dest "$dest" "$@"
}

single_list() {  # single_list URL SIZE PATH > JSON
  printf '[{"url":"%s","size":%s,"fileId":1,"path":"%s"}]\n' "$1" "$2" "$3"
}

many_list() {  # many_list BASE > JSON: every small file, keeping its name
  local i=0 sep="" size=$((SMALL_KB * 1024))
  printf '['
  for f in $(cd "$www/small" && ls f*.bin); do
    i=$((i + 1))
    printf '%s{"url":"%s/small/%s","size":%s,"fileId":%s,"path":"%s"}' "$sep" "$1" "$f" "$size" "$i" "$f"
    sep=","
  done
  printf ']\n'
}

connections_since() {  # connections_since LINE: distinct connections in the access log after that line
  tail -n +"$(($1 + 1))" "$nginx_dir/access.log" | awk '{ print $1 }' | sort -u | wc -l
}
log_lines() { wc -l <"$nginx_dir/access.log" 2>/dev/null || echo 0; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
note "nginx on 127.0.0.1:$port (pid $nginx_pid); load average $load_before"

# ---- one big file (2 GiB and 256 MiB) ------------------------------------------------------------
for size in big mid; do
  bytes=$(stat -c %s "$www/$size.bin")
  single_list "$base/$size.bin" "$bytes" "$size.bin" >"$work/$size.json"
  runs=$RUNS
  [ "$size" = big ] && runs=$BIG_RUNS
  # The source is read once, so that nginx serves every run from the page cache.
  cat "$www/$size.bin" >/dev/null
  for i in $(seq "$runs"); do
    note "$size file, run $i"
    settle "$out/ours" "$out/dl" "$out/curl.bin"
    line=$(ours "$work/$size.json" "$out/ours")
    cmp -s "$out/ours/$size.bin" "$www/$size.bin" || fail "our $size.bin differs"
    record "$size" ours_wall "$(field wall_ms <<<"$line")"
    record "$size" ours_cpu "$(field cpu_ms <<<"$line")"
    record "$size" ours_rss "$(field maxrss_kib <<<"$line")"
    if [ "$size" = big ]; then
      settle "$out/ours" "$out/dl" "$out/curl.bin"
      measured curl -s -o "$out/curl.bin" "$base/$size.bin"
      cmp -s "$out/curl.bin" "$www/$size.bin" || fail "curl's $size.bin differs"
      record "$size" peer_wall "$(field wall_ms <"$work/cost")"
      record "$size" peer_cpu "$(field cpu_ms <"$work/cost")"
    fi
  done
  settle "$out/ours" "$out/dl" "$out/curl.bin"
done

# ---- 2,000 files of 64 KiB in one task -----------------------------------------------------------
many_list "$base" >"$work/many.json"
{
  for f in $(cd "$www/small" && ls f*.bin); do printf 'url = "%s/small/%s"\noutput = "%s/curl/%s"\n' "$base" "$f" "$out" "$f"; done
} >"$work/many.curl"
{
  for f in $(cd "$www/small" && ls f*.bin); do printf '%s/small/%s\n  out=%s\n' "$base" "$f" "$f"; done
} >"$work/many.aria2"
for i in $(seq "$RUNS"); do
  note "$SMALL_COUNT files, run $i"
  line=$(ours "$work/many.json" "$out/ours")
  diff -r -x '.done-*' "$out/ours" "$www/small" >/dev/null || fail "our $SMALL_COUNT files differ"
  record many ours_wall "$(field wall_ms <<<"$line")"
  record many ours_cpu "$(field cpu_ms <<<"$line")"
  record many ours_unpack "$(field unpack_ms <<<"$line")"
  rm -rf "$out/ours" "$out/dl" "$out/curl" && mkdir -p "$out/curl"
  measured curl -s --parallel --parallel-max 2 -K "$work/many.curl"
  diff -r -x '.done-*' "$out/curl" "$www/small" >/dev/null || fail "curl's $SMALL_COUNT files differ"
  record many peer_wall "$(field wall_ms <"$work/cost")"
  record many peer_cpu "$(field cpu_ms <"$work/cost")"
  rm -rf "$out/curl" "$out/aria2" && mkdir -p "$out/aria2"
  measured aria2c -q -j 2 -d "$out/aria2" -i "$work/many.aria2" --allow-overwrite=true \
    --auto-file-renaming=false --file-allocation=none --summary-interval=0
  diff -r -x '.done-*' "$out/aria2" "$www/small" >/dev/null || fail "aria2c's $SMALL_COUNT files differ"
  record many aria_wall "$(field wall_ms <"$work/cost")"
  rm -rf "$out/aria2"
done

if [ "$tls" = 1 ]; then
  many_list "$tbase" >"$work/many_tls.json"
  sed "s|$base/|$tbase/|" "$work/many.curl" >"$work/many_tls.curl"
  for i in $(seq "$RUNS"); do
    note "$SMALL_COUNT files over HTTPS with HTTP/2, run $i"
    mark=$(log_lines)
    line=$(ours "$work/many_tls.json" "$out/ours")
    diff -r -x '.done-*' "$out/ours" "$www/small" >/dev/null || fail "our $SMALL_COUNT files over HTTPS differ"
    record tls ours_wall "$(field wall_ms <<<"$line")"
    record tls ours_conn "$(connections_since "$mark")"
    record tls ours_unpack "$(field unpack_ms <<<"$line")"
    rm -rf "$out/ours" "$out/dl" "$out/curl" && mkdir -p "$out/curl"
    mark=$(log_lines)
    measured curl -s --http2 --cacert "$ca/ca.crt" --parallel --parallel-max 20 -K "$work/many_tls.curl"
    diff -r -x '.done-*' "$out/curl" "$www/small" >/dev/null || fail "curl's $SMALL_COUNT files over HTTPS differ"
    record tls peer_wall "$(field wall_ms <"$work/cost")"
    record tls peer_conn "$(connections_since "$mark")"
    rm -rf "$out/curl"
  done
fi

# ---- speed limit ---------------------------------------------------------------------------------
single_list "$base/limit.bin" "$LIMIT_BYTES" "limit.bin" >"$work/limit.json"
for i in $(seq "$BIG_RUNS"); do
  note "speed limit $LIMIT B/s, run $i"
  line=$(ours "$work/limit.json" "$out/ours" --speed-limit "$LIMIT")
  cmp -s "$out/ours/limit.bin" "$www/limit.bin" || fail "our limit.bin differs"
  wall=$(field wall_ms <<<"$line")
  record limit ours "$(awk -v b="$LIMIT_BYTES" -v w="$wall" 'BEGIN { printf "%.0f", b / (w / 1000) }')"
  rm -rf "$out/ours" "$out/dl"
done

# ---- zip extraction ------------------------------------------------------------------------------
printf '[{"url":"%s/mixed.zip","size":%s,"fileId":1}]\n' "$base" "$zip_bytes" >"$work/zip.json"
for i in $(seq "$RUNS"); do
  note "zip extraction, run $i"
  line=$(ours "$work/zip.json" "$out/ours" --unzip)
  diff -r "$out/ours" "$data/tree" >/dev/null || fail "our extraction differs"
  record zip ours "$(field unpack_ms <<<"$line")"
  rm -rf "$out/ours" "$out/dl" "$out/unzip"
  measured unzip -q "$www/mixed.zip" -d "$out/unzip"
  diff -r "$out/unzip" "$data/tree" >/dev/null || fail "unzip's extraction differs"
  record zip peer "$(field wall_ms <"$work/cost")"
  rm -rf "$out/unzip"
done

# The archive over 4 GiB: its download alone takes as much disk again, so each side's output is removed
# before the other's run.
printf '[{"url":"%s/big64.zip","size":%s,"fileId":1}]\n' "$base" "$zip64_bytes" >"$work/zip64.json"
for i in $(seq "$BIG_RUNS"); do
  note "zip over 4 GiB, run $i"
  settle "$out/ours" "$out/dl"
  line=$(ours "$work/zip64.json" "$out/ours" --unzip)
  rm -rf "$out/dl"
  diff -r "$out/ours" "$data/tree64" >/dev/null || fail "our extraction over 4 GiB differs"
  record zip64 ours "$(field unpack_ms <<<"$line")"
  record zip64 ours_rss "$(field maxrss_kib <<<"$line")"
  settle "$out/ours" "$out/unzip"
  measured unzip -q "$www/big64.zip" -d "$out/unzip"
  diff -r "$out/unzip" "$data/tree64" >/dev/null || fail "unzip's extraction over 4 GiB differs"
  record zip64 peer "$(field wall_ms <"$work/cost")"
  record zip64 peer_rss "$(field maxrss_kib <"$work/cost")"
  rm -rf "$out/unzip"
done

# ---- MD5 -----------------------------------------------------------------------------------------
expected_md5=""
for i in $(seq "$RUNS"); do
  note "MD5, run $i"
  measured "$md5tool" "$data/md5.bin"
  ours_md5=$(cut -d' ' -f1 <"$work/stdout.raw")
  record md5 ours "$(field wall_ms <"$work/cost")"
  measured md5sum "$data/md5.bin"
  peer_md5=$(cut -d' ' -f1 <"$work/stdout.raw")
  record md5 peer "$(field wall_ms <"$work/cost")"
  [ -n "$ours_md5" ] && [ "$ours_md5" = "$peer_md5" ] || fail "MD5 differs: ours $ours_md5, md5sum $peer_md5"
  [ -z "$expected_md5" ] || [ "$expected_md5" = "$ours_md5" ] || fail "MD5 changed between runs"
  expected_md5=$ours_md5
done

# ---- restart with many stored files --------------------------------------------------------------
{
  printf '['
  for i in $(seq "$STORE_COUNT"); do
    [ "$i" = 1 ] || printf ','
    printf '{"url":"%s/virt/v%05d.bin","size":%s,"fileId":%s,"path":"v/v%05d.bin"}' "$base" "$i" "$((SMALL_KB * 1024))" "$i" "$i"
  done
  printf ']\n'
} >"$work/store.json"
rm -rf "$out/store" && mkdir -p "$out/store"
note "storing a task of $STORE_COUNT files"
line=$("$host" store --download-path "$out/store" --files "$work/store.json" --dest "$out/store-dest")
stored_ms=$(field stored_ms <<<"$line")
store_bytes=$(field store_bytes <<<"$line")
store_text=$(cat "$out/store/download_sdk_config")
stored_files=$(grep -o '"file_id"' <<<"$store_text" | wc -l)
[ "$stored_files" = "$STORE_COUNT" ] || fail "the store holds $stored_files files, not $STORE_COUNT"
for i in $(seq "$RUNS"); do
  note "restart, run $i"
  line=$("$host" restart --download-path "$out/store")
  record restart ours "$(field init_ms <<<"$line")"
  [ "$(grep -o '"file_id"' "$out/store/download_sdk_config" | wc -l)" = "$STORE_COUNT" ] ||
    fail "the restart lost stored files"
done
rm -rf "$out/store" "$out/store-dest"

# ---- restart with many stored tasks --------------------------------------------------------------
# A planted store of N small tasks of one file each, whose folders do not exist: QZDLSDKInit to state 100
# is the reading of the store (none is restored, so the store stays as it is). Read time should grow
# with the store's size: TASKS_MANY / TASKS_FEW is the linear ratio.
plant_tasks() {  # plant_tasks N > STORE
  awk -v n="$1" -v base="$base" -v dest="$out/tasks-dest" 'BEGIN {
    printf "["
    for (i = 1; i <= n; i++) {
      printf "%s{\"decompress_path\":\"%s\",\"file_count\":1,\"file_list\":[{\"base_file\":\"\",", (i > 1 ? "," : ""), dest
      printf "\"download_path\":\"t%d.bin\",\"file_id\":1,\"md5\":\"\",\"patch_url\":\"\",\"path\":\"t%d.bin\",", i, i
      printf "\"size\":4096,\"status\":0,\"type\":0,\"url\":\"%s/four/t%d.bin\"}],\"need_decompress\":false,", base, i
      printf "\"patch_folder\":false,\"root_path\":\"\",\"task_id\":%d,\"total_size\":4096,\"update\":0,", i
      printf "\"update_patch\":false,\"use_patch\":false,\"version_id\":\"t%d_file\"}", i
    }
    print "]"
  }'
}
# TASKS_MANY is 4 x TASKS_FEW.
for n in $TASKS_FEW $TASKS_MANY; do
  dir="$out/tasks$n"
  rm -rf "$dir" && mkdir -p "$dir"
  plant_tasks "$n" >"$dir/download_sdk_config"
  planted_bytes=$(stat -c %s "$dir/download_sdk_config")
  record "tasks$n" bytes "$planted_bytes"
  for i in $(seq "$RUNS"); do
    note "restart, $n stored tasks, run $i"
    line=$("$host" restart --download-path "$dir")
    record "tasks$n" ours "$(field init_ms <<<"$line")"
    [ "$(stat -c %s "$dir/download_sdk_config")" = "$planted_bytes" ] || fail "the restart changed the store of $n tasks"
  done
  rm -rf "$dir"
done

# ---- memory of a task of many small files ---------------------------------------------------------
# One task of N files of 4 KiB: our wall against curl's, and our peak RSS (the host's list included)
# against 32 MiB + 1 KiB per file.
for n in $MEM_COUNTS; do
  awk -v n="$n" -v base="$base" 'BEGIN {
    printf "["
    for (i = 1; i <= n; i++) printf "%s{\"url\":\"%s/four/d%d/f%d.bin?token=0123456789abcdef\",\"size\":4096,\"fileId\":%d,\"path\":\"d%d/f%d.bin\"}", (i > 1 ? "," : ""), base, i % 100, i, i, i % 100, i
    print "]"
  }' >"$work/mem.json"
  awk -v n="$n" -v base="$base" -v out="$out/curl" 'BEGIN {
    for (i = 1; i <= n; i++) printf "url = \"%s/four/d%d/f%d.bin\"\noutput = \"%s/f%d.bin\"\n", base, i % 100, i, out, i
  }' >"$work/mem.curl"
  for i in $(seq "$BIG_RUNS"); do
    note "$n files of 4 KiB, run $i"
    line=$(ours "$work/mem.json" "$out/ours")
    [ "$(find "$out/ours" -type f -size 4096c | wc -l)" = "$n" ] || fail "our $n files are not all in place"
    cmp -s "$out/ours/d1/f1.bin" "$www/four.bin" || fail "our files of 4 KiB differ"
    record "mem$n" ours_wall "$(field wall_ms <<<"$line")"
    record "mem$n" ours_rss "$(field maxrss_kib <<<"$line")"
    rm -rf "$out/ours" "$out/dl" "$out/curl" && mkdir -p "$out/curl"
    measured curl -s --parallel --parallel-max 2 -K "$work/mem.curl"
    [ "$(find "$out/curl" -type f -size 4096c | wc -l)" = "$n" ] || fail "curl's $n files are not all there"
    record "mem$n" peer_wall "$(field wall_ms <"$work/cost")"
    record "mem$n" peer_rss "$(field maxrss_kib <"$work/cost")"
    rm -rf "$out/curl"
  done
done
rm -f "$work/mem.json" "$work/mem.curl"

# ---- patcher -------------------------------------------------------------------------------------
for kind in plain dense; do
  args=(--old-mb "$PATCH_MB" --dir "$out/patch")
  [ "$kind" = dense ] && args+=(--change-every 16)
  for i in $(seq "$RUNS"); do
    note "patcher ($kind), run $i"
    # A fresh folder each time: truncating the last run's output would wait for its writeback.
    rm -rf "$out/patch"
    "$hdiff" "${args[@]}" >"$work/patch.out" || { cat "$work/patch.out" >&2; fail "the patcher's output differs"; }
    grep -q "output matches" "$work/patch.out" || fail "the patcher's output differs"
    line=$(grep '^bench:' "$work/patch.out")
    record "patch_$kind" wall "$(field wall_ms <<<"$line")"
    record "patch_$kind" cpu "$(field cpu_ms <<<"$line")"
    record "patch_$kind" rss "$(field peak_rss_kib <<<"$line")"
    cache_mib=$(field cache_mib <<<"$line")
  done
  rm -rf "$out/patch"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- table ---------------------------------------------------------------------------------------
row() {  # row NAME OURS PEER RATIO GOAL MET (a smoke run judges no goal)
  local met=$6
  if [ "$smoke" = 1 ] && { [ "$met" = yes ] || [ "$met" = no ]; }; then met="n/a"; fi
  printf '| %-46s | %12s | %12s | %7s | %-22s | %-4s |\n' "$1" "$2" "$3" "$4" "$5" "$met"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.2f", a / b }'; }
le() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g ? "yes" : "no") }'; }
ge() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "yes" : "no") }'; }
ms() { printf '%s ms' "$(awk -v v="$1" 'BEGIN { printf "%.0f", v }')"; }
mib() { awk -v v="$1" 'BEGIN { printf "%.1f MiB", v / 1024 }'; }

echo
echo "qzdownloadsdk benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GiB;" \
  "load average before $load_before, after $load_after"
echo "medians of $RUNS runs ($BIG_RUNS for the ${BIG_MB} MiB and speed-limit rows), ours and the peer's interleaved; every output verified"
[ "$smoke" = 1 ] && echo "SMOKE RUN: tiny sizes, the times mean nothing"
echo
row "row" "ours" "peer" "ratio" "goal" "met"
row "----------------------------------------------" "------------" "------------" "-------" "----------------------" "----"
w_o=$(med big ours_wall) w_p=$(med big peer_wall); r=$(ratio "$w_o" "$w_p")
row "${BIG_MB} MiB file: wall (curl -o)" "$(ms "$w_o")" "$(ms "$w_p")" "$r" "<= 0.70" "$(le "$r" 0.70)"
c_o=$(med big ours_cpu) c_p=$(med big peer_cpu); r=$(ratio "$c_o" "$c_p")
row "${BIG_MB} MiB file: CPU (curl -o)" "$(ms "$c_o")" "$(ms "$c_p")" "$r" "<= 0.80" "$(le "$r" 0.80)"
rss_big=$(med big ours_rss) rss_mid=$(med mid ours_rss); r=$(ratio "$rss_big" "$rss_mid")
met=$(awk -v a="$rss_big" -v b="$rss_mid" 'BEGIN { print (a <= 32768 && b <= 32768 && a <= 1.1 * b ? "yes" : "no") }')
row "peak RSS at ${BIG_MB} MiB (peer: at ${MID_MB} MiB)" "$(mib "$rss_big")" "$(mib "$rss_mid")" "$r" "<= 32 MiB, same" "$met"
row "  dirty pages at a run's start: max" "$(mib "$(maximum <"$results/settle.dirty_kib")")" "" "" "(reported)" ""
w_o=$(med many ours_wall) w_p=$(med many peer_wall); r=$(ratio "$w_o" "$w_p")
row "$SMALL_COUNT x $SMALL_KB KiB: wall (curl --parallel-max 2)" "$(ms "$w_o")" "$(ms "$w_p")" "$r" "<= 1.00" "$(le "$r" 1.00)"
w_a=$(med many aria_wall); r=$(ratio "$w_o" "$w_a")
row "$SMALL_COUNT x $SMALL_KB KiB: wall (aria2c -j 2)" "$(ms "$w_o")" "$(ms "$w_a")" "$r" "<= 0.20" "$(le "$r" 0.20)"
c_o=$(med many ours_cpu) c_p=$(med many peer_cpu); r=$(ratio "$c_o" "$c_p")
row "$SMALL_COUNT x $SMALL_KB KiB: CPU (curl --parallel-max 2)" "$(ms "$c_o")" "$(ms "$c_p")" "$r" "<= 1.20" "$(le "$r" 1.20)"
row "  of our wall: the moves into place" "$(ms "$(med many ours_unpack)")" "" "" "(reported)" ""
if [ "$tls" = 1 ]; then
  w_o=$(med tls ours_wall) w_p=$(med tls peer_wall); r=$(ratio "$w_o" "$w_p")
  conn=$(med tls ours_conn) pconn=$(med tls peer_conn)
  met=$(awk -v r="$r" -v c="$conn" 'BEGIN { print (r <= 1.0 && c == 1 ? "yes" : "no") }')
  row "HTTPS+HTTP/2: wall (curl --http2, max 20)" "$(ms "$w_o")" "$(ms "$w_p")" "$r" "<= 1.00, 1 connection" "$met"
  row "HTTPS+HTTP/2: connections used" "$conn" "$pconn" "" "1" "$( [ "$conn" = 1 ] && echo yes || echo no)"
  row "  of our wall: the moves into place" "$(ms "$(med tls ours_unpack)")" "" "" "(reported)" ""
else
  row "HTTPS+HTTP/2 (QZDL_TEST_SYSTEM_CA=1 runs it)" "skipped" "" "" "<= 1.00, 1 connection" "-"
fi
s_o=$(med limit ours); r=$(ratio "$s_o" "$LIMIT")
met=$(awk -v r="$r" 'BEGIN { print (r >= 0.95 && r <= 1.05 ? "yes" : "no") }')
row "speed limit $LIMIT B/s: average (B/s)" "$s_o" "$LIMIT" "$r" "0.95 .. 1.05" "$met"
z_o=$(med zip ours) z_p=$(med zip peer); r=$(ratio "$z_p" "$z_o")
row "zip $((zip_bytes / 1000000)) MB ($((tree_bytes / 1000000)) MB out): speed (unzip -q)" "$(ms "$z_o")" "$(ms "$z_p")" "$r" ">= 1.50" "$(ge "$r" 1.50)"
z_o=$(med zip64 ours) z_p=$(med zip64 peer); r=$(ratio "$z_p" "$z_o")
row "zip $((zip64_bytes / 1000000)) MB, a stored entry: speed (unzip -q)" "$(ms "$z_o")" "$(ms "$z_p")" "$r" ">= 1.50" "$(ge "$r" 1.50)"
rss_o=$(med zip64 ours_rss) rss_p=$(med zip64 peer_rss)
met=$(awk -v m="$rss_o" 'BEGIN { print (m <= 32768 ? "yes" : "no") }')
row "  its peak RSS (unzip's beside it)" "$(mib "$rss_o")" "$(mib "$rss_p")" "$(ratio "$rss_o" "$rss_p")" "<= 32 MiB" "$met"
m_o=$(med md5 ours) m_p=$(med md5 peer); r=$(ratio "$m_p" "$m_o")
row "MD5 of ${MD5_MB} MiB: speed (md5sum)" "$(ms "$m_o")" "$(ms "$m_p")" "$r" ">= 0.95" "$(ge "$r" 0.95)"
i_o=$(med restart ours)
row "restart, $STORE_COUNT stored files: init to 100" "$(ms "$i_o")" "" "" "<= 100 ms" "$(le "$i_o" 100)"
row "  store: $((store_bytes / 1024)) KiB, pause to stored" "$(ms "$stored_ms")" "" "" "(reported)" ""
t_few=$(med "tasks$TASKS_FEW" ours) t_many=$(med "tasks$TASKS_MANY" ours); r=$(ratio "$t_many" "$t_few")
row "restart, $TASKS_FEW stored tasks: init to 100" "$(ms "$t_few")" "" "" "(reported)" ""
row "restart, $TASKS_MANY stored tasks (peer: $TASKS_FEW)" "$(ms "$t_many")" "$(ms "$t_few")" "$r" \
  "<= 5.00 (linear: 4)" "$(le "$r" 5)"
mb() { awk -v v="$1" 'BEGIN { printf "%.1f MB", v / 1000000 }'; }
row "  stores: $(mb "$(med "tasks$TASKS_FEW" bytes)") and $(mb "$(med "tasks$TASKS_MANY" bytes)")" "" "" "" "(reported)" ""
for n in $MEM_COUNTS; do
  w_o=$(med "mem$n" ours_wall) w_p=$(med "mem$n" peer_wall); r=$(ratio "$w_o" "$w_p")
  row "$n x 4 KiB: wall (curl --parallel-max 2)" "$(ms "$w_o")" "$(ms "$w_p")" "$r" "<= 1.73" "$(le "$r" 1.73)"
  rss_o=$(med "mem$n" ours_rss) rss_p=$(med "mem$n" peer_rss)
  met=$(awk -v m="$rss_o" -v n="$n" 'BEGIN { print (m <= 32768 + n ? "yes" : "no") }')
  row "$n x 4 KiB: peak RSS (curl's beside it)" "$(mib "$rss_o")" "$(mib "$rss_p")" "$(ratio "$rss_o" "$rss_p")" "<= 32 MiB + 1 KiB/file" "$met"
done
for kind in plain dense; do
  w=$(med "patch_$kind" wall) c=$(med "patch_$kind" cpu) m=$(med "patch_$kind" rss); r=$(ratio "$w" "$c")
  label="patcher, ${PATCH_MB} MiB, uncompressed"
  [ "$kind" = dense ] && label="patcher, ${PATCH_MB} MiB, dense changes"
  row "$label: wall / own CPU" "$(ms "$w")" "$(ms "$c")" "$r" "<= 1.10" "$(le "$r" 1.10)"
  met=$(awk -v m="$m" -v c="$cache_mib" 'BEGIN { print (m <= (c + 16) * 1024 ? "yes" : "no") }')
  row "$label: peak memory" "$(mib "$m")" "" "" "<= cache + 16 MiB" "$met"
done
echo
echo "peer column: the tool named in the row, on the same server; ratio: ours / peer for times, peer / ours for speeds"
settles=$(wc -l <"$results/settle.dirty_kib") cut=0
[ ! -f "$results/settle.timeouts" ] || cut=$(wc -l <"$results/settle.timeouts")
echo "big-file rows: before each timed run the last output was removed, sync ran and the system's dirty pages fell" \
  "below $SETTLE_DIRTY_MIB MiB; $cut of $settles waits stopped at $SETTLE_WAIT_S s"
