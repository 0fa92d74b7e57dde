// Messages of reconcile, clean and status.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Constants for previews, for files refreshed, deleted or added in the workspace, and for notes
// about a file. The counts given to ErrorOf cover real values only, so SyncBeforeSubmit has 2
// although four %...% marks appear in its text.
struct MsgDmReconcile {
    // clang-format off
    static constexpr ErrorId PreviewOpen = {ErrorOf(MsgGroup::Dm, 90, E_INFO, EV_NONE, 4),
        "%localfile% - reconcile to %action% %depotFile%%workRev%"};
    static constexpr ErrorId Refreshing = {ErrorOf(MsgGroup::Dm, 91, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - refreshing %localPath%"};
    static constexpr ErrorId DeletedAs = {ErrorOf(MsgGroup::Dm, 92, E_INFO, EV_NONE, 3),
        "%depotFile%%haveRev% - deleted as %localPath%"};
    static constexpr ErrorId AddedAs = {ErrorOf(MsgGroup::Dm, 93, E_INFO, EV_NONE, 3),
        "%depotFile%%depotRev% - added as %localPath%"};
    // The values of PreviewOpen with the changelist put in second place, hence 5 instead of 4.
    static constexpr ErrorId SubmitChange = {ErrorOf(MsgGroup::Dm, 94, E_INFO, EV_NONE, 5),
        "%localfile% - submit change %change% to %action% %depotFile%%workRev%"};
    // The bracket holds two openings, one with the argument and one without: "a.c - no file(s)" or
    // "No file(s)".
    static constexpr ErrorId NoFiles = {ErrorOf(MsgGroup::Dm, 95, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) to reconcile."};
    static constexpr ErrorId SyncBeforeSubmit = {ErrorOf(MsgGroup::Dm, 96, E_INFO, 1, 2),
        "%depotFile% - must %'sync'%/%'resolve'% %workRev% before submitting"};
    static constexpr ErrorId MoveHow = {ErrorOf(MsgGroup::Dm, 97, E_INFO, 1, 3),
        "%how% %fromFile%%fromRev%"};
    // clang-format on
};
