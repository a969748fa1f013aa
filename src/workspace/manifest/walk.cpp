/*
 * Walks one directory tree depth-first through raw file descriptors and yields each regular file
 * that is not ignored, together with its path relative to the tree. Directories wait on stack_ and
 * are listed with the GIL released; current_ is the one whose files are being handed out. Ignored
 * subdirectories are pruned, and links are skipped unless following. Each file's size is added to
 * accumulated[0] and checked against the cap. next() returns files one at a time for the _TreeWalk
 * iterator. next_batch() groups files, stats one batch on other threads while listing further
 * directories, and builds all of a batch's path objects together.
 */
#include "manifest/walk.hpp"

#include "manifest/bulk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrin::workspace {

namespace {

// Both operands must be str. A failure is raised as the pending Python error.
py::object concat(py::handle a, py::handle b) {
    PyObject *r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// os.path.join(parent, name) for a name without "/".
std::string join_bytes(const std::string &parent, const std::string &name) {
    // Examples: ("a", "b") gives "a/b", ("/", "b") gives "/b", and ("", "b") gives "b".
    if (parent.empty() || parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

py::object join_str(const py::object &parent, const py::object &name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(parent.ptr());
    // The same rule as join_bytes, applied to str objects by code point.
    if (n == 0 || PyUnicode_READ_CHAR(parent.ptr(), n - 1) == '/') return concat(parent, name);
    return concat(concat(parent, py::str("/")), name);
}

// A backslash in a directory name becomes "/" in relative paths. A directory named "a\b" gives the
// prefix "a/b/".
py::object with_slashes(const py::object &name) {
    return name.attr("replace")(py::str("\\"), py::str("/"));
}

// Text and byte types are rejected even though some of them support number operations. Any other
// object that PyNumber_Check accepts, such as a float, is allowed and later truncated by int():
// 1.5e9 becomes 1500000000.
bool exact_int_or_number(py::handle o) {
    if (PyLong_Check(o.ptr())) return true;
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr())) return false;
    return PyNumber_Check(o.ptr());
}

}  // namespace

// The argument types are checked first. cap_ ends up as None or an exact int, so count() can
// compare it without further conversion.
TreeWalk::TreeWalk(py::object root, py::object base_rel, py::object ignore, bool follow_symlinks, py::object cap_bytes,
                   py::object accumulated)
    : root_(std::move(root)), base_rel_(std::move(base_rel)), ignore_(std::move(ignore)),
      accumulated_(std::move(accumulated)), follow_(follow_symlinks) {
    require_exact(base_rel_, &PyUnicode_Type, "base_rel");
    require_exact(ignore_, &PyList_Type, "ignore");
    require_exact(accumulated_, &PyList_Type, "accumulated");
    if (cap_bytes.is_none()) {
        cap_ = py::none();
    } else if (exact_int_or_number(cap_bytes)) {
        PyObject *n = PyNumber_Long(cap_bytes.ptr());
        if (!n) throw py::error_already_set();
        cap_ = py::reinterpret_steal<py::object>(n);
    } else {
        raise_arg_type_error("cap_bytes", "int", cap_bytes);
    }
}

// The pending batch's threads read the descriptors of directories that batch holds. Waiting for
// them comes before anything is released.
TreeWalk::~TreeWalk() {
    if (pending_) pending_->wait();  // a batch still being stat'ed, without holding the GIL
    close_current();
}

TreeWalk::Dir::~Dir() {
    if (fd >= 0) ::close(fd);
}

// The directory stays open while a batch still holds it.
void TreeWalk::close_current() { current_.reset(); }

// Produces the root as str through os.fspath, decoding bytes with the file-system encoding, and
// then encodes that str back to bytes for open(). rel_prefix is empty when base_rel is empty, and
// otherwise base_rel followed by "/".
void TreeWalk::start() {
    PyObject *p = PyOS_FSPath(root_.ptr());
    if (!p) throw py::error_already_set();
    py::object top = py::reinterpret_steal<py::object>(p);
    if (PyBytes_Check(top.ptr())) {
        PyObject *s = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(top.ptr()), PyBytes_GET_SIZE(top.ptr()));
        if (!s) throw py::error_already_set();
        top = py::reinterpret_steal<py::object>(s);
    }
    PyObject *b = PyUnicode_EncodeFSDefault(top.ptr());
    if (!b) throw py::error_already_set();
    py::object top_bytes = py::reinterpret_steal<py::object>(b);

