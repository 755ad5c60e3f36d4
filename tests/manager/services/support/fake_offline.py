#!/usr/bin/python3
"""A fake offline (cloud) download service on 127.0.0.1, written from the protocol's request and
reply texts alone.

Every request is an HTTP POST whose body is one XML document: <OstremProtocol Version="1.0">
<Command id="..."> with a <user .../> element and the command's own elements. The fake parses it
with Python's ElementTree (a body that is not a well-formed document of that shape is answered
with HTTP 400), logs it, and answers with the command's reply: the root, a <Command id="..._resp"
result="R"> element and the reply's elements. URLs, names and cookies travel percent-encoded in
both directions.

Start-up: prints one line "PORTS offline=P".

Control (one JSON object per line on stdin), each answered with "OK":
  {"cmd": "task", "task": T}      adds a task, or changes the one with T's id; T's keys:
        id (given when missing: 77 and up), url, name, status (the download_status), progress
        (ten-thousandths), speed, size, cid, gcid, cookie, urls (the service URLs of a finished
        task), restype
  {"cmd": "tasks", "count": N, "first_id": I}   adds N plain tasks with ids I, I+1, ...
  {"cmd": "set", ...}             any of:
        "total_num": N or null    the list reply's total_num (null: the number of tasks)
        "ignore_offset": bool     list replies always start at the first task
        "results": {C: R}         the command result of replies to command C (default 0)
        "task_result": R          the task element's result in delete replies (default 0)
        "check": {...}            the check reply's figures: size, max_store, available_space,
                                  max_num, current_num, full, cid, gcid
  {"cmd": "next", "reply": X}     how to answer the next request, once: X holds one of
        "raw": text               this text as the body, whatever was asked
        "command": C              the usual reply under another command name
        "status": S               an HTTP error status with a small HTML page
        "size": N                 the usual reply padded (a comment) to N bytes
        "silent": true            no answer until {"cmd": "release"}
      and may hold "for": C        for the next request of command C only (other requests,
                                  such as one a test before left on its way, pass it by)
  {"cmd": "release"}
  {"cmd": "reset"}                forgets tasks, settings, scripts and the log; held requests go
  {"cmd": "log"}                  one line per request so far: "R command=C body=B" (B the body,
                                  percent-encoded), then "END"
  {"cmd": "quit"}
"""

import hashlib
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

# The control loop the fakes share (tests/support/fake_control.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import fake_control  # noqa: E402

LOCK = threading.Lock()
# The hold of silent replies: each waits on the event current when it began; "release" and
# "reset" set it and put a new one in its place, so a later silent reply is held again.
RELEASE = [threading.Event()]
LOG = []
TASKS = {}          # id -> task dict, in the order the tasks were added
NEXT_ID = [77]
SETTINGS = {"total_num": None, "ignore_offset": False, "results": {}, "task_result": 0, "check": {}}
NEXT_REPLY = []


def pct(text):
    return urllib.parse.quote(str(text).encode("utf-8"), safe="")


def unpct(text):
    return urllib.parse.unquote(text or "", encoding="utf-8", errors="replace")


def attrs(**values):
    return "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in values.items())


def new_task(fields):
    task = {"id": 0, "url": "", "name": "", "status": 0, "progress": 0, "speed": 0, "size": 0,
            "cid": "", "gcid": "", "cookie": "", "urls": [], "restype": 0}
    task.update(fields)
    if not task["id"]:
        task["id"] = NEXT_ID[0]
        NEXT_ID[0] += 1
    else:
        NEXT_ID[0] = max(NEXT_ID[0], task["id"] + 1)
    return task


def task_element(task):
    urls = "".join("<url%s/>" % attrs(ostrem_url=pct(u)) for u in task["urls"])
    return "<task%s><ext_urllist>%s</ext_urllist></task>" % (attrs(
        id=task["id"], restype=task["restype"], filesize=task["size"], cid=task["cid"], gcid=task["gcid"],
        taskname=pct(task["name"]), download_status=task["status"], speed=task["speed"],
        progress=task["progress"], used_time=0, left_live_time=86400, url=pct(task["url"]),
        cookie=pct(task["cookie"])), urls)


def reply_list(command):
    info = command.find("info")
    offset = int(info.get("offset", "0"))
    num = int(info.get("num", "10"))
    tasks = list(TASKS.values())
    if SETTINGS["ignore_offset"]:
        offset = 0
    page = tasks[offset:offset + num]
    total = SETTINGS["total_num"] if SETTINGS["total_num"] is not None else len(tasks)
    done = sum(1 for t in tasks if t["status"] == 2)
    user = "<userinfo%s/>" % attrs(
        max_task_num=100, max_store=10737418240, expire_date="2030-12-31", available_space=8589934592,
        total_num=total, suspending_num=0, downloading_num=0, waiting_num=0, complete_num=done,
        goldbean_num=0, silverbean_num=0)
    return user + "<tasklist>" + "".join(task_element(t) for t in page) + "</tasklist>"


