// Ignore rules and project root: which project files stay on the machine and
// where the project starts.
#include "manifest/ignore.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace kestrin::workspace {

void append_codepoints(cp_string &out, PyObject *str) {
#if PY_VERSION_HEX < 0x030C0000
    // On interpreters before 3.12 a str may lack its canonical form until PyUnicode_READY runs,
    // and the kind and data reads below depend on it.
    if (PyUnicode_READY(str) < 0) throw py::error_already_set();
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    // The buffer is grown once and filled in place, so existing content in out is kept and the new
    // code points are appended after it.
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(n));
    char32_t *dst = out.data() + base;
    // Each storage kind is widened unit by unit to char32_t, so the result holds one element per
    // code point whatever the source width.
    if (kind == PyUnicode_1BYTE_KIND) {
        auto *src = static_cast<const Py_UCS1 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
    } else if (kind == PyUnicode_2BYTE_KIND) {
        auto *src = static_cast<const Py_UCS2 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        auto *src = static_cast<const Py_UCS4 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

py::object codepoints_to_str(cp_view v) {
    // The view is passed as UCS4 data with its length; the new reference is stolen into the
    // returned object, and a null result raises the pending Python error.
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.data(), static_cast<Py_ssize_t>(v.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Backslashes become "/" first, and only then are leading slashes dropped, so "\\\\a\\b" becomes
// "//a/b" and then "a/b".
void normalize_rel(cp_string &rel) {
    for (auto &c : rel) {
        if (c == U'\\') c = U'/';
    }
    size_t lead = 0;
    while (lead < rel.size() && rel[lead] == U'/') ++lead;
    if (lead) rel.erase(0, lead);
}

namespace {

// Whitespace follows the interpreter's own definition, matching what str.strip removes.
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

void strip(cp_string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    // With all whitespace the bounds meet and the text becomes empty.
    s = s.substr(b, e - b);
}

// The text of a pattern after trimming, comment removal and the removal of
// one trailing "/" (the directory flag, which matching does not consult).
cp_string normalize_pattern(cp_string text, bool *dir_flag) {
    strip(text);
    if (dir_flag) *dir_flag = false;
    // An empty result means no rule, and compile_pattern_text returns null for it; for example "
    // build/ " gives "build" with the flag set, while "a//" loses only one slash and gives "a/".
    if (text.empty() || text[0] == U'#') return cp_string();
    if (text.back() == U'/') {
        text.pop_back();
        if (dir_flag) *dir_flag = true;
    }
    return text;
}

// The result is shared and immutable once returned; it is null only for a pattern that is just
// "/", and dir_only is recorded only on anchored rules.
std::shared_ptr<const IgnoreRule> make_rule(cp_string cleaned, bool negate, bool dir_only = false) {
    auto rule = std::make_shared<IgnoreRule>();
    rule->negate = negate;
    if (!cleaned.empty() && cleaned[0] == U'/') {
        // As in git, only the one "/" anchors: what follows is matched as
        // written, so "//x" asks for a first component that is empty and
        // matches nothing.
        rule->anchored = true;
        rule->dir_only = dir_only;
        cleaned.erase(0, 1);
        if (cleaned.empty()) return nullptr;
        rule->anchored_glob = PathGlob(cleaned);
        return rule;
    }
    if (cleaned.size() >= 3 && cleaned.compare(cleaned.size() - 3, 3, U"/**") == 0) {
        rule->stem_form = true;
        rule->stem = cleaned.substr(0, cleaned.size() - 3);
    }
    try {
        rule->glob = Glob(cleaned);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(e.what());
    }
    // When the glob is simple and can match one component, matching each component alone is
    // enough; prepare and the components fast path rely on this flag.
    rule->components_only = !rule->anchored && !rule->stem_form && rule->glob.simple() &&
                            rule->glob.can_match_component();
    return rule;
}

// Text of a pattern element. A non-str element gets the interpreter's own
// error from the string operations the pattern goes through.
cp_string pattern_text(py::handle p) {
    cp_string text;
    // Any str, subclasses included, is read directly without calling its methods.
    if (PyUnicode_Check(p.ptr())) {
        append_codepoints(text, p.ptr());
        return text;
    }
    // A non-str element is accepted only if its strip method returns a str.
    py::object stripped = py::reinterpret_borrow<py::object>(p).attr("strip")();
    if (PyUnicode_Check(stripped.ptr())) {
        append_codepoints(text, stripped.ptr());
        return text;
    }
    // Calling startswith lets the object raise its own error; if it does not, a TypeError naming
    // the type follows.
    stripped.attr("startswith")("!");
    throw py::type_error("ignore patterns must be str, not " + std::string(Py_TYPE(p.ptr())->tp_name));
}

std::shared_ptr<const IgnoreRule> compile_pattern_text(cp_string text) {
    strip(text);
    // The "!" is removed before trimming, so "!  /out/" negates the anchored, directory-only
    // pattern "/out".
    bool negate = !text.empty() && text[0] == U'!';
    if (negate) text.erase(0, 1);
    bool dir_only = false;
    cp_string cleaned = normalize_pattern(std::move(text), &dir_only);
    if (cleaned.empty()) return nullptr;
    return make_rule(std::move(cleaned), negate, dir_only);
}

// Caches: compiled form per pattern text object (str is immutable, so the
// object identity is a sound key while a reference is held) and the last
// compiled list, reused while the same list holds the same objects.
struct Caches {
    // Guards every other member; both rule_for and compile_ignore lock it.
    std::mutex lock;
    // Keys hold a strong reference taken on insertion, so a cached pointer cannot be reused by a
    // different object while it stays in the map.
    std::unordered_map<PyObject *, std::shared_ptr<const IgnoreRule>> by_text;
    std::vector<PyObject *> last_items;  // strong references
    PyObject *last_list = nullptr;       // strong reference
    std::shared_ptr<const IgnoreSet> last_set;
};

Caches &caches() {
    // Allocated once and never deleted, so no destructor runs at process exit and no references
    // are released then.
    static Caches *c = new Caches();
    return *c;
}

std::shared_ptr<const IgnoreRule> rule_for(py::handle p) {
    // Only exact str objects are cached; subclasses are compiled on every call.
    if (!PyUnicode_CheckExact(p.ptr())) return compile_pattern_text(pattern_text(p));
    Caches &c = caches();
    {
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.by_text.find(p.ptr());
        if (it != c.by_text.end()) return it->second;
    }
    // Compiling happens outside the lock, so two threads may compile the same text; emplace keeps
    // the first entry and a reference is taken only when the insert succeeds.
    auto rule = compile_pattern_text(pattern_text(p));
    std::lock_guard<std::mutex> g(c.lock);
    // At 4096 entries the whole map is dropped and every key's reference released, rather than
    // evicting single entries.
    if (c.by_text.size() >= 4096) {
        for (auto &kv : c.by_text) Py_DECREF(kv.first);
        c.by_text.clear();
    }
    if (c.by_text.emplace(p.ptr(), rule).second) Py_INCREF(p.ptr());
    return rule;
}

}  // namespace

bool IgnoreRule::stem_matches(cp_view rel) const {
    // The stem must be followed by "/" or end the path: with stem "a/b", "a/b" and "a/b/c" match
    // but "a/bc" does not.
    return stem_form && rel.size() >= stem.size() && rel.compare(0, stem.size(), stem) == 0 &&
           (rel.size() == stem.size() || rel[stem.size()] == U'/');
}

// Anchored: one of the leading directories of `rel` whose end lies at or
// after `tail`; otherwise one of its components from `tail` on.
bool IgnoreRule::matches_part(cp_view rel, size_t tail) const {
    if (anchored) {
        // Each "/" at or after tail ends a candidate prefix; for "a/b/c" with tail 0 the prefixes
        // are "a" and "a/b", and the full path is never tested here.
        for (size_t k = rel.find(U'/', tail); k != cp_view::npos; k = rel.find(U'/', k + 1)) {
            if (anchored_glob.match(rel.substr(0, k))) return true;
        }
        return false;
    }
    // A glob that reports it cannot match one component skips the per-component scan entirely.
    if (!glob.can_match_component()) return false;
    size_t start = tail;
    while (true) {
        size_t end = rel.find(U'/', start);
        if (end == cp_view::npos) end = rel.size();
        if (glob.match(rel.substr(start, end - start))) return true;
        if (end == rel.size()) return false;
        start = end + 1;
    }
}

bool IgnoreRule::matches_tail(cp_view rel, size_t tail, bool is_dir) const {
    // A directory-only anchored rule skips the whole-path test for files, but still matches
    // through a leading directory: "/build" rejects the file "build" yet matches "build/x".
    if (anchored) return ((is_dir || !dir_only) && anchored_glob.match(rel)) || matches_part(rel, tail);
    // Unanchored rules try the whole path, then the stem, then each component from tail on.
    return glob.match(rel) || stem_matches(rel) || matches_part(rel, tail);
}

bool IgnoreRule::inherits(cp_view rel, size_t tail) const {
    // What everything below the directory `rel` inherits from it: anchored,
    // the directory itself or one of its leading directories from `tail` on;
    // otherwise one of its components from `tail` on.
    return (anchored && anchored_glob.match(rel)) || matches_part(rel, tail);
}

bool IgnoreRule::matches_tail(cp_view rel, size_t tail, const std::vector<cp_view> &comps, bool is_dir) const {
    // Components-only rules test just the precomputed components and skip the whole-path and stem
    // tests.
    if (components_only) {
        for (cp_view c : comps) {
            if (glob.match(c)) return true;
        }
        return false;
    }
    return matches_tail(rel, tail, is_dir);
}

// One scratch buffer per thread, reused by ignored; its views point into the path passed in, so
// they are valid only during that call.
thread_local std::vector<cp_view> IgnoreSet::comps_;

void IgnoreSet::prepare() {
    for (size_t i = 0; i < rules.size(); ++i) {
        const IgnoreRule &r = *rules[i];
        const int at = static_cast<int>(i);
        cp_view lit;
        // Rules are bucketed by index: literal globs go to exact_, literal suffixes to suffix_,
        // and everything else to others_ in ascending order; if indices 2 and 5 share a literal,
        // the later assignment leaves 5.
        if (r.components_only && r.glob.exact(lit)) {
            exact_[lit] = at;  // later rules override earlier ones
        } else if (r.components_only && r.glob.suffix(lit) && !lit.empty()) {
            // One table per suffix length lets a component be looked up by its last len code
            // points.
            auto it = std::find_if(suffix_.begin(), suffix_.end(), [&](auto &e) { return e.first == lit.size(); });
            if (it == suffix_.end()) {
                suffix_.emplace_back(lit.size(), std::unordered_map<cp_view, int>());
                it = suffix_.end() - 1;
            }
            it->second[lit] = at;
        } else {
            others_.push_back(at);
        }
    }
    prepared_ = true;
}

bool IgnoreSet::ignored(cp_view rel, size_t tail, const std::vector<char> *inherited, bool is_dir) const {
    // Components are cut from tail on; an empty path still yields one empty component.
    std::vector<cp_view> &comps = comps_;
    comps.clear();
    for (size_t start = tail;;) {
        size_t end = rel.find(U'/', start);
        if (end == cp_view::npos) end = rel.size();
        comps.push_back(rel.substr(start, end - start));
        if (end == rel.size()) break;
        start = end + 1;
    }
    if (!prepared_) {
        // Without prepare, rules are scanned from last to first, and the first one inherited or
        // matching decides.
        for (size_t i = rules.size(); i-- > 0;) {
            if ((inherited && (*inherited)[i]) || rules[i]->matches_tail(rel, tail, comps, is_dir)) {
                return !rules[i]->negate;
            }
        }
        return false;
    }
    // The highest matching rule index: inherited, looked up, or tried.
    int best = -1;
    if (inherited) {
        // inherited is indexed by rule number, so its last set entry is the highest inherited
        // rule.
        for (size_t i = inherited->size(); i-- > 0;) {
            if ((*inherited)[i]) {
                best = static_cast<int>(i);
                break;
            }
        }
    }
    for (cp_view c : comps) {
        if (!exact_.empty()) {
            auto it = exact_.find(c);
            if (it != exact_.end() && it->second > best) best = it->second;
        }
        // Each length table is probed with the component's suffix of that length, and shorter
        // components are skipped.
        for (auto &[len, table] : suffix_) {
            if (c.size() < len) continue;
            auto it = table.find(c.substr(c.size() - len));
            if (it != table.end() && it->second > best) best = it->second;
        }
    }
    for (size_t k = others_.size(); k-- > 0;) {
        const int i = others_[k];
        // others_ is ascending and read from the end, so once an index is no higher than best, no
        // later rule can override; with best 3 and others [1,4,6], only 6 and 4 are tried.
        if (i <= best) break;
        if (rules[static_cast<size_t>(i)]->matches_tail(rel, tail, comps, is_dir)) {
            best = i;
            break;
        }
    }
    // The last matching rule decides and negation reverses it; with no match the path is not
    // ignored.
    return best >= 0 && !rules[static_cast<size_t>(best)]->negate;
}

std::shared_ptr<const IgnoreSet> compile_ignore(py::handle patterns) {
    PyObject *seq = patterns.ptr();
    const bool indexable = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    Caches &c = caches();
    if (indexable) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject **items = PySequence_Fast_ITEMS(seq);
        std::lock_guard<std::mutex> g(c.lock);
        // The cache hits only for the very same list or tuple object whose items are the same
        // objects, so an in-place change to any item forces a recompile.
        if (c.last_set && c.last_list == seq && c.last_items.size() == static_cast<size_t>(n)) {
            bool same = true;
            for (Py_ssize_t i = 0; i < n && same; ++i) same = c.last_items[i] == items[i];
            if (same) return c.last_set;
        }
    }
    auto set = std::make_shared<IgnoreSet>();
    std::vector<PyObject *> seen;
    if (indexable) {
        // Items are read one by one: a pattern's own error must not leave a
        // half-read list in the cache.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
            auto rule = rule_for(item);
            if (rule) set->rules.push_back(std::move(rule));
            seen.push_back(item.ptr());
        }
        set->prepare();
        // A list whose size changed while it was being read gets its set returned but is not
        // cached.
        if (seen.size() != static_cast<size_t>(PySequence_Fast_GET_SIZE(seq))) return set;
        std::lock_guard<std::mutex> g(c.lock);
        // The previous list and items are released before the new ones are stored, and each new
        // one gains a reference so identity comparison stays valid.
        for (PyObject *o : c.last_items) Py_DECREF(o);
        Py_XDECREF(c.last_list);
        c.last_items = seen;
        for (PyObject *o : c.last_items) Py_INCREF(o);
        c.last_list = seq;
        Py_INCREF(seq);
        c.last_set = set;
        return set;
    }
    // Other iterables are compiled on every call and never cached.
    for (py::handle item : patterns) {
        auto rule = rule_for(item);
        if (rule) set->rules.push_back(std::move(rule));
    }
    set->prepare();
    return set;
}

namespace {

bool matches_ignore(py::object relpath, py::object patterns) {
    require_exact(relpath, &PyUnicode_Type, "relpath");
    cp_string rel;
    append_codepoints(rel, relpath.ptr());
    normalize_rel(rel);
    auto set = compile_ignore(patterns);
    // The text alone cannot tell a directory: as for git, a path names one
    // when written with a trailing "/", which the leading-directory rule of
    // anchored patterns already covers; without it, it is a file.
    return set->ignored(rel, 0, nullptr, false);
}

// Returns the cleaned text and its directory flag: " logs/ " gives ("logs", True).
py::tuple py_normalize_pattern(py::object pattern) {
    require_exact(pattern, &PyUnicode_Type, "pattern");
    cp_string text;
    append_codepoints(text, pattern.ptr());
    bool dir_flag = false;
    cp_string out = normalize_pattern(std::move(text), &dir_flag);
    return py::make_tuple(codepoints_to_str(out), py::bool_(dir_flag));
}

// Tests one cleaned pattern against a path and its list of parts; it is never negated or
// directory-only.
bool py_pattern_matches(py::object rel, py::object parts, py::object cleaned) {
    require_exact(rel, &PyUnicode_Type, "rel");
    require_exact(parts, &PyList_Type, "parts");
    require_exact(cleaned, &PyUnicode_Type, "cleaned");
    cp_string pattern;
    append_codepoints(pattern, cleaned.ptr());
    if (pattern.empty()) {
        // An empty text never reaches here from matches_ignore; as a
        // wildcard it matches only the empty text.
        Glob g(pattern);
        // An empty pattern matches when the path or any part is empty.
        if (PyUnicode_GET_LENGTH(rel.ptr()) == 0) return true;
        for (py::handle p : parts) {
            if (!PyUnicode_Check(p.ptr())) throw py::type_error("expected string or bytes-like object");
            if (PyUnicode_GET_LENGTH(p.ptr()) == 0) return true;
        }
        return false;
    }
    auto rule = make_rule(pattern, false);
    if (!rule) return false;
    cp_string r;
    append_codepoints(r, rel.ptr());
    // is_dir is passed as true, so the whole-path test applies to anchored patterns.
    if (rule->anchored) return rule->matches_tail(r, 0, true);
    if (rule->glob.match(r)) return true;
    // Each part is copied into one reused buffer and matched alone.
    if (rule->glob.can_match_component()) {
        cp_string part;
        for (py::handle p : parts) {
            if (!PyUnicode_Check(p.ptr())) throw py::type_error("expected string or bytes-like object");
            part.clear();
            append_codepoints(part, p.ptr());
            if (rule->glob.match(part)) return true;
        }
    }
    return rule->stem_matches(r);
}

py::list load_gitignore(py::object root) {
    // The path is formed with the "/" operator on root, so root must support joining by division.
    PyObject *joined = PyNumber_TrueDivide(root.ptr(), py::str(".gitignore").ptr());
    if (!joined) throw py::error_already_set();
    py::object path = py::reinterpret_steal<py::object>(joined);
    py::list out;
    // A missing .gitignore, or one that is not a regular file, yields an empty list.
    if (!PyObject_IsTrue(path.attr("exists")().ptr()) || !PyObject_IsTrue(path.attr("is_file")().ptr())) return out;
    guard_ordinary(
        [&] {
            // Undecodable bytes are replaced rather than raising, so a bad encoding still yields
            // lines.
            py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
            for (py::handle line : text.attr("splitlines")()) {
                py::object s = line.attr("strip")();
                // Lines are stripped before the check, so indented comments are skipped too; "!"
                // lines are kept for compile_pattern_text to read.
                if (PyUnicode_GET_LENGTH(s.ptr()) == 0 || PyUnicode_READ_CHAR(s.ptr(), 0) == '#') continue;
                out.append(s);
            }
        },
        [&](py::error_already_set &e) {
            log("debug", "Could not parse .gitignore at %s: %s", path, e.value());
        });
    return out;
}

py::object detect_project_root(py::object start) {
    // A None or falsy start falls back to the current directory through the configured path type.
    if (start.is_none() || !PyObject_IsTrue(start.ptr())) start = state().path_type.attr("cwd")();
    start = start.attr("resolve")();
    py::object cur = start;
    while (true) {
        for (py::handle marker : attr("_ROOT_MARKERS")) {
            PyObject *probe = PyNumber_TrueDivide(cur.ptr(), marker.ptr());
            if (!probe) throw py::error_already_set();
            py::object p = py::reinterpret_steal<py::object>(probe);
            // For each directory, markers are tried in tuple order, and the first one present
            // returns that directory.
            if (PyObject_IsTrue(p.attr("exists")().ptr())) return cur;
        }
        py::object parent = cur.attr("parent");
        // Reaching the filesystem root, whose parent is itself, returns the resolved start rather
        // than the root.
        if (parent.equal(cur)) return start;
        cur = parent;
    }
}

}  // namespace

void init_ignore(py::module_ &m) {
    // The marker tuple is stored as a module attribute, which detect_project_root reads on every
    // step.
    m.attr("_ROOT_MARKERS") = py::make_tuple(".git", "pyproject.toml", "setup.py", "package.json", "Cargo.toml", "go.mod");
    m.def("detect_project_root", &detect_project_root, py::arg("start") = py::none(),
          "The nearest directory, from start (default: the current directory) upwards, holding a project marker.");
    m.def("_normalize_pattern", &py_normalize_pattern, py::arg("pattern"));
    m.def("_pattern_matches", &py_pattern_matches, py::arg("rel"), py::arg("parts"), py::arg("cleaned"));
    m.def("matches_ignore", &matches_ignore, py::arg("relpath"), py::arg("patterns"),
          "Whether the relative path is ignored by the ordered patterns (the last match decides).");
    // The function object as first registered and an interned copy of its name are kept in shared
    // state.
    state().orig_matches_ignore = m.attr("matches_ignore");
    state().name_matches_ignore = py::reinterpret_steal<py::object>(PyUnicode_InternFromString("matches_ignore"));
    m.def("load_gitignore", &load_gitignore, py::arg("root"),
          "The pattern lines of root/.gitignore, in file order.");
}

}  // namespace kestrin::workspace
