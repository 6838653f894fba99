#!/usr/bin/env bash
# The main job, end to end: a local nginx serves a zip archive and a few plain files; the command-line
# host tools/qzdl drives the library to fetch them, extract the archive and move the plain files into
# place, then updates one installed file by fetching a binary patch (made here with bsdiff) instead of the
# whole file; every result is compared byte for byte with what the server holds. Last, an update task
# (interface version 2) brings the first installation to a version 2: patches made here with xdelta3 and
# bsdiff for the changed files, a new file fetched whole, unchanged files left alone; every target's MD5
# is checked afterwards, and so is that only the patches and the new file were fetched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target qzdownloadsdk qzdl >/dev/null
qzdl=$root/build/release/tools/qzdl/qzdl

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== making the content in $work/www"
mkdir -p "$work/www" "$work/content/docs" "$work/downloads" "$work/game"
head -c 24000000 /dev/urandom >"$work/content/assets.pak"
printf 'Hello from the archive.\n' >"$work/content/docs/readme.txt"
(cd "$work/content" && zip -qr "$work/www/content.zip" .)
head -c 12000000 /dev/urandom >"$work/www/movie.bin"
printf 'plain file\n' >"$work/www/notes.txt"
# Version 1 of a data file is installed; version 2 changes a few bytes and grows: the patch carries that.
mkdir -p "$work/installed" "$work/www/v2" "$work/www/patches"
head -c 3000000 /dev/urandom >"$work/installed/levels.dat"
cp "$work/installed/levels.dat" "$work/www/v2/levels.dat"
printf 'version 2 changes' | dd of="$work/www/v2/levels.dat" bs=1 seek=1000000 conv=notrunc status=none
head -c 20000 /dev/urandom >>"$work/www/v2/levels.dat"
bsdiff "$work/installed/levels.dat" "$work/www/v2/levels.dat" "$work/www/patches/levels.dat.bsdiff"
printf 'new in version 2\n' >"$work/www/v2/credits.txt"

echo "== starting nginx on 127.0.0.1"
mkdir -p "$work/nginx/logs"
for attempt in 1 2 3 4 5; do
  port=$(shuf -i 20000-60000 -n 1)
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/client_temp;
  proxy_temp_path $work/nginx/proxy_temp;
  fastcgi_temp_path $work/nginx/fastcgi_temp;
  uwsgi_temp_path $work/nginx/uwsgi_temp;
  scgi_temp_path $work/nginx/scgi_temp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate 8m;
  }
}
CONF
  if nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null; then
    sleep 0.3
    nginx_pid=$(cat "$work/nginx/nginx.pid")
    break
  fi
done
[ -n "$nginx_pid" ] || { echo "nginx did not start"; exit 1; }
base="http://127.0.0.1:$port"

size() { stat -c %s "$1"; }

echo "== task 1: download the archive and extract it into $work/game"
cat >"$work/archive.json" <<JSON
[{"url":"$base/content.zip?token=demo","size":$(size "$work/www/content.zip"),"fileId":1}]
JSON
"$qzdl" --download-path "$work/downloads" --version demo-archive --files "$work/archive.json" \
  --dest "$work/game" --unzip

echo "== task 2: download plain files and move them into place"
cat >"$work/plain.json" <<JSON
[{"url":"$base/movie.bin","size":$(size "$work/www/movie.bin"),"fileId":1,"path":"media/movie.bin"},
 {"url":"$base/notes.txt","size":$(size "$work/www/notes.txt"),"fileId":2,"path":"notes.txt"}]
JSON
"$qzdl" --download-path "$work/downloads" --version demo-plain --files "$work/plain.json" --dest "$work/game"

echo "== task 3: update the installed levels.dat from a $(size "$work/www/patches/levels.dat.bsdiff")-byte patch"
cat >"$work/patch.json" <<JSON
[{"url":"$base/v2/levels.dat","size":$(size "$work/www/v2/levels.dat"),"fileId":1,"path":"levels.dat",
  "patchUrl":"$base/patches/levels.dat.bsdiff","baseFile":"levels.dat"},
 {"url":"$base/v2/credits.txt","size":$(size "$work/www/v2/credits.txt"),"fileId":2,"path":"credits.txt"}]
JSON
"$qzdl" --download-path "$work/downloads" --version demo-patch --files "$work/patch.json" --dest "$work/game-v2" \
  --patch-root "$work/installed"
