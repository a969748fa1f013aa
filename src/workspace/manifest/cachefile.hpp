// The hash-cache file in its canonical form, read and written without
// building a Python object per entry. The text written is byte for byte what
// json.dumps gives for the same document; a file in any other form is left
// to the json module.
#pragma once

#include "manifest/glob.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin::workspace {

struct CacheRecord {
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    unsigned long long inode = 0;
    bool digest_ok = false;  // the stored digest is 64 lower-case hex digits
    char sha256[64];
};

// Keyed by the JSON text of the key (as json.dumps writes it), viewing into
// the file's text.
using CacheMap = std::unordered_map<std::string_view, CacheRecord>;

// Parses text laid out exactly as json.dumps writes {"version": 1,
// "entries": {...}} with integer records and canonically escaped keys;
// false for anything else.
bool parse_cache_text(std::string_view text, CacheMap &out);

// json.dumps of the document; keys are JSON string literals already.
std::string cache_text(const std::vector<std::pair<std::string_view, CacheRecord>> &entries);

// A JSON string literal as json.dumps writes it (ASCII only, \uXXXX escapes).
void append_json_string(std::string &out, cp_view s);

}  // namespace kestrin::workspace
