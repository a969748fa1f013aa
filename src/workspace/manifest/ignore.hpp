// Ignore rules: the gitignore-like pattern subset of the workspace, compiled
// once and evaluated on code points.
#pragma once

#include "manifest/glob.hpp"
#include "manifest/state.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrin::workspace {

// Appends the code points of a str object.
void append_codepoints(cp_string &out, PyObject *str);
// A new str object holding the given code points.
py::object codepoints_to_str(cp_view v);

// One pattern after "!" and trimming, with its wildcard compiled.
struct IgnoreRule {
    bool negate = false;
    // A pattern written with a leading "/" is anchored at the start of the
    // relative path and matched as git matches it (`anchored_glob`): it
    // matches that path or one of its leading directories, never a component
    // deeper down.
    bool anchored = false;
    // An anchored pattern written with a trailing "/" matches directories
    // only (a file of that name is kept), as in git.
    bool dir_only = false;
    PathGlob anchored_glob;
    // "x/**" also covers x itself and everything below x/.
    bool stem_form = false;
    cp_string stem;
    Glob glob;
    // A simple wildcard without "/" matches a path exactly when it matches
    // one of its components, so the whole path need not be tried.
    bool components_only = false;

    // Whether the rule matches the normalised relative path `rel`, counting
    // only the components (and, anchored, the leading directories) that
    // start at or after `tail`; the caller accounts for the earlier ones.
    // `is_dir` tells whether `rel` itself names a directory.
    bool matches_tail(cp_view rel, size_t tail, bool is_dir) const;
    bool matches_part(cp_view rel, size_t tail) const;
    // The same, with the components from `tail` on already split.
    bool matches_tail(cp_view rel, size_t tail, const std::vector<cp_view> &comps, bool is_dir) const;
    // Whether everything below the directory `rel` is matched through it:
    // anchored, by the directory itself or a leading directory ending at or
    // after `tail`; otherwise by one of its components from `tail` on.
    bool inherits(cp_view rel, size_t tail) const;
    // "x/**" covers x itself and everything below x/.
    bool stem_matches(cp_view rel) const;
};

// The non-empty patterns of one list, in list order.
struct IgnoreSet {
    std::vector<std::shared_ptr<const IgnoreRule>> rules;

    // Sorts the rules for the lookups below; called once the list is complete.
    void prepare();

    // The last matching rule decides; `inherited[i]` is true when rule i
    // already matched a leading part of the path; `is_dir` tells whether
    // `rel` itself names a directory.
    bool ignored(cp_view rel, size_t tail, const std::vector<char> *inherited, bool is_dir) const;

  private:
    // Most patterns of an ignore file are a name ("node_modules") or a name
    // ending ("*.log") matched against single components: those are found
    // by looking the components up, each table giving the last rule that
    // matches; only the other rules are tried one by one.
    std::unordered_map<cp_view, int> exact_;
    std::vector<std::pair<size_t, std::unordered_map<cp_view, int>>> suffix_;  // by length
    std::vector<int> others_;  // indices of the other rules, ascending
    bool prepared_ = false;

    // Reused between calls on one thread.
    static thread_local std::vector<cp_view> comps_;
};

// Compiles a pattern list (any iterable of str); compiled forms of each
// pattern text are reused between calls.
std::shared_ptr<const IgnoreSet> compile_ignore(py::handle patterns);

// The normalisation matches_ignore applies: backslashes become "/", then
// leading "/" are removed.
void normalize_rel(cp_string &rel);

}  // namespace kestrin::workspace
