# The methods of _LoadGate that run on the sampling thread, compiled with
# the module's globals and then taken out of the module (thread_side.cpp).

def _refresh_children(self):
    proc = self._proc
    if proc is None:
        return 0.0
    try:
        live = {child.pid: child for child in proc.children(recursive=True)}
    except Exception:
        return 0.0
    children = self._children
    for pid, child in live.items():
        if pid not in children:
            # The first reading only sets the baseline of the next one; a
            # child that refuses it is tracked all the same.
            try:
                child.cpu_percent(None)
            except Exception:
                pass
            children[pid] = child
    for pid in list(children):
        if pid not in live:
            del children[pid]
    total = 0.0
    for pid, child in list(children.items()):
        try:
            total += child.cpu_percent(None)
        except Exception:
            children.pop(pid, None)
    return total


def _gpu_devices(self):
    if not self._gpu_ready:
        return []
    nv = _pynvml()
    if nv is None:
        return []
    my_pids = {os.getpid()}
    my_pids.update(self._children)
    records = []
    # stop() may swap in a new empty list meanwhile; this scan keeps the
    # handles it started with.
    for handle in self._gpu_handles:
        try:
            mem = nv.nvmlDeviceGetMemoryInfo(handle)
            total = float(mem.total) or 1.0
            free_pct = float(mem.free) / total * 100.0
            attrib_ok = True
            others = 0.0
            try:
                for proc in nv.nvmlDeviceGetComputeRunningProcesses(handle):
                    used = getattr(proc, "usedGpuMemory", None)
                    if used is None:
                        # Without a memory figure the share of other programs
                        # is unknown, whoever the process belongs to.
                        attrib_ok = False
                        continue
                    if proc.pid in my_pids:
                        continue
                    others += float(used)
            except Exception:
                attrib_ok = False
            records.append({"free_pct": free_pct, "others_pct": others / total * 100.0, "attrib_ok": attrib_ok})
        except Exception:
            continue
    return records


def _sample(self):
    source = self._sample_source
    if source is not None:
        result = source()
        if result is not None and type(result) is not tuple:
            raise TypeError("Expected %s, got %.200s" % ("tuple", type(result).__name__))
        return result
    import psutil

    proc = self._proc
    cpu = 0.0
    if proc is not None:
        try:
            cpu += proc.cpu_percent(None)
        except Exception:
            pass
    cpu += self._refresh_children()
    cpu = cpu / self._ncpu

    # Memory pressure counts only when this tree holds a real share of a
    # nearly full machine: another program's hunger is not ours to offload.
    mem_signal = 0.0
    try:
        vm = psutil.virtual_memory()
        total = float(vm.total) or 1.0
        available = float(vm.available)
        rss = 0.0
        if proc is not None:
            try:
                rss += float(proc.memory_info().rss)
            except Exception:
                pass
        for child in list(self._children.values()):
            try:
                rss += float(child.memory_info().rss)
            except Exception:
                pass
        sys_used = (total - available) / total * 100.0
        proc_frac = rss / total * 100.0
        if sys_used > self._mem_on and proc_frac > _PROC_RSS_MIN:
            mem_signal = self._mem_on + 1.0
    except Exception:
        pass

    gpu_bad = _reduce_gpu_pressure(self._gpu_devices())
    return (cpu, mem_signal, gpu_bad)


def _loop(self):
    while self._running:
        try:
            sample = self._sample()
            if len(sample) == 2:
                cpu, mem = sample
                gpu_bad = False
            else:
                cpu, mem, third = sample
                if isinstance(third, bool):
                    gpu_bad = third
                elif isinstance(third, list):
                    gpu_bad = _reduce_gpu_pressure(third)
                else:
                    gpu_bad = bool(third)
            self.step(cpu, mem, gpu_bad)
            if self._on_sample is not None:
                self._on_sample()
        except Exception as exc:
            logger.debug("load-gate sampling failed: %s", exc)
        try:
            time.sleep(self._sample_interval)
        except Exception:
            # An interval the sleep refuses (negative, NaN, too large, not a
            # number) must not end the sampling: fall back to the floor.
            time.sleep(0.01)
