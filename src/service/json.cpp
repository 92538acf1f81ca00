#include "service/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace varnok {

// Digits are assembled in machine words, first digit in the lowest byte.
static_assert(std::endian::native == std::endian::little);

// ---------------------------------------------------------------------------------------
// Value tree

namespace {

bool key_less(const JsonMember& a, const JsonMember& b) noexcept { return a.first < b.first; }

// Sorts members by key and keeps, of a key given more than once, the value given last.
void sort_members_keep_last(JsonMembers& members) {
    bool strictly_ascending = true;
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (!(members[i - 1].first < members[i].first)) {
            strictly_ascending = false;
            break;
        }
    }
    if (strictly_ascending) return;
    std::stable_sort(members.begin(), members.end(), key_less);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size();) {
        std::size_t last = i;
        while (last + 1 < members.size() && members[last + 1].first == members[i].first) ++last;
        if (kept != last) members[kept] = std::move(members[last]);
        ++kept;
        i = last + 1;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace

Json::Json(long long v) noexcept : kind_(JsonKind::Number) {
    if (v < 0) {
        num_ = NumberKind::Int;
        u_.i = v;
    } else {
        num_ = NumberKind::UInt;
        u_.u = static_cast<std::uint64_t>(v);
    }
}

Json::Json(double v) noexcept : kind_(JsonKind::Null) {
    if (std::isfinite(v)) {
        kind_ = JsonKind::Number;
        num_ = NumberKind::Double;
        u_.d = v;
    }
}

Json::Json(std::string s) : kind_(JsonKind::Null) {
    u_.s = new std::string(std::move(s));
    kind_ = JsonKind::String;
}

Json Json::array() { return array(JsonArray{}); }

Json Json::array(JsonArray items) {
    Json j;
    j.u_.a = new JsonArray(std::move(items));
    j.kind_ = JsonKind::Array;
    return j;
}

Json Json::object() { return object(JsonMembers{}); }

Json Json::object(JsonMembers members) {
    sort_members_keep_last(members);
    Json j;
    j.u_.o = new JsonMembers(std::move(members));
    j.kind_ = JsonKind::Object;
    return j;
}

Json::Json(const Json& other) : kind_(JsonKind::Null), num_(other.num_) {
    switch (other.kind_) {
        case JsonKind::String: u_.s = new std::string(*other.u_.s); break;
        case JsonKind::Array: u_.a = new JsonArray(*other.u_.a); break;
        case JsonKind::Object: u_.o = new JsonMembers(*other.u_.o); break;
        default: u_ = other.u_; break;
    }
    kind_ = other.kind_;
}

Json::Json(Json&& other) noexcept : kind_(other.kind_), num_(other.num_), u_(other.u_) {
    other.kind_ = JsonKind::Null;
}

Json& Json::operator=(const Json& other) {
    if (this != &other) {
        Json copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this != &other) {
        // Detach first: `other` may live inside this value's own tree.
        const JsonKind kind = other.kind_;
        const NumberKind num = other.num_;
        const Payload payload = other.u_;
        other.kind_ = JsonKind::Null;
        destroy();
        kind_ = kind;
        num_ = num;
        u_ = payload;
    }
    return *this;
}

Json::~Json() { destroy(); }

void Json::destroy() noexcept {
    switch (kind_) {
        case JsonKind::String: delete u_.s; break;
        case JsonKind::Array: delete u_.a; break;
        case JsonKind::Object: delete u_.o; break;
        default: break;
    }
    kind_ = JsonKind::Null;
}

double Json::as_double() const noexcept {
    switch (num_) {
        case NumberKind::UInt: return static_cast<double>(u_.u);
        case NumberKind::Int: return static_cast<double>(u_.i);
        case NumberKind::Double: return u_.d;
    }
    return 0.0;
}

const Json* Json::find(std::string_view key) const noexcept {
    if (kind_ != JsonKind::Object) return nullptr;
    const JsonMembers& m = *u_.o;
    auto it = std::lower_bound(m.begin(), m.end(), key,
                               [](const JsonMember& member, std::string_view k) { return member.first < k; });
    if (it == m.end() || it->first != key) return nullptr;
    return &it->second;
}

Json* Json::find(std::string_view key) noexcept {
    return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

Json& Json::set(std::string key, Json value) {
    JsonMembers& m = *u_.o;
    auto it = std::lower_bound(m.begin(), m.end(), key,
                               [](const JsonMember& member, const std::string& k) { return member.first < k; });
    if (it != m.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    it = m.emplace(it, std::move(key), std::move(value));
    return it->second;
}

std::size_t Json::size() const noexcept {
    if (kind_ == JsonKind::Array) return u_.a->size();
    if (kind_ == JsonKind::Object) return u_.o->size();
    return 0;
}

bool operator==(const Json& a, const Json& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return a.u_.b == b.u_.b;
        case JsonKind::Number:
            if (a.num_ != b.num_) return false;
            if (a.num_ == NumberKind::Double) return a.u_.d == b.u_.d;
            return a.u_.u == b.u_.u;
        case JsonKind::String: return *a.u_.s == *b.u_.s;
        case JsonKind::Array: return *a.u_.a == *b.u_.a;
        case JsonKind::Object: return *a.u_.o == *b.u_.o;
    }
    return false;
}

Json f64_to_json(double v) {
    if (std::fabs(v) < std::numeric_limits<double>::infinity()) return Json(v);
    if (std::isnan(v)) return Json();
    return Json(v > 0 ? "Infinity" : "-Infinity");
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {

constexpr int max_depth = 128;

// Arrays of at least this many items may keep the reader's scratch buffer.
constexpr std::size_t hand_over_items = 65536;

bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// First byte at or after p that ends a plain run of string text: a quote, a backslash, a
// control character or, when `stop_high`, a byte of a multi-byte UTF-8 sequence.
template <bool stop_high>
const char* scan_string_run(const char* p, const char* e) noexcept {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    auto marks = [&](__m128i b) {
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(b, control_max), b));
        if constexpr (stop_high) m = _mm_or_si128(m, b);  // the high bit alone marks such bytes
        return m;
    };
    while (e - p >= 64) {
        const __m128i m0 = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m128i m1 = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        const __m128i m2 = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
        const __m128i m3 = marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
        const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (e - p >= 16) {
        const unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    for (; p < e; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_high && c >= 0x80)) return p;
    }
    return e;
}

bool is_continuation(const char* p) noexcept { return (static_cast<unsigned char>(*p) & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence that begins at p with a byte of 0x80 or more, or 0
// (overlong forms, surrogates and code points above U+10FFFF are refused).
std::size_t utf8_sequence(const char* p, const char* e) noexcept {
    const unsigned char c = static_cast<unsigned char>(p[0]);
    const std::ptrdiff_t left = e - p;
    auto byte = [&](int i) { return static_cast<unsigned char>(p[i]); };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(p + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !is_continuation(p + 1) || !is_continuation(p + 2)) return 0;
        if (c == 0xE0 && byte(1) < 0xA0) return 0;
        if (c == 0xED && byte(1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !is_continuation(p + 1) || !is_continuation(p + 2) || !is_continuation(p + 3)) return 0;
        if (c == 0xF0 && byte(1) < 0x90) return 0;
        if (c == 0xF4 && byte(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p, or -1.
long hex4(const char* p) noexcept {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A literal that from_chars found outside the double range: does its magnitude lie above
// (overflow) or below (underflow to zero)? The grammar has been checked already.
bool literal_overflows(const char* s, const char* e) noexcept {
    if (*s == '-') ++s;
    // Decimal exponent of the first significant digit, before the exponent part is added.
    long long first = 0;
    bool found = false;
    const char* p = s;
    const char* first_digit = nullptr;
    for (; p < e && is_digit(*p); ++p) {
        if (first_digit == nullptr && *p != '0') first_digit = p;
    }
    if (first_digit != nullptr) {
        found = true;
        first = p - first_digit - 1;
    }
    if (p < e && *p == '.') {
        long long position = 0;
        for (++p; p < e && is_digit(*p); ++p) {
            ++position;
            if (!found && *p != '0') {
                found = true;
                first = -position;
            }
        }
    }
    long long exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
        for (; p < e && is_digit(*p); ++p) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    return first + exponent >= 0;
}

constexpr std::uint64_t ten_to[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

struct DigitRun {
    int count;  // 0 to 8
    std::uint64_t value;
};

// The digits that begin the eight bytes at p, found and converted in one word: bytes
// become 0-9 by an exclusive or, the first byte outside that range ends the run (a carry
// out of it can only disturb the bytes after it), and the run, moved to the top of the
// word behind zeros, is combined pairwise, then in fours, then whole.
DigitRun digit_run_8(const char* p) noexcept {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    const std::uint64_t x = block ^ 0x3030303030303030ULL;
    const std::uint64_t outside = (x | (x + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL;
    const int count = outside == 0 ? 8 : std::countr_zero(outside) / 8;
    if (count == 0) return {0, 0};
    std::uint64_t v = x << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    constexpr std::uint64_t mask = 0x000000FF000000FFULL;
    constexpr std::uint64_t mul1 = 100 + (1000000ULL << 32);
    constexpr std::uint64_t mul2 = 1 + (10000ULL << 32);
    return {count, (((v & mask) * mul1) + (((v >> 16) & mask) * mul2)) >> 32};
}

const char* skip_digits(const char* p, const char* e) noexcept {
    while (e - p >= 8) {
        const int count = digit_run_8(p).count;
        p += count;
        if (count < 8) return p;
    }
    while (p < e && is_digit(*p)) ++p;
    return p;
}

}  // namespace

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    std::expected<Json, std::string> run() {
        Json root;
        if (value(root)) {
            skip_space();
            if (p_ == end_) return root;
            fail(p_, "trailing characters");
        }
        return std::unexpected(describe_error());
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    const char* error_at_ = nullptr;
    const char* error_ = nullptr;
    int depth_ = 0;
    // Scratch stacks: the items of every open array and the members of every open object
    // wait here, so that each finished container is allocated once at its final size.
    std::vector<Json> items_;
    std::vector<JsonMember> members_;
    std::string unescaped_;

    bool fail(const char* at, const char* message) {
        error_at_ = at;
        error_ = message;
        return false;
    }

    std::string describe_error() const {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < error_at_;) {
            const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(error_at_ - q));
            if (nl == nullptr) break;
            q = static_cast<const char*>(nl) + 1;
            line_start = q;
            ++line;
        }
        // Columns count characters, not bytes, as an editor shows them.
        std::size_t column = 1;
        for (const char* q = line_start; q < error_at_; ++q) {
            if (!is_continuation(q)) ++column;
        }
        return std::string(error_) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    bool value(Json& out) {
        skip_space();
        if (p_ == end_) return fail(p_, "unexpected end of input");
        switch (*p_) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = Json(std::move(s));
                return true;
            }
            case 't': return literal("true", Json(true), out);
            case 'f': return literal("false", Json(false), out);
            case 'n': return literal("null", Json(), out);
            default:
                if (*p_ == '-' || is_digit(*p_)) return number(out);
                return fail(p_, "expected value");
        }
    }

    bool literal(std::string_view word, Json v, Json& out) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail(p_, "invalid literal");
        }
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    bool array(Json& out) {
        if (++depth_ > max_depth) return fail(p_, "nesting deeper than 128");
        ++p_;
        const std::size_t base = items_.size();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                skip_space();
                if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) {
                    // Numbers never recurse, so they may be read straight into their slot.
                    items_.emplace_back();
                    if (!number(items_.back())) return false;
                } else {
                    Json item;
                    if (!value(item)) return false;
                    items_.push_back(std::move(item));
                }
                skip_space();
                if (p_ == end_) return fail(p_, "unexpected end of input");
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ == ']') {
                    ++p_;
                    break;
                }
                return fail(p_, "expected ',' or ']'");
            }
        }
        auto items = std::make_unique<JsonArray>();
        if (base == 0 && items_.size() >= hand_over_items) {
            // The outermost open array owns the whole scratch stack: it takes the buffer as
            // it is instead of a copy, so a huge array is never held twice. Its spare capacity
            // is address space that was never touched.
            items->swap(items_);
        } else {
            const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
            items->assign(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
            items_.erase(first, items_.end());
        }
        out.u_.a = items.release();
        out.kind_ = JsonKind::Array;
        --depth_;
        return true;
    }

    bool object(Json& out) {
        if (++depth_ > max_depth) return fail(p_, "nesting deeper than 128");
        ++p_;
        const std::size_t base = members_.size();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_space();
                if (p_ == end_) return fail(p_, "unexpected end of input");
                if (*p_ != '"') return fail(p_, "expected string key");
                std::string key;
                if (!string(key)) return false;
                skip_space();
                if (p_ == end_) return fail(p_, "unexpected end of input");
                if (*p_ != ':') return fail(p_, "expected ':'");
                ++p_;
                Json member;
                if (!value(member)) return false;
                members_.emplace_back(std::move(key), std::move(member));
                skip_space();
                if (p_ == end_) return fail(p_, "unexpected end of input");
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ == '}') {
                    ++p_;
                    break;
                }
                return fail(p_, "expected ',' or '}'");
            }
        }
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        JsonMembers members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        sort_members_keep_last(members);
        out.u_.o = new JsonMembers(std::move(members));
        out.kind_ = JsonKind::Object;
        --depth_;
        return true;
    }

    // p_ is at the opening quote.
    bool string(std::string& out) {
        const char* run = ++p_;
        bool escaped = false;
        for (;;) {
            p_ = scan_string_run<true>(p_, end_);
            if (p_ == end_) return fail(p_, "unexpected end of input");
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (escaped) {
                    unescaped_.append(run, p_);
                    out = unescaped_;
                } else {
                    out.assign(run, p_);
                }
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escaped) {
                    unescaped_.clear();
                    escaped = true;
                }
                unescaped_.append(run, p_);
                if (!escape()) return false;
                run = p_;
            } else if (c < 0x20) {
                return fail(p_, "control character in string");
            } else {
                const std::size_t n = utf8_sequence(p_, end_);
                if (n == 0) return fail(p_, "invalid UTF-8");
                p_ += n;
            }
        }
    }

    // p_ is at a backslash inside a string; appends the character it stands for.
    bool escape() {
        if (end_ - p_ < 2) return fail(end_, "unexpected end of input");
        const char c = p_[1];
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicode_escape();
            default: return fail(p_, "invalid escape");
        }
        unescaped_.push_back(plain);
        p_ += 2;
        return true;
    }

    bool unicode_escape() {
        const char* at = p_;
        if (end_ - p_ < 6) return fail(end_, "unexpected end of input");
        const long unit = hex4(p_ + 2);
        if (unit < 0) return fail(at, "invalid \\u escape");
        p_ += 6;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return fail(at, "lone surrogate in \\u escape");
            const long low = hex4(p_ + 2);
            if (low < 0) return fail(p_, "invalid \\u escape");
            if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p_ += 6;
        }
        append_utf8(unescaped_, cp);
        return true;
    }

    // p_ is at '-' or a digit. The scan checks the grammar and keeps the integer part while
    // it fits; every literal with a fraction or an exponent, and every integer beyond 64
    // bits, is converted by the library. The scan works on a local pointer: stores through
    // char pointers could alias the member, which would keep it in memory in the digit loops.
    bool number(Json& out) {
        const char* const start = p_;
        const char* const end = end_;
        const char* p = p_;
        const bool negative = *p == '-';
        if (negative) ++p;
        const char* digits = p;
        std::uint64_t w = 0;  // the first 19 digits of the integer part
        if (p < end && *p == '0') {
            ++p;
            if (p < end && is_digit(*p)) return fail(start, "invalid number");
        } else if (p < end && is_digit(*p)) {
            int taken = 0;
            // Runs of up to eight digits in one step while they fit in w.
            while (end - p >= 8 && taken <= 11) {
                const DigitRun run = digit_run_8(p);
                w = w * ten_to[run.count] + run.value;
                taken += run.count;
                p += run.count;
                if (run.count < 8) break;
            }
            for (; p < end && is_digit(*p); ++p) {
                if (taken < 19) {
                    w = w * 10 + static_cast<std::uint64_t>(*p - '0');
                    ++taken;
                }
            }
        } else {
            return fail(start, "invalid number");
        }
        const std::size_t integer_digits = static_cast<std::size_t>(p - digits);
        bool integral = true;
        if (p < end && *p == '.') {
            ++p;
            if (p == end || !is_digit(*p)) return fail(start, "invalid number");
            p = skip_digits(p, end);
            integral = false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !is_digit(*p)) return fail(start, "invalid number");
            p = skip_digits(p, end);
            integral = false;
        }
        p_ = p;

        if (integral) {
            std::uint64_t magnitude = w;
            bool fits = integer_digits <= 19;
            if (!fits && integer_digits == 20) {
                fits = std::from_chars(digits, p_, magnitude).ec == std::errc{};
            }
            if (fits && !negative) {
                out.kind_ = JsonKind::Number;
                out.num_ = NumberKind::UInt;
                out.u_.u = magnitude;
                return true;
            }
            constexpr std::uint64_t int_min_magnitude = std::uint64_t{1} << 63;
            if (fits && magnitude != 0 && magnitude <= int_min_magnitude) {
                out.kind_ = JsonKind::Number;
                out.num_ = NumberKind::Int;
                out.u_.i = static_cast<std::int64_t>(~magnitude + 1);
                return true;
            }
            // "-0" keeps its sign as a double; integers beyond 64 bits become doubles.
        }

        double d = 0.0;
        const auto result = std::from_chars(start, p_, d);
        if (result.ec == std::errc::result_out_of_range) {
            if (literal_overflows(start, p_)) return fail(start, "number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc{} || result.ptr != p_) {
            return fail(start, "invalid number");
        }
        out.kind_ = JsonKind::Number;
        out.num_ = NumberKind::Double;
        out.u_.d = d;
        return true;
    }
};

