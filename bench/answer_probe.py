#!/usr/bin/python3
"""Asks one HTTP request of a loopback server every INTERVAL s, each on a
new connection (as the page's poll does), until its standard input closes;
then prints a JSON object: the good answers' times in seconds and the
number of failed asks. A first ask, not counted, warms the interpreter's
lazy parts up (the first request of a process is the slowest by far); the
line "ready" follows it.

    answer_probe.py PORT METHOD TARGET BODY EXPECT

An answer is good when its status is 200 and its body holds EXPECT (empty:
any body). It runs as a process of its own: inside the benchmark's, the
capture's and the disk poll's threads would hold its clock up for the
interpreter's lock, more the faster the download they watch.
"""

import http.client
import json
import sys
import threading
import time

INTERVAL = 0.02
TIMEOUT = 10


def ask(port, method, target, body, expect):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        headers = {"Content-Type": "application/json"} if body else {}
        connection.request(method, target, body or None, headers)
        answer = connection.getresponse()
        return answer.status == 200 and expect.encode() in answer.read()
    finally:
        connection.close()


def main():
    port, method, target, body, expect = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    stopping = threading.Event()

    def wait_for_stop():
        sys.stdin.read()
        stopping.set()

    try:
        ask(port, method, target, body, expect)
    except (OSError, http.client.HTTPException):
        pass
    print("ready", flush=True)
    threading.Thread(target=wait_for_stop, daemon=True).start()
    latencies, failures = [], 0
    while not stopping.is_set():
        start = time.monotonic()
        try:
            good = ask(port, method, target, body, expect)
        except (OSError, http.client.HTTPException):
            good = False
        if good:
            latencies.append(time.monotonic() - start)
        else:
            failures += 1
        stopping.wait(INTERVAL)
    json.dump({"latencies": latencies, "failures": failures}, sys.stdout)


if __name__ == "__main__":
    main()
