// Messages of the protect and protects commands (the server's group).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Holds the usage failures of protect and protects, which take no arguments, and in a second
// struct the lines that protects prints.
struct MsgUserProtect {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 842, E_FAILED, EV_USAGE, 0),
        "Usage: %'protect [ -i | -o ]'%"};
    static constexpr ErrorId UsageProtects = {ErrorOf(MsgGroup::Server, 843, E_FAILED, EV_USAGE, 0),
        "Usage: %'protects [-s spec][ -a | -g group | -u user ] [ -h host ] [ -m ] [ file ... ]'%"};
    static constexpr ErrorId UsageProtectsMax = {ErrorOf(MsgGroup::Server, 844, E_FAILED, EV_USAGE, 0),
        "Usage: %'protects -M [ -g group | -u user ] [ file ... ]'%"};
    // clang-format on
};

// Both are E_INFO, so they do not count as a failure. In the first, mapFlag and depotFile have no
// blank between them: the flag prints directly before the path.
struct MsgUserProtects {
    // clang-format off
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Server, 845, E_INFO, EV_NONE, 6),
        "%perm% %isgroup% %user% %ipaddr% %mapFlag%%depotFile%"};
    static constexpr ErrorId Max = {ErrorOf(MsgGroup::Server, 846, E_INFO, EV_NONE, 1), "%perm%"};
    // clang-format on
};
