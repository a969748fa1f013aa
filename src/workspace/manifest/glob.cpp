/*
 * Matches names and slash-separated paths against shell-style patterns. Glob turns a pattern into
 * tokens: literal, any character, set, star and never. It rewrites each bracket class the way a
 * glob-to-regular-expression translation does and parses it as that expression's set parser would,
 * then recognises simple shapes such as "*.py" that need only a string comparison. PathGlob splits
 * a pattern at "/" into components, each with its own token list, and matches one path component
 * at a time, filling a table when "**" components are present. Both use star_match and
 * CharClass::contains for the per-character work.
 */
#include "manifest/glob.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrin::workspace {

bool CharClass::contains(char32_t c) const {
    bool hit = false;
    for (char32_t s : singles) {
        if (s == c) {
            hit = true;
            break;
        }
    }
    if (!hit) {
        for (auto &r : ranges) {
            if (r.first <= c && c <= r.second) {
                hit = true;
                break;
            }
        }
    }
    // negate flips the result, so with negate set a character in no single and no range matches.
    return hit != negate;
}

namespace {

// Escapes one chunk the way the class translation does: backslashes doubled
// and, when asked, hyphens escaped so they cannot form ranges.
void append_escaped(cp_string &out, cp_view chunk, bool escape_hyphen) {
    for (char32_t c : chunk) {
        if (c == U'\\') {
            out += U"\\\\";
        } else if (escape_hyphen && c == U'-') {
            out += U"\\-";
        } else {
            out += c;
        }
    }
}

// The class body ("stuff") exactly as the translation writes it between the
// brackets of the regular expression, before "!" becomes "^".
cp_string class_body(cp_view pat, size_t i, size_t j) {
    cp_view stuff = pat.substr(i, j - i);
    cp_string out;
    // Without a hyphen there can be no ranges, so the body is only escaped.
    if (stuff.find(U'-') == cp_view::npos) {
        append_escaped(out, stuff, false);
    } else {
        std::vector<cp_string> chunks;
        // The search for range hyphens starts after the first character, or after "!" and the
        // first character, so a hyphen in that position stays literal.
        size_t k = (pat[i] == U'!') ? i + 2 : i + 1;
        while (true) {
            size_t found = cp_view::npos;
            if (k < j) {
                cp_view window = pat.substr(0, j);
                found = window.find(U'-', k);
            }
            if (found == cp_view::npos) break;
            chunks.emplace_back(pat.substr(i, found - i));
            i = found + 1;
            // The search resumes two places past the range's end, so a hyphen right after a range
            // is literal: "a-c-e" splits into "a" and "c-e" and becomes a-c, a literal hyphen,
            // then e.
            k = found + 3;
        }
        cp_string chunk(pat.substr(i, j - i));
        if (!chunk.empty()) {
            chunks.push_back(std::move(chunk));
        } else {
            // A trailing hyphen leaves an empty last chunk, and the hyphen joins the previous
            // chunk as a literal: "a-" becomes a and an escaped hyphen.
            chunks.back() += U'-';
        }
        // Reversed ranges are dropped together with their hyphen.
        for (size_t kk = chunks.size() - 1; kk > 0; --kk) {
            // A chunk ending above the next chunk's first character forms a reversed range; both
            // characters and the hyphen between them go, so "z-a" leaves nothing and "!b-a" leaves
            // only "!".
            if (chunks[kk - 1].back() > chunks[kk].front()) {
                cp_string merged = chunks[kk - 1].substr(0, chunks[kk - 1].size() - 1);
                merged += chunks[kk].substr(1);
                chunks[kk - 1] = std::move(merged);
                chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(kk));
            }
        }
        for (size_t n = 0; n < chunks.size(); ++n) {
            if (n) out += U'-';
            append_escaped(out, chunks[n], true);
        }
    }
    // Set operations (&&, ~~, ||) are escaped.
    cp_string escaped;
    escaped.reserve(out.size());
    for (char32_t c : out) {
        // Escaped so the set parser reads these characters as themselves.
        if (c == U'&' || c == U'~' || c == U'|') escaped += U'\\';
        escaped += c;
    }
    return escaped;
}

