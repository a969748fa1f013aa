# The chunk stream of the legacy upload, compiled into kestrin.argdepot's
# namespace at import (the module's globals, so _stream_args is its own).

def _stream_bytes(data, on_progress=None, chunk_size=262144):
    chunk_size = _stream_args(data, chunk_size)
    return _stream_chunks(data, on_progress, chunk_size)


def _stream_chunks(data, on_progress, chunk_size):
    total = len(data)
    sent = 0
    view = memoryview(data)
    for i in range(0, total, chunk_size):
        chunk = bytes(view[i:i + chunk_size])
        sent += len(chunk)
        yield chunk
        if on_progress is not None:
            try:
                on_progress(sent, total)
            except Exception:
                pass
