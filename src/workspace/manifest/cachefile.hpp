// The hash-cache file in its canonical form, read and written without
// building a Python object per entry. The text written is byte for byte what
// json.dumps gives for the same document; a file in any other form is left
// to the json module.
#pragma once

#include "manifest/glob.hpp"

#include <cstdint>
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

// The records in file order, each keyed by the JSON text of its key (as
// json.dumps writes it), viewing into the file's text.
using CacheList = std::vector<std::pair<std::string_view, CacheRecord>>;
// The same keyed for lookups; a key the file holds twice has its last value,
// as json.loads gives it.
using CacheMap = std::unordered_map<std::string_view, const CacheRecord *>;

// Parses text laid out exactly as json.dumps writes {"version": 1,
// "entries": {...}} with integer records and canonically escaped keys;
// false for anything else.
bool parse_cache_text(std::string_view text, CacheList &out);
void index_cache(const CacheList &list, CacheMap &out);

// Positions of distinct keys: a flat table for one build's keys.
class KeyIndex {
  public:
    explicit KeyIndex(size_t n);
    // The value stored with a key equal to `key`, or `value` after storing
    // it with `key` (which must outlive the index).
    uint32_t find_or_insert(std::string_view key, uint32_t value);

  private:
    std::vector<uint32_t> slots_;  // 0: empty, else 1 + position in keys_
    std::vector<std::pair<std::string_view, uint32_t>> keys_;
    size_t mask_;
};

// json.dumps of the document; keys are JSON string literals already.
std::string cache_text(const std::vector<std::pair<std::string_view, CacheRecord>> &entries);

// A JSON string literal as json.dumps writes it (ASCII only, \uXXXX escapes).
void append_json_string(std::string &out, cp_view s);

}  // namespace kestrin::workspace
