// The JSON reader on arbitrary bytes. Beyond not crashing: a tree that was read, written and
// read again is the same tree and is written the same way, and the text and byte readers agree
// on every input that is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "service/json.hpp"
#include "service/server.hpp"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes = fuzz::as_text(data, size);
    std::expected<Json, std::string> read = parse_json_bytes(bytes);
    bool valid_utf8 = is_valid_utf8(bytes);
    if (valid_utf8) {
        std::expected<Json, std::string> from_text = parse_json(bytes);
        FUZZ_CHECK(from_text.has_value() == read.has_value());
        if (read) {
            FUZZ_CHECK(*from_text == *read);
        } else {
            FUZZ_CHECK(from_text.error() == read.error());
        }
    } else {
        FUZZ_CHECK(!read);
    }
    if (!read) {
        FUZZ_CHECK(!read.error().empty());
        return 0;
    }

    std::string text = to_json_text(*read);
    FUZZ_CHECK(is_valid_utf8(text));
    std::expected<Json, std::string> again = parse_json(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *read);
    FUZZ_CHECK(to_json_text(*again) == text);
    // A copy is an equal, independent tree.
    Json copy = *again;
    FUZZ_CHECK(copy == *read);
    return 0;
}
