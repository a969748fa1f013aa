// What runs on the sampling thread, written as Python compiled at load.
//
// The thread is a daemon. When the interpreter finalizes while such a
// thread waits for the GIL, 3.11 and 3.12 end it with a forced stack unwind;
// C++ frames on its stack then run their destructors without the GIL and
// crash the exiting process. psutil releases the GIL in every reading, so a
// C++ sampler is nearly always caught that way. Python frames unwind
// without running anything, so everything the loop calls itself (sampling,
// device scan, NVML import, the GPU verdict) is Python; the hysteresis step
// stays C++ because it never lets go of the GIL.
//
// The functions are compiled with the module's globals, so `logger`,
// `_reduce_gpu_pressure`, `_PROC_RSS_MIN` and the rest are looked up by name
// at each use.
#include "loadgate/loadgate.hpp"

namespace kestrin::overflow::loadgate {

namespace {

const char *const kPynvmlSource = R"PY(
def _pynvml():
    # Once loaded, the binding comes straight from the module table: the
    # import would return the same object, and swapping the process-wide
    # warning filters at every sample could drop a filter that another
    # thread installs meanwhile.
    mod = sys.modules.get("pynvml")
    if isinstance(mod, types.ModuleType):
        return mod
    try:
        # A binding built for another driver may warn on import; that is no
        # business of the user's program.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import pynvml
        return pynvml
    except Exception:
        return None
)PY";

const char *const kReduceSource = R"PY(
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
)PY";

const char *const kMethodsSource = R"PY(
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
)PY";

// Compiles `source` with the module's globals and hands back the functions
// it defined, taking them out of the module again when they are methods.
py::dict compile_into(py::module_ &m, const char *source, const char *filename, bool keep_in_module) {
    py::dict bound = exec_python(m, source, filename);
    if (!keep_in_module) {
        py::dict globals = state().mod.dict();
        for (auto item : bound) {
            if (PyDict_DelItem(globals.ptr(), item.first.ptr()) < 0) throw py::error_already_set();
            item.second.attr("__qualname__") = py::str("_LoadGate.") + py::str(item.first);
        }
    }
    return bound;
}

}  // namespace

py::dict sampling_methods(py::module_ &m) {
    return compile_into(m, kMethodsSource, "<kestrin.overflow load gate>", false);
}

void init_pynvml(py::module_ &m) { compile_into(m, kPynvmlSource, "<kestrin.overflow._pynvml>", true); }

void init_gpu_reduce(py::module_ &m) {
    compile_into(m, kReduceSource, "<kestrin.overflow._reduce_gpu_pressure>", true);
}

}  // namespace kestrin::overflow::loadgate

namespace kestrin::overflow {
void init_pynvml(py::module_ &m) { loadgate::init_pynvml(m); }
void init_gpu_reduce(py::module_ &m) { loadgate::init_gpu_reduce(m); }
}  // namespace kestrin::overflow