// Reads the class body as the regular-expression parser reads a set.
CharClass parse_class(const cp_string &body_in) {
    // The closing bracket is appended so the parser stops at it, as the regular-expression parser
    // does.
    cp_string body = body_in + U"]";
    CharClass cls;
    size_t pos = 0;
    auto get = [&](char32_t &ch, bool &escaped) -> bool {
        if (pos >= body.size()) return false;
        // A backslash takes the next character as itself, so an escaped "]" does not end the set.
        if (body[pos] == U'\\' && pos + 1 < body.size()) {
            ch = body[pos + 1];
            escaped = true;
            pos += 2;
        } else {
            ch = body[pos];
            escaped = false;
            pos += 1;
        }
        return true;
    };
    if (body[pos] == U'^') {
        cls.negate = true;
        ++pos;
    }
    bool any_item = false;
    while (true) {
        char32_t c1;
        bool esc1;
        if (!get(c1, esc1)) throw std::invalid_argument("unterminated character set");
        // A "]" ends the set only after at least one item; as the first item it is a literal
        // bracket.
        if (!esc1 && c1 == U']' && any_item) break;
        if (pos < body.size() && body[pos] == U'-') {
            ++pos;
            char32_t c2;
            bool esc2;
            if (!get(c2, esc2)) throw std::invalid_argument("unterminated character set");
            // A hyphen right before the end is literal: "a-" gives the singles a and hyphen.
            if (!esc2 && c2 == U']') {
                cls.singles.push_back(c1);
                cls.singles.push_back(U'-');
                break;
            }
            // A reversed range is an error here, thrown as std::invalid_argument out of the Glob
            // constructor.
            if (c2 < c1) throw std::invalid_argument("bad character range");
            cls.ranges.emplace_back(c1, c2);
        } else {
            cls.singles.push_back(c1);
        }
        any_item = true;
    }
    return cls;
}

// Star backtracking: every token but the star takes exactly one character, so
// on a mismatch resuming after the most recent star with one more character
// under it is complete: the earlier stars never need to give anything back.
// Linear in practice, never exponential.
template <class Tok, class IsStar, class TokOk>
bool star_match(const std::vector<Tok> &toks, cp_view s, IsStar is_star, TokOk tok_ok) {
    const size_t np = toks.size(), ns = s.size();
    size_t p = 0, i = 0;
    size_t star = SIZE_MAX, mark = 0;
    while (i < ns) {
        if (p < np && is_star(toks[p])) {
            star = p++;
            mark = i;
            continue;
        }
        if (p < np && tok_ok(toks[p], s[i])) {
            ++p;
            ++i;
            continue;
        }
        // On a mismatch the most recent star takes one more character, and the tokens after it are
        // tried again.
        if (star != SIZE_MAX) {
            p = star + 1;
            i = ++mark;
            continue;
        }
        return false;
    }
    while (p < np && is_star(toks[p])) ++p;
    return p == np;
}

}  // namespace

Glob::Glob(cp_view pat) {
    const size_t n = pat.size();
    size_t i = 0;
    while (i < n) {
        char32_t c = pat[i++];
        if (c == U'*') {
            // A run of stars becomes one token, since it matches the same strings.
            if (toks_.empty() || toks_.back().kind != Kind::Star) toks_.push_back({Kind::Star, 0, 0});
        } else if (c == U'?') {
            toks_.push_back({Kind::Any, 0, 0});
        } else if (c == U'[') {
            size_t j = i;
            if (j < n && pat[j] == U'!') ++j;
            // A "]" right after "[" or "[!" belongs to the class instead of closing it.
            if (j < n && pat[j] == U']') ++j;
            while (j < n && pat[j] != U']') ++j;
            if (j >= n) {
                // An unclosed "[" is a literal bracket, and scanning goes on from the next
                // character.
                toks_.push_back({Kind::Lit, U'[', 0});
            } else {
                cp_string stuff = class_body(pat, i, j);
                i = j + 1;
                if (stuff.empty()) {
                    // An empty body, such as from "[z-a]", matches no character at all.
                    toks_.push_back({Kind::Never, 0, 0});
                } else if (stuff == U"!") {
                    // A lone "!" is a negated empty class, which matches any character; "[!b-a]"
                    // ends up here.
                    toks_.push_back({Kind::Any, 0, 0});
                } else {
                    if (stuff[0] == U'!') {
                        stuff[0] = U'^';
                    } else if (stuff[0] == U'^' || stuff[0] == U'[') {
                        stuff.insert(stuff.begin(), U'\\');
                    }
                    sets_.push_back(parse_class(stuff));
                    toks_.push_back({Kind::Set, 0, static_cast<uint32_t>(sets_.size() - 1)});
                }
            }
        } else {
            toks_.push_back({Kind::Lit, c, 0});
        }
    }

    for (auto &t : toks_) {
        // min_len_ counts the tokens that each take exactly one character; match rejects shorter
        // strings before anything else.
        if (t.kind != Kind::Star) ++min_len_;
        if (t.kind == Kind::Lit && t.ch == U'/') component_ok_ = false;
    }

    // Shapes common in ignore files get a direct test.
    size_t stars = 0;
    bool plain = true;  // every non-star token is a literal
    for (auto &t : toks_) {
        if (t.kind == Kind::Star) ++stars;
        else if (t.kind != Kind::Lit) plain = false;
    }
    form_ = Form::General;
    if (plain) {
        auto collect = [&](size_t from, size_t to) {
            for (size_t k = from; k < to; ++k) lit_ += toks_[k].ch;
        };
        const size_t nt = toks_.size();
        if (stars == 0) {
            form_ = Form::Exact;
            collect(0, nt);
        } else if (stars == 1 && nt == 1) {
            form_ = Form::Everything;
        } else if (stars == 1 && toks_.front().kind == Kind::Star) {
            form_ = Form::Suffix;
            collect(1, nt);
        } else if (stars == 1 && toks_.back().kind == Kind::Star) {
            form_ = Form::Prefix;
            collect(0, nt - 1);
        } else if (stars == 2 && nt >= 3 && toks_.front().kind == Kind::Star &&
                   toks_.back().kind == Kind::Star) {
            form_ = Form::Contains;
            collect(1, nt - 1);
        }
    }
}

