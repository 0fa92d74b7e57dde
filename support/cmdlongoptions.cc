#include "support/cmdlongoptions.h"

// clang-format off
const LongOption CommandLongOptions[] = {
    // (login's "--host", "--print" and "--status" are the built-in table's.)
    // the report commands' long forms.
    {"client", 'c', LongOption::NONE},
    {"inherited", 'i', LongOption::NONE},
    {"long", 'l', LongOption::NONE},
    {"brief", 'L', LongOption::NONE},
    {"shelved", 'S', LongOption::NONE},
    {"diff-flags", 'd', LongOption::NONE},
    {"original", 'O', LongOption::NONE},
    {"added", 'a', LongOption::NONE},
    // the user, group and protections commands'.
    {"force-delete", 'F', LongOption::NONE},
    {"administrator", 'A', LongOption::NONE},
    {"owner", 'a', LongOption::NONE},   // group -a
    {"owner", 'o', LongOption::NONE},   // groups -o
    {"central-only", 'c', LongOption::NONE},
    {"replica-only", 'r', LongOption::NONE},
    {"group", 'g', LongOption::NONE},
    {"max-access", 'm', LongOption::NONE},
    // populate's.
    {"branch", 'b', LongOption::NONE},
    {"description", 'd', LongOption::NONE},
    {"reverse", 'r', LongOption::NONE},
    {"source-file", 's', LongOption::NONE},
    // files', print's and sizes' ("--file" is print's -o as zip's).
    {"exists", 'e', LongOption::NONE},
    {"ignore-case", 'i', LongOption::NONE},
    {"leave-keywords", 'k', LongOption::NONE},
    {"blocksize", 'b', LongOption::NONE},
    {"human", 'h', LongOption::NONE},
    {"human-1000", 'H', LongOption::NONE},
    {"summary", 's', LongOption::NONE},
    {"omit-lazy", 'z', LongOption::NONE},
    // zip's.
    {"file", 'o', LongOption::NONE},
    {"change", 'c', LongOption::NONE},
    {"shelf", 's', LongOption::NONE},
    {nullptr, 0, 0},
};
// clang-format on

void ShortLettersOfLong(const StrPtr &name, StrBuf &letters) {
    letters.Clear();
    auto add = [&](int code) {
        if (code <= 0 || code >= 128) return;
        for (int i = 0; i < letters.Length(); i++)
            if (letters.Text()[i] == (char)code) return;
        letters.Extend((char)code);
    };
    if (const LongOption *o = Options::FindLong(name)) add(o->code);
    for (const LongOption *o = CommandLongOptions; o->name; ++o)
        if (name == o->name) add(o->code);
}
