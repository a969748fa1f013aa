/*
 * Reads and writes the hash-cache text in the one layout json.dumps produces, so a build needs no
 * Python object per entry. parse_cache_text moves a small cursor (Reader) over the text. The
 * cursor matches exact literals, decodes ASCII-only JSON strings and reads strict integers, and
 * any deviation returns false so the caller can hand the file to the json module instead.
 * index_cache maps each key's raw JSON text to its record. KeyIndex removes duplicate keys within
 * one build, and cache_text with append_json_string writes the same layout back.
 */
#include "manifest/cachefile.hpp"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <type_traits>

namespace kestrin::workspace {

namespace {

const char kHex[] = "0123456789abcdef";

void append_u16(std::string &out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 15];
    out += kHex[(v >> 8) & 15];
    out += kHex[(v >> 4) & 15];
    out += kHex[v & 15];
}

struct Reader {
    std::string_view s;
    size_t i = 0;

    // Consumes t only on an exact byte match at the cursor; on a mismatch the cursor stays put, so
    // callers can try alternatives in turn.
    bool lit(std::string_view t) {
        if (s.substr(i, t.size()) != t) return false;
        i += t.size();
        return true;
    }

    int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool u16(unsigned &v) {
        if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
        v = 0;
        for (size_t k = 2; k < 6; ++k) {
            int h = hex(s[i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        i += 6;
        return true;
    }

    // A JSON string as json.loads decodes it (surrogate pairs joined, lone
    // surrogates kept); only ASCII text is accepted.
    bool str(cp_string &out) {
        if (!lit("\"")) return false;
        out.clear();
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            // Raw control bytes are invalid JSON, and bytes from 0x80 up never appear in
            // json.dumps' ASCII output, so either one rejects the whole file.
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') {
                out += static_cast<char32_t>(c);
                ++i;
                continue;
            }
            if (i + 1 >= s.size()) return false;
            char e = s[i + 1];
            if (e == 'u') {
                unsigned v;
                if (!u16(v)) return false;
                if (v >= 0xd800 && v <= 0xdbff) {
                    size_t save = i;
                    unsigned lo;
                    if (u16(lo) && lo >= 0xdc00 && lo <= 0xdfff) {
                        out += static_cast<char32_t>(0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00));
                        continue;
                    }
                    // Not followed by a low surrogate: rewind to just after the high one and keep
                    // it alone, and the next pass of the loop reads whatever follows.
                    i = save;
                }
                out += static_cast<char32_t>(v);
                continue;
            }
            char32_t d;
            switch (e) {
                case '"': d = U'"'; break;
                case '\\': d = U'\\'; break;
                case '/': d = U'/'; break;
                case 'b': d = U'\b'; break;
                case 'f': d = U'\f'; break;
                case 'n': d = U'\n'; break;
                case 'r': d = U'\r'; break;
                case 't': d = U'\t'; break;
                default: return false;
            }
            out += d;
            i += 2;
        }
        return false;
    }

    template <class Int>
    bool integer(Int &v) {
        bool neg = false;
        if (i < s.size() && s[i] == '-') {
            neg = true;
            ++i;
        }
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        // JSON forbids leading zeros, so "07" fails while "0" passes.
        if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return false;
        unsigned long long acc = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            unsigned d = static_cast<unsigned>(s[i] - '0');
            // Stops before acc * 10 + d would wrap past 2^64 - 1.
            if (acc > (~0ULL - d) / 10) return false;
            acc = acc * 10 + d;
            ++i;
        }
        // A fraction or exponent means the value is not an integer, which this reader refuses.
        if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
        if constexpr (std::is_signed_v<Int>) {
            // A negative value may reach 2^63 in magnitude, so "-9223372036854775808" fits while
            // the same digits without the sign fail.
            if (acc > static_cast<unsigned long long>(neg ? -(__int128)LLONG_MIN : LLONG_MAX)) return false;
            v = neg ? static_cast<Int>(-static_cast<__int128>(acc)) : static_cast<Int>(acc);
        } else {
            // An unsigned field such as the inode rejects any minus sign, even "-0".
            if (neg) return false;
            v = acc;
        }
        return true;
    }
};

}  // namespace

