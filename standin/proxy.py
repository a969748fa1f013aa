"""A fault-injecting HTTP/1.1 reverse proxy for tests, in front of the object store.

It parses each request line and its headers and streams bodies both ways in
chunks, so it can answer at the HTTP layer, reset a connection after N bytes of
a body, stall, or cut a download short, while everything else passes through
byte for byte.  The Host header is forwarded unchanged, so a URL presigned for
the proxy's address carries a signature the store accepts.

    with FaultProxy(store.endpoint) as proxy:
        proxy.add_rule(method="PUT", part=2, times=1, status=503)
        ...
        assert [r.part for r in proxy.log if r.method == "PUT"].count(2) == 2

A PUT without ``Content-Length`` (chunked, or with no length at all) is
answered 411 MissingContentLength, as object storage does, and never reaches
the store, which would take it.

Rules
-----
``add_rule(**kw)`` returns the `Rule`.  A request matches a rule when every
given filter matches:

  method   "PUT", "GET", ... (any case)
  path     regular expression searched in the decoded path ("/bucket/key")
  query    regular expression searched in the raw query string ("uploads", "uploadId=")
  part     the ``partNumber`` query parameter as an int
  nth      the rule first fires on the nth request it matches (1-based, default 1)
  times    and then on at most this many requests (default: every one after)

Each rule counts the requests its filters match whether or not an earlier rule
fired on them; the first rule (in the order added) that is due fires, alone.
A rule has fired on a request (``fired`` counts it, ``times`` is spent, the log
names it) only when one of its actions really happened there: a reset, cut or
stall at a byte offset that the body never reaches leaves the request
untouched and the rule still due for the next one.

Actions (one rule may combine those that fit together):

  status=N            answer N without asking the store (the request body is
                      read and dropped); ``body`` (str or bytes) and ``headers``
                      (dict) shape the reply, which defaults to an S3 error XML
  forward=True        with ``status``: send the request to the store first,
                      drop its answer, then answer ``status`` (the work was done,
                      the reply was lost)
  expired=True        403 whose body says "Request has expired" (as the store does)
  no_such_upload=True 404 NoSuchUpload (as the store does after an abort)
  reset="upload"|"download", reset_after=N
                      TCP reset once N body bytes went up (request) or down
                      (response); N defaults to 0
  cut_after=N         send N bytes of the response body, then close cleanly
                      while the client still expects more
  stall=S, stall_at="request"|"upload"|"reply"|"download", stall_after=N
                      sleep S seconds: before forwarding (default), after N
                      request body bytes, before the store's reply goes out, or
                      after N response body bytes
  etag="..."          replace the response's ETag header with this value
  drop_etag=True      remove the response's ETag header
  ignore_range=True   strip the Range header on its way to the store (the reply
                      is then 200 with the whole object)

Log
---
``log`` is a snapshot list of `Exchange` records, one per request, in the
order requests arrived: ``method``, ``path`` (decoded), ``query`` (raw),
``part`` (int or None), ``range`` (the client's Range header or None),
``status`` (the status the client was sent, None if it got none), ``bytes_in``
(request body bytes from the client), ``bytes_out`` (response body bytes to the
client), ``fault`` (a word for what the proxy did, or None) and ``rule``.
``errors`` lists failures of the proxy itself (not injected faults).
A record is complete before the last byte of its response leaves the proxy,
so a client that has read its reply sees the finished record.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import fcntl
import http
import re
import socket
import struct
import termios
import threading
import time
import urllib.parse

__all__ = ["FaultProxy", "Rule", "Exchange", "EXPIRED_BODY", "NO_SUCH_UPLOAD_BODY"]

CHUNK = 256 * 1024
_HEAD_LIMIT = 1024 * 1024
_FLUSH_CAP = 2.0

EXPIRED_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>AccessDenied</Code><Message>Request has expired</Message>"
    "<Resource>{path}</Resource><RequestId>fault-proxy</RequestId></Error>"
)
NO_SUCH_UPLOAD_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>NoSuchUpload</Code><Message>The specified multipart upload does not exist. "
    "The upload ID may be invalid, or the upload may have been aborted or completed.</Message>"
    "<Resource>{path}</Resource><RequestId>fault-proxy</RequestId></Error>"
)
_GENERIC_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>{code}</Code><Message>{message}</Message>"
    "<Resource>{path}</Resource><RequestId>fault-proxy</RequestId></Error>"
)
_S3_CODES = {
    400: "BadRequest", 403: "AccessDenied", 404: "NoSuchKey", 429: "SlowDown",
    500: "InternalError", 501: "NotImplemented", 502: "BadGateway",
    503: "SlowDown", 504: "GatewayTimeout",
}

_STALL_PLACES = ("request", "upload", "reply", "download")
_RESET_PLACES = ("upload", "download")


# -- rules and log records ------------------------------------------------


class Rule:
    """One fault the proxy injects into the requests that match it."""

    def __init__(self, *, method=None, path=None, query=None, part=None, nth=1, times=None,
                 status=None, body=None, headers=None, forward=False,
                 expired=False, no_such_upload=False,
                 reset=None, reset_after=0, cut_after=None,
                 stall=None, stall_at="request", stall_after=0,
                 etag=None, drop_etag=False, ignore_range=False):
        if nth < 1:
            raise ValueError("nth counts from 1")
        if times is not None and times < 1:
            raise ValueError("times must be at least 1")
        if expired and no_such_upload:
            raise ValueError("expired and no_such_upload are two different replies")
        if expired:
            status, body = 403 if status is None else status, EXPIRED_BODY if body is None else body
        if no_such_upload:
            status, body = 404 if status is None else status, NO_SUCH_UPLOAD_BODY if body is None else body
        if status is not None and not 100 <= int(status) <= 999:
            raise ValueError(f"bad status {status!r}")
        if forward and status is None:
            raise ValueError("forward=True needs a status to answer with")
        if reset is not None and reset not in _RESET_PLACES:
            raise ValueError(f"reset must be one of {_RESET_PLACES}, not {reset!r}")
        if stall_at not in _STALL_PLACES:
            raise ValueError(f"stall_at must be one of {_STALL_PLACES}, not {stall_at!r}")
        if reset_after < 0 or stall_after < 0 or (cut_after is not None and cut_after < 0):
            raise ValueError("byte counts cannot be negative")
        if status is not None and not forward and (
            reset == "download" or cut_after is not None or stall_at in ("reply", "download")
            or etag is not None or drop_etag or ignore_range
        ):
            raise ValueError("a status reply from the proxy has no store response to fault")
        if etag is not None and drop_etag:
            raise ValueError("etag and drop_etag exclude each other")
        if (status is None and reset is None and cut_after is None and stall is None
                and etag is None and not drop_etag and not ignore_range):
            raise ValueError("a rule needs an action")
        self.method = method.upper() if method else None
        self.path = re.compile(path) if isinstance(path, str) else path
        self.query = re.compile(query) if isinstance(query, str) else query
        self.part = part
        self.nth = nth
        self.times = times
        self.status = int(status) if status is not None else None
        self.body = body
        self.headers = dict(headers or {})
        self.forward = forward
        self.reset = reset
        self.reset_after = reset_after
        self.cut_after = cut_after
        self.stall = stall
        self.stall_at = stall_at
        self.stall_after = stall_after
        self.etag = etag
        self.drop_etag = drop_etag
        self.ignore_range = ignore_range
        self.seen = 0   # requests the filters matched
        self.fired = 0  # requests the rule acted on

    def _matches(self, method: str, path: str, query: str, part: int | None) -> bool:
        if self.method is not None and method.upper() != self.method:
            return False
        if self.path is not None and not self.path.search(path):
            return False
        if self.query is not None and not self.query.search(query):
            return False
        if self.part is not None and part != self.part:
            return False
        return True

    def _due(self) -> bool:
        if self.seen < self.nth:
            return False
        return self.times is None or self.fired < self.times

    def _words(self) -> dict:
        """{action: words} for every action of the rule, in a fixed order."""
        words = {}
        if self.status is not None:
            words["status"] = f"status {self.status}" + (" after forwarding" if self.forward else "")
        if self.reset:
            words["reset"] = f"reset {self.reset} after {self.reset_after}"
        if self.cut_after is not None:
            words["cut"] = f"cut after {self.cut_after}"
        if self.stall is not None:
            words["stall"] = (f"stall {self.stall:g}s at {self.stall_at}"
                              + (f" after {self.stall_after}" if self.stall_at in ("upload", "download") else ""))
        if self.etag is not None:
            words["etag"] = "etag rewritten"
        if self.drop_etag:
            words["etag"] = "etag dropped"
        if self.ignore_range:
            words["range"] = "range ignored"
        return words

    def _upfront(self) -> list:
        """The actions taken as soon as the rule is picked; the others happen
        only once the exchange gets where they act (a byte offset, a reply)."""
        out = [a for a in ("status", "range") if a in self._words()]
        if self.stall is not None and self.stall_at == "request":
            out.append("stall")
        return out

    def describe(self) -> str:
        return ", ".join(self._words().values())

    def __repr__(self) -> str:
        filters = [f"{k}={v!r}" for k, v in (
            ("method", self.method), ("path", self.path and self.path.pattern),
            ("query", self.query and self.query.pattern), ("part", self.part),
        ) if v is not None]
        if self.nth != 1:
            filters.append(f"nth={self.nth}")
        if self.times is not None:
            filters.append(f"times={self.times}")
        return f"<Rule {' '.join(filters) or 'any'}: {self.describe()} (fired {self.fired})>"


@dataclasses.dataclass
class Exchange:
    """What the proxy saw of one request and did with it."""

    method: str
    path: str
    query: str
    part: int | None
    range: str | None
    status: int | None = None
    bytes_in: int = 0
    bytes_out: int = 0
    fault: str | None = None
    rule: Rule | None = None


# -- HTTP plumbing ----------------------------------------------------------


class _ClientGone(Exception):
    """The client closed or broke its connection."""


class _UpstreamGone(Exception):
    """The store closed or broke its connection."""


class _Injected(Exception):
    """A fault ended the exchange; the connection is already dealt with."""


@dataclasses.dataclass
class _Head:
    start: str            # request or status line
    headers: list         # [(name, value)] as received

    def get(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def drop(self, name: str) -> None:
        name = name.lower()
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name]

    def set(self, name: str, value: str) -> None:
        low = name.lower()
        for i, (k, _) in enumerate(self.headers):
            if k.lower() == low:
                self.headers[i] = (k, value)
                return
        self.headers.append((name, value))

    def encode(self) -> bytes:
        lines = [self.start] + [f"{k}: {v}" for k, v in self.headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def tokens(self, name: str) -> set[str]:
        out = set()
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                out.update(t.strip().lower() for t in v.split(",") if t.strip())
        return out


async def _read_head(reader: asyncio.StreamReader) -> _Head | None:
    """The next message head, or None at a clean end of stream before one."""
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise
    except asyncio.LimitOverrunError:
        raise ValueError("message head too large") from None
    text = raw.decode("latin-1")
    lines = text.split("\r\n")
    while lines and lines[0] == "":  # stray CRLF between messages
        lines.pop(0)
    if not lines:
        return None
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if line[0] in " \t" and headers:  # obsolete folding
            k, v = headers[-1]
            headers[-1] = (k, v + " " + line.strip())
            continue
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise ValueError(f"bad header line {line!r}")
        headers.append((name, value.strip()))
    return _Head(lines[0], headers)


def _framing(head: _Head, *, request: bool, method: str = "", status: int = 0):
    """("chunked", None), ("length", n) or ("close", None) for a message body."""
    if not request and (method == "HEAD" or 100 <= status < 200 or status in (204, 304)):
        return ("length", 0)
    if "chunked" in head.tokens("transfer-encoding"):
        return ("chunked", None)
    length = head.get("content-length")
    if length is not None:
        n = int(length.split(",")[0].strip())
        if n < 0:
            raise ValueError("negative Content-Length")
        return ("length", n)
    return ("length", 0) if request else ("close", None)


async def _payload(reader: asyncio.StreamReader, n: int, gone):
    """Yields (data, len(data)) for the next `n` bytes of `reader`."""
    left = n
    while left:
        data = await reader.read(min(left, CHUNK))
        if not data:
            raise gone("body ended early")
        left -= len(data)
        yield data, len(data)


async def _body_pieces(reader: asyncio.StreamReader, framing, gone):
    """Yields (wire bytes, payload bytes in them) until the body ends.

    Data pieces carry wire == payload, so a caller may split one at any byte.
    `gone` is the exception to raise when the sender's stream ends early.

    Every reader of a body, and every generator over one, is closed by its
    consumer (contextlib.aclosing) whichever way the exchange ends: one left
    open when a fault breaks off the exchange would be closed only when
    collected, which may be after the proxy's loop has gone ("coroutine
    method 'aclose' was never awaited").
    """
    kind, n = framing
    try:
        if kind == "length":
            async with contextlib.aclosing(_payload(reader, n, gone)) as pieces:
                async for piece in pieces:
                    yield piece
        elif kind == "close":
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    return
                yield data, len(data)
        else:
            while True:
                line = await reader.readuntil(b"\r\n")
                size = int(line.split(b";", 1)[0].strip(), 16)
                yield line, 0
                if size == 0:
                    while True:  # trailers, up to the empty line
                        trailer = await reader.readuntil(b"\r\n")
                        yield trailer, 0
                        if trailer == b"\r\n":
                            return
                async with contextlib.aclosing(_payload(reader, size, gone)) as pieces:
                    async for piece in pieces:
                        yield piece
                crlf = await reader.readexactly(2)
                if crlf != b"\r\n":
                    raise ValueError("bad chunk end")
                yield crlf, 0
    except asyncio.IncompleteReadError:
        raise gone("body ended early") from None
    except (ConnectionError, OSError) as e:
        raise gone(str(e)) from None
    except (ValueError, asyncio.LimitOverrunError) as e:
        # Malformed chunking: nothing sensible can follow on this connection.
        raise gone(f"malformed body: {e}") from None


async def _write(writer: asyncio.StreamWriter, data: bytes, gone) -> None:
    if not data:
        return
    try:
        writer.write(data)
        await writer.drain()
    except (ConnectionError, OSError, RuntimeError) as e:
        raise gone(str(e)) from None


async def _flush(writer: asyncio.StreamWriter) -> None:
    """Wait (a little) until what was written has reached the peer's kernel."""
    transport = writer.transport
    try:
        transport.set_write_buffer_limits(0)
        await asyncio.wait_for(writer.drain(), _FLUSH_CAP)
    except Exception:
        return
    sock = writer.get_extra_info("socket")
    if sock is None:
        return
    deadline = time.monotonic() + _FLUSH_CAP
    while time.monotonic() < deadline:
        try:
            left = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except OSError:
            return
        if left == 0:
            return
        await asyncio.sleep(0.005)


