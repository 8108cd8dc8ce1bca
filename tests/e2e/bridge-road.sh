#!/usr/bin/env bash
# The capture road end to end, as the browser extension and the interface
# walk it: with `serve` running, pair, fetch the rules, post a capture, apply
# it, read its receipt, stream the work's original and find it in the
# snapshot, stage a draft and claim it, bind a creator profile. Everything the
# extension does goes through curl; everything the interface does through the
# headless runner.
#
#   bridge-road.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_init bridge-road "${1:-}"

data="$work/data"
extension="abcdefghijklmnopabcdefghijklmnop"
work_id="7301234567890123456"

start_serve "$data"
wait_for_port
[ "$port" -ge 17865 ] && [ "$port" -le 17869 ] || fail "port $port outside the bridge's range"
base="http://127.0.0.1:$port/bridge/v1"

# Pair (the token is handed out once).
token="$("$ops" "$data" pair "{\"extensionId\":\"$extension\"}" | jq -r .)" || fail "pair failed"
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "token $token"

# An extension request: method, route, then curl's own options.
bridge() {
  local method="$1" route="$2"
  shift 2
  curl -sS --max-time 30 -X "$method" -H "Origin: chrome-extension://$extension" -H "X-Bridge-Token: $token" \
    "$@" "$base/$route"
}

# Without the token, or with a localhost Host, the answer is the one refusal.
refused="$(curl -sS -o /dev/null -w '%{http_code}' -H "Origin: chrome-extension://$extension" "$base/rules")"
[ "$refused" = 403 ] || fail "unauthenticated rules: $refused"
body="$(bridge GET rules -H "Host: localhost:$port")"
[ "$body" = "Bridge request rejected" ] || fail "localhost Host: $body"

# Rules.
rules="$(bridge GET rules)" || fail "rules failed"
rule_version="$(jq -er .ruleVersion <<<"$rules")" || fail "rules without a version: ${rules:0:200}"
jq -e '.platforms.douyin.enabled == true' <<<"$rules" >/dev/null || fail "douyin not enabled"

# A capture.
envelope="$(jq -nc --arg v "$rule_version" --arg w "$work_id" '{
  protocolVersion: 1, platform: "douyin", scene: "like", captureLayer: "L1_PASSIVE_INTERCEPT",
  pageUrl: "https://www.douyin.com/user/self?showTab=like", ruleVersion: $v,
  capturedAt: "2026-12-16T11:04:39+08:00", rawPayload: {aweme_list: [{aweme_id: $w, desc: "山里的早晨"}]}}')"
answer="$(bridge POST capture --data-binary "$envelope")" || fail "capture failed"
capture_id="$(jq -er .id <<<"$answer")" || fail "capture answer: $answer"
pending="$("$ops" "$data" snapshot | jq --arg id "$capture_id" '[.captures[] | select(.id == $id)] | length')"
[ "$pending" = 1 ] || fail "the capture is not pending in the snapshot"

# The interface parses it and applies the result.
parsed="$(jq -nc --arg id "$capture_id" --arg v "$rule_version" --arg w "$work_id" '{
  id: $id, ruleVersion: $v, emptyRate: 0, total: 1,
  assets: [{id: "douyin-\($w)", collectionId: "like-douyin", collectionName: "抖音喜欢", platform: "douyin",
            workId: $w, isPublicWork: true, contentType: "video", sourceScene: "like",
            captureLayer: "L1_PASSIVE_INTERCEPT", url: "https://www.douyin.com/video/\($w)",
            title: "山里的早晨", descText: "山里的早晨"}],
  comments: []}')"
applied="$("$ops" "$data" applyCapture "$parsed")" || fail "applyCapture failed"
[ "$(jq -c . <<<"$applied")" = '{"retry":false}' ] || fail "applyCapture answered $applied"

# Its receipt, asked for with the id in upper case.
receipt="$(bridge POST capture/receipt -H "X-Capture-Id: ${capture_id^^}")" || fail "receipt failed"
[ "$receipt" = "{\"workIds\":[\"$work_id\"]}" ] || fail "receipt $receipt"

# The work's original, streamed.
head -c 40000 /dev/urandom >"$work/original.mp4"
stored="$(bridge POST media/stream -H "X-Platform: douyin" -H "X-Work-Id: $work_id" -H "X-Media-Index: 0" \
  -H "X-Content-Mime: video/mp4" -H "X-Work-Title: %E5%B1%B1%E9%87%8C" -H "Content-Type:" \
  --data-binary "@$work/original.mp4")" || fail "stream failed"
[ "$stored" = '{"stored":true}' ] || fail "stream answered $stored"
snapshot="$("$ops" "$data" snapshot)" || fail "snapshot failed"
local_path="$(jq -r --arg w "$work_id" '.assets[] | select(.workId == $w) | .mediaLocalPath // empty' <<<"$snapshot")"
[ -n "$local_path" ] || fail "the snapshot shows no original for the work"
cmp -s "$local_path" "$work/original.mp4" || fail "the stored original differs from the stream"

# A staged draft, claimed once.
staged="$("$ops" "$data" prepareCreatorDraft '{"platform":"douyin","title":"山里的早晨","body":"正文",
  "tags":["#山","  ##早晨 "],"aiDeclared":true,"revealMedia":false}' 2>"$work/open.log")" ||
  fail "prepareCreatorDraft failed"
[ "$(jq -c . <<<"$staged")" = '{"revealed":false}' ] || fail "prepareCreatorDraft answered $staged"
draft_id="$("$ops" "$data" snapshot | jq -er '.publishDrafts[] | select(.title == "山里的早晨") | .id')" ||
  fail "the draft is not in the snapshot"
claim="$(bridge GET draft/pending -H "X-Platform: douyin")" || fail "claim failed"
jq -e --arg id "$draft_id" '.draft.id == $id and .draft.tags == ["山","早晨"] and (.draft | has("expiresAt") | not)' \
  <<<"$claim" >/dev/null || fail "claim answered $claim"
again="$(bridge GET draft/pending -H "X-Platform: douyin")"
[ "$again" = '{"draft":null}' ] || fail "second claim answered $again"

# A creator profile.
profile='{"platform":"douyin","pageUrl":"https://creator.douyin.com/creator-micro/home","nickname":"山里人","handle":"shanli_2026"}'
bound="$(bridge POST creator/bind --data-binary "$profile")" || fail "creator bind failed"
account_id="$(jq -er 'select(.bound == true) | .id' <<<"$bound")" || fail "bind answered $bound"
"$ops" "$data" snapshot | jq -e --arg id "$account_id" \
  '[.creatorAccounts[] | select(.id == $id and .nickname == "山里人")] | length == 1' >/dev/null ||
  fail "the account is not in the snapshot"

kill -0 "$serve_pid" 2>/dev/null || fail "serve ended"
echo "bridge-road: port $port, capture $capture_id, original $local_path, draft $draft_id, account $account_id"
