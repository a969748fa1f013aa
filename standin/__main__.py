"""python -m standin: run the store, the fault proxy and the stand-in service
until Ctrl-C, SIGTERM or SIGHUP (its terminal closed), for the demo and for
trying things by hand.

Once all three answer it prints two lines a shell can source or eval:

    export KESTRIN_API_URL=http://127.0.0.1:PORT
    export KESTRIN_API_KEY=...

for example:  python -m standin > /tmp/standin.env &  then  . /tmp/standin.env
"""

from __future__ import annotations

import argparse
import shlex
import signal
import sys
import threading

import httpx

from .bed import TestBed


def _stop_signals() -> list:
    signals = [signal.SIGTERM, signal.SIGINT]
    # A closed terminal sends SIGHUP, whose default would end the process
    # without removing the store's files; under nohup it stays ignored.
    hup = getattr(signal, "SIGHUP", None)
    if hup is not None and signal.getsignal(hup) is not signal.SIG_IGN:
        signals.append(hup)
    return signals


class _Stop(BaseException):
    pass


def _raise_stop(signum, frame):
    raise _Stop(signum)


def _check_answers(bed: TestBed) -> None:
    bed.store.client().head_bucket(Bucket=bed.store.bucket)
    # Any HTTP reply will do: the point is that each one is listening.
    httpx.get(bed.proxy.url + "/", timeout=10)
    httpx.get(bed.service.url + "/v1/data/-", timeout=10)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m standin", description=__doc__.split("\n\n")[0])
    ap.add_argument("--direct", action="store_true", help="sign storage URLs for the store itself, not the proxy")
    ap.add_argument("--port", type=int, default=0, help="port of the service (default: any free one)")
    ap.add_argument("--api-key", default=None, help="API key the service accepts (default: a random one)")
    args = ap.parse_args(argv)

    stopped = threading.Event()
    # Installed before anything starts, so a signal during start-up also
    # unwinds through bed.stop().
    stop_signals = _stop_signals()
    for signum in stop_signals:
        signal.signal(signum, _raise_stop)
    bed = TestBed(direct=args.direct, api_key=args.api_key, service_port=args.port)
    try:
        bed.start()
        _check_answers(bed)
        print(f"export KESTRIN_API_URL={shlex.quote(bed.api_url)}")
        print(f"export KESTRIN_API_KEY={shlex.quote(bed.api_key)}", flush=True)
        print(
            f"# store {bed.store.endpoint} (bucket {bed.store.bucket}), proxy {bed.proxy.url}; "
            "Ctrl-C, SIGTERM or SIGHUP stops all",
            file=sys.stderr,
            flush=True,
        )
        while not stopped.wait(3600):
            pass
    except (_Stop, KeyboardInterrupt):
        pass
    except Exception as exc:
        print(f"python -m standin: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        return 1
    finally:
        # A second signal while stopping must not leave the store behind.
        for signum in stop_signals:
            signal.signal(signum, signal.SIG_IGN)
        bed.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
