#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

TEST(JsonUnescape, Escapes) {
    struct {
        std::string in, out;
    } cases[] = {
        // clang-format off
        {"plain", "plain"},
        {"q\\\"b\\\\s\\/", "q\"b\\s/"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        // clang-format on
        {"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},   // one, two and three bytes
        {"a\\u0000b", "ab"},                                  // an escaped NUL is dropped
        {std::string("a\x01\nb", 4), "ab"},                   // so are raw control bytes
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},               // a surrogate pair is one character
        {"\\uD800x", "\xED\xA0\x80x"},                        // a lone surrogate as it is
        {"\\u12", "\\u12"},                                   // cut short: copied
        {"\\x", "\\x"},
        {"end\\", "end\\"},
    };
    for (auto &c : cases) {
        StrBuf out;
        JsonUnescape(c.in.data(), (int)c.in.size(), out);
        EXPECT_EQ(std::string(out.Text(), (size_t)out.Length()), c.out) << c.in;
    }
}