bool Glob::tok_match(const Tok &t, char32_t c) const {
    switch (t.kind) {
        case Kind::Lit: return t.ch == c;
        case Kind::Any: return true;
        case Kind::Set: return sets_[t.set].contains(c);
        // Star and Never tokens match no single character here; stars are handled by star_match.
        default: return false;
    }
}

bool Glob::match(cp_view s) const {
    if (s.size() < min_len_) return false;
    switch (form_) {
        case Form::Exact: return s == lit_;
        case Form::Everything: return true;
        // For the direct forms min_len_ equals lit_'s length, so the earlier length check keeps
        // this substr from starting before the string.
        case Form::Suffix: return s.substr(s.size() - lit_.size()) == lit_;
        case Form::Prefix: return s.substr(0, lit_.size()) == lit_;
        case Form::Contains: return s.find(lit_) != cp_view::npos;
        default: return match_general(s);
    }
}

bool Glob::match_general(cp_view s) const {
    return star_match(
        toks_, s, [](const Tok &t) { return t.kind == Kind::Star; },
        [this](const Tok &t, char32_t c) { return tok_match(t, c); });
}

PathGlob::PathGlob(cp_view pat) {
    const size_t n = pat.size();
    comps_.emplace_back();
    // Consecutive stars within one component collapse into one; literal characters also collect
    // into lit for a direct comparison, and any other token clears literal.
    auto push = [&](Kind kind, char32_t ch, uint32_t set) {
        Comp &c = comps_.back();
        if (kind == Kind::Star && !c.toks.empty() && c.toks.back().kind == Kind::Star) return;
        c.toks.push_back({kind, ch, set});
        if (kind == Kind::Lit) c.lit += ch;
        else c.literal = false;
    };
    size_t i = 0;
    while (i < n) {
        const char32_t c = pat[i];
        if (c == U'\\' && i + 1 < n && pat[i + 1] == U'/') {
            comps_.emplace_back();  // an escaped "/" is still the separator
            i += 2;
        } else if (c == U'\\') {
            // An escaped character, or a lone trailing backslash taken as is.
            push(Kind::Lit, i + 1 < n ? pat[i + 1] : c, 0);
            i += i + 1 < n ? 2 : 1;
        } else if (c == U'/') {
            comps_.emplace_back();
            ++i;
        } else if (c == U'*') {
            size_t j = i;
            while (j < n && pat[j] == U'*') ++j;
            // Only a run of two or more stars filling a whole component is a globstar; in "a**b"
            // the run is an ordinary star.
            const bool whole = j - i >= 2 && (i == 0 || pat[i - 1] == U'/') && (j == n || pat[j] == U'/');
            if (whole) {
                comps_.back().globstar = true;
                comps_.back().literal = false;
                has_globstar_ = true;
            } else {
                push(Kind::Star, 0, 0);
            }
            i = j;
        } else if (c == U'?') {
            push(Kind::Any, 0, 0);
            ++i;
        } else if (c == U'[') {
            CharClass cls;
            size_t j = i + 1;
            // Both "!" and "^" negate here, unlike in Glob.
            if (j < n && (pat[j] == U'!' || pat[j] == U'^')) {
                cls.negate = true;
                ++j;
            }
            bool closed = false;
            bool first = true;
            while (j < n) {
                char32_t a = pat[j];
                // A "]" directly after "[" or its negation is a literal member.
                if (a == U']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                // Inside a class a backslash makes the next character literal.
                if (a == U'\\' && j + 1 < n) a = pat[++j];
                ++j;
                // A hyphen forms a range unless "]" follows it, so "[a-]" holds a and a hyphen;
                // range order is not checked, and a reversed range matches nothing in contains.
                if (j + 1 < n && pat[j] == U'-' && pat[j + 1] != U']') {
                    char32_t b = pat[j + 1];
                    j += 2;
                    if (b == U'\\' && j < n) b = pat[j++];
                    cls.ranges.emplace_back(a, b);
                } else {
                    cls.singles.push_back(a);
                }
            }
            if (!closed) {
                push(Kind::Lit, U'[', 0);  // no class: a literal bracket
                ++i;
                continue;
            }
            sets_.push_back(std::move(cls));
            push(Kind::Set, 0, static_cast<uint32_t>(sets_.size() - 1));
            i = j + 1;
        } else {
            push(Kind::Lit, c, 0);
            ++i;
        }
    }
}

// One pattern component against one path component (which holds no "/").
bool PathGlob::comp_match(const Comp &c, cp_view s) const {
    // A component made only of literals is compared as a whole string.
    if (c.literal) return s == c.lit;
    return star_match(
        c.toks, s, [](const Tok &t) { return t.kind == Kind::Star; },
        [this](const Tok &t, char32_t ch) {
            switch (t.kind) {
                case Kind::Lit: return ch == t.ch;
                case Kind::Any: return true;
                default: return sets_[t.set].contains(ch);
            }
        });
}

bool PathGlob::match(cp_view s) const {
    // A pattern with no "/" and no wildcard is a plain string comparison.
    if (comps_.size() == 1 && comps_[0].literal) return s == comps_[0].lit;
    if (has_globstar_) return match_globstar(s);
    // Component for component, left to right.
    size_t start = 0;
    for (size_t q = 0; q < comps_.size(); ++q) {
        // The path has fewer components than the pattern.
        if (start > s.size()) return false;
        size_t end = s.find(U'/', start);
        if (end == cp_view::npos) end = s.size();
        if (q + 1 == comps_.size() && end != s.size()) return false;
        if (!comp_match(comps_[q], s.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// fit[q][j]: pattern components q.. match path components j.. exactly. A
// "**" component takes none or more whole components (a trailing one takes
// whatever is left, at least one); the others take one each. Filled from the
// last pattern component back, one row at a time.
bool PathGlob::match_globstar(cp_view s) const {
    // Per-thread buffers are reused across calls so a match does not allocate each time.
    thread_local std::vector<cp_view> parts;
    thread_local std::vector<char> next, cur;
    parts.clear();
    for (size_t start = 0;;) {
        size_t end = s.find(U'/', start);
        if (end == cp_view::npos) end = s.size();
        parts.push_back(s.substr(start, end - start));
        if (end == s.size()) break;
        start = end + 1;
    }
    const size_t m = comps_.size(), n = parts.size();
    next.assign(n + 1, 0);
    // No pattern components left against no path components left is a match.
    next[n] = 1;
    cur.assign(n + 1, 0);
    for (size_t q = m; q-- > 0;) {
        const Comp &c = comps_[q];
        // A trailing "**" takes at least one remaining component, so it fails only where none are
        // left.
        if (c.globstar && q + 1 == m) {
            for (size_t j = 0; j < n; ++j) cur[j] = 1;
            cur[n] = 0;
        } else if (c.globstar) {
            cur[n] = next[n];
            for (size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
        } else {
            cur[n] = 0;
            // An ordinary component takes exactly path component j.
            for (size_t j = 0; j < n; ++j) cur[j] = next[j + 1] && comp_match(c, parts[j]);
        }
        std::swap(next, cur);
    }
    return next[0] != 0;
}

}  // namespace kestrin::workspace
