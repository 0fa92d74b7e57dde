// Shared by the vocabulary tests: the messages of an Error, formatted, in
// the order they were added.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

inline std::vector<std::string> VocabMessages(const Error &e) {
    std::vector<std::string> out;
    for (int i = 0; i < e.GetErrorCount(); ++i) {
        StrBuf b;
        e.Fmt(i, b);
        out.emplace_back(b.Text(), (size_t)b.Length());
    }
    return out;
}

inline std::string VocabText(const StrPtr &p) { return std::string(p.Text(), (size_t)p.Length()); }
