// Messages of the file reports (files, print, sizes, du).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage texts, refusals and result lines of these commands as compile-time constants,
// with no state and no code to run. Each entry pairs an id, built from the server group, a number
// of its own, a severity and a generic class, with a format text. The last argument of ErrorOf
// matches the count of named parameters in the text, so the two have to change together: FileLine
// names five and passes 5, while the usage texts name none and pass 0. The numbers run from 150 to
// 159 without a repeat.
struct MsgUserFiles {
    // clang-format off
    static constexpr ErrorId FilesUsage = {ErrorOf(MsgGroup::Server, 150, E_FAILED, EV_USAGE, 0),
        "Usage: %'files [-a -A -e -i -m max] [-U] files...'%"};
    static constexpr ErrorId PrintUsage = {ErrorOf(MsgGroup::Server, 151, E_FAILED, EV_USAGE, 0),
        "Usage: %'print [-a -A -k -o localFile -q -m max] [-U] files...'%"};
    static constexpr ErrorId SizesUsage = {ErrorOf(MsgGroup::Server, 152, E_FAILED, EV_USAGE, 0),
        "Usage: %'sizes [ -a ] [ -s | -z ] [ -b blocksize ] [ -h | -H ] [ -m max ] [ -S | -U | -A ] files...'%"};
    static constexpr ErrorId FileLine = {ErrorOf(MsgGroup::Server, 153, E_INFO, EV_NONE, 5),
        "%depotFile%%depotRev% - %action% %change% (%type%)"};
    static constexpr ErrorId SizeLine = {ErrorOf(MsgGroup::Server, 154, E_INFO, EV_NONE, 4),
        "%depotFile%%depotRev% %fileSize% bytes [%blockCount% blocks]"};
    static constexpr ErrorId SizeSummary = {ErrorOf(MsgGroup::Server, 155, E_INFO, EV_NONE, 4),
        "%path% %fileCount% files %fileSize% bytes [%blockCount% blocks]"};
    static constexpr ErrorId NotAvailable = {ErrorOf(MsgGroup::Server, 156, E_FAILED, EV_USAGE, 0),
        "This option is not available on this server."};
    static constexpr ErrorId ListUsage = {ErrorOf(MsgGroup::Server, 157, E_FAILED, EV_USAGE, 0),
        "Usage: %'list [-l label [-d]] [-C] [-M] files...'%"};
    static constexpr ErrorId ListUpdated = {ErrorOf(MsgGroup::Server, 158, E_INFO, EV_NONE, 2),
        "Temporary label '%label%' updated %count% total file(s)."};
    static constexpr ErrorId EmbeddedWildcards = {ErrorOf(MsgGroup::Server, 159, E_FAILED, EV_USAGE, 1),
        "Embedded wildcards (...) not allowed in '%path%'."};
    // clang-format on
};
