#!/usr/bin/env bash
# Feishu end to end with the headless runner and the stateful fake lark-cli
# on PATH, beside a private unlocked gnome-keyring on a private session bus
# (started through the shell's keyring helper):
# status, sign-in start and finish, the Base set-up with and without a
# token, resolving a Base link, the configuration in both modes (the secret
# in the keyring, never in the row), and three assets with comments synced
# twice (updated, never duplicated), also after the runner was killed
# mid-sync (its lark-cli and what that started go with it) and while another
# runner on the library tried to sync too. Without any Secret Service the
# snapshot still answers and an HTTPS sync names the keyring. The command
# lines the public lark-cli refuses read as such; a record deleted in Feishu
# is made again from the error it reports.
#
#   feishu-road.sh BUILD_DIR
set -euo pipefail
if [ -z "${FEISHU_ROAD_KEYRING:-}" ]; then
  exec env FEISHU_ROAD_KEYRING=1 dbus-run-session -- \
    bash "$(dirname "$0")/../../shell/tests/keyring/with_keyring.sh" bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
e2e_init feishu-road "${1:-}"
fake_dir="$(cd "$(dirname "$0")/../feishu/fake" && pwd)"

mkdir -p "$work/lark"
export PATH="$fake_dir:$PATH" FAKE_LARK_DIR="$work/lark"
echo feishu >"$work/lark/case"
data="$work/data"
secret="road-secret-$RANDOM$RANDOM"

op() { "$ops" "$data" "$@" 2>"$work/op.err" || fail "$1 failed: $(cat "$work/op.err")"; }
refused() { if "$ops" "$data" "$@" >/dev/null 2>"$work/op.err"; then fail "$1 succeeded"; fi; cat "$work/op.err"; }
expect() { [ "$1" = "$2" ] || fail "expected [$2], got [$1]"; }

status="$(op feishuCliStatus)"
expect "$(jq -c '[.installed, .userReady, .botReady, .brand]' <<<"$status")" '[true,false,true,"feishu"]'
expect "$(refused feishuCliBootstrap)" "请先点击「一键授权飞书」完成飞书账号登录"

# Start and finish share the device code in one process; a start while a
# finish waits is refused, and the finish goes on.
printf '%s\n' feishuCliLoginFinish feishuCliLoginStart '& feishuCliLoginFinish' 'sleep 300' feishuCliLoginStart wait \
  feishuCliLoginFinish >"$work/script"
echo '{"finishSeconds": 1}' >"$work/lark/knobs.json"
"$ops" "$data" - <"$work/script" >"$work/login.out" 2>"$work/login.err"
echo '{}' >"$work/lark/knobs.json"
expect "$(sed -n 1p "$work/login.out")" "feishuCliLoginFinish error 请先点击「一键授权飞书」发起登录"
expect "$(sed -n 2p "$work/login.out")" \
  'feishuCliLoginStart {"started":true,"url":"https://accounts.feishu.cn/device?c=1","userCode":"WXYZ-1234"}'
expect "$(sed -n 3p "$work/login.out")" "feishuCliLoginStart error 飞书授权正在进行中，请勿重复操作"
finished="$(sed -n 4p "$work/login.out")"
expect "$(jq -c '[.authorized, .status.userName]' <<<"${finished#feishuCliLoginFinish }")" '[true,"测试用户"]'
expect "$(sed -n 5p "$work/login.out")" "feishuCliLoginFinish error 请先点击「一键授权飞书」发起登录"
grep -q "^open https://accounts.feishu.cn/device?c=1$" "$work/login.err" || fail "the sign-in link was not opened"
grep -q '"--device-code", "dev-' "$work/lark/calls.jsonl" || fail "no completion with the kept code"

# A new Base with both tables; then the asset table added to it again, with
# its comment table reused; the comment-table failure only warns.
new="$(op feishuCliBootstrap)"
token="$(jq -r .summary.baseToken <<<"$new")"
expect "$(jq -r .warning <<<"$new")" null
expect "$(jq -r .baseUrl <<<"$new")" "https://x.feishu.cn/base/$token"
expect "$(jq -c '[.summary.mode, .summary.autoSync, (.summary.commentTableId | startswith("tbl"))]' <<<"$new")" \
  '["cli",true,true]'
comment_table="$(jq -r .summary.commentTableId <<<"$new")"
again="$(op feishuCliBootstrap "{\"baseToken\":\" $token \"}")"
expect "$(jq -r .summary.commentTableId <<<"$again")" "$comment_table"
expect "$(jq -r .baseUrl <<<"$again")" "https://feishu.cn/base/$token?table=$(jq -r .summary.assetTableId <<<"$again")"
echo '{"commentCreateFails": true}' >"$work/lark/knobs.json"
warned="$(op feishuCliBootstrap '{"baseToken":"   "}')"
echo '{}' >"$work/lark/knobs.json"
expect "$(jq -r .summary.commentTableId <<<"$warned")" ""
case "$(jq -r .warning <<<"$warned")" in 主表「作品素材库」已创建并自动绑定*) ;; *) fail "no warning: $warned" ;; esac
expect "$(refused feishuCliBootstrap '{"baseToken":"bad-token-1"}')" "多维表格 App Token 格式无效"