// Text and bytes take the same road: every string is checked as UTF-8 while it is scanned,
// and outside strings any byte above 0x7F is a syntax error anyway.
std::expected<Json, std::string> parse_json(std::string_view text) { return JsonReader(text).run(); }

std::expected<Json, std::string> parse_json_bytes(std::string_view bytes) { return JsonReader(bytes).run(); }

// ---------------------------------------------------------------------------------------
// Writer

namespace {

// The shortest round-trip digits of a finite double, as the library's to_chars finds them,
// with the decimal exponent of the first digit.
struct Decimal {
    bool negative = false;
    char digits[24] = {};
    int count = 0;
    int exponent = 0;
};

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Zero comes out as the single digit 0 with exponent 0.
Decimal decompose(double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* q = buf;
    Decimal d;
    if (*q == '-') {
        d.negative = true;
        ++q;
    }
    d.digits[d.count++] = *q++;
    if (*q == '.') {
        for (++q; *q != 'e'; ++q) d.digits[d.count++] = *q;
    }
    ++q;  // 'e'
    const bool negative_exponent = *q == '-';
    ++q;  // the exponent's sign
    int e = 0;
    for (; q < r.ptr; ++q) e = e * 10 + (*q - '0');
    d.exponent = negative_exponent ? -e : e;
    return d;
}

// Positional form: "0." and zeros before a value below 1; `point_zero` ends a whole value in ".0".
char* write_positional(char* w, const Decimal& d, bool point_zero) {
    if (d.negative) *w++ = '-';
    if (d.exponent < 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = 0; i < -d.exponent - 1; ++i) *w++ = '0';
        std::memcpy(w, d.digits, static_cast<std::size_t>(d.count));
        return w + d.count;
    }
    const int whole = d.exponent + 1;
    if (d.count <= whole) {
        std::memcpy(w, d.digits, static_cast<std::size_t>(d.count));
        w += d.count;
        for (int i = d.count; i < whole; ++i) *w++ = '0';
        if (point_zero) {
            *w++ = '.';
            *w++ = '0';
        }
        return w;
    }
    std::memcpy(w, d.digits, static_cast<std::size_t>(whole));
    w += whole;
    *w++ = '.';
    std::memcpy(w, d.digits + whole, static_cast<std::size_t>(d.count - whole));
    return w + (d.count - whole);
}