bool parse_cache_text(std::string_view text, CacheList &out) {
    Reader r{text};
    // The header must match byte for byte, spacing included.
    if (!r.lit("{\"version\": 1, \"entries\": {")) return false;
    cp_string key, sha;
    std::string canonical;
    out.reserve(text.size() / 128);
    // An empty entries object is accepted only if nothing follows it.
    if (r.lit("}}")) return r.i == text.size();
    while (true) {
        CacheRecord rec;
        const size_t key_start = r.i;
        // A key of printable ASCII without escapes is canonical as it stands.
        size_t end = key_start + 1;
        // Scans from just after the opening quote over printable ASCII that needs no escaping.
        while (end < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[end]);
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
            ++end;
        }
        // The fast path is taken only when the byte ending the scan is the closing quote; an
        // escape or any other byte sends the key through the full decoder.
        if (key_start < text.size() && text[key_start] == '"' && end < text.size() && text[end] == '"') {
            r.i = end + 1;
        } else {
            if (!r.str(key)) return false;
            // Only keys written the way json.dumps writes them are looked up
            // by their text; any other spelling is left to the json module.
            canonical.clear();
            append_json_string(canonical, key);
            if (std::string_view(canonical) != text.substr(key_start, r.i - key_start)) return false;
        }
        // The key is kept as its JSON text, quotes included, viewing into text, so the caller's
        // text must outlive the list.
        std::string_view raw = text.substr(key_start, r.i - key_start);
        if (!r.lit(": {\"size\": ") || !r.integer(rec.size) || !r.lit(", \"mtime_ns\": ") ||
            !r.integer(rec.mtime_ns) || !r.lit(", \"ctime_ns\": ") || !r.integer(rec.ctime_ns) ||
            !r.lit(", \"inode\": ") || !r.integer(rec.inode) || !r.lit(", \"sha256\": ")) {
            return false;
        }
        // Nearly always 64 plain hexadecimal digits between quotes.
        const size_t at = r.i;
        // 66 bytes means two quotes around 64 digits; upper-case hex fails this test and goes
        // through the slow path.
        bool plain = at + 66 <= text.size() && text[at] == '"' && text[at + 65] == '"';
        for (size_t k = 1; plain && k <= 64; ++k) {
            const char c = text[at + k];
            plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
        if (plain) {
            std::memcpy(rec.sha256, text.data() + at + 1, 64);
            rec.digest_ok = true;
            r.i = at + 66;
        } else {
            // The slow path still keeps the record; a digest that is not 64 lower-case hex digits
            // only leaves digest_ok false.
            if (!r.str(sha)) return false;
            rec.digest_ok = sha.size() == 64;
            for (size_t k = 0; rec.digest_ok && k < 64; ++k) {
                char32_t c = sha[k];
                rec.digest_ok = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f');
                rec.sha256[k] = static_cast<char>(c);
            }
        }
        if (!r.lit("}")) return false;
        out.emplace_back(raw, rec);
        if (r.lit(", ")) continue;
        // The closing braces must end the text; any trailing byte, whitespace included, fails.
        if (r.lit("}}")) return r.i == text.size();
        return false;
    }
}

void index_cache(const CacheList &list, CacheMap &out) {
    out.reserve(list.size());
    // The map holds pointers into list, so the list must outlive the map and must not be resized
    // while the map is in use.
    for (auto &e : list) out[e.first] = &e.second;  // the last of a repeated key wins
}

KeyIndex::KeyIndex(size_t n) {
    // Starts at 16 slots and doubles until the table is at most half full: n = 10 gives 32 slots.
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, 0);
    keys_.reserve(n);
    mask_ = cap - 1;
}

uint32_t KeyIndex::find_or_insert(std::string_view key, uint32_t value) {
    // Before an insert that would fill more than half the slots, the table doubles and every key
    // is reinserted, so a probe always reaches an empty slot.
    if (2 * (keys_.size() + 1) > slots_.size()) {
        slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (size_t k = 0; k < keys_.size(); ++k) {
            size_t h = std::hash<std::string_view>{}(keys_[k].first) & mask_;
            while (slots_[h]) h = (h + 1) & mask_;
            slots_[h] = static_cast<uint32_t>(k + 1);
        }
    }
    // Linear probing walks forward to the key or to an empty slot; the value first stored for a
    // key is returned for every later duplicate.
    size_t h = std::hash<std::string_view>{}(key) & mask_;
    while (true) {
        const uint32_t at = slots_[h];
        if (at == 0) {
            keys_.emplace_back(key, value);
            slots_[h] = static_cast<uint32_t>(keys_.size());
            return value;
        }
        if (keys_[at - 1].first == key) return keys_[at - 1].second;
        h = (h + 1) & mask_;
    }
}

void append_json_string(std::string &out, cp_view s) {
    out += '"';
    for (char32_t c : s) {
        // Printable ASCII other than quote and backslash is copied as is; everything else is
        // escaped.
        if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c >= 0x10000) {
            unsigned v = static_cast<unsigned>(c) - 0x10000;
            append_u16(out, 0xd800 | ((v >> 10) & 0x3ff));
            append_u16(out, 0xdc00 | (v & 0x3ff));
        } else {
            append_u16(out, static_cast<unsigned>(c));
        }
    }
    out += '"';
}

std::string cache_text(const std::vector<std::pair<std::string_view, CacheRecord>> &entries) {
    std::string out = "{\"version\": 1, \"entries\": {";
    out.reserve(entries.size() * 200 + 32);
    char num[32];
    bool first = true;
    for (auto &e : entries) {
        if (!first) out += ", ";
        first = false;
        // Keys are written verbatim, so they must already be JSON string literals, like the raw
        // keys parse_cache_text keeps.
        out += e.first;
        const CacheRecord &r = e.second;
        // std::to_chars writes plain decimal with no padding or plus sign, as json.dumps writes
        // integers.
        auto number = [&](auto v) { out.append(num, std::to_chars(num, num + sizeof num, v).ptr); };
        out += ": {\"size\": ";
        number(r.size);
        out += ", \"mtime_ns\": ";
        number(r.mtime_ns);
        out += ", \"ctime_ns\": ";
        number(r.ctime_ns);
        out += ", \"inode\": ";
        number(r.inode);
        out += ", \"sha256\": \"";
        out.append(r.sha256, 64);
        out += "\"}";
    }
    out += "}}";
    return out;
}

}  // namespace kestrin::workspace