resolved="$(op feishuCliResolveUrl "{\"url\":\" https://X.feishu.cn/base/$token?table=tblOther \"}")"
expect "$(jq -c '[.baseToken, .compatible, .commentTableId, (.tableNames | length)]' <<<"$resolved")" \
  "[\"$token\",true,\"$comment_table\",3]"
grep -q "\"--url\", \"https://x.feishu.cn/base/$token?table=tblOther\"" "$work/lark/calls.jsonl" || fail "resolve argv"

# The configuration: https mode with a secret, then cli mode keeping it.
asset_table="$(jq -r .assetTableId <<<"$resolved")"
config="{\"mode\":\"https\",\"baseToken\":\"$token\",\"assetTableId\":\"$asset_table\",\"commentTableId\":\"$comment_table\",\"appId\":\"cli_app\",\"appSecret\":\" $secret \"}"
saved="$(op saveFeishuConfig "$config")"
expect "$(jq -c '[.mode, .hasSecret, .appId, .autoSync]' <<<"$saved")" '["https",true,"cli_app",true]'
saved="$(op saveFeishuConfig "{\"mode\":\"cli\",\"baseToken\":\"$token\",\"assetTableId\":\"$asset_table\",\"commentTableId\":\"$comment_table\"}")"
expect "$(jq -c '[.mode, .hasSecret]' <<<"$saved")" '["cli",true]'
expect "$(jq -c '.feishu.hasSecret' <<<"$(op snapshot)")" true
sqlite3 "$data/marrowlake.sqlite3" "SELECT value FROM settings WHERE key='feishu_config'" >"$work/row"
grep -q "$secret" "$work/row" "$work/op.err" "$work/login.err" && fail "the secret is in the clear"
grep -rq "$secret" "$data" && fail "the secret is in the data folder"

# Without any Secret Service: the snapshot answers, a secret cannot be stored.
expect "$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none op snapshot | jq -c .feishu.hasSecret)" false
case "$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none refused saveFeishuConfig "$config")" in
  保存到系统钥匙串失败*) ;; *) fail "storing without a Secret Service" ;; esac
# An HTTPS sync cannot do without the secret: it says the keyring is out of
# reach, not that the secret was never entered.
op saveFeishuConfig "$config" >/dev/null
unreached="$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none refused syncFeishu '{"items":[{"syncKey":"k","assetFields":{}}]}')"
case "$unreached" in 读取系统钥匙串失败：无法连接系统钥匙串服务*) ;; *) fail "HTTPS sync without a keyring: $unreached" ;; esac
op saveFeishuConfig "{\"mode\":\"cli\",\"baseToken\":\"$token\",\"assetTableId\":\"$asset_table\",\"commentTableId\":\"$comment_table\"}" >/dev/null

# Three assets with two comments each, twice: the second run updates.
items="$(jq -nc '[range(3) as $i | {syncKey: "douyin:w\($i)", assetFields: {"唯一键": "douyin:w\($i)", "作品标题": "作品\($i)"},
  comments: [range(2) as $c | {syncKey: "comment:w\($i)-\($c)", fields: {"评论内容": "评论\($c)"}}]}]')"
