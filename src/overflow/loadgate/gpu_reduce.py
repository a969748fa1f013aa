# kestrin.overflow._reduce_gpu_pressure, compiled with the module's globals,
# so the settings it reads are looked up by name at each use.

def _reduce_gpu_pressure(devices):
    if not devices:
        return False
    free_min = _env_float("KESTRIN_OVERFLOW_GPU_FREE_MIN", _GPU_FREE_MIN)
    others_min = _env_float("KESTRIN_OVERFLOW_GPU_OTHERS_MIN", _GPU_OTHERS_MIN)
    # Every device must be short of memory, mostly held by other programs;
    # a device whose use cannot be attributed never counts as pressured.
    for rec in devices:
        if not rec.get("attrib_ok", False):
            return False
        if not rec.get("free_pct", 100.0) < free_min:
            return False
        if not rec.get("others_pct", 0.0) >= others_min:
            return False
    return True
