// Messages of the add, edit and delete commands and their acknowledgement.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Gathers outcomes of very different weight for opening files, from E_INFO notes through the
// E_WARN for an empty match to an E_FATAL fault, so callers can act on severity alone.
struct MsgUserOpen {
    // clang-format off
    static constexpr ErrorId NoSuchFiles = {ErrorOf(MsgGroup::Dm, 375, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    static constexpr ErrorId CantActionFile = {ErrorOf(MsgGroup::Server, 351, E_FATAL, EV_FAULT, 2),
        "%depotFile% - can't %action% file!"};
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Server, 352, E_FAILED, EV_USAGE, 0),
        "Usage: %'add/edit/delete [-c changelist#] [ -d -f -I -k -n -v ] [-t type] [--remote=rmt] files...'%"};
    // A narrower form than Usage: edit, -k and --remote are left out.
    static constexpr ErrorId AddUsage = {ErrorOf(MsgGroup::Server, 353, E_FAILED, EV_USAGE, 0),
        "Usage: %'add/delete [-c changelist#] [ -d -f -I -n -v ] [-t type] files...'%"};
    static constexpr ErrorId ReadonlyClient = {ErrorOf(MsgGroup::Server, 354, E_FAILED, EV_USAGE, 0),
        "Client of type '%'readonly'%' cannot modify files."};
    // An E_INFO note, so code looking for E_WARN or worse passes over it. The two arguments are
    // the file and %workRev%; sync and resolve are literal words.
    static constexpr ErrorId SyncBeforeSubmit = {ErrorOf(MsgGroup::Server, 355, E_INFO, 1, 2),
        "%depotFile% - must %'sync'%/%'resolve'% %workRev% before submitting"};
    static constexpr ErrorId NoOpenData = {ErrorOf(MsgGroup::Server, 356, E_FAILED, EV_FAULT, 1),
        "%handle%: no such handle!"};
    static constexpr ErrorId ResolveSkipped = {ErrorOf(MsgGroup::Server, 377, E_INFO, EV_NONE, 1),
        "%toFile% - resolve skipped."};
    // clang-format on
};
