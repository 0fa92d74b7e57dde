// The smaller services of a file-argument bundle: ChangeView limits and
// read-only marks, explicit revision lists, the committed-change snapshot
// of lockless reads with its label locks, and case-variant patterns.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

constexpr int LocalDepotType = 0;
constexpr int StreamDepotType = 3;

// Accepts depot types 0 and 3. Without services no depot can be looked up, so the answer is false
// and SetRevList refuses the argument.
bool IsLocalDepot(DmServices *s, const StrPtr &path) {
    if (!s) return false;
    const DmrDepot *d = s->FindDepot(path);
    return d && (d->DPtype == LocalDepotType || d->DPtype == StreamDepotType);
}

void MustBeLocal(Error *e, const StrPtr &path) { e->Set(MsgFileArgs::MustBeLocalDepot) << path; }

// The change text of a change-map right side: the part before its first
// "/".
StrRef ChangeText(const StrPtr &right) {
    const char *slash = (const char *)memchr(right.Text(), '/', (size_t)right.Length());
    // "1200//depot/a/..." gives "1200"; a text without a slash, such as "now", is returned whole.
    return StrRef(right.Text(), slash ? (int)(slash - right.Text()) : right.Length());
}

// Sort, Uniq and Search on the revision list must all use this same mode, or a search could miss
// rows ordered under another case rule.
int CaseFoldMode() { return StrPtr::CaseFolds() ? 2 : 0; }

}   // namespace

// --- ChangeView maps -------------------------------------------------------------

ViewMap *DmFileArgs::DepotChangeMap() {
    if (depotChangeMapBuilt) return depotChangeMap.get();
    // Returns before the built flag is set, so a call made while the change map is still empty
    // does not stop a later call from building the map.
    if (!changeMap->Count()) return nullptr;
    depotChangeMapBuilt = 1;
    depotChangeMap = std::make_unique<ViewMap>();
    StrBuf prefix;
    if (caller && caller->HasClient()) prefix << "//" << caller->client.DOname << "/";
    for (int i = changeMap->Count() - 1; i >= 0; i--) {
        ViewMapEntry *line = changeMap->GetEntry(i);
        const StrPtr &left = line->Half(LHS).Text();
        const StrPtr &right = line->Half(RHS).Text();
        // A line whose left side is not under the client's "//name/" prefix is copied as it
        // stands. With no client the prefix is empty and every line is copied.
        if (prefix.IsEmpty() || StrPtr::SCompareN(prefix, left)) {
            depotChangeMap->Insert(left, right, line->Type());
            continue;
        }
        StrBuf depot;
        // A client-syntax left side is turned into its depot path through the client view; a line
        // the view does not map is left out.
        if (!clientMap->Translate(RHS, left, depot)) continue;
        // The right side has to name the same path as the new left side, because ChangeMapLimit
        // splits it again. "1200//ws/a/..." becomes "1200//depot/a/..." when the view maps
        // //depot/a/... to //ws/a/....
        StrBuf newRight(ChangeText(right));
        newRight << depot;
        depotChangeMap->Insert(depot, newRight, line->Type());
    }
    return depotChangeMap.get();
}

