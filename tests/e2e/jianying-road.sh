#!/usr/bin/env bash
# JianYing drafts end to end with the headless runner: drafts built by the
# web interface's own builder are saved under a scripted folder choice, with
# the imported video copied in, a numbered second folder, a subtitle-only
# draft, and an asset without an original.
#
#   jianying-road.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_init jianying-road "${1:-}"
web="$(cd "$(dirname "$0")/../../web" && pwd)"

data="$work/data"
root="$work/drafts"
mkdir -p "$root"
printf 'video bytes' >"$work/clip.mp4"
asset="$("$ops" --dialog "$work/clip.mp4" "$data" import)" || fail "import failed"
id="$(jq -r .id <<<"$asset")"
original="$(jq -r .mediaLocalPath <<<"$asset")"

node "$web/../tests/e2e/jianying-drafts.mjs" "$web" "$id" "$original" >"$work/drafts.jsonl" || fail "the builder failed"
video_draft="$(sed -n 1p "$work/drafts.jsonl")"
subtitle_draft="$(sed -n 2p "$work/drafts.jsonl")"

answer="$("$ops" --dialog "$root" "$data" saveJianyingDraft "$video_draft")" || fail "saveJianyingDraft failed"
folder="$(jq -r .path <<<"$answer")"
[ "$(jq -r .hasVideo <<<"$answer")" = true ] || fail "no video: $answer"
[ "$folder" = "$(cd "$root" && pwd -P)/口播 草稿" ] || fail "folder $folder"
copy="$folder/media/$(basename "$original")"
cmp -s "$copy" "$work/clip.mp4" || fail "the original was not copied"
content="$(cat "$folder/draft_content.json")"
[ "$(jq -r '.materials.videos[0].path' <<<"$content")" = "$copy" ] || fail "video path: $content"
[ "$(jq -r '.name' <<<"$content")" = "口播 草稿" ] || fail "content name"
[ "$(jq -r '[.tracks[].type] | join(",")' <<<"$content")" = "video,text" ] || fail "tracks"
[ "$(jq -r '.materials.texts | length' <<<"$content")" = 2 ] || fail "texts"
meta="$(cat "$folder/draft_meta_info.json")"
[ "$(jq -r .draft_fold_path <<<"$meta")" = "$folder" ] || fail "meta: $meta"
[ "$(jq -r .draft_id <<<"$meta")" = "0b1f2a3c-0000-4000-8000-00000000d1af" ] || fail "meta id"

again="$("$ops" --dialog "$root" "$data" saveJianyingDraft "$video_draft")" || fail "second save failed"
[ "$(jq -r .path <<<"$again")" = "$folder-2" ] || fail "second folder: $again"

answer="$("$ops" --dialog "$root" "$data" saveJianyingDraft "$subtitle_draft")" || fail "subtitle draft failed"
[ "$(jq -r .hasVideo <<<"$answer")" = false ] || fail "subtitles: $answer"
subtitles="$(jq -r .path <<<"$answer")"
[ "$(ls "$subtitles")" = "$(printf 'draft_content.json\ndraft_meta_info.json')" ] || fail "subtitle files"

orphan="$(jq -c '.assetId = "no-such-asset" | .folderName = "孤儿"' <<<"$video_draft")"
answer="$("$ops" --dialog "$root" "$data" saveJianyingDraft "$orphan")" || fail "draft without original failed"
[ "$(jq -r .hasVideo <<<"$answer")" = false ] || fail "orphan: $answer"
content="$(cat "$(jq -r .path <<<"$answer")/draft_content.json")"
[ "$(jq -c '[.materials.videos, [.tracks[].type]]' <<<"$content")" = '[[],["text"]]' ] || fail "orphan content"

plain="$(jq -c 'del(.reportMedia)' <<<"$subtitle_draft")"
[ "$("$ops" --dialog "$root" "$data" saveJianyingDraft "$plain")" = "\"$(cd "$root" && pwd -P)/只有字幕-2\"" ] \
  || fail "plain answer"
[ "$("$ops" --dialog-cancel "$data" saveJianyingDraft "$plain")" = null ] || fail "cancelled dialog"
echo "jianying-road: $(ls "$root" | tr '\n' ' ')"
