// Messages of fstat.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class Options;
class RhArgs;

struct MsgUserFstat {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Dm, 287, E_FAILED, EV_USAGE, 0),
        "Usage: %'fstat [ -F filter -T fields -m max -r ] [ -c | -e changelist# ] [ -Ox -Rx -Sx ] [-A pattern] [-U] file[rev]...'%"};
    static constexpr ErrorId TooManySortAttrs = {ErrorOf(MsgGroup::Dm, 288, E_FAILED, EV_USAGE, 0),
        "Too many sort attributes (only 2 allowed)."};
    static constexpr ErrorId BadSortAttr = {ErrorOf(MsgGroup::Dm, 289, E_FAILED, EV_USAGE, 1),
        "%name% is not a valid sort attribute name."};
    // clang-format on
};

// fstat's options parsed into args (its long forms turned into letters);
// every value of a repeated letter option, joined.
void FstatParse(RhArgs &args, Error *e);
StrBuf FstatLetters(const Options &opts, int flag);
