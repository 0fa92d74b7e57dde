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
constexpr int HowCount = 26;

// Only four positions hold words; the rest match nothing.
const char *const resolveResults[] = {
    "merged", "", "", "", "theirs", "", "yours", "", "", "", "", "", "edit",  "",
    "",       "", "", "", "",       "", "",      "", "", "", "", "", nullptr,
};

const char *const resolveTypes[] = {"content", "filetype", "branch", "delete", "move", "attributes", "charset"};
const char *const jobStatus[] = {"open", "closed", "suspended"};
const char *const fixStatus[] = {"closed", "ignore", "(default)", "same"};

enum {
    MERGE_FROM = 0,
    BRANCH_FROM = 2,
    COPY_FROM = 4,
    IGNORED = 6,
    EDIT_FROM = 12,
    ADD_FROM = 13,
    MOVED_FROM = 14,
    UNDID = 22,
    MOVED_FROM_UNDID = 24,
};
enum { R_MERGED = 0, R_THEIRS = 4, R_YOURS = 6, R_EDIT = 12 };

}   // namespace

void DmvParseAction(int &target, const StrPtr &text, Error *e) { target = DmvLookupWord(text, actions, "action", e); }

StrPtr &DmvFmtAction(int a, int level) {
    if (a < 0 || a > 9) return DmvSlots::Wrap("invalid");
    if (level <= 0 && a == 7) a = 2;
    if (level <= 0 && a == 8) a = 0;
    if (level < 2 && a == 9) a = 6;
    return DmvSlots::Wrap(actions[a]);
}

StrPtr &DmvFmtIntegHow(int how, int level) {
    if (how < 0 || how >= HowCount) return DmvSlots::Wrap("invalid");
    if (level < 2) {
        if (how == 22 || how == 23) how -= 16;
        else if (how == 24 || how == 25) how -= 10;
    }
    if (level <= 0) {
        if (how == 14) how = 13;
        else if (how == 15) how = 11;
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

void IntegHowCombine(int &how, int result) {
    if (how == MOVED_FROM) return;
    if (result == R_MERGED) {
        if (how != EDIT_FROM) how = MERGE_FROM;
        return;
    }
    if (result != R_YOURS) how = result;
}

bool IntegHowRecord(int &how, int result, const StrPtr *text) {
    int was = how;
    if (how == MOVED_FROM) return false;
    if (how == MOVED_FROM_UNDID) {
        if (result == R_THEIRS) how = MOVED_FROM;
        return how != was;
    }
    if (result == R_THEIRS) {
        if (!text || *text == "yes") {
            how = IGNORED;
            return how != was;
        }
        if (!(*text == "theirs")) return false;
        result = R_MERGED;
    }
    if (result == R_MERGED) {
        if (how == BRANCH_FROM) how = ADD_FROM;
        else if (how == COPY_FROM) how = MERGE_FROM;
    } else if (result == R_EDIT) {
        if (how == BRANCH_FROM) how = ADD_FROM;
        else if (how != IGNORED && how != UNDID) how = EDIT_FROM;
    }
    return how != was;
}

bool IntegHowUndo(int &how, int result) {
    int was = how;
    if (result == R_THEIRS && how == IGNORED) how = MERGE_FROM;
    else if (result == R_YOURS && how == COPY_FROM) how = MERGE_FROM;
    else if (result == R_MERGED && (how == COPY_FROM || how == IGNORED)) how = MERGE_FROM;
    return how != was;
}