def reply_check(command):
    res = command.find("reslist/res")
    url = unpct(res.get("url"))
    figures = SETTINGS["check"]
    digest = hashlib.sha1(url.encode("utf-8")).hexdigest().upper()
    name = url.rstrip("/").rsplit("/", 1)[-1] or "index.html"
    return ("<max_store>%d</max_store><available_space>%d</available_space>" % (
        figures.get("max_store", 10737418240), figures.get("available_space", 8589934592)) +
        "<tasknum%s/>" % attrs(max_num=figures.get("max_num", 100), current_num=figures.get("current_num", len(TASKS)),
                               full=figures.get("full", 0)) +
        "<goldbean%s/>" % attrs(convert_flag=0, total_num=10, need_num=0) +
        "<silverbean%s/>" % attrs(total_silver_num=20, need_silver_num=0) +
        "<taskinfo%s/>" % attrs(url=pct(url), taskname=pct(name), cid=figures.get("cid", digest),
                                gcid=figures.get("gcid", digest[::-1]), filesize=figures.get("size", 1048576),
                                file_type=1))


def reply_commit(command):
    info = command.find("taskinfolist/taskinfo")
    task = new_task({"url": unpct(info.get("url")), "name": unpct(info.get("taskname")), "cid": info.get("cid"),
                     "gcid": info.get("gcid"), "size": int(info.get("filesize", "0"))})
    TASKS[task["id"]] = task
    return "<tasklist><task%s/></tasklist>" % attrs(id=task["id"], url=pct(task["url"]), status=task["status"])


def reply_query(command):
    task_id = int(command.find("tasklist/task").get("id"))
    task = TASKS.get(task_id)
    user = "<userinfo%s/>" % attrs(max_task_num=100, downloading_num=0, waiting_num=0)
    return user + "<tasklist>" + (task_element(task) if task else "") + "</tasklist>"


def reply_delete(command):
    task_id = int(command.find("tasklist/task").get("id"))
    found = TASKS.pop(task_id, None) is not None
    result = SETTINGS["task_result"] if found else 1
    return "<tasklist><task%s/></tasklist>" % attrs(id=task_id, result=result)


HANDLERS = {
    "alltasklist_req": ("alltasklist_resp", reply_list),
    "check_req": ("check_resp", reply_check),
    "commit_req": ("commit_resp", reply_commit),
    "taskquery_req": ("taskquery_resp", reply_query),
    "del_req": ("del_resp", reply_delete),
}


def take_script(name):
    """The first queued reply meant for a request of this command id (a reply with "for" only
    for that command, one without it for any), taken off the queue; {} when none is."""
    for i, script in enumerate(NEXT_REPLY):
        if script.get("for") in (None, name):
            return NEXT_REPLY.pop(i)
    return {}


def release_held():
    """Lets every held silent reply go (called under LOCK)."""
    RELEASE[0].set()
    RELEASE[0] = threading.Event()


def parse_request(body):
    """The command id and element of a request, or None when it is not one."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    command = root.find("Command")
    if root.tag != "OstremProtocol" or root.get("Version") != "1.0" or command is None:
        return None
    user = command.find("user")
    if user is None or command.get("id") not in HANDLERS:
        return None
    return command.get("id"), command


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/xml; charset=utf-8"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with LOCK:
            LOG.append("R command=%s body=%s" % (pct((parse_request(body) or ("-",))[0]),
                                                  urllib.parse.quote(body, safe="")))
            parsed = parse_request(body)
            script = take_script(parsed[0] if parsed is not None else None)
            if parsed is not None and "raw" not in script and "status" not in script:
                name, command = parsed
                reply_name, handler = HANDLERS[name]
                inner = handler(command)
            hold = RELEASE[0]
        if script.get("silent"):
            hold.wait(60)
            return
        if "raw" in script:
            self.answer(200, script["raw"])
            return
        if "status" in script:
            self.answer(script["status"], "<html><body>error</body></html>", "text/html")
            return
        if parsed is None:
            self.answer(400, "<html><body>bad request</body></html>", "text/html")
            return
        reply_name = script.get("command", reply_name)
        result = SETTINGS["results"].get(reply_name, 0)
        text = '<?xml version="1.0" encoding="UTF-8"?><OstremProtocol Version="1.0"><Command%s>%s</Command>' \
               '</OstremProtocol>' % (attrs(id=reply_name, result=result), inner)
        if "size" in script:
            pad = script["size"] - len(text.encode("utf-8")) - len("<!---->")
            text += "<!--" + "p" * max(pad, 0) + "-->"
        self.answer(200, text)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def put_task(order):
    fields = order["task"]
    old = TASKS.get(fields.get("id", 0))
    if old is not None:
        old.update(fields)
    else:
        task = new_task(fields)
        TASKS[task["id"]] = task


def put_tasks(order):
    for i in range(order["count"]):
        task_id = order["first_id"] + i
        TASKS[task_id] = new_task({"id": task_id, "url": "http://example.org/file%d.bin" % task_id,
                                   "name": "file%d.bin" % task_id, "size": 1000 * task_id})


def set_settings(order):
    for key in ("total_num", "ignore_offset", "results", "task_result", "check"):
        if key in order:
            SETTINGS[key] = order[key]


def reset(order):
    release_held()
    TASKS.clear()
    LOG.clear()
    NEXT_REPLY.clear()
    NEXT_ID[0] = 77
    SETTINGS.update({"total_num": None, "ignore_offset": False, "results": {}, "task_result": 0, "check": {}})


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS offline=%d" % server.server_address[1])
    sys.stdout.flush()
    fake_control.serve({"task": put_task, "tasks": put_tasks, "set": set_settings,
                        "next": lambda order: NEXT_REPLY.append(order["reply"]),
                        "release": lambda order: release_held(), "reset": reset}, lambda: LOG, LOCK)


if __name__ == "__main__":
    main()
