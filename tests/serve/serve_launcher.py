"""Serves a small handler the way a session launcher does, in its own process.

    python serve_launcher.py INPUT_PATH SPEED IDLE_TIMEOUT POLL_INTERVAL

The session's clock runs SPEED times faster than the real one, so heartbeats
come quickly; sleeps stay real. The returned history goes to stderr as JSON.
"""
import json
import sys
import time

from kestrin import serve


class FastClock:
    def __init__(self, speed):
        self.speed = speed
        self.start = time.monotonic()

    def monotonic(self):
        return self.start + (time.monotonic() - self.start) * self.speed

    def sleep(self, seconds):
        time.sleep(seconds)


def handler(prompt, history):
    if prompt == "boom":
        raise RuntimeError("the handler failed")
    print(f"handler sees {len(history)} records")
    yield "you said: "
    yield prompt


def main():
    input_path, speed, idle_timeout, poll_interval = sys.argv[1:5]
    serve.time = FastClock(float(speed))
    history = serve.serve_loop(
        handler, idle_timeout=float(idle_timeout), poll_interval=float(poll_interval), input_path=input_path
    )
    json.dump(history, sys.stderr)


if __name__ == "__main__":
    main()
