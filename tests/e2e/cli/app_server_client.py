#!/usr/bin/env python3
"""An editor extension's side of `codex app-server`: JSON-RPC over standard input and output, introduced
as "codex_vscode". Usage: app_server_client.py CODEX WORKDIR PROMPT. Starts one thread and one turn, and
ends (closing the server's input, which ends the server) once the turn has completed."""
import json
import subprocess
import sys

codex, workdir, prompt = sys.argv[1:4]
server = subprocess.Popen([codex, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, bufsize=1)


def send(message):
    server.stdin.write(json.dumps(dict(message, jsonrpc="2.0")) + "\n")
    server.stdin.flush()


def until(match):
    for line in server.stdout:
        message = json.loads(line)
        if match(message):
            return message
    sys.exit("app-server ended early")


send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "codex_vscode", "version": "1.0"}}})
until(lambda m: m.get("id") == 1)
send({"method": "initialized"})
send({"id": 2, "method": "thread/start", "params": {"cwd": workdir}})
thread = until(lambda m: m.get("id") == 2)["result"]["thread"]["id"]
send({"id": 3, "method": "turn/start", "params": {"threadId": thread, "input": [{"type": "text", "text": prompt}]}})
until(lambda m: m.get("method") == "turn/completed")
server.stdin.close()
sys.exit(server.wait())