first="$(op syncFeishu "{\"items\":$items}")"
expect "$first" '{"comments":6,"created":3,"mode":"cli","updated":0}'
second="$(op syncFeishu "{\"items\":$items}")"
expect "$second" '{"comments":0,"created":0,"mode":"cli","updated":3}'
records() { jq -r --arg t "$1" '.records[$t] | length' "$work/lark/state.json"; }
expect "$(records "$asset_table")" 3
expect "$(records "$comment_table")" 6

# Killed after two of five new records, while the third request waits in
# lark-cli beside a helper it started (and would go on to make its record).
# Meanwhile another runner on the library cannot sync but runs its other
# operations. The kill takes lark-cli and its helper along, so no record is
# made behind the log's back: the rerun writes each record once.
more="$(jq -nc '[range(3; 8) as $i | {syncKey: "douyin:w\($i)", assetFields: {"唯一键": "douyin:w\($i)"}}]')"
echo '{"stallAfterRecords": 5, "stallSeconds": 20}' >"$work/lark/knobs.json"
"$ops" "$data" syncFeishu "{\"items\":$more}" >/dev/null 2>&1 &
sync_pid=$!
for _ in $(seq 600); do [ -s "$work/lark/stalled.pid" ] && break; sleep 0.1; done
[ -s "$work/lark/stalled.pid" ] || fail "the sync never reached its third record"
expect "$(records "$asset_table")" 5
expect "$(refused syncFeishu "{\"items\":$more}")" "飞书同步正在进行中，请稍候再试"
expect "$(op feishuCliStatus | jq -c .userReady)" true
kill -9 "$sync_pid"
wait "$sync_pid" 2>/dev/null || true
# Gone within 2 s (well before the stall ends): no such process, or a zombie
# nobody has reaped yet.
gone() {
  for _ in $(seq 40); do
    local state
    state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" || true
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
  return 1
}
gone "$(cat "$work/lark/stalled.pid")" || fail "lark-cli outlived the killed runner"
gone "$(cat "$work/lark/stalled-helper.pid")" || fail "what lark-cli started outlived the killed runner"
echo '{}' >"$work/lark/knobs.json"
rerun="$(op syncFeishu "{\"items\":$more}")"
expect "$rerun" '{"comments":0,"created":3,"mode":"cli","updated":2}'
expect "$(records "$asset_table")" 8

# The public lark-cli refuses several of the command lines: each refusal
# reads as such, never as a sign-in problem. Record writes it accepts, and
# the missing record it reports on its error output is made again.
echo '{"publicTool": true}' >"$work/lark/knobs.json"
expect "$(refused feishuCliStatus)" \
  "当前 lark-cli 不接受命令行「lark-cli auth status --json」（unknown flag: --json），请切换至 HTTPS 模式"
expect "$(refused feishuCliBootstrap)" \
  "当前 lark-cli 不接受命令行「lark-cli auth status --json」（unknown flag: --json），请切换至 HTTPS 模式"
expect "$(refused feishuCliResolveUrl "{\"url\":\"https://x.feishu.cn/base/$token\"}")" \
  '当前 lark-cli 不接受命令行「lark-cli base +url-resolve --as … --url … --json」（unknown command "+url-resolve" for "lark-cli base"），请切换至 HTTPS 模式'
deleted="$(sqlite3 "$data/marrowlake.sqlite3" "SELECT record_id FROM feishu_sync_log WHERE sync_key='douyin:w0'")"
jq --arg t "$asset_table" --arg r "$deleted" 'del(.records[$t][$r])' "$work/lark/state.json" >"$work/state.tmp"
mv "$work/state.tmp" "$work/lark/state.json"
again="$(op syncFeishu '{"items":[{"syncKey":"douyin:w0","assetFields":{"唯一键":"douyin:w0"}}]}')"
expect "$again" '{"comments":0,"created":1,"mode":"cli","updated":0}'
expect "$(records "$asset_table")" 8
echo "feishu-road: Base $token, $(records "$asset_table") asset and $(records "$comment_table") comment records"