bool ChangeMapLimit(const StrPtr &path, const StrPtr *second, int change, ViewMap &changeMap, int *limit,
                    StrBuf *limitText, int &slot, Error *e) {
    // An empty map returns before limit, limitText or slot is written, so a caller that reads them
    // must set them beforehand.
    if (!changeMap.Count()) return true;
    StrBuf t1, t2;
    ViewMapEntry *l1 = changeMap.Translate(LHS, path, t1);
    ViewMapEntry *l2 = second ? changeMap.Translate(LHS, *second, t2) : nullptr;
    if (!l1 && !l2) {
        if (limit) *limit = -1;
        if (limitText) limitText->Clear();
        slot = -1;
        return true;
    }
    // When both paths match, the line with the higher slot decides, and a tie goes to the second
    // path.
    const bool useSecond = l2 && (!l1 || l2->Slot() >= l1->Slot());
    const StrBuf &translation = useSecond ? t2 : t1;
    slot = useSecond ? l2->Slot() : l1->Slot();

    const StrRef text = ChangeText(translation);
    int limitChange = 0;
    if (text == "now") {
        limitChange = -2;
    } else {
        Error parse;
        DmvParseChange(limitChange, text, &parse);
        // This false comes with e set, while a change beyond the limit gives false without an
        // error; callers have to test e to tell them apart. The slot is already filled in here,
        // but limit and limitText are not.
        if (parse.Test()) {
            e->Set(MsgFileArgs::ChangeViewNotChange) << translation;
            return false;
        }
    }
    if (limit) *limit = limitChange;
    if (limitText) {
        // What follows the change text is the path, so "1200//depot/a/b.c" is reported as
        // "//depot/a/b.c@1200".
        limitText->Set(StrRef(translation.Text() + text.Length(), translation.Length() - text.Length()));
        *limitText << "@" << DmvFmtChange(limitChange);
    }
    // "now" and 0 set no bound. With a limit of 1200, change 1200 passes and 1201 does not.
    return limitChange == -2 || limitChange == 0 || limitChange >= change;
}

int DmFileArgs::ReadOnlyMark(const StrPtr &depotFile, const StrPtr &clientFile, int allMarks) {
    ViewMap *map = readOnlyMap.get();
    // Under the tunable, a caller that does not ask for all marks gets a filtered copy of the map
    // without the "@" lines. The copy is built on first use and kept for later calls.
    if (!allMarks && Tunables::Get(TN_DM_CHANGEVIEW_OPENABLE)) {
        if (!openableReadOnlyMap) {
            openableReadOnlyMap = std::make_unique<ViewMap>();
            for (int i = readOnlyMap->Count() - 1; i >= 0; i--) {
                ViewMapEntry *line = readOnlyMap->GetEntry(i);
                const StrPtr &right = line->Half(RHS).Text();
                if (right.Length() && right[0] == '@') continue;
                openableReadOnlyMap->Insert(line->Half(LHS).Text(), right, line->Type());
            }
        }
        map = openableReadOnlyMap.get();
    }
    if (!map->Count()) return 0;

    // The map is in client syntax (left the client pattern, right the
    // mark); a client file is looked up first, the depot file after.
    StrBuf mark;
    ViewMapEntry *line = map->Check(LHS, clientFile);
    if (!line) line = map->Check(LHS, depotFile);
    if (line) mark.Set(line->Half(RHS).Text());
    if (mark.IsEmpty()) {
        // With no mark found by left side, the file is tried as a right side of the form
        // "@//ws/a/b.c"; a match there makes the result "@".
        StrBuf probe("@"), left;
        probe << clientFile;
        if (map->Translate(RHS, probe, left)) mark = probe;
    }
    return mark.IsEmpty() ? 0 : mark[0];
}

// --- Explicit revision lists -------------------------------------------------------

