#!/usr/bin/env bash
# devsim: agent
# A request that matches no route is printed on the agent's standard
# output, with its credentials masked.
. "$(dirname "$0")/agent_lib.sh"

agent_wait
out=$(client '{"Header":{"Uri":"/Update/Strat","Method":"post"},"Data":{"TransMode":8,"FtpServer":"192.0.2.1","UserName":"camfw","Password":"Sim-Ftp-Pass1"}}')
expect "unmatched code" "$(jpath 0/body/Header/Code <<<"$out")" -1
out=$(pc curl -sS --max-time 5 -u admin:Web-Secret-9 -X POST -d '{"Password":"Other-Secret-3"}' "http://$CAM_IP:10008/Update/Nowhere" || true)
sleep 0.5
log=$(agent_log)
grep -q "Input uri error" <<<"$log" || fail "the unmatched request was not logged"
grep -q "/Update/Strat" <<<"$log" || fail "the unmatched request was not printed"
grep -q '\*\*\*\*\*\*' <<<"$log" || fail "no masked value printed"
for secret in Sim-Ftp-Pass1 Web-Secret-9 Other-Secret-3; do
  if grep -q "$secret" <<<"$log"; then fail "$secret printed in the clear"; fi
done
pass "a wrongly routed request is printed with its secrets masked"
