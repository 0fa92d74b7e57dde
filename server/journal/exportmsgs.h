// Messages of the export and journaldbchecksums commands.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Each id is built from a group, a number in that group, a severity, a generic code and the count
// of arguments its text takes. The count must agree with the named parts: NoCheckpoint has
// %number% and 1, while NeedNumber has 0, because %'-j'% is quoted literal text and takes no
// argument.
struct MsgExport {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Replica, 400, E_FAILED, EV_USAGE, 0),
        "Usage: %'export [ -f -r -F <filter> -j <journal> -c <checkpoint> -l <lines> -J <prefix> -T <tableexcludelist> -P <filterpattern>]'%"};
    static constexpr ErrorId NeedNumber = {ErrorOf(MsgGroup::Replica, 401, E_FAILED, EV_ADMIN, 0),
        "A journal or checkpoint number is required (%'-j'% or %'-c'%)"};
    static constexpr ErrorId NoCheckpoint = {ErrorOf(MsgGroup::Replica, 402, E_FAILED, EV_ADMIN, 1),
        "Checkpoint %number% is not available"};
    static constexpr ErrorId NoJournal = {ErrorOf(MsgGroup::Replica, 403, E_FAILED, EV_ADMIN, 1),
        "Journal %number% is not available"};
    static constexpr ErrorId JournalingOff = {ErrorOf(MsgGroup::Replica, 404, E_FAILED, EV_ADMIN, 0),
        "The current journal may not be exported because journaling is disabled."};
    static constexpr ErrorId PrefixOutsideRoot = {ErrorOf(MsgGroup::Replica, 405, E_FAILED, EV_ILLEGAL, 1),
        "Journal prefix '%prefix%' must be a path under the server root."};
    // clang-format on
};

// Usage follows on from the Replica numbers of MsgExport, which end at 405; the other ids are
// numbered in Dvcs, from 140 to 143. A new id needs a number that is free in its own group.
struct MsgJnlChecksums {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Replica, 406, E_FAILED, EV_USAGE, 0),
        "Usage: %'journaldbchecksums [ -s -b batchsize -c change -l level -u file -t includelist -T excludelist -v version -z ]'%"};
    static constexpr ErrorId NotSubmitted = {ErrorOf(MsgGroup::Dvcs, 140, E_FAILED, EV_USAGE, 1),
        "Change %changeNum% is not a submitted change."};
    static constexpr ErrorId FileOutsideRoot = {ErrorOf(MsgGroup::Dvcs, 141, E_FAILED, EV_ILLEGAL, 1),
        "File '%file%' must be a path under the server root."};
    // The six arguments are table, result, when, tableVersion, expected and actual. The severity
    // is the same for every outcome, so only %result% tells them apart.
    static constexpr ErrorId TableResult = {ErrorOf(MsgGroup::Dvcs, 142, E_INFO, EV_NONE, 6),
        "Table %table% checksums %result%. %when% version %tableVersion%: expected %expected%, actual %actual%."};
    static constexpr ErrorId NoteFailed = {ErrorOf(MsgGroup::Dvcs, 143, E_FAILED, EV_FAULT, 1),
        "Error while processing journal note of type %noteType%."};
    // clang-format on
};
