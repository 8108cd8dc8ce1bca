#!/usr/bin/env bash
# The media road end to end with the headless runner: while `serve` runs, a
# clip copied into the hot folder becomes an asset within a few seconds, and
# the `media` operation turns it into a 16 kHz mono MP3 that ffprobe reads.
#
#   media-road.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_init media-road "${1:-}"
ffmpeg="$build/ffmpeg"
[ -x "$ffmpeg" ] || ffmpeg="$(command -v ffmpeg)"

data="$work/data"
hot="$work/hot folder"
mkdir -p "$hot"
"$ffmpeg" -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=5 \
  -f lavfi -i sine=frequency=440:duration=5 -c:v libx264 -preset ultrafast -c:a aac -shortest "$work/clip.mp4"

picked="$("$ops" --dialog "$hot" "$data" hotFolderPick)" || fail "hotFolderPick failed"
[ "$(jq -r .imported <<<"$picked")" = 0 ] || fail "unexpected first pass: $picked"

start_serve "$data"
cp "$work/clip.mp4" "$hot/Clip From Channels.mp4"

id=""
for _ in $(seq 150); do
  kill -0 "$serve_pid" 2>/dev/null || fail "serve ended early"
  snapshot="$("$ops" "$data" snapshot)" || fail "snapshot failed"
  id="$(jq -r '[.assets[] | select(.platform == "wechat_channels" and .sourceScene == "hot_folder")][0].id // empty' \
    <<<"$snapshot")"
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || fail "the hot-folder file did not become an asset"
title="$(jq -r --arg id "$id" '.assets[] | select(.id == $id) | .title' <<<"$snapshot")"
[ "$title" = "Clip From Channels" ] || fail "title $title"

answer="$("$ops" "$data" media "{\"assetId\":\"$id\",\"kind\":\"audio\"}")" || fail "media failed"
track="$(jq -r '.paths[0]' <<<"$answer")"
[ -f "$track" ] || fail "no audio file: $answer"
probe="$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$track")"
[ "$probe" = "mp3,16000,1" ] || fail "ffprobe read: $probe"
echo "media-road: asset $id, audio $track ($probe)"