def _reset(writer: asyncio.StreamWriter | None) -> None:
    """Close with a TCP reset rather than a clean end of stream."""
    if writer is None:
        return
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


def _close(writer: asyncio.StreamWriter | None) -> None:
    if writer is not None:
        try:
            writer.close()
        except Exception:
            pass


def _reply_bytes(status: int, body: bytes, headers: dict, *, method: str, close: bool) -> bytes:
    try:
        phrase = http.HTTPStatus(status).phrase
    except ValueError:
        phrase = "Fault"
    lines = [f"HTTP/1.1 {status} {phrase}"]
    names = {k.lower() for k in headers}
    if "content-type" not in names:
        lines.append("Content-Type: application/xml")
    lines.append(f"Content-Length: {len(body)}")
    for k, v in headers.items():
        if k.lower() != "content-length":
            lines.append(f"{k}: {v}")
    if close:
        lines.append("Connection: close")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head if method == "HEAD" else head + body


def _status_body(rule: Rule, path: str) -> bytes:
    body = rule.body
    if body is None:
        try:
            message = http.HTTPStatus(rule.status).phrase
        except ValueError:
            message = "Injected fault"
        body = _GENERIC_BODY.format(code=_S3_CODES.get(rule.status, message.replace(" ", "")),
                                    message=message, path=_xml_escape(path))
    elif isinstance(body, str) and "{path}" in body and body in (EXPIRED_BODY, NO_SUCH_UPLOAD_BODY):
        body = body.format(path=_xml_escape(path))
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


