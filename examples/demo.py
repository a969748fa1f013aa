"""A short tour of kestrin.overflow against the local stand-ins."""

import kestrin.overflow as ov


def heavy_sum(values):
    return sum(v * v for v in values)


def main():
    print("kestrin.overflow settings:")
    for name in ("_MAX_PAYLOAD_BYTES_DEFAULT", "_MIN_SECONDS_DEFAULT", "_COOLDOWN_BASE_DEFAULT",
                 "_SAMPLE_INTERVAL", "_CONTAINER_SCAN_CAP"):
        print(f"  {name} = {getattr(ov, name)!r}")
    wrapped = ov._OverflowCallable(heavy_sum, None)
    data = list(range(10))
    print("plain call:  ", heavy_sum(data))
    print("wrapped call:", wrapped(data), "(no monitor: runs exactly like the plain function)")


if __name__ == "__main__":
    main()
