#!/bin/bash
# usage: mkhome.sh NAME -> creates runs/NAME/{.codex,mock,work}, starts mock server, writes config
set -e
R=/work/wt/research/runs/$1
rm -rf $R; mkdir -p $R/.codex $R/mock $R/work
cd $R
nohup python3 /work/wt/research/mock_responses.py $R/mock > $R/mock/stdout 2>&1 &
echo $! > $R/mock/pid
for i in $(seq 50); do [ -f $R/mock/port ] && break; sleep 0.1; done
printf 'model = "mock-model"\nmodel_provider = "mock"\napproval_policy = "on-request"\nsandbox_mode = "workspace-write"\n\n[model_providers.mock]\nname = "Mock"\nbase_url = "http://127.0.0.1:%s/v1"\nenv_key = "MOCK_API_KEY"\nwire_api = "responses"\n' $(cat $R/mock/port) > $R/.codex/config.toml
echo $R