def _xml_escape(s: str) -> str:
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class _Upstream:
    """The store-side connection that belongs to one client connection."""

    def __init__(self, host: str, port: int):
        self.host, self.port = host, port
        self.reader: asyncio.StreamReader | None = None
        self.writer: asyncio.StreamWriter | None = None

    async def ensure(self) -> bool:
        """Connect if need be; True when an open connection was kept."""
        if self.writer is not None and (self.writer.is_closing() or self.reader.at_eof()):
            self.drop()
        if self.writer is not None:
            return True
        try:
            self.reader, self.writer = await asyncio.open_connection(
                self.host, self.port, limit=_HEAD_LIMIT)
        except OSError as e:
            raise _UpstreamGone(f"cannot connect to {self.host}:{self.port}: {e}") from None
        return False

    def drop(self, reset: bool = False) -> None:
        if self.writer is not None:
            (_reset if reset else _close)(self.writer)
        self.reader = self.writer = None


# -- the proxy ----------------------------------------------------------------


class FaultProxy:
    """Reverse proxy on a loopback port in front of `upstream` ("http://127.0.0.1:PORT").

    Its event loop runs in a background thread; rules and the log may be used
    from any thread.
    """

    def __init__(self, upstream: str, *, port: int = 0):
        parsed = urllib.parse.urlsplit(upstream)
        if parsed.scheme != "http" or not parsed.hostname or parsed.port is None:
            raise ValueError(f"upstream must look like http://127.0.0.1:PORT, not {upstream!r}")
        self.upstream = upstream
        self._up_host, self._up_port = parsed.hostname, parsed.port
        self._want_port = port
        self.port: int | None = None
        self._lock = threading.Lock()
        self._rules: list[Rule] = []
        self._log: list[Exchange] = []
        self._errors: list[str] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.AbstractServer | None = None
        self._tasks: set[asyncio.Task] = set()

    # -- lifecycle ---------------------------------------------------------

    @property
    def url(self) -> str:
        if self.port is None:
            raise RuntimeError("proxy not started")
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> "FaultProxy":
        if self._thread is not None:
            raise RuntimeError("proxy already started")
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            loop.set_exception_handler(self._loop_error)
            try:
                self._server = loop.run_until_complete(asyncio.start_server(
                    self._serve, "127.0.0.1", self._want_port, limit=_HEAD_LIMIT))
                self.port = self._server.sockets[0].getsockname()[1]
            except BaseException as e:  # noqa: BLE001 - handed to start()
                failure.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._shutdown())
                # As asyncio.run ends a loop: any generator still open is
                # closed while the loop can still run its clean-up.
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="fault-proxy", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise RuntimeError(f"fault proxy could not listen: {failure[0]}") from failure[0]
        return self

    def _loop_error(self, loop, context) -> None:
        exc = context.get("exception")
        if isinstance(exc, (ConnectionError, asyncio.CancelledError)):
            return  # a peer that went away
        with self._lock:
            self._errors.append(f"{context.get('message')}: {exc!r}")

    async def _shutdown(self) -> None:
        if self._server is not None:
            self._server.close()
        tasks = list(self._tasks)
        for t in tasks:
            t.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        if self._server is not None:
            try:
                await asyncio.wait_for(self._server.wait_closed(), 2.0)
            except Exception:
                pass

    def stop(self) -> None:
        """Stop serving and drop every connection.  Safe to call twice."""
        thread, loop = self._thread, self._loop
        if thread is None:
            return
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(loop.stop)
            except RuntimeError:
                pass
        thread.join()
        self._thread = self._loop = self._server = None

    def __enter__(self) -> "FaultProxy":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- rules and log -----------------------------------------------------

    def add_rule(self, **kwargs) -> Rule:
        """Add a fault; see the module's documentation for filters and actions."""
        rule = Rule(**kwargs)
        with self._lock:
            self._rules.append(rule)
        return rule

    def remove_rule(self, rule: Rule) -> None:
        with self._lock:
            self._rules = [r for r in self._rules if r is not rule]

    def clear_rules(self) -> None:
        with self._lock:
            self._rules = []

    @property
    def rules(self) -> list[Rule]:
        with self._lock:
            return list(self._rules)

    @property
    def log(self) -> list[Exchange]:
        """Copies of the records so far, oldest first."""
        with self._lock:
            return [dataclasses.replace(r) for r in self._log]

    def clear_log(self) -> None:
        with self._lock:
            self._log = []
            self._errors = []

    @property
    def errors(self) -> list[str]:
        """Unexpected failures inside the proxy (not injected faults), oldest first."""
        with self._lock:
            return list(self._errors)

    def _pick(self, rec: Exchange) -> Rule | None:
        """The rule that applies to this exchange.  It counts as fired (and
        the exchange names it) only once one of its actions has happened: at
        once for a status reply, an ignored range or a stall before
        forwarding, else when the exchange reaches the offset or reply where
        the action takes place (`_fire`)."""
        chosen = None
        with self._lock:
            for rule in self._rules:
                if not rule._matches(rec.method, rec.path, rec.query, rec.part):
                    continue
                rule.seen += 1
                if chosen is None and rule._due():
                    chosen = rule
            if chosen is not None:
                upfront = chosen._upfront()
                if upfront:
                    words = chosen._words()
                    chosen.fired += 1
                    rec.rule = chosen
                    rec.fault = ", ".join(words[a] for a in upfront)
        return chosen

    def _fire(self, rec: Exchange, rule: Rule, action: str) -> bool:
        """Whether `rule`'s `action` is to happen now, counting the rule as
        fired if this is its first action on the exchange.  False when other
        exchanges spent the rule's `times` meanwhile: the exchange then passes
        through untouched."""
        with self._lock:
            if rec.rule is not rule:
                if rule.times is not None and rule.fired >= rule.times:
                    return False
                rule.fired += 1
                rec.rule = rule
                rec.fault = None
            word = rule._words()[action]
            rec.fault = word if not rec.fault else f"{rec.fault}, {word}"
            return True

    def _update(self, rec: Exchange, **fields) -> None:
        with self._lock:
            for k, v in fields.items():
                setattr(rec, k, v)

    # -- serving -------------------------------------------------------------

    async def _serve(self, creader: asyncio.StreamReader, cwriter: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._tasks.add(task)
        up = _Upstream(self._up_host, self._up_port)
        try:
            while True:
                try:
                    head = await _read_head(creader)
                except (asyncio.IncompleteReadError, ConnectionError, OSError):
                    break
                except ValueError:
                    await self._send_raw(cwriter, _reply_bytes(400, b"", {}, method="", close=True))
                    break
                if head is None:
                    break
                if not await self._exchange(head, creader, cwriter, up):
                    break
        except (_ClientGone, _Injected, asyncio.CancelledError):
            pass
        except Exception as e:  # a fault of the proxy itself: kept for tests to see
            with self._lock:
                self._errors.append(f"{type(e).__name__}: {e}")
        finally:
            self._tasks.discard(task)
            up.drop()
            if not cwriter.transport.is_closing():
                _close(cwriter)

    async def _send_raw(self, writer, data) -> None:
        try:
            await _write(writer, data, _ClientGone)
        except _ClientGone:
            pass

    async def _exchange(self, head: _Head, creader, cwriter, up: _Upstream) -> bool:
        """Handle one request; False when the client connection must end."""
        parts = head.start.split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            await self._send_raw(cwriter, _reply_bytes(400, b"", {}, method="", close=True))
            return False
        method, target, version = parts
        raw_path, _, query = target.partition("?")
        part = None
        for value in urllib.parse.parse_qs(query, keep_blank_values=True).get("partNumber", []):
            try:
                part = int(value)
            except ValueError:
                pass
        rec = Exchange(method=method, path=urllib.parse.unquote(raw_path), query=query,
                       part=part, range=head.get("range"))
        with self._lock:
            self._log.append(rec)
        try:
            req_framing = _framing(head, request=True)
        except ValueError:
            self._update(rec, status=400)
            await self._send_raw(cwriter, _reply_bytes(400, b"", {}, method=method, close=True))
            return False
        client_close = ("close" in head.tokens("connection")
                        or (version == "HTTP/1.0" and "keep-alive" not in head.tokens("connection")))

        if method == "PUT" and head.get("content-length") is None:
            # Object storage takes no upload of undeclared length (chunked
            # or none at all), while the store behind us would: answer as S3
            # does, before any rule or the store sees the request.
            return await self._length_required(rec, head, creader, cwriter, req_framing, client_close)

        rule = self._pick(rec)

        if "100-continue" in head.tokens("expect"):
            # Answer the client's wait ourselves: the body is streamed on
            # regardless of what the store would have said.
            head.drop("expect")
            await _write(cwriter, b"HTTP/1.1 100 Continue\r\n\r\n", _ClientGone)

        if rule is not None and rule.stall is not None and rule.stall_at == "request":
            await asyncio.sleep(rule.stall)

        if rule is not None and rule.status is not None and not rule.forward:
            # The proxy answers alone; the body is read so the connection
            # stays usable, unless a reset is due on the way.
            pieces = _body_pieces(creader, req_framing, _ClientGone)
            await self._consume_request(rec, rule, pieces, None, cwriter)
            return await self._reply_status(rec, rule, method, cwriter, client_close)

        if rule is not None and rule.ignore_range:
            head.drop("range")

        # A kept-alive store connection may have been closed by the store just
        # as it was picked up; a request without a body is then safe to send
        # again on a fresh one.
        retry = req_framing == ("length", 0)
        while True:
            reused = up.writer is not None
            try:
                await up.ensure()
                await _write(up.writer, head.encode(), _UpstreamGone)
            except _UpstreamGone as e:
                up.drop()
                if reused:
                    continue
                return await self._bad_gateway(rec, method, cwriter, creader, req_framing, str(e))
            pieces = _body_pieces(creader, req_framing, _ClientGone)
            pump = asyncio.ensure_future(self._consume_request(rec, rule, pieces, up, cwriter))
            head_task = asyncio.ensure_future(self._read_response_head(up, method))
            try:
                done, _ = await asyncio.wait({pump, head_task}, return_when=asyncio.FIRST_COMPLETED)
                if pump in done and pump.exception() is not None:
                    head_task.cancel()
                    up.drop(reset=True)
                    raise pump.exception()
                try:
                    resp = await head_task
                except (_UpstreamGone, ValueError) as e:
                    await pump  # the client's body goes nowhere, but the client may finish it
                    up.drop()
                    if reused and retry and isinstance(e, _UpstreamGone):
                        continue
                    return await self._bad_gateway(rec, method, cwriter, None, None, str(e))
                await pump
            finally:
                for t in (pump, head_task):
                    if not t.done():
                        t.cancel()
            break
        status, resp_head = resp

        if rule is not None and rule.status is not None:  # forward=True: the reply is lost
            try:
                resp_framing = _framing(resp_head, request=False, method=method, status=status)
                async with contextlib.aclosing(_body_pieces(up.reader, resp_framing, _UpstreamGone)) as pieces:
                    async for _ in pieces:
                        pass
                if resp_framing[0] == "close" or "close" in resp_head.tokens("connection"):
                    up.drop()
            except (_UpstreamGone, ValueError):
                up.drop()
            return await self._reply_status(rec, rule, method, cwriter, client_close)

        return await self._relay_response(rec, rule, method, status, resp_head, up, cwriter, client_close)

    async def _consume_request(self, rec, rule, pieces, up: _Upstream | None, cwriter) -> None:
        """Read the client's body, forwarding it to `up` (if any) and applying upload faults."""
        stall_at = rule is not None and rule.stall is not None and rule.stall_at == "upload"
        reset_at = rule is not None and rule.reset == "upload"
        marks = []
        if stall_at:
            marks.append(rule.stall_after)
        if reset_at:
            marks.append(rule.reset_after)
        total = 0
        upstream_ok = up is not None
        # The stream is split at each byte offset where a fault is due.
        stream = _split_multi(pieces, sorted(set(marks))) if marks else _plain(pieces)
        async with contextlib.aclosing(stream):
            async for wire, payload, at in stream:
                if wire and upstream_ok:
                    try:
                        await _write(up.writer, wire, _UpstreamGone)
                    except _UpstreamGone:
                        # The store stopped reading (it may already have
                        # answered); drain the client so its reply can be read.
                        upstream_ok = False
                total += payload
                self._update(rec, bytes_in=total)
                if at is None:
                    continue
                if stall_at and at == rule.stall_after and self._fire(rec, rule, "stall"):
                    await asyncio.sleep(rule.stall)
                if reset_at and at == rule.reset_after and self._fire(rec, rule, "reset"):
                    self._update(rec, status=None)
                    if up is not None:
                        up.drop(reset=True)
                    _reset(cwriter)
                    raise _Injected("reset during upload")

    async def _read_response_head(self, up: _Upstream, method: str):
        while True:
            try:
                resp = await _read_head(up.reader)
            except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
                raise _UpstreamGone(f"store closed the connection: {e}") from None
            if resp is None:
                raise _UpstreamGone("store closed the connection before answering")
            bits = resp.start.split(" ", 2)
            if len(bits) < 2 or not bits[0].startswith("HTTP/"):
                raise ValueError(f"bad status line {resp.start!r}")
            status = int(bits[1])
            if 100 <= status < 200 and status != 101:
                continue  # interim replies; the client already had its 100
            return status, resp

    async def _relay_response(self, rec, rule, method, status, resp_head, up, cwriter, client_close) -> bool:
        if rule is not None and rule.etag is not None and self._fire(rec, rule, "etag"):
            resp_head.set("ETag", rule.etag)
        if rule is not None and rule.drop_etag and self._fire(rec, rule, "etag"):
            resp_head.drop("etag")
        try:
            framing = _framing(resp_head, request=False, method=method, status=status)
        except ValueError as e:
            up.drop()
            return await self._bad_gateway(rec, method, cwriter, None, None, str(e))
        up_close = framing[0] == "close" or "close" in resp_head.tokens("connection")
        keep = not (client_close or up_close)
        self._update(rec, status=status)

        if rule is not None and rule.stall is not None and rule.stall_at == "reply" and self._fire(rec, rule, "stall"):
            await asyncio.sleep(rule.stall)

        marks = []
        stall_at = rule is not None and rule.stall is not None and rule.stall_at == "download"
        reset_at = rule is not None and rule.reset == "download"
        cut_at = rule is not None and rule.cut_after is not None
        if stall_at:
            marks.append(rule.stall_after)
        if reset_at:
            marks.append(rule.reset_after)
        if cut_at:
            marks.append(rule.cut_after)

        pieces = _body_pieces(up.reader, framing, _UpstreamGone)
        stream = _split_multi(pieces, sorted(set(marks))) if marks else _plain(pieces)
        head_bytes = resp_head.encode()
        # Each piece is held back until the next one is known, so the record
        # is complete before the last byte goes out.
        pending = head_bytes
        total = 0
        async with contextlib.aclosing(stream):
            try:
                async for wire, payload, at in stream:
                    await _write(cwriter, pending, _ClientGone)
                    pending = wire
                    total += payload
                    if at is None:
                        continue
                    if stall_at and at == rule.stall_after and self._fire(rec, rule, "stall"):
                        await _write(cwriter, pending, _ClientGone)
                        pending = b""
                        await asyncio.sleep(rule.stall)
                    broken = None
                    if reset_at and at == rule.reset_after and self._fire(rec, rule, "reset"):
                        broken = _reset
                    elif cut_at and at == rule.cut_after and self._fire(rec, rule, "cut"):
                        broken = _close
                    if broken is not None:
                        self._update(rec, bytes_out=total)
                        await _write(cwriter, pending, _ClientGone)
                        await _flush(cwriter)
                        up.drop(reset=True)
                        broken(cwriter)
                        raise _Injected("download faulted")
                    self._update(rec, bytes_out=total)
            except _UpstreamGone:
                # The store broke off mid-body; so must we, or the client would
                # wait for bytes that never come.
                self._update(rec, bytes_out=total)
                await self._send_raw(cwriter, pending)
                up.drop()
                _close(cwriter)
                return False
            except _ClientGone:
                up.drop(reset=True)
                raise
        self._update(rec, bytes_out=total)
        await _write(cwriter, pending, _ClientGone)
        if up_close:
            up.drop()
        return keep

    async def _reply_status(self, rec, rule, method, cwriter, client_close) -> bool:
        body = _status_body(rule, rec.path)
        self._update(rec, status=rule.status, bytes_out=0 if method == "HEAD" else len(body))
        await _write(cwriter, _reply_bytes(rule.status, body, rule.headers, method=method, close=client_close),
                     _ClientGone)
        return not client_close

    async def _length_required(self, rec, head, creader, cwriter, framing, client_close) -> bool:
        body = _GENERIC_BODY.format(code="MissingContentLength",
                                    message="You must provide the Content-Length HTTP header.",
                                    path=_xml_escape(rec.path)).encode()
        # A client waiting for 100 Continue gets the refusal instead and the
        # connection ends, since its body may still follow.
        close = client_close or "100-continue" in head.tokens("expect")
        if not close:
            total = 0
            try:
                async with contextlib.aclosing(_body_pieces(creader, framing, _ClientGone)) as pieces:
                    async for _, payload in pieces:
                        total += payload
                        self._update(rec, bytes_in=total)
            except _ClientGone:
                return False
        self._update(rec, status=411, bytes_out=len(body))
        await self._send_raw(cwriter, _reply_bytes(411, body, {}, method="PUT", close=close))
        return not close

    async def _bad_gateway(self, rec, method, cwriter, creader, framing, why: str) -> bool:
        if creader is not None and framing is not None:
            try:
                async with contextlib.aclosing(_body_pieces(creader, framing, _ClientGone)) as pieces:
                    async for _ in pieces:
                        pass
            except _ClientGone:
                return False
        body = _GENERIC_BODY.format(code="BadGateway", message=_xml_escape(why),
                                    path=_xml_escape(rec.path)).encode()
        self._update(rec, status=502, bytes_out=len(body))
        await self._send_raw(cwriter, _reply_bytes(502, body, {}, method=method, close=True))
        return False

    def __repr__(self) -> str:
        where = self.url if self.port is not None else "-"
        return f"<FaultProxy {where} -> {self.upstream}>"


async def _plain(pieces):
    async with contextlib.aclosing(pieces):
        async for wire, payload in pieces:
            yield wire, payload, None


async def _split_multi(pieces, marks: list[int]):
    """Yields (wire, payload, mark) where mark is the byte offset reached exactly
    at the end of this piece when it is one of `marks`, else None.  A mark of 0
    comes first as an empty piece."""
    marks = list(marks)
    sent = 0
    async with contextlib.aclosing(pieces):
        while marks and marks[0] == 0:
            marks.pop(0)
            yield b"", 0, 0
        async for wire, payload in pieces:
            if not payload or not marks or sent + payload < marks[0]:
                sent += payload
                yield wire, payload, None
                continue
            offset = 0
            while marks and sent + (payload - offset) >= marks[0]:
                take = marks[0] - sent
                chunk = wire[offset:offset + take]
                offset += take
                sent += take
                yield chunk, take, marks.pop(0)
            if offset < payload:
                rest = wire[offset:]
                sent += len(rest)
                yield rest, len(rest), None
