// Messages of the populate command.
#pragma once

#include "support/error.h"

// Pairs each message code of populate with its text. The last ErrorOf argument equals the number
// of different named parameters in the text: FileLine has 3, for action, depotFile and depotRev,
// and the usage texts have 0. Change both together when a text gains or loses a parameter. Codes
// run from 995 to 1003 without a gap, so a new message needs another number.
struct MsgUserPopulate {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 995, E_FAILED, EV_USAGE, 0),
        "Usage: %'populate [ -d desc -f -m max -n -o -r -s from ] [ -b branch | -S stream [ -P parent ] | from to ]'%"};
    static constexpr ErrorId UsageBranch = {ErrorOf(MsgGroup::Server, 996, E_FAILED, EV_USAGE, 0),
        "Usage: %'populate [ -d desc -f -m max -n -o -r -s from ] -b branch [ toFile ]'%"};
    static constexpr ErrorId UsageStream = {ErrorOf(MsgGroup::Server, 997, E_FAILED, EV_USAGE, 0),
        "Usage: %'populate [ -d desc -f -m max -n -o -r -s from ] -S stream [ -P parent ] [ toFile ]'%"};
    static constexpr ErrorId EmptyPath = {ErrorOf(MsgGroup::Server, 998, E_FAILED, EV_USAGE, 1),
        "Empty file path not allowed in '%filespec%'."};
    static constexpr ErrorId OnlyOwner = {ErrorOf(MsgGroup::Server, 999, E_FAILED, EV_USAGE, 2),
        "Currently only user '%user%' can submit to stream '%stream%'."};
    static constexpr ErrorId VirtualTarget = {ErrorOf(MsgGroup::Server, 1000, E_FAILED, EV_USAGE, 0),
        "Target stream is virtual, cannot update."};
    static constexpr ErrorId Aborted = {ErrorOf(MsgGroup::Server, 1001, E_FAILED, EV_NONE, 0),
        "Populate aborted -- fix problems and retry."};
    // E_INFO marks this message and Branched as ordinary output, which Error::Test() does not
    // count as a failure.
    static constexpr ErrorId FileLine = {ErrorOf(MsgGroup::Server, 1002, E_INFO, EV_NONE, 3),
        "%action% %depotFile%%depotRev%"};
    static constexpr ErrorId Branched = {ErrorOf(MsgGroup::Server, 1003, E_INFO, EV_NONE, 2),
        "%fileCount% files branched[ (change %change%)]."};
    // clang-format on
};