// Room that write_double needs at w: sign, 17 digits, point, "e-308" or 15 zeros and ".0".
constexpr std::size_t max_number_text = 32;

// The digits stand at w + 1 .. w + n; puts the first before the point and adds the exponent.
char* finish_exponent_form(char* w, int n, int x) noexcept {
    w[0] = w[1];
    if (n > 1) {
        w[1] = '.';
        w += n + 1;
    } else {
        w += 1;
    }
    *w++ = 'e';
    int magnitude = x;
    if (x < 0) {
        *w++ = '-';
        magnitude = -x;
    } else {
        *w++ = '+';
    }
    if (magnitude >= 100) {
        *w++ = static_cast<char>('0' + magnitude / 100);
        magnitude %= 100;
        std::memcpy(w, digit_pairs + 2 * magnitude, 2);
        return w + 2;
    }
    if (magnitude >= 10) {
        std::memcpy(w, digit_pairs + 2 * magnitude, 2);
        return w + 2;
    }
    *w++ = static_cast<char>('0' + magnitude);
    return w;
}

char* write_double(char* w, double v) {
    if (!std::isfinite(v)) {  // never held by the tree; written as its ordinary conversion would be
        std::memcpy(w, "null", 4);
        return w + 4;
    }
    if (v == 0.0) {
        const char* zero = std::signbit(v) ? "-0.0" : "0.0";
        const std::size_t n = std::strlen(zero);
        std::memcpy(w, zero, n);
        return w + n;
    }
    const Decimal d = decompose(v);
    if (d.exponent >= -5 && d.exponent <= 15) return write_positional(w, d, true);
    if (d.negative) *w++ = '-';
    std::memcpy(w + 1, d.digits, static_cast<std::size_t>(d.count));
    return finish_exponent_form(w, d.count, d.exponent);
}

