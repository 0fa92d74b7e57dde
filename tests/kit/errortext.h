// An Error as plain text for test messages and comparisons: the messages
// separated by newlines, no indent and no newline after the last.
// Header-only so that the test kit library itself needs no layer: every
// test binary links support anyway.
#pragma once

#include <string>

#include "support/error.h"
#include "support/strbuf.h"

inline std::string ErrorText(const Error &e) {
    StrBuf b;
    e.Fmt(b, Error::EF_PLAIN);
    return std::string(b.Text(), b.Length());
}
