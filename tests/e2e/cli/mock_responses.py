#!/usr/bin/env python3
"""A stand-in for the Responses API on 127.0.0.1 that streams server-sent events, for tests that drive
the real Codex CLI. Usage: mock_responses.py FOLDER. Writes FOLDER/port once listening and appends one
line per request to FOLDER/requests.

What the model does depends on the words of the chat's last user message:
  "escalate": asks to run a command outside the sandbox (exec_command with require_escalated);
  "stream":   streams an answer that goes on until the file FOLDER/release exists (after the command,
              when both words are there);
  otherwise:  answers at once.
"""
import http.server
import json
import os
import socketserver
import sys
import threading

folder = sys.argv[1]
release = os.path.join(folder, "release")
counter = [0]
lock = threading.Lock()


def note(text):
    with lock:
        with open(os.path.join(folder, "requests"), "a") as log:
            log.write(text + "\n")


def next_id(prefix):
    with lock:
        counter[0] += 1
        return f"{prefix}_{counter[0]}"


def last_user_text(body):
    text = ""
    for item in body.get("input") or []:
        if item.get("type") == "message" and item.get("role") == "user":
            for part in item.get("content") or []:
                if isinstance(part, dict) and part.get("type") == "input_text":
                    text = part.get("text", "")
    return text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"models": []}' if self.path.endswith("/models") else b"{}"
        self.send_response(200 if self.path.endswith("/models") else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        if not self.path.endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        text = last_user_text(body)
        answered = any(i.get("type") == "function_call_output" for i in body.get("input") or [])
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        rid = next_id("resp")
        self.event("response.created", {"response": {"id": rid}})
        if "escalate" in text and not answered:
            note("escalate")
            self.call(rid, "exec_command", {
                "cmd": "touch escalated.txt", "sandbox_permissions": "require_escalated",
                "justification": "The test asks for a command outside the sandbox."})
        else:
            self.message(rid, "stream" in text)

    def event(self, kind, payload):
        payload = dict(payload, type=kind)
        self.wfile.write(f"event: {kind}\ndata: {json.dumps(payload)}\n\n".encode())
        self.wfile.flush()

    def message(self, rid, hold):
        mid = next_id("msg")
        self.event("response.output_item.added", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "in_progress", "content": []}})
        if hold:
            note("streaming")
            # A model that keeps streaming until the test lets it finish.
            while not os.path.exists(release):
                self.event("response.output_text.delta", {"item_id": mid, "output_index": 0,
                                                          "content_index": 0, "delta": "."})
                threading.Event().wait(0.05)
        note("answer")
        self.event("response.output_text.delta", {"item_id": mid, "output_index": 0,
                                                  "content_index": 0, "delta": "done"})
        self.event("response.output_item.done", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": "done", "annotations": []}]}})
        self.completed(rid)

    def call(self, rid, name, arguments):
        item = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"), "name": name,
                "arguments": json.dumps(arguments), "status": "completed"}
        self.event("response.output_item.added", {"output_index": 0, "item": item})
        self.event("response.output_item.done", {"output_index": 0, "item": item})
        self.completed(rid)

    def completed(self, rid):
        self.event("response.completed", {"response": {"id": rid, "usage": {
            "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}}})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