// An estimate of the written size, exact for everything but escapes in strings.
std::size_t estimated_size(const Json& v) {
    switch (v.kind()) {
        case JsonKind::Null: return 4;
        case JsonKind::Bool: return 5;
        case JsonKind::Number: return v.is_double() ? 24 : 20;
        case JsonKind::String: return v.as_string().size() + 2;
        case JsonKind::Array: {
            std::size_t n = 2 + v.items().size();
            for (const Json& item : v.items()) n += estimated_size(item);
            return n;
        }
        case JsonKind::Object: {
            std::size_t n = 2 + v.members().size();
            for (const JsonMember& m : v.members()) n += m.first.size() + 3 + estimated_size(m.second);
            return n;
        }
    }
    return 0;
}

class JsonWriter {
public:
    // The estimate is only reserved: the text is opened for writing a slice at a time, so
    // memory beyond the end of the text (the estimate is generous for numbers) is never touched.
    explicit JsonWriter(std::string& out, std::size_t expected) : out_(out) {
        const std::size_t used = out_.size();
        out_.reserve(used + expected);
        w_ = out_.data() + used;
        limit_ = w_;
    }
    ~JsonWriter() { out_.resize(static_cast<std::size_t>(w_ - out_.data())); }

    void value(const Json& v) {
        switch (v.kind()) {
            case JsonKind::Null: raw("null", 4); break;
            case JsonKind::Bool:
                if (v.as_bool()) {
                    raw("true", 4);
                } else {
                    raw("false", 5);
                }
                break;
            case JsonKind::Number: number(v); break;
            case JsonKind::String: string(v.as_string()); break;
            case JsonKind::Array: {
                put('[');
                bool first = true;
                for (const Json& item : v.items()) {
                    if (item.is_number()) {
                        // Numeric arrays are the bulk of large results: one room check per item.
                        char* w = room(max_number_text + 1);
                        if (!first) *w++ = ',';
                        advance_to(write_number(w, item));
                    } else {
                        if (!first) put(',');
                        value(item);
                    }
                    first = false;
                }
                put(']');
                break;
            }
            case JsonKind::Object: {
                put('{');
                bool first = true;
                for (const JsonMember& m : v.members()) {
                    if (!first) put(',');
                    first = false;
                    string(m.first);
                    put(':');
                    value(m.second);
                }
                put('}');
                break;
            }
        }
    }

private:
    std::string& out_;
    // The write position and the end of the text's room, kept as pointers so that the
    // string itself is touched only when it grows.
    char* w_ = nullptr;
    char* limit_ = nullptr;

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(limit_ - w_) < n) open_slice(n);
        return w_;
    }

    // Opens at least n bytes, at most a slice or what is left of the reserved room.
    void open_slice(std::size_t n) {
        constexpr std::size_t slice = std::size_t{1} << 18;
        const std::size_t used = static_cast<std::size_t>(w_ - out_.data());
        if (used + n > out_.capacity()) out_.reserve(std::max(out_.capacity() * 2, used + n));
        out_.resize(used + std::max(n, std::min(slice, out_.capacity() - used)));
        w_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }
    void advance_to(char* w) { w_ = w; }
    void put(char c) {
        *room(1) = c;
        ++w_;
    }
    void raw(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        w_ += n;
    }

    void number(const Json& v) { advance_to(write_number(room(max_number_text), v)); }

    // w has max_number_text bytes of room.
    static char* write_number(char* w, const Json& v) noexcept {
        switch (v.number_kind()) {
            case NumberKind::UInt: return std::to_chars(w, w + max_number_text, v.as_uint()).ptr;
            case NumberKind::Int: return std::to_chars(w, w + max_number_text, v.as_int()).ptr;
            case NumberKind::Double: return write_double(w, v.as_double());
        }
        return w;
    }

    void string(const std::string& s) {
        put('"');
        const char* p = s.data();
        const char* e = p + s.size();
        while (p < e) {
            const char* run_end = scan_string_run<false>(p, e);
            raw(p, static_cast<std::size_t>(run_end - p));
            if (run_end == e) break;
            escape(static_cast<unsigned char>(*run_end));
            p = run_end + 1;
        }
        put('"');
    }

    void escape(unsigned char c) {
        static constexpr char hex[] = "0123456789abcdef";
        switch (c) {
            case '"': raw("\\\"", 2); break;
            case '\\': raw("\\\\", 2); break;
            case '\b': raw("\\b", 2); break;
            case '\t': raw("\\t", 2); break;
            case '\n': raw("\\n", 2); break;
            case '\f': raw("\\f", 2); break;
            case '\r': raw("\\r", 2); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                raw(u, 6);
                break;
            }
        }
    }
};

}  // namespace

void write_json(const Json& value, std::string& out) {
    JsonWriter writer(out, estimated_size(value));
    writer.value(value);
}

std::string to_json_text(const Json& value) {
    std::string out;
    write_json(value, out);
    return out;
}

void append_double(std::string& out, double v) {
    char buf[max_number_text];
    out.append(buf, write_double(buf, v));
}

std::string format_plain_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Up to 17 digits and 323 zeros beside the point.
    char buf[400];
    char* end = write_positional(buf, decompose(v), false);
    return std::string(buf, end);
}

}  // namespace varnok
