#!/usr/bin/env python3
"""An app's side of `codex app-server`: JSON-RPC over standard input and output. Usage:
app_server_client.py CODEX WORKDIR PROMPT [CLIENT_NAME [APPROVAL_FILE]]. Introduces itself as CLIENT_NAME
("codex_vscode", an editor extension, when not given), starts one thread and one turn, and ends (closing
the server's input, which ends the server) once the turn has completed. A command approval the server asks
for is accepted once APPROVAL_FILE exists (declined at once without one)."""
import json
import os
import subprocess
import sys
import time

codex, workdir, prompt = sys.argv[1:4]
client = sys.argv[4] if len(sys.argv) > 4 else "codex_vscode"
approval = sys.argv[5] if len(sys.argv) > 5 else None
server = subprocess.Popen([codex, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, bufsize=1)


def send(message):
    server.stdin.write(json.dumps(dict(message, jsonrpc="2.0")) + "\n")
    server.stdin.flush()


def answer(request):
    decision = "decline"
    if approval:
        while not os.path.exists(approval):
            time.sleep(0.05)
        decision = "accept"
    send({"id": request["id"], "result": {"decision": decision}})


def until(match):
    for line in server.stdout:
        message = json.loads(line)
        if "id" in message and message.get("method", "").endswith("/requestApproval"):
            answer(message)
            continue
        if match(message):
            return message
    sys.exit("app-server ended early")


send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": client, "version": "1.0"}}})
until(lambda m: m.get("id") == 1)
send({"method": "initialized"})
send({"id": 2, "method": "thread/start", "params": {"cwd": workdir}})
thread = until(lambda m: m.get("id") == 2)["result"]["thread"]["id"]
send({"id": 3, "method": "turn/start", "params": {"threadId": thread, "input": [{"type": "text", "text": prompt}]}})
until(lambda m: m.get("method") == "turn/completed")
server.stdin.close()
sys.exit(server.wait())
