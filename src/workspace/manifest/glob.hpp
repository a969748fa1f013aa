// Shell wildcards with exactly the answers of fnmatch.fnmatchcase.
//
// A pattern is compiled once into tokens (literal, any character, character
// class, never, star) following the translation rules of the standard
// library, character classes included (ranges, "!" complement, the removal
// of reversed ranges, an unclosed "[" taken literally). Matching works on
// code points, so non-ASCII names and surrogate-escaped bytes behave as they
// do for the regular-expression engine behind fnmatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::workspace {

using cp_string = std::u32string;
using cp_view = std::u32string_view;

struct CharClass {
    bool negate = false;
    std::vector<char32_t> singles;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
};

class Glob {
  public:
    Glob() = default;
    // Throws std::invalid_argument for a class the regular-expression
    // compiler would refuse (kept for fidelity; translation never makes one).
    explicit Glob(cp_view pattern);

    bool match(cp_view s) const;
    // False when the pattern holds a literal "/" outside any class, so it
    // can never match a single path component.
    bool can_match_component() const { return component_ok_; }
    // True for the shapes tested without the general matcher: an exact
    // text, "*X", "X*", "*X*" or "*" with a literal X.
    bool simple() const { return form_ != Form::General; }
    // The literal text of an exact pattern ("X") or of a suffix pattern
    // ("*X"); false for other shapes.
    bool exact(cp_view &lit) const {
        if (form_ != Form::Exact) return false;
        lit = lit_;
        return true;
    }
    bool suffix(cp_view &lit) const {
        if (form_ != Form::Suffix) return false;
        lit = lit_;
        return true;
    }

  private:
    enum class Kind : uint8_t { Lit, Any, Set, Never, Star };
    struct Tok {
        Kind kind;
        char32_t ch;
        uint32_t set;
    };
    enum class Form : uint8_t { Exact, Prefix, Suffix, Contains, Everything, General };

    bool tok_match(const Tok &t, char32_t c) const;
    bool match_general(cp_view s) const;

    std::vector<Tok> toks_;
    std::vector<CharClass> sets_;
    cp_string lit_;
    Form form_ = Form::Exact;
    size_t min_len_ = 0;
    bool component_ok_ = true;
};

// A pattern anchored at the walk root, with the wildcard rules of git's
// ignore files: "*", "?" and bracket classes never match "/"; "**" as a
// whole component matches any number of directories ("a/**/b" matches a/b
// and a/x/y/b, a leading "**/" any depth, a trailing "/**" everything
// inside); other runs of "*" are one "*". A backslash makes the next
// character literal; "[!...]" and "[^...]" are complements.
//
// Since nothing but a literal "/" matches "/", the pattern is kept as its
// components, each matched against one path component with the two-pointer
// match (linear in practice, never exponential); "**" components are placed
// by a table over pattern component x path component, so a pattern full of
// stars costs a product of sizes, not a power.
class PathGlob {
  public:
    PathGlob() = default;
    explicit PathGlob(cp_view pattern);
    bool match(cp_view s) const;

  private:
    enum class Kind : uint8_t { Lit, Any, Set, Star };
    struct Tok {
        Kind kind;
        char32_t ch;
        uint32_t set;
    };
    struct Comp {
        bool globstar = false;
        bool literal = true;  // no wildcard: plain comparison
        cp_string lit;
        std::vector<Tok> toks;
    };
    bool comp_match(const Comp &c, cp_view s) const;
    bool match_globstar(cp_view s) const;

    std::vector<Comp> comps_;
    std::vector<CharClass> sets_;
    bool has_globstar_ = false;
};

}  // namespace kestrin::workspace
