// File actions, integration how-codes, resolve results and types, job
// status and fix-status words, and the how-code transitions of resolves.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

// The file actions as rows store them (type word "action"): one byte, as
// the row fields that hold them. Plain enums: a code still reads as its
// number, but no number becomes a code without a cast.
enum DmAction : uint8_t {
    ActAdd = 0,
    ActEdit = 1,
    ActDelete = 2,
    ActBranch = 3,
    ActInteg = 4,
    ActImport = 5,
    ActPurge = 6,
    ActMoveDelete = 7,
    ActMoveAdd = 8,
    ActArchive = 9,
};

// The integration how-codes as resolve and integration rows store them
// (type word "integhow"): each "from" code is even and its "into"
// counterpart the odd code after it; 16-21 print as 6, 7 and 2, 9 do but
// are told apart by the engines.
enum DmIntegHow : uint8_t {
    HowMergeFrom = 0,
    HowMergeInto = 1,
    HowBranchFrom = 2,
    HowBranchInto = 3,
    HowCopyFrom = 4,
    HowCopyInto = 5,
    HowIgnored = 6,
    HowIgnoredBy = 7,
    HowDeleteFrom = 8,
    HowDeleteInto = 9,
    HowEditInto = 10,
    HowAddInto = 11,
    HowEditFrom = 12,
    HowAddFrom = 13,
    HowMovedFrom = 14,
    HowMovedInto = 15,
    HowIgnoredDelete = 16,
    HowIgnoredByDelete = 17,
    HowIgnoredOther = 18,
    HowIgnoredByOther = 19,
    HowBranchFrom2 = 20,
    HowDeleteInto2 = 21,
    HowUndid = 22,
    HowUndoneBy = 23,
    HowMovedFromUndid = 24,
    HowMovedIntoUndone = 25,
    // Not an integration: marks a shelf's reference row in db.resolve.
    HowShelfRef = 26,
};

// Whether an action leaves the file without content at its revision:
// delete, purge, move/delete and archive.
inline bool DmActionDeletes(DmAction action) {
    return action == ActDelete || action == ActPurge || action == ActMoveDelete || action == ActArchive;
}

// Whether an action starts a file, or starts it again after a deleted
// head: add, branch, import and move/add.
inline bool DmActionAdds(DmAction action) {
    return action == ActAdd || action == ActBranch || action == ActImport || action == ActMoveAdd;
}

// Whether an action is a half of a move: move/delete or move/add.
inline bool DmActionMoves(DmAction action) { return action == ActMoveDelete || action == ActMoveAdd; }

// The how-codes an integration row may hold: those below the shelf mark.
inline constexpr int DmIntegHowCount = HowShelfRef;

// The how of the same integration seen from the other file (a how out of
// range is its own reverse).
DmIntegHow DmIntegHowReverse(DmIntegHow how);

// Whether a row's how code is a "from" code: the integrated file took
// content from the row's other file.
inline bool DmIntegHowIsFrom(DmIntegHow how) {
    switch (how) {
    case HowMergeFrom:
    case HowBranchFrom:
    case HowCopyFrom:
    case HowDeleteFrom:
    case HowEditFrom:
    case HowAddFrom:
    case HowMovedFrom:
    case HowBranchFrom2:
    case HowMovedFromUndid: return true;
    default: return false;
    }
}

// Actions 0-9 (type word "action").
void DmvParseAction(DmAction &target, const StrPtr &text, Error *e);
// The word a client of the given level sees: level 0 and below see the
// move actions as "delete" and "add", below level 2 "archive" as "purge".
StrPtr &DmvFmtAction(DmAction action, int clientLevel);

// How-codes 0-25 as phrases; below level 2 the undo codes fold into
// "ignored" and "moved", at 0 and below "moved" into "add".
StrPtr &DmvFmtIntegHow(DmIntegHow how, int clientLevel);
// Resolve results "merged" 0, "theirs" 4, "yours" 6, "edit" 12 (type word
// "how").
void DmvParseResolveResult(int &target, const StrPtr &text, Error *e);

// Resolve types by index ("content" ... "charset").
StrPtr &FmtResolveType(int index);
// Job status "open", "closed", "suspended"; "invalid" else.
StrPtr &FmtJobStatus(int v);

// How-code transitions of a resolve record.
void IntegHowCombine(DmIntegHow &how, int result);
bool IntegHowRecord(DmIntegHow &how, int result, const StrPtr *text = nullptr);
bool IntegHowUndo(DmIntegHow &how, int result);