void DmFileArgs::SetRevList(int &argc, StrPtr *&argv, Error *e) {
    DbRecord layout;
    const int fileCol = layout.PlaceField(DmvTypeFile::Get(), "LLfile");
    const int revCol = layout.PlaceField(DmvTypeRev::Get(), "LLrev");
    revList = std::make_unique<DbArray>(layout);
    void *row = revList->NewRecord();
    for (int i = 0; i < argc && argv; i++) {
        StrBuf checked;
        DmvSetPathRev(checked, argv[i], e);
        if (e->Test()) break;
        const char *hash = (const char *)memchr(checked.Text(), '#', (size_t)checked.Length());
        const StrRef file(checked.Text(), hash ? (int)(hash - checked.Text()) : checked.Length());
        if (!IsLocalDepot(services, file)) {
            MustBeLocal(e, argv[i]);
            break;
        }
        int rev = 0;
        // For "//depot/a#12" the file part has 9 of the 12 characters, leaving 2 for the revision
        // after the "#". An argument without "#" keeps revision 0.
        if (hash) DmvParseRev(rev, StrRef(hash + 1, checked.Length() - file.Length() - 1), e);
        if (e->Test()) break;
        layout.Field(fileCol).type->GetStrBuf(layout.Value(row, fileCol))->Set(file);
        layout.Field(revCol).type->SetInt(layout.Value(row, revCol), rev);
        revList->New(row);
    }
    revList->FreeRecord(row);
    // On an error argc and argv stay as they were, and the list is left unsorted with the rows
    // read so far, so it must not be searched.
    if (e->Test()) return;

    DbRecord order, fileOnly;
    // Descending revisions put the highest first for each file, and Uniq then compares the file
    // alone. Revisions 3, 7 and 5 of one file sort as 7, 5, 3 and leave 7.
    order.SetOrder(*revList, "LLfile,LLrev=d");
    fileOnly.SetOrder(*revList, "LLfile");
    revList->Sort(order, CaseFoldMode());
    revList->Uniq(&fileOnly, CaseFoldMode());
    argc = 1;
    argv = nullptr;
}

bool DmFileArgs::InRevList(const StrPtr &depotFile) const {
    if (!revList || !revList->Count()) return false;
    void *key = revList->NewRecord();
    revList->Field(0).type->GetStrBuf(revList->Value(key, 0))->Set(depotFile);
    // Revisions sort downwards, so the largest possible one places the key ahead of the file's own
    // row, whatever revision that row holds.
    revList->Field(1).type->SetInt(revList->Value(key, 1), INT32_MAX);
    const int i = revList->Search(key, revList->SortOrder(), CaseFoldMode());
    revList->FreeRecord(key);
    const void *row = revList->Get(i);
    if (!row) return false;
    const StrBuf *file = revList->Field(0).type->GetStrBuf(const_cast<void *>(revList->Value(row, 0)));
    // The search can land on a neighbouring file's row when this file is not listed, so the name
    // is compared before answering.
    return file && !StrPtr::SCompare(*file, depotFile);
}

// --- Snapshots for lockless reads ------------------------------------------------------

int DmFileArgs::MaxCommitChange(Error *e) {
    // Zero means not read yet. Once a nonzero change is held, every later call returns it, which
    // keeps the command on one snapshot while other changes commit. Below peeking level 2 nothing
    // is read.
    if (maxCommitChange) return maxCommitChange;
    if (Tunables::Get(TN_DB_PEEKING) >= 2 && dm) dm->GetMaxCommitChange(maxCommitChange, e);
    return maxCommitChange;
}

void DmFileArgs::CopyMaxCommitChange(const DmFileArgs &other) {
    // Sharing the other bundle's value makes both read at the same snapshot. If the other has not
    // read one, zero is copied and this bundle reads its own on demand.
    if (Tunables::Get(TN_DB_PEEKING) >= 2) maxCommitChange = other.maxCommitChange;
}

void DmFileArgs::LockLabels(EntityLocks *locks, Error *e) {
    if (!locks || Tunables::Get(TN_DB_PEEKING) < 2) return;
    StrArray names;
    for (int i = 0; i < limits.Count(); i++) {
        const DmRevLimit *l = limits.Get(i);
        // The limits must be parsed before this call. The stored label name is preferred to the
        // typed one when the label's row is known.
        if (l->kind == DmRevLimit::Label) names.Put(l->labelKey ? (const StrPtr &)l->labelKey->LAname : l->name);
    }
    // Taking the locks in sorted order keeps two commands that name the same labels in different
    // orders from deadlocking.
    names.Sort(StrPtr::CaseFolds());
    static const StrRef kind("labelEntity");
    // The first failure ends the loop, and locks already taken are not released here.
    for (int i = 0; i < names.Count() && !e->Test(); i++) locks->Lock(kind, *names.Get(i), 0, e);
}

// --- Case-variant patterns ------------------------------------------------------------