    auto dir = std::make_unique<Dir>();
    dir->fs_path.assign(PyBytes_AS_STRING(top_bytes.ptr()), PyBytes_GET_SIZE(top_bytes.ptr()));
    dir->dirpath = top;
    dir->rel_prefix = PyUnicode_GET_LENGTH(base_rel_.ptr()) ? concat(base_rel_, py::str("/")) : py::str("");
    append_codepoints(dir->norm, base_rel_.ptr());
    normalize_rel(dir->norm);
    stack_.push_back(std::move(dir));
}

// Bits of each rule already matched by the directory's leading part.
static void fill_inherited(const IgnoreSet &rules, const cp_string &norm, std::vector<char> &bits) {
    bits.assign(rules.rules.size(), 0);
    if (norm.empty()) return;
    for (size_t i = 0; i < rules.rules.size(); ++i) bits[i] = rules.rules[i]->inherits(norm, 0);
}

// rel_out is always built because callers need it even when the entry is kept. If the module's
// matches_ignore has been rebound, that callable decides. Otherwise the rules are compiled on
// first use and matched against norm, where tail marks the index at which the entry's own name
// starts.
bool TreeWalk::ignored(const Dir &dir, const Entry &e, py::object &rel_out, cp_string &norm, size_t &tail,
                       bool is_dir) {
    rel_out = concat(dir.rel_prefix, e.name_str);
    State &s = state();
    if (!is_original(s.name_matches_ignore, s.orig_matches_ignore)) {
        py::object r = attr("matches_ignore")(rel_out, ignore_);
        int t = PyObject_IsTrue(r.ptr());
        if (t < 0) throw py::error_already_set();
        return t != 0;
    }
    if (!rules_) rules_ = compile_ignore(ignore_);
    // The directory's inherited bits are cached in place. They are refilled when their count does
    // not match the compiled rules, for example when rules were compiled after this directory was
    // created.
    Dir &d = const_cast<Dir &>(dir);
    if (d.inherited.size() != rules_->rules.size()) fill_inherited(*rules_, d.norm, d.inherited);
    norm.clear();
    // Below the root, the entry's name is appended to the directory's already normalised path,
    // with backslashes in the name turned into "/".
    if (!d.norm.empty()) {
        norm = d.norm;
        norm += U'/';
        tail = norm.size();
        size_t at = norm.size();
        append_codepoints(norm, e.name_str.ptr());
        for (size_t k = at; k < norm.size(); ++k) {
            if (norm[k] == U'\\') norm[k] = U'/';
        }
    } else {
        // At the top, with an empty base_rel, the name alone is normalised and the match starts at
        // index 0.
        append_codepoints(norm, e.name_str.ptr());
        normalize_rel(norm);
        tail = 0;
    }
    return rules_->ignored(norm, tail, &d.inherited, is_dir);
}

