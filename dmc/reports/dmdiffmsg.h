// Messages of the diff and diff2 queries.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Fixed texts and severities for the headers, the pair results and the empty outcomes of comparing
// files. Each id joins a number of the Dm group, used once in this struct, to a format whose
// %name% parameters the caller fills in. The last number given to ErrorOf equals the count of
// different names in the format, so the two must change together. Headers and results are
// informational; outcomes with nothing to show are warnings of the empty kind.
struct MsgDmDiff {
    // clang-format off
    static constexpr ErrorId Header = {ErrorOf(MsgGroup::Dm, 42, E_INFO, EV_NONE, 4),
        "==== %depotFile%%depotRev% - %localPath% ====[ (%type%)]"};
    // The usual two-line unified header: a tab ends each path, so that a patch tool can tell it
    // from the date.
    static constexpr ErrorId UnifiedHeader = {ErrorOf(MsgGroup::Dm, 43, E_INFO, EV_NONE, 4),
        "--- %depotFile%\t%depotDate%\n+++ %depotFile2%\t%depotDate2%"};
    static constexpr ErrorId NotOpenedForEdit = {ErrorOf(MsgGroup::Dm, 44, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] not opened for edit."};
    static constexpr ErrorId NoneResolved = {ErrorOf(MsgGroup::Dm, 45, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) resolved."};
    static constexpr ErrorId LeftOnly = {ErrorOf(MsgGroup::Dm, 46, E_INFO, EV_NONE, 2),
        "==== %depotFile%%depotRev% - <none> ==="};
    static constexpr ErrorId RightOnly = {ErrorOf(MsgGroup::Dm, 47, E_INFO, EV_NONE, 2),
        "==== <none> - %depotFile%%depotRev% ===="};
    static constexpr ErrorId RightOnlyOld = {ErrorOf(MsgGroup::Dm, 48, E_INFO, EV_NONE, 2),
        "==== < none > - %depotFile%%depotRev% ===="};
    // Takes the same six parameters as PairTypes and PairIdentical; only the closing word tells
    // the outcome.
    static constexpr ErrorId PairContent = {ErrorOf(MsgGroup::Dm, 50, E_INFO, EV_NONE, 6),
        "==== %depotFile%%depotRev% (%type%) - %depotFile2%%depotRev2% (%type2%) ==== content"};
    static constexpr ErrorId PairTypes = {ErrorOf(MsgGroup::Dm, 51, E_INFO, EV_NONE, 6),
        "==== %depotFile%%depotRev% (%type%) - %depotFile2%%depotRev2% (%type2%) ==== types"};
    static constexpr ErrorId PairIdentical = {ErrorOf(MsgGroup::Dm, 52, E_INFO, EV_NONE, 6),
        "==== %depotFile%%depotRev% (%type%) - %depotFile2%%depotRev2% (%type2%) ==== identical"};
    static constexpr ErrorId BinaryDiffer = {ErrorOf(MsgGroup::Dm, 53, E_INFO, EV_NONE, 4),
        "Binary files %depotFile%%depotRev% and %depotFile2%%depotRev2% differ"};
    static constexpr ErrorId NoDiffering = {ErrorOf(MsgGroup::Dm, 54, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] differing files."};
    static constexpr ErrorId NoFilesToDiff = {ErrorOf(MsgGroup::Dm, 55, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] file(s) to diff."};
    // clang-format on
};