if grep -q 'GET /v2/levels.dat ' "$work/nginx/logs/access.log"; then
  echo "levels.dat was fetched whole instead of as a patch"
  exit 1
fi

echo "== checking the result"
check() {
  if cmp -s "$1" "$2"; then echo "ok      $2"; else echo "DIFFERS $2"; exit 1; fi
}
check "$work/content/assets.pak" "$work/game/assets.pak"
check "$work/content/docs/readme.txt" "$work/game/docs/readme.txt"
check "$work/www/movie.bin" "$work/game/media/movie.bin"
check "$work/www/notes.txt" "$work/game/notes.txt"
check "$work/www/v2/levels.dat" "$work/game-v2/levels.dat"
check "$work/www/v2/credits.txt" "$work/game-v2/credits.txt"
echo "== task 4: update the installation in $work/game to version 2 (update interface version 2)"
v2=$work/v2
mkdir -p "$v2/docs" "$v2/media" "$work/www/v2/files" "$work/www/v2/patches"
cp "$work/game/assets.pak" "$v2/assets.pak"
printf 'version 2 of the assets' | dd of="$v2/assets.pak" bs=1 seek=1000000 conv=notrunc status=none
head -c 200000 /dev/urandom >>"$v2/assets.pak"
printf 'plain file, version 2\n' >"$v2/notes.txt"
cp "$work/game/docs/readme.txt" "$v2/docs/readme.txt"
cp "$work/game/media/movie.bin" "$v2/media/movie.bin"
head -c 3000000 /dev/urandom >"$v2/media/trailer.bin"
targets="assets.pak notes.txt docs/readme.txt media/movie.bin media/trailer.bin"
# The server holds every file of version 2 whole, and the patches from version 1.
(cd "$v2" && cp --parents $targets "$work/www/v2/files/")
xdelta3 -e -f -S none -s "$work/game/assets.pak" "$v2/assets.pak" "$work/www/v2/patches/assets.pak.vcdiff"
bsdiff "$work/game/notes.txt" "$v2/notes.txt" "$work/www/v2/patches/notes.txt.bsdiff"
md5() { md5sum "$1" | cut -c1-32; }
total="["
id=1
for name in $targets; do
  [ "$id" -gt 1 ] && total+=","
  total+="{\"name\":\"$name\",\"size\":$(size "$v2/$name"),\"md5\":\"$(md5 "$v2/$name")\",\"fileId\":$id}"
  id=$((id + 1))
done
echo "$total]" >"$work/total.json"
patch_entry() {  # target, base under the installation, patch name
  printf '{"name":"%s","patch":[{"base_file":"%s","base_md5":"%s","base_size":%s,"patch":"%s","patch_size":%s}]}' \
    "$1" "$2" "$(md5 "$work/game/$2")" "$(size "$work/game/$2")" "$3" "$(size "$work/www/v2/patches/$3")"
}
echo "{\"version\":\"2\",\"files\":[$(patch_entry assets.pak assets.pak assets.pak.vcdiff),$(patch_entry notes.txt notes.txt notes.txt.bsdiff)]}" >"$work/patches.json"
echo "[\"$work/game\"]" >"$work/bases.json"
access_before=$(wc -l <"$work/nginx/logs/access.log")
"$qzdl" --download-path "$work/downloads" --version demo-update --dest "$work/game" \
  --total-files "$work/total.json" --patch-info "$work/patches.json" --base-paths "$work/bases.json" \
  --file-url-prefix "$base/v2/files" --patch-url-prefix "$base/v2/patches/"

echo "== checking every target's MD5"
for name in $targets; do
  if [ "$(md5 "$work/game/$name")" = "$(md5 "$v2/$name")" ]; then echo "ok      $name"; else echo "DIFFERS $name"; exit 1; fi
done
echo "== what the update fetched"
fetched=$(tail -n +"$((access_before + 1))" "$work/nginx/logs/access.log" | awk '{print $7}' | sort -u)
echo "$fetched"
expected=$(printf '%s\n' /v2/files/media/trailer.bin /v2/patches/assets.pak.vcdiff /v2/patches/notes.txt.bsdiff | sort)
[ "$fetched" = "$expected" ] || { echo "the update fetched more or other than the patches and the new file"; exit 1; }
echo "demo: every file arrived intact; the engine's log is in build/release/src/sdk_api/sdklogs/"