// Pops the most recently pushed directory and lists it with the GIL released. A directory that
// cannot be opened or fully read, or that closes a link cycle, is dropped without a message and
// the next one is tried. Returns false once stack_ is empty.
bool TreeWalk::open_next_dir() {
    while (!stack_.empty()) {
        std::unique_ptr<Dir> d = std::move(stack_.back());
        stack_.pop_back();

        struct Raw {
            std::string name;
            unsigned char type;
            bool is_dir;
        };
        std::vector<Raw> raw;
        bool ok = false;
        const bool follow = follow_;
        int fd = -1;
        std::pair<uint64_t, uint64_t> key{0, 0};
        bool have_key = false;
        {
            py::gil_scoped_release nogil;
            fd = ::open(d->fs_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                if (follow) {
                    struct stat st;
                    // fstat follows the path used to open, so the key identifies the real
                    // directory even when it was reached through a link.
                    if (::fstat(fd, &st) == 0) {
                        key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
                        have_key = true;
                    }
                }
                // closedir closes the descriptor it was given, so listing uses a duplicate. fd
                // stays open for the later fstatat calls made relative to it.
                int lfd = ::dup(fd);
                DIR *dp = lfd >= 0 ? ::fdopendir(lfd) : nullptr;
                if (!dp && lfd >= 0) ::close(lfd);
                if (dp) {
                    ok = true;
                    while (true) {
                        errno = 0;
                        struct dirent *ent = ::readdir(dp);
                        if (!ent) {
                            if (errno != 0) ok = false;
                            break;
                        }
                        const char *nm = ent->d_name;
                        // Skips "." and "..".
                        if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
                        raw.push_back({nm, ent->d_type, false});
                    }
                    ::closedir(dp);
                }
            }
            if (ok) {
                for (auto &r : raw) {
                    if (r.type == DT_DIR) {
                        r.is_dir = true;
                    } else if (r.type == DT_LNK || r.type == DT_UNKNOWN) {
                        struct stat st;
                        r.is_dir = ::fstatat(fd, r.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
                    }
                }
            }
        }
        if (!ok) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        if (have_key) {
            // A link back to a directory being walked above this one would
            // repeat the walk for ever: only such a cycle is cut. A directory
            // reached by two other paths is walked under both, as os.walk does.
            bool cycle = false;
            // Checks only this directory's ancestors. For example, a/b/up linking to a finds a's
            // key in the chain, so that path is skipped.
            for (const Chain *c = d->above.get(); c && !cycle; c = c->up.get()) cycle = c->key == key;
            if (cycle) {
                ::close(fd);
                continue;
            }
            // Children take this chain as their `above`. Without following, no key is taken, and
            // since links are never entered no cycle can occur.
            d->chain = std::make_shared<const Chain>(Chain{key, d->above});
        }
        d->fd = fd;
        current_ = std::move(d);
        Dir &cur = *current_;
        // Names are decoded to str here, with the GIL held. Files stay in listing order for
        // emission.
        std::vector<Entry> dirs;
        for (auto &r : raw) {
            PyObject *s = PyUnicode_DecodeFSDefaultAndSize(r.name.data(), static_cast<Py_ssize_t>(r.name.size()));
            if (!s) throw py::error_already_set();
            Entry e{std::move(r.name), py::reinterpret_steal<py::object>(s), r.type};
            (r.is_dir ? dirs : cur.files).push_back(std::move(e));
        }
        // Ignored directories are pruned before anything below them is listed.
        py::object rel;
        size_t tail = 0;
        for (auto &e : dirs) {
            if (!ignored(cur, e, rel, scratch_, tail, true)) cur.subdirs.push_back(std::move(e));
        }
        return true;
    }
    return false;
}

// Adds size to accumulated[0] with Python addition and stores the sum back, so several walks can
// share one running total. The size is added even when it crosses the cap. Returns true only when
// the sum is strictly above the cap. Example: cap 100, total 90, size 20 gives 110, so true.
// Reaching exactly 100 returns false.
bool TreeWalk::count(Py_ssize_t size) {
    PyObject *acc = PyList_GetItem(accumulated_.ptr(), 0);
    if (!acc) throw py::error_already_set();
    py::object sz = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(size));
    if (!sz) throw py::error_already_set();
    PyObject *sum = PyNumber_Add(acc, sz.ptr());
    if (!sum) throw py::error_already_set();
    if (PyList_SetItem(accumulated_.ptr(), 0, sum) < 0) throw py::error_already_set();
    if (cap_.is_none()) return false;
    int over = PyObject_RichCompareBool(sum, cap_.ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    return over != 0;
}

void TreeWalk::count_and_check(Py_ssize_t size, const py::object &rel) {
    if (count(size)) raise_too_large(cap_, rel);
}

void raise_too_large(py::handle cap, py::handle rel) {
    // The cap is reported in units of 2^30 bytes. A cap of 5368709120 prints as 5.00.
    PyObject *gb = PyNumber_TrueDivide(cap.ptr(), py::int_(1073741824).ptr());
    if (!gb) throw py::error_already_set();
    py::object args = py::make_tuple(py::reinterpret_steal<py::object>(gb), rel);
    PyObject *msg = PyUnicode_Format(
        py::str("Workspace exceeds %.2f GB cap (triggered at %r). Trim with .gitignore or raise "
                "Workspace(max_size_bytes=...).")
            .ptr(),
        args.ptr());
    if (!msg) throw py::error_already_set();
    // Raises whatever class the module's WorkspaceTooLargeError attribute holds at that moment.
    PyErr_SetObject(attr("WorkspaceTooLargeError").ptr(), msg);
    Py_DECREF(msg);
    throw py::error_already_set();
}

// Trusts d_type when the listing supplied it, and otherwise asks lstat. A failed lstat counts as
// not a link.
bool TreeWalk::is_link(int dirfd, const Entry &e) {
    if (e.type != DT_UNKNOWN) return e.type == DT_LNK;
    struct stat ls;
    return ::fstatat(dirfd, e.name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode);
}

// Creates a directory's Path and the str prefix for its children only when first needed. When the
// parent already built this directory's path, that path is reused.
void TreeWalk::prepare_paths(Dir &d) {
    if (d.path_obj) return;
    if (d.from_parent) {
        // Made from the parent's parts as its files are: no Python code runs.
        d.path_obj = d.from_parent->path();
        d.children = std::move(d.from_parent);
        return;
    }
    d.path_obj = state().path_type(d.dirpath);
    d.children = std::make_unique<ChildPaths>(d.path_obj);
    // str(parent / name) from str(parent), as pathlib joins.
    py::str parent(d.path_obj);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(parent.ptr());
    const Py_UCS4 last = n ? PyUnicode_READ_CHAR(parent.ptr(), n - 1) : 0;
    // For the path ".", children are written as "name", matching how pathlib prints Path(".") /
    // "name". "/" stays "/", and "/tmp" becomes "/tmp/".
    if (n == 1 && last == '.') {
        d.path_str = py::str("");
    } else if (last == '/') {
        d.path_str = parent;
    } else {
        d.path_str = concat(parent, py::str("/"));
    }
}

// FIFOs, sockets and devices (also behind a followed link) are not files
// to upload: opening a FIFO would wait for a writer for ever.
void TreeWalk::warn_not_regular(Dir &d, const Entry &e) {
    prepare_paths(d);
    py::object text = concat(d.path_str, e.name_str);
    py::object path = d.children->child(e.name_str, text);
    log("warning", "Skipping unreadable %s: %s", path, make_oserror(kNotRegular, text));
}

// Turns the kept subdirectories into stack entries, pushed in reverse so they pop in listing
// order. Subdirectories [a, b, c] are pushed as c, b, a, so a is opened next. Links are skipped
// unless following.
void TreeWalk::descend(Dir &d) {
    // The parent's inherited bits are copied down only while they match the current rules.
    // Otherwise ignored() fills them when the child is reached.
    const bool ready = rules_ && d.inherited.size() == rules_->rules.size();
    if (!d.subdirs.empty()) prepare_paths(d);
    for (auto it = d.subdirs.rbegin(); it != d.subdirs.rend(); ++it) {
        Entry &e = *it;
        if (!follow_ && is_link(d.fd, e)) continue;
        auto child = std::make_unique<Dir>();
        child->above = d.chain;
        child->fs_path = join_bytes(d.fs_path, e.name);
        child->dirpath = join_str(d.dirpath, e.name_str);
        if (PyUnicode_FindChar(e.name_str.ptr(), '\\', 0, PyUnicode_GET_LENGTH(e.name_str.ptr()), 1) >= 0) {
            backslash_dirs_ = true;
        }
        child->rel_prefix = concat(concat(d.rel_prefix, with_slashes(e.name_str)), py::str("/"));
        // When the parent's child paths are built directly, the subdirectory's Path and str prefix
        // are made now from the parent's parts.
        if (d.children && d.children->direct()) {
            py::object text = concat(d.path_str, e.name_str);
            child->from_parent = d.children->subdirectory(e.name_str, text);
            child->path_str = concat(text, py::str("/"));
        }
        size_t tail = 0;
        if (!d.norm.empty()) {
            child->norm = d.norm;
            child->norm += U'/';
            tail = child->norm.size();
            size_t at = child->norm.size();
            append_codepoints(child->norm, e.name_str.ptr());
            for (size_t k = at; k < child->norm.size(); ++k) {
                if (child->norm[k] == U'\\') child->norm[k] = U'/';
            }
        } else {
            append_codepoints(child->norm, e.name_str.ptr());
            normalize_rel(child->norm);
        }
        if (ready) {
            child->inherited = d.inherited;
            // A rule already matched by a leading part stays matched. The other rules are tested
            // from tail, where the new name starts.
            for (size_t i = 0; i < rules_->rules.size(); ++i) {
                if (!child->inherited[i]) child->inherited[i] = rules_->rules[i]->inherits(child->norm, tail);
            }
        }
        stack_.push_back(std::move(child));
    }
}

// Returns the next kept regular file, with its stat result and path text when asked for them, or
// false at the end. A file that pushes the total past the cap raises after its size has been
// counted. Any exception ends the walk and clears its state, so later calls return false.
bool TreeWalk::next(py::object &path, py::object &rel, struct stat *st_out, py::object *path_str) {
    if (finished_) return false;
    try {
        if (!started_) {
            started_ = true;
            start();
        }
        while (true) {
            if (!current_ && !open_next_dir()) {
                finished_ = true;
                return false;
            }
            Dir &d = *current_;
            while (d.next_file < d.files.size()) {
                Entry &e = d.files[d.next_file++];
                size_t tail = 0;
                if (ignored(d, e, rel, scratch_, tail, false)) continue;
                if (!follow_ && is_link(d.fd, e)) continue;
                struct stat st;
                // A file that vanished or a dangling link is skipped without a warning.
                if (::fstatat(d.fd, e.name.c_str(), &st, 0) != 0) continue;
                if (!S_ISREG(st.st_mode)) {
                    warn_not_regular(d, e);
                    continue;
                }
                count_and_check(static_cast<Py_ssize_t>(st.st_size), rel);
                prepare_paths(d);
                py::object text = concat(d.path_str, e.name_str);
                path = d.children->child(e.name_str, text);
                if (st_out) *st_out = st;
                if (path_str) *path_str = text;
                return true;
            }
            // Files done: the kept subdirectories come next, in listing order.
            descend(d);
            close_current();
        }
    } catch (...) {
        finished_ = true;
        close_current();
        stack_.clear();
        throw;
    }
}

TreeWalk::StatBatch::~StatBatch() {
    if (runner.joinable()) runner.join();  // the stat threads never need the GIL
}

// Each item is stat'ed relative to its directory's descriptor with links followed. No Python
// object is touched.
void TreeWalk::StatBatch::run(long long threads) {
    parallel_for(items.size(), threads, [this](size_t i) {
        Candidate &c = items[i];
        c.ok = ::fstatat(c.dir->fd, c.entry->name.c_str(), &c.st, 0) == 0;
    });
}

// If no thread can be started, the stats run right away on this thread with the GIL released.
void TreeWalk::StatBatch::launch(long long threads) {
    if (items.empty()) return;
    try {
        runner = std::thread([this, threads] { run(threads); });
    } catch (const std::system_error &) {
        py::gil_scoped_release nogil;
        run(threads);  // no thread to be had: stat now
    }
}

void TreeWalk::StatBatch::wait() {
    if (!runner.joinable()) return;
    py::gil_scoped_release nogil;
    runner.join();
}

// Gathers up to max unignored candidates without stat'ing them. At most 192 directories are opened
// per batch, which bounds open descriptors. Each candidate holds a reference to its directory,
// which keeps its descriptor open. If the batch fills mid-directory, current_ keeps its place for
// the next call.
std::unique_ptr<TreeWalk::StatBatch> TreeWalk::collect(size_t max) {
    auto batch = std::make_unique<StatBatch>();
    batch->items.reserve(max);
    // Open directories are bounded too: each holds a descriptor until its
    // files have been stat'ed, and two batches may be open at once.
    size_t dirs = 0;
    while (batch->items.size() < max && dirs < 192) {
        if (!current_) {
            if (!open_next_dir()) {
                finished_ = true;
                break;
            }
            ++dirs;
        }
        Dir &d = *current_;
        while (d.next_file < d.files.size() && batch->items.size() < max) {
            const Entry &e = d.files[d.next_file++];
            py::object rel;
            size_t tail = 0;
            if (ignored(d, e, rel, scratch_, tail, false)) continue;
            if (!follow_ && is_link(d.fd, e)) continue;
            batch->items.push_back({current_, &e, std::move(rel), {}, false});
        }
        if (d.next_file < d.files.size()) break;
        descend(d);
        close_current();
    }
    return batch;
}

// Fills out with one batch and returns true while more may follow, so out can be empty on a true
// return. Each call waits for the pending batch's stats, having first listed and collected the
// next batch, and launches that one afterwards. After a false return, a caller should call
// raise_crossing when a file crossed the cap. Only the files before that file are returned.
bool TreeWalk::next_batch(std::vector<Found> &out, size_t max, long long threads) {
    out.clear();
    if (finished_ && !pending_) return false;
    try {
        if (!started_) {
            started_ = true;
            start();
            pending_ = collect(max);
            pending_->launch(threads);
        }
        // While this batch's files are stat'ed on other threads, the next
        // directories are listed here.
        std::unique_ptr<StatBatch> ready = std::move(pending_);
        if (!finished_) pending_ = collect(max);
        ready->wait();
        if (pending_) pending_->launch(threads);
        std::vector<Candidate> &batch = ready->items;

        // Counted in walk order; the file that crosses the cap ends the batch.
        size_t kept = batch.size();
        for (size_t i = 0; i < batch.size(); ++i) {
            Candidate &c = batch[i];
            if (!c.ok) continue;
            if (!S_ISREG(c.st.st_mode)) {
                c.ok = false;
                warn_not_regular(*c.dir, *c.entry);
                continue;
            }
            if (count(static_cast<Py_ssize_t>(c.st.st_size))) {
                crossing_rel_ = c.rel;
                kept = i;
                break;
            }
        }

        bool direct = true;
        Dir *last = nullptr;
        for (size_t i = 0; i < kept; ++i) {
            Candidate &c = batch[i];
            // Candidates of one directory are adjacent, so comparing with the last directory
            // prepares each one once.
            if (!c.ok || c.dir.get() == last) continue;
            last = c.dir.get();
            prepare_paths(*last);
            direct = direct && last->children->direct();
        }
        out.reserve(kept);
        {
            // One path object per file, made without running Python code.
            GcPause pause(direct);
            for (size_t i = 0; i < kept; ++i) {
                Candidate &c = batch[i];
                if (!c.ok) continue;
                Dir &d = *c.dir;
                py::object text = concat(d.path_str, c.entry->name_str);
                py::object path = d.children->child(c.entry->name_str, text);
                out.push_back({std::move(path), std::move(c.rel), std::move(text), c.st});
            }
        }
        if (crossing_rel_) {
            abandon();
            return false;
        }
        // Dropping an empty final batch makes the return value false.
        if (pending_ && pending_->items.empty() && finished_) pending_.reset();
        return pending_ || !finished_;
    } catch (...) {
        abandon();
        throw;
    }
}

// Waits for any running stat threads before releasing the batch and directories they read.
void TreeWalk::abandon() {
    finished_ = true;
    if (pending_) pending_->wait();
    pending_.reset();
    close_current();
    stack_.clear();
}

// Uses the relative path of the file whose size crossed the cap in next_batch.
void TreeWalk::raise_crossing() { raise_too_large(cap_, crossing_rel_); }

// ---------------------------------------------------------------------------
// The iterator object returned by _walk_tree
// ---------------------------------------------------------------------------

namespace {

// Owns the TreeWalk through a raw pointer and deletes it in dealloc.
struct WalkObject {
    PyObject_HEAD
    TreeWalk *walk;
};

PyTypeObject *walk_type = nullptr;

// The type comes from PyType_FromSpec, so each instance holds a reference to it that is released
// here.
void walk_dealloc(PyObject *self) {
    auto *w = reinterpret_cast<WalkObject *>(self);
    delete w->walk;
    w->walk = nullptr;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Returning null with no error set ends iteration. C++ exceptions become Python errors: standard
// exceptions become RuntimeError with their message.
PyObject *walk_iternext(PyObject *self) {
    auto *w = reinterpret_cast<WalkObject *>(self);
    if (!w->walk) return nullptr;
    try {
        py::object path, rel;
        if (!w->walk->next(path, rel)) return nullptr;
        return PyTuple_Pack(2, path.ptr(), rel.ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyType_Slot walk_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(walk_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(walk_iternext)},
    {Py_tp_doc, const_cast<char *>("Lazy walk of one directory tree: (file path, relative path) pairs.")},
    {0, nullptr},
};

PyType_Spec walk_spec = {"kestrin.workspace._TreeWalk", sizeof(WalkObject), 0, Py_TPFLAGS_DEFAULT, walk_slots};

// follow_symlinks is judged by its truthiness. The walk stays in the unique_ptr until the object
// exists, so a failed allocation frees it.
py::object walk_tree(py::object root, py::object base_rel, py::object ignore, py::object follow_symlinks,
                     py::object cap_bytes, py::object accumulated) {
    int follow = PyObject_IsTrue(follow_symlinks.ptr());
    if (follow < 0) throw py::error_already_set();
    auto walk = std::make_unique<TreeWalk>(root, base_rel, ignore, follow != 0, cap_bytes, accumulated);
    PyObject *obj = PyType_GenericAlloc(walk_type, 0);
    if (!obj) throw py::error_already_set();
    reinterpret_cast<WalkObject *>(obj)->walk = walk.release();
    return py::reinterpret_steal<py::object>(obj);
}

}  // namespace

void init_walk(py::module_ &m) {
    // The type object is created only once and reused if the module is initialised again.
    if (!walk_type) {
        walk_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&walk_spec));
        if (!walk_type) throw py::error_already_set();
    }
    // Arguments are checked at the call; callers then get a real generator
    // that lists nothing before its first item. build_manifest walks the C++ iterator
    // directly while this function is still the original.
    py::dict ns = exec_python_private(
        m,
        "def _generator(it):\n"
        "    yield from it\n"
        "\n"
        "def _walk_tree(root, *, base_rel, ignore, follow_symlinks, cap_bytes, accumulated):\n"
        "    return _generator(_walk(root, base_rel=base_rel, ignore=ignore, follow_symlinks=follow_symlinks,\n"
        "                            cap_bytes=cap_bytes, accumulated=accumulated))\n",
        "<kestrin.workspace>");
    ns["_walk"] = py::cpp_function(&walk_tree, py::arg("root"), py::kw_only(), py::arg("base_rel"), py::arg("ignore"),
                                   py::arg("follow_symlinks"), py::arg("cap_bytes"), py::arg("accumulated"));
    // The module exports the Python wrapper, not the C++ function, so calling it checks arguments
    // but lists nothing before the first item.
    m.attr("_walk_tree") = ns["_walk_tree"];
    // Recorded so build_manifest can tell whether _walk_tree has been rebound.
    state().orig_walk_tree = m.attr("_walk_tree");
}

}  // namespace kestrin::workspace
