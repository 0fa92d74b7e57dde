#include "schema/vocabactions.h"

#include "schema/dmvwords.h"

namespace {

const char *const actions[] = {"add",   "edit",        "delete",   "branch",  "integrate", "import",
                               "purge", "move/delete", "move/add", "archive", nullptr};

const char *const hows[] = {
    // clang-format off
    "merge from",  "merge into",  "branch from", "branch into", "copy from",  "copy into",
    "ignored",     "ignored by",  "delete from", "delete into", "edit into",  "add into",
    "edit from",   "add from",    "moved from",  "moved into",  "ignored",    "ignored by",
    "ignored",     "ignored by",  "branch from", "delete into", "undid",      "undone by",
    "moved from/undid", "moved into/undone",
    // clang-format on
};
constexpr DmIntegHow reverseHows[DmIntegHowCount] = {
    // clang-format off
    HowMergeInto,    HowMergeFrom,       HowBranchInto,   HowBranchFrom,    HowCopyInto,        HowCopyFrom,
    HowIgnoredBy,    HowIgnored,         HowDeleteInto,   HowDeleteFrom,    HowEditFrom,        HowAddFrom,
    HowEditInto,     HowAddInto,         HowMovedInto,    HowMovedFrom,     HowIgnoredByDelete, HowIgnoredDelete,
    HowIgnoredByOther, HowIgnoredOther,  HowDeleteInto2,  HowBranchFrom2,   HowUndoneBy,        HowUndid,
    HowMovedIntoUndone, HowMovedFromUndid,
    // clang-format on
};

// Only four positions hold words; the rest match nothing.
const char *const resolveResults[] = {
    "merged", "", "", "", "theirs", "", "yours", "", "", "", "", "", "edit",  "",
    "",       "", "", "", "",       "", "",      "", "", "", "", "", nullptr,
};

const char *const resolveTypes[] = {"content", "filetype", "branch", "delete", "move", "attributes", "charset"};
const char *const jobStatus[] = {"open", "closed", "suspended"};
const char *const fixStatus[] = {"closed", "ignore", "(default)", "same"};

enum { R_MERGED = 0, R_THEIRS = 4, R_YOURS = 6, R_EDIT = 12 };

}   // namespace

void DmvParseAction(DmAction &target, const StrPtr &text, Error *e) {
    // The word's place in the list is the stored code.
    target = static_cast<DmAction>(DmvLookupWord(text, actions, "action", e));
}

StrPtr &DmvFmtAction(DmAction a, int level) {
    if (a > ActArchive) return DmvSlots::Wrap("invalid");
    if (level <= 0 && a == ActMoveDelete) a = ActDelete;
    if (level <= 0 && a == ActMoveAdd) a = ActAdd;
    if (level < 2 && a == ActArchive) a = ActPurge;
    return DmvSlots::Wrap(actions[a]);
}

DmIntegHow DmIntegHowReverse(DmIntegHow how) { return how < DmIntegHowCount ? reverseHows[how] : how; }

StrPtr &DmvFmtIntegHow(DmIntegHow how, int level) {
    if (how >= DmIntegHowCount) return DmvSlots::Wrap("invalid");
    if (level < 2) {
        if (how == HowUndid) how = HowIgnored;
        else if (how == HowUndoneBy) how = HowIgnoredBy;
        else if (how == HowMovedFromUndid) how = HowMovedFrom;
        else if (how == HowMovedIntoUndone) how = HowMovedInto;
    }
    if (level <= 0) {
        if (how == HowMovedFrom) how = HowAddFrom;
        else if (how == HowMovedInto) how = HowAddInto;
    }
    return DmvSlots::Wrap(hows[how]);
}

void DmvParseResolveResult(int &target, const StrPtr &text, Error *e) {
    // The empty positions must not match an empty text.
    if (text.IsEmpty()) {
        static const char *const none[] = {nullptr};
        target = DmvLookupWord(text, none, "how", e);
        return;
    }
    target = DmvLookupWord(text, resolveResults, "how", e);
}

StrPtr &FmtResolveType(int i) { return DmvSlots::Wrap(i >= 0 && i < 7 ? resolveTypes[i] : "invalid"); }
StrPtr &FmtJobStatus(int v) { return DmvSlots::Wrap(v >= 0 && v < 3 ? jobStatus[v] : "invalid"); }

void IntegHowCombine(DmIntegHow &how, int result) {
    if (how == HowMovedFrom) return;
    if (result == R_MERGED) {
        if (how != HowEditFrom) how = HowMergeFrom;
        return;
    }
    // Theirs and edit take the how of the same number (copy from, edit
    // from); so does a result outside the four, as it always has.
    if (result != R_YOURS) how = static_cast<DmIntegHow>(result);
}

bool IntegHowRecord(DmIntegHow &how, int result, const StrPtr *text) {
    const DmIntegHow was = how;
    if (how == HowMovedFrom) return false;
    if (how == HowMovedFromUndid) {
        if (result == R_THEIRS) how = HowMovedFrom;
        return how != was;
    }
    if (result == R_THEIRS) {
        if (!text || *text == "yes") {
            how = HowIgnored;
            return how != was;
        }
        if (!(*text == "theirs")) return false;
        result = R_MERGED;
    }
    if (result == R_MERGED) {
        if (how == HowBranchFrom) how = HowAddFrom;
        else if (how == HowCopyFrom) how = HowMergeFrom;
    } else if (result == R_EDIT) {
        if (how == HowBranchFrom) how = HowAddFrom;
        else if (how != HowIgnored && how != HowUndid) how = HowEditFrom;
    }
    return how != was;
}

bool IntegHowUndo(DmIntegHow &how, int result) {
    const DmIntegHow was = how;
    if (result == R_THEIRS && how == HowIgnored) how = HowMergeFrom;
    else if (result == R_YOURS && how == HowCopyFrom) how = HowMergeFrom;
    else if (result == R_MERGED && (how == HowCopyFrom || how == HowIgnored)) how = HowMergeFrom;
    return how != was;
}
