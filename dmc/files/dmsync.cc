/*
 * Turns an argument into an ordered list of per-file sync results. The constructor reads the
 * client's have and opened rows, then the head revisions and the heads of moved files' sources,
 * and merges them by client path; Decide picks an action for each path and AddResult builds the
 * row with its new have record and resolves. Later steps patch these rows in place by index, so
 * their order is fixed once the join is done. Next and NextToCheck walk the rows with one shared
 * cursor, and the marking methods turn a row's action into a variant of it.
 */
#include "dmc/files/dmsync.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/msgdmsync.h"
#include "dmc/integ/dmintegopen.h"
#include "dmc/submit/dmsubmit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// One side of the join on client path: taken as it comes when its paths
// come sorted, else through its indexes sorted.
struct JoinSide {
    std::vector<int> order;   // empty: the rows in their own order
    size_t at = 0, count = 0;
    int Index() const { return order.empty() ? (int)at : order[at]; }
    bool More() const { return at < count; }
};

// Equal neighbours count as sorted, since just a descent such as a, c, b breaks the order; that
// example yields the indexes 0, 2, 1. keep is consulted only on the sorting path, so a caller that
// needs rows dropped has to pass inOrder false.
template <class PathOf, class KeepRow>
void Arrange(JoinSide &side, size_t rows, bool inOrder, PathOf path, KeepRow keep) {
    for (size_t i = 1; inOrder && i < rows; i++) inOrder = !(path((int)i) < path((int)i - 1));
    if (inOrder) {
        side.count = rows;
        return;
    }
    for (size_t i = 0; i < rows; i++)
        if (keep((int)i)) side.order.push_back((int)i);
    // Stable, so rows of one path keep their own order, on which Join's choice among them rests.
    std::stable_sort(side.order.begin(), side.order.end(), [&](int x, int y) { return path(x) < path(y); });
    side.count = side.order.size();
}

}   // namespace

DmSyncData::DmSyncData(DmFileArgs &fileArgs, const DmSyncSettings &settings, Error *e) : args(fileArgs), set(settings) {
    // What RevisionOf returns for a result without a revision: its callers read a delete of size
    // -1 instead of testing for null.
    noRevision.REaction = ActDelete;
    noRevision.REsize = -1;
    DmLimitRev &limits = args.Limits();
    DmRevLimit *first = limits.Get(0);
    // One limit that names a revision below 1 asks for no files at all. ReadHeads is then skipped,
    // so an unopened have row joins alone and can become a delete.
    const bool toNone = limits.Count() > 0 && !limits.HasRange() && first && first->kind == DmRevLimit::Revision &&
                        first->revKey.RErev < 1;
    // A listed file at #none is removed like any other.
    rangeOrList = limits.HasRange() || (set.list && !toNone) ? 1 : 0;
    ViewMap *limit = args.LimitMap();
    if (!limit || !limit->Count()) {
        emptyReason = limit ? limit->EmptyReason() : nullptr;
        return;
    }
    // The order matters: ReadHeads sizes its rows by the have rows, ReadMoveSources looks at the
    // opened rows, and Join needs all of them.
    ReadClientRows(e);
    if (e->Test()) return;
    args.LockLabels(set.locks, e);
    if (e->Test()) return;
    if (!toNone && !ReadHeads(limit, e)) return;
    if (!ReadMoveSources(e)) return;
    Join(MapRevisions(limit), e);
    if (e->Test()) return;

    // Comes before FollowMoves because it completes moved-from records in resolves by their
    // position, as the join left them.
    if (set.reopen) {
        ReopenMoved(e);
        if (e->Test()) return;
    }

    // Resolves whose source moved away follow the move.
    if (!resolves.empty()) {
        DmIntegOpen integ;
        integ.FollowMoves(&args, resolves, e);
        if (e->Test()) return;
    }
    ReadHaveProbes(e);
}

// The client's have and opened rows the argument reaches through the view
// and its have map, read first: under the client's entity lock they hold
// still and are read with peek locks.
void DmSyncData::ReadClientRows(Error *e) {
    Dm *dm = args.GetDm();
    const StrPtr &client = args.Caller()->ClientName();
    EntityLocks *locks = set.locks;
    const StrRef entity("clientEntity");
    if (locks) {
        locks->Lock(entity, client, 0, e);
        if (e->Test()) return;
    }
    // ignoreHave leaves opened empty as well as haveRows, so the join then sees revisions alone.
    if (!set.ignoreHave) {
        DbLockSet ls(dm->Env());
        std::unique_ptr<DbPipe> hp(DmOpenHavePipe(ls, args, 1, 1));
        std::unique_ptr<DbPipe> wp(DmOpenWorkingPipe(ls, args, 1, 1, -1));
        if (ls.Lock(e)) {
            // One row read into again and again: its buffers are reused.
            DmrHave h;
            while (hp->Fetch(&h, e)) {
                HaveRow k;
                k.cfile = texts.Keep(h.HAcfile);
                k.cfileLen = h.HAcfile.Length();
                k.dfile = texts.Keep(h.HAdfile);
                k.dfileLen = h.HAdfile.Length();
                k.rev = h.HArev;
                k.type = h.HAtype;
                k.time = h.HAtime;
                haveRows.push_back(k);
            }
            DmrWorking w;
            while (!e->Test() && wp->Fetch(&w, e)) {
                if (Same(w.WOclient, client)) opened.push_back(std::move(w));
                w = DmrWorking();
            }
        }
    }
    if (locks) {
        // The unlock runs after a failed read too, with its own Error so that the failure in e is
        // left alone.
        Error ue;
        locks->Unlock(entity, client, 0, &ue);
    }
}

bool DmSyncData::ReadHeads(ViewMap *limit, Error *e) {
    DbLockSet ls(args.GetDm()->Env());
    std::unique_ptr<DbPipe> newSide(DmOpenAccessPipe(ls, args, args, limit, 0, DMK_HEAD));
    if (!ls.Lock(e)) return false;
    // Mostly one head revision for each file the client has.
    revRows.reserve(haveRows.size() + 16);
    DmrRev r;
    while (newSide->Fetch(&r, e)) {
        RevRow k;
        // The archive file is mostly the depot file itself: kept once.
        const bool ownArchive = r.REafile == r.REdfile;
        // Keep lays the texts end to end with a zero byte after each, and RevisionFor walks them
        // in this same order.
        k.dfile = ownArchive ? texts.Keep({&r.REdfile, &r.REarev}) : texts.Keep({&r.REdfile, &r.REafile, &r.REarev});
        k.dfileLen = r.REdfile.Length();
        k.afileLen = ownArchive ? -1 : r.REafile.Length();
        k.arevLen = r.REarev.Length();
        k.rev = r.RErev;
        k.type = r.REtype;
        k.change = r.REchange;
        k.date = r.REdate;
        k.modtime = r.REmodtime;
        k.traitlot = r.REtraitlot;
        k.alazy = r.REalazy;
        k.atype = r.REatype;
        k.size = r.REsize;
        memcpy(k.digest, r.REdigest, sizeof k.digest);
        k.action = r.REaction;
        revRows.push_back(k);
    }
    if (e->Test()) return false;
    if (revRows.empty()) emptyReason = newSide->Reason(1);
    return true;
}

// The head revisions of the sources of files opened for move/add.
bool DmSyncData::ReadMoveSources(Error *e) {
    bool moves = false;
    for (const DmrWorking &w : opened) moves = moves || (w.WOaction == ActMoveAdd && !w.WOmfile.IsEmpty());
    if (!moves) return true;
    DbLockSet ls(args.GetDm()->Env());
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    for (const DmrWorking &w : opened) {
        if (w.WOaction != ActMoveAdd || w.WOmfile.IsEmpty() || sources.count(Key(w.WOmfile))) continue;
        for (const DmrRev &r : DmRowsUnder(rt, w.WOmfile, &DmrRev::REdfile, e)) {
            if (!Same(r.REdfile, w.WOmfile)) continue;
            auto it = sources.find(Key(w.WOmfile));
            // The highest revision is kept even if it is a delete; FollowSource turns that into
            // target 0. A source without revisions gets no entry and ends as SYNC_MOVED_MISSING.
            if (it == sources.end() || r.RErev > it->second.RErev) sources[Key(w.WOmfile)] = r;
        }
        if (e->Test()) return false;
    }
    return true;
}

// The revisions' client paths, kept with the other texts (the join hands
// them on as text): no allocation per path. False when some revision is
// outside the view (its rows are then not in path order).
bool DmSyncData::MapRevisions(ViewMap *limit) {
    StrBuf one;
    bool revsInOrder = true;
    for (RevRow &r : revRows) {
        one.Clear();
        if (!limit->Translate(0, RevDepot(r), one)) {
            // cfile stays null, which is how Join drops the row. The false result also forces
            // Arrange onto its sorting path, where that test is made.
            revsInOrder = false;
            continue;
        }
        r.cfile = texts.Keep(one);
        r.cfileLen = one.Length();
    }
    return revsInOrder;
}

// The join on client path, in the paths' byte order (the order of the
// results); no copy of a path is made. Stable: with overlay lines several
// depot files may map to one client path, and the first (the newest line)
// wins.
void DmSyncData::Join(bool revsInOrder, Error *e) {
    using Path = std::string_view;
    // The views point into texts and into opened, so nothing called from the join may change
    // WOcfile or resize opened.
    auto revPath = [&](int i) { return Path(revRows[(size_t)i].cfile, (size_t)revRows[(size_t)i].cfileLen); };
    auto havePath = [&](int i) { return Path(haveRows[(size_t)i].cfile, (size_t)haveRows[(size_t)i].cfileLen); };
    auto workPath = [&](int i) { return opened[(size_t)i].WOcfile.View(); };
    JoinSide revSide, haveSide, workSide;
    Arrange(revSide, revRows.size(), revsInOrder, revPath, [&](int i) { return revRows[(size_t)i].cfile != nullptr; });
    Arrange(haveSide, haveRows.size(), true, havePath, [](int) { return true; });
    Arrange(workSide, opened.size(), true, workPath, [](int) { return true; });

    // A merge of three sorted lists: each turn takes the least current path and consumes its rows
    // on all sides. Revisions at a and c with have rows at b and c give a with mask 1, b with mask
    // 2 and c with mask 3.
    while (revSide.More() || haveSide.More() || workSide.More()) {
        std::string_view cfile;
        bool any = false;
        auto least = [&](const JoinSide &side, auto path) {
            if (side.More() && (!any || path(side.Index()) < cfile)) {
                cfile = path(side.Index());
                any = true;
            }
        };
        least(revSide, revPath);
        least(haveSide, havePath);
        least(workSide, workPath);
        int rev = -1, have = -1, work = -1;
        if (revSide.More() && revPath(revSide.Index()) == cfile) {
            rev = revSide.Index();
            while (revSide.More() && revPath(revSide.Index()) == cfile) revSide.at++;
        }
        // Unlike for revisions, the last row of the path wins here and on the opened side.
        for (; haveSide.More() && havePath(haveSide.Index()) == cfile; haveSide.at++) have = haveSide.Index();
        for (; workSide.More() && workPath(workSide.Index()) == cfile; workSide.at++) work = workSide.Index();
        DecideJoined(StrRef(cfile.data(), (int)cfile.size()), rev, have, work, e);
        if (e->Test()) return;
    }
}

// One client path of the join, with the indexes of its revision, have and
// opened rows (-1 for none).
void DmSyncData::DecideJoined(const StrPtr &path, int rev, int have, int work, Error *e) {
    // Bit 1 is the revision, 2 the have row, 4 the opened row: a file opened and had but without a
    // revision is 6. Decide switches on this value.
    int mask = (rev >= 0 ? 1 : 0) | (have >= 0 ? 2 : 0) | (work >= 0 ? 4 : 0);
    // The file the client has at the head: most rows of most syncs.
    // Decided here as Decide would (no row) without making full rows.
    if (mask == 3 && !set.publish && !set.force) {
        const RevRow &r = revRows[(size_t)rev];
        const HaveRow &h = haveRows[(size_t)have];
        // Has to agree with case 3 of Decide, where the same conditions leave action at -1.
        if (!DmActionDeletes(r.action) && h.rev == r.rev && Same(HaveDepot(h), RevDepot(r))) return;
    }
    // A deleted file the client does not have is left alone.
    if (mask == 1 && !set.force && !(set.publish && rangeOrList) && DmActionDeletes(revRows[(size_t)rev].action))
        return;
    // RevisionFor appends to revisions before Decide knows whether a result comes of it, so the
    // size is noted here and restored below when none does.
    const size_t madeRevisions = revisions.size(), madeResults = results.size();
    // Both pointers hold just for this call: the next RevisionFor may move the vector, and the
    // next HaveOf overwrites its scratch row.
    Decide(mask, rev >= 0 ? RevisionFor(revRows[(size_t)rev]) : nullptr,
           have >= 0 ? HaveOf(haveRows[(size_t)have]) : nullptr, work >= 0 ? &opened[(size_t)work] : nullptr, path, e);
    // A revision no result names is not kept.
    if (results.size() == madeResults) revisions.resize(madeRevisions);
}

// The revisions the client has, where a decision compares content.
void DmSyncData::ReadHaveProbes(Error *e) {
    if (probes.empty()) return;
    DbLockSet ls(args.GetDm()->Env());
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const HaveProbe &p : probes) {
        for (const DmrRev &r : DmRowsUnder(rt, p.dfile, &DmrRev::REdfile, e)) {
            if (r.RErev != p.rev) continue;
            DmSyncResult &res = results[p.result];
            memcpy(res.haveDigest, r.REdigest, sizeof res.haveDigest);
            res.haveRevType = r.REtype;
            res.haveRevSize = r.REsize;
        }
        if (e->Test()) return;
    }
}

DmSyncData::~DmSyncData() = default;

// All parts go into one block, so they are contiguous and one pointer reaches them all: parts of 3
// and 5 bytes need 10. A new block leaves the older ones where they are, so returned pointers stay
// valid as the data grows.
const char *DmSyncData::Texts::Keep(std::initializer_list<const StrPtr *> parts) {
    size_t need = 0;
    for (const StrPtr *s : parts) need += (size_t)s->Length() + 1;
    if (need > left) {
        // Blocks large enough that a big workspace takes few of them.
        const size_t size = std::max(need, (size_t)256 * 1024);
        blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        next = blocks.back().get();
        left = size;
    }
    char *at = next;
    for (const StrPtr *s : parts) {
        memcpy(next, s->Text(), (size_t)s->Length());
        next += s->Length();
        *next++ = '\0';
    }
    left -= need;
    return at;
}

// Fills one shared row, so the result is good until the next call; AddResult copies what it keeps.
const DmrHave *DmSyncData::HaveOf(const HaveRow &k) {
    DmrHave &h = haveScratch;
    h.HAcfile.Set(HaveClient(k));
    h.HAdfile.Set(HaveDepot(k));
    h.HArev = k.rev;
    h.HAtype = k.type;
    h.HAtime = k.time;
    return &h;
}

const DmrRev *DmSyncData::RevisionFor(const RevRow &k) {
    // Every column of the row is carried: one more would change the size.
    static_assert(sizeof(DmrRev) == 112, "a revision column the flat row does not carry");
    DmrRev &r = revisions.emplace_back();
    // t steps over each text and its zero byte. With a depot file of 10 bytes and afileLen -1, the
    // archive revision begins at byte 11; otherwise the archive file lies there and comes first.
    const char *t = k.dfile;
    r.REdfile.Set(t, k.dfileLen);
    t += k.dfileLen + 1;
    if (k.afileLen < 0) {
        r.REafile.Set(k.dfile, k.dfileLen);
    } else {
        r.REafile.Set(t, k.afileLen);
        t += k.afileLen + 1;
    }
    r.REarev.Set(t, k.arevLen);
    r.RErev = k.rev;
    r.REtype = k.type;
    r.REaction = k.action;
    r.REchange = k.change;
    r.REdate = k.date;
    r.REmodtime = k.modtime;
    memcpy(r.REdigest, k.digest, sizeof r.REdigest);
    r.REsize = k.size;
    r.REtraitlot = k.traitlot;
    r.REalazy = k.alazy;
    r.REatype = k.atype;
    return &r;
}

// Picks the action for one path by which rows exist, with -1 for nothing to do. target is the
// revision the file should end at. SYNC_OPENED_RESOLVE is provisional and refined after the
// switch, also when FollowSource returned it.
void DmSyncData::Decide(int mask, const DmrRev *rev, const DmrHave *have, DmrWorking *work, const StrPtr &cfile,
                        Error *e) {
    const bool delLike = rev && DmActionDeletes(rev->REaction);
    int action = -1;
    int target = rev ? rev->RErev : 0;
    int movedIndex = -1;
    // The depot path the view now maps an opened file to.
    StrBuf newPath;
    bool isRemapped = false;
    if (work && (set.reopen || set.revList)) {
        bool mapped = args.LimitMap()->Translate(1, work->WOcfile, newPath) != nullptr;
        if (set.revList && !args.InRevList(mapped ? newPath : work->WOdfile)) return;
        isRemapped = set.reopen && mapped && !Same(newPath, work->WOdfile);
        // Copied before AddResult rewrites WOdfile, because ReopenMoved later looks files up by
        // their old depot path.
        if (isRemapped) remapped.push_back(*work);
    }
    const bool moveAdd = work && work->WOaction == ActMoveAdd && !work->WOmfile.IsEmpty();
    switch (mask) {
    case 1:
        if (delLike) {
            if ((set.publish && rangeOrList) || set.force) action = SYNC_DELETE;
        } else {
            action = SYNC_ADD;
        }
        break;
    case 2:
        // No revision was found for a file the client has. With a range or list this proves
        // nothing, since the file may just lie outside it, so the file stays.
        if (!rangeOrList && !set.publish && args.LimitLHS() && args.LimitLHS()->Check(0, have->HAdfile))
            action = SYNC_DELETE;
        break;
    case 3:
        // The order counts: a changed depot file is tested before the revision numbers, because
        // numbers of different files do not compare. A have revision of 5 with target 3 is an
        // update too.
        if (set.publish) action = SYNC_PUBLISH_SYNCED;
        else if (delLike) action = SYNC_DELETE;
        else if (!Same(have->HAdfile, rev->REdfile)) action = SYNC_REPLACE;
        else if (have->HArev != rev->RErev) action = SYNC_UPDATE;
        else if (set.force) action = SYNC_REFRESH;
        break;
    case 4:
        openedCount++;
        // The reopen wins over the source: else the file would stay at
        // its old path.
        if (isRemapped) {
            action = SYNC_REOPEN_NEW;
            target = 1;
        } else if (moveAdd) {
            action = set.publish ? SYNC_PUBLISH_OPENED : FollowSource(*work, target, movedIndex);
        }
        break;
    case 5:
    case 7:
        openedCount++;
        if (isRemapped) {
            // A live revision at the new path needs a resolve against it; a deleted one lets the
            // file be added there.
            action = delLike ? SYNC_REOPEN_NEW : SYNC_REOPEN;
            break;
        }
        // An opened file without a have row whose head is deleted has nothing to catch up with,
        // except a move/add, which may follow its source below.
        if (mask == 5 && delLike && work->WOaction != ActMoveAdd) break;
        if (set.publish) action = SYNC_PUBLISH_OPENED;
        else if (mask == 7 && have && !Same(have->HAdfile, rev->REdfile)) action = SYNC_OPENED_REPLACED;
        else if (!Same(work->WOdfile, rev->REdfile)) action = SYNC_OPENED_REPLACED;
        else action = SYNC_OPENED_RESOLVE;
        // Target 0 means no have revision is left. A move/delete head keeps its number.
        if (delLike && rev->REaction != ActMoveDelete) target = 0;
        if (mask == 5 && moveAdd && !set.publish) action = FollowSource(*work, target, movedIndex);
        break;
    case 6:
        openedCount++;
        if (isRemapped) {
            if (DmActionDeletes(work->WOaction)) {
                action = SYNC_REOPEN_DELETED;
            } else {
                action = SYNC_REOPEN_NEW;
                target = 1;
            }
        } else if (!rangeOrList) {
            action = SYNC_OPENED_UNMAPPED;
        }
        break;
    default: break;
    }
    if (action == SYNC_OPENED_RESOLVE) {
        // An opened file: its have revision moves, its content does not.
        if (target == work->WOhrev) return;
        // An edit opened at 5 with target 3 becomes SYNC_OPENED_LATER, with target 7 it stays a
        // resolve. Deletes and adds other than move/add are sorted out first, since comparing
        // revision numbers does not decide for them.
        if (DmActionAdds(work->WOaction) && work->WOaction != ActMoveAdd) action = SYNC_OPENED_REPLACED;
        else if (DmActionDeletes(work->WOaction) || target <= 0) action = SYNC_OPENED_DELETED;
        else if (work->WOwrev > target) action = SYNC_OPENED_LATER;
    }
    if (action < 0) return;
    if (movedIndex >= 0) {
        // The source's revision takes the place of the path's own. Clearing bit 1 keeps AddResult
        // from storing an index into revisions, as this pointer lies in movedFrom.
        rev = &movedFrom[(size_t)movedIndex];
        mask &= ~1;
    }
    AddResult(action, mask, rev, rev && (mask & 1) ? (int)(rev - revisions.data()) : -1, have, work,
              action == SYNC_MOVED_MISSING ? work->WOcfile : cfile, target, newPath, e);
    // Stored plus one, so that 0 means none, like the other indexes of a result.
    if (movedIndex >= 0 && !results.empty()) results.back().movedFromIndex = movedIndex + 1;
}

// Chooses the target for a move/add from the head of its source: a live head at 7 gives 7, a
// deleted one 0. movedFound tells Finish that the argument did reach a file, even if no result
// comes of it.
int DmSyncData::FollowSource(DmrWorking &work, int &target, int &movedIndex) {
    auto it = sources.find(Key(work.WOmfile));
    if (it == sources.end()) return SYNC_MOVED_MISSING;
    movedFound++;
    const DmrRev &src = it->second;
    target = DmActionDeletes(src.REaction) ? 0 : src.RErev;
    movedIndex = (int)movedFrom.size();
    movedFrom.push_back(src);
    return SYNC_OPENED_RESOLVE;
}

// Builds the row and pushes it last. A probe is stored before that with results.size() as the
// row's index, so no path that stores one may return early; the one early return is in the resolve
// branch, which stores none.
void DmSyncData::AddResult(int action, int mask, const DmrRev *rev, int revIndex, const DmrHave *have, DmrWorking *work,
                           const StrPtr &cfile, int target, const StrPtr &newPath, Error *e) {
    DmSyncResult r;
    r.action = action;
    if (work) r.openedIndex = (int)(work - opened.data()) + 1;
    if (rev && (mask & 1)) r.revisionIndex = revIndex + 1;
    // The content of the client's revision, where it decides.
    if (have && !set.force &&
        ((set.update && (action == SYNC_UPDATE || action == SYNC_DELETE)) || action == SYNC_REPLACE))
        probes.push_back({results.size(), StrBuf(have->HAdfile), have->HArev});

    if (rev) {
        if (action == SYNC_ADD) {
            filesAdded++;
            if (rev->REsize != -1) bytesAdded += rev->REsize;
        } else if (action == SYNC_DELETE) {
            filesDeleted++;
        } else if (action == SYNC_REPLACE || action == SYNC_UPDATE || action == SYNC_REFRESH) {
            filesUpdated++;
            if (rev->REsize != -1) bytesUpdated += rev->REsize;
        }
    } else if (action == SYNC_DELETE) {
        filesDeleted++;
    }

    DmrHave &h = r.have;
    // resolveFirst to resolveEnd is this row's part of the shared resolves, end excluded, so
    // records for other rows must not be pushed in between.
    r.resolveFirst = (int)resolves.size();
    switch (action) {
    case SYNC_ADD:
    case SYNC_REPLACE:
    case SYNC_UPDATE:
    case SYNC_PUBLISH_SYNCED:
    case SYNC_REFRESH:
        if (have && action != SYNC_ADD) r.haveType = have->HAtype;
        if (action == SYNC_REPLACE) h.HAtime = have->HAtime;
        h.HAcfile.Set(cfile);
        h.HAdfile.Set(rev->REdfile);
        h.HArev = rev->RErev;
        h.HAtype = rev->REtype;
        fileCount++;
        if (rev->REsize != -1) totalSize += rev->REsize;
        if (rev->REchange > maxChange) maxChange = rev->REchange;
        break;
    case SYNC_DELETE:
        r.haveType = have ? have->HAtype : 0xffff;
        // The client's own have row is preferred. publish and force describe the file by the
        // revision instead, and fall back to the have row, then to the bare path.
        if (have && !set.publish && !set.force) {
            h = *have;
        } else if (rev) {
            h.HAcfile.Set(cfile);
            h.HAdfile.Set(rev->REdfile);
            h.HArev = rev->RErev;
            h.HAtype = rev->REtype;
        } else if (have) {
            h = *have;
        } else {
            h.HAcfile.Set(cfile);
        }
        fileCount++;
        break;
    case SYNC_OPENED_RESOLVE:
    case SYNC_OPENED_DELETED:
    case SYNC_OPENED_LATER:
        if (action == SYNC_OPENED_RESOLVE) {
            // The opened file now sits on the newer revision, with the
            // revisions between to be resolved into it.
            DmIntegOpen integ;
            // Start gets the row before WOwrev moves: for a file opened at 3 with target 7, the
            // records are fetched first and the row goes to 7 afterwards.
            integ.Start(work, rev);
            DmrResolve rs;
            while (integ.Fetch(&rs, e)) resolves.push_back(rs);
            if (e->Test()) return;
            work->WOwrev = target;
        }
        // For deleted and later files just the have revision moves; WOwrev stays.
        work->WOhrev = target;
        work->WOvirtual = 0;
        h.HAcfile.Set(work->WOcfile);
        h.HAdfile.Set(work->WOdfile);
        h.HArev = target;
        h.HAtype = rev ? rev->REtype : work->WOtype;
        break;
    case SYNC_REOPEN_NEW: {
        // No live revision at the new path: the file is added there.
        work->WOdfile.Set(newPath);
        work->WOwrev = target;
        h.HAcfile.Set(work->WOcfile);
        h.HAdfile.Set(newPath);
        h.HArev = 0;
        // An edit has no live revision to rest on at the new path, so it becomes an add, and the
        // result keeps the client's have row if there is one. Adds and deletes keep their action.
        if (!DmActionAdds(work->WOaction) && !DmActionDeletes(work->WOaction)) {
            work->WOaction = ActAdd;
            if (have) h = *have;
        }
        if (rev && rev->RErev > 0) {
            DmrResolve rs;
            rs.RStfile.Set(work->WOcfile);
            rs.RSffile.Set(newPath);
            rs.RSefrev = rev->RErev;
            rs.RShow = HowAddFrom;
            rs.RSstate = 2;
            rs.RSbfile.Set(newPath);
            resolves.push_back(rs);
        }
        break;
    }
    case SYNC_REOPEN: {
        // The content came from the old path: it is resolved against the
        // new path's revision, with the old revision as its base.
        StrBuf oldPath(work->WOdfile);
        // Both old values are read before the row is overwritten, as they become the resolve's
        // base.
        const int oldRev = work->WOwrev;
        work->WOdfile.Set(rev->REdfile);
        work->WOwrev = work->WOhrev = rev->RErev;
        work->WOvirtual = 0;
        h.HAcfile.Set(work->WOcfile);
        h.HAdfile.Set(rev->REdfile);
        h.HArev = rev->RErev;
        h.HAtype = rev->REtype;
        if (!DmActionDeletes(work->WOaction)) {
            DmrResolve rs;
            rs.RStfile.Set(work->WOcfile);
            rs.RSffile.Set(rev->REdfile);
            rs.RSefrev = rev->RErev;
            rs.RShow = HowIgnored;
            rs.RSstate = 1;
            rs.RSbfile.Set(oldPath);
            rs.RSbrev = oldRev;
            resolves.push_back(rs);
        }
        break;
    }
    default:
        h.HAcfile.Set(cfile);
        if (work) h.HAdfile.Set(work->WOdfile);
        break;
    }
    // Half of a moved pair waits for its partner; the added half gets its
    // "moved from" record, completed when the pair is relinked.
    if ((action == SYNC_REOPEN_NEW || action == SYNC_REOPEN) && DmActionMoves(work->WOaction)) {
        r.action = SYNC_MOVE_PENDING;
        if (work->WOaction == ActMoveAdd) {
            DmrResolve rs;
            rs.RStfile.Set(work->WOcfile);
            rs.RSffile.Set(work->WOmfile);
            rs.RShow = HowMovedFrom;
            rs.RSstate = 2;
            rs.RSbfile.Set(work->WOmfile);
            // Has to be the row's last record: ReopenMoved completes it as the one before
            // resolveEnd.
            resolves.push_back(rs);
        }
    }
    r.resolveEnd = (int)resolves.size();
    results.push_back(std::move(r));
}

DmSyncResult *DmSyncData::ResultOf(const StrPtr &clientFile) {
    // The results are in the byte order of their client paths (the join's).
    const std::string key = Key(clientFile);
    // Requires the join's order, and HAcfile still holding the joined path in each row.
    auto it = std::lower_bound(results.begin(), results.end(), key,
                               [](const DmSyncResult &r, const std::string &f) { return Key(r.have.HAcfile) < f; });
    return it != results.end() && Key(it->have.HAcfile) == key ? &*it : nullptr;
}

const DmrWorking *DmSyncData::RemappedOf(const StrPtr &depotFile) const {
    for (const DmrWorking &w : remapped)
        if (Same(w.WOdfile, depotFile)) return &w;
    return nullptr;
}

void DmSyncData::ReopenMoved(Error *e) {
    if (remapped.empty()) return;
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env());
    DbTable *rt = ls.GetDb(dm->ResolveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    auto resolvesOf = [&](const StrPtr &cfile) {
        std::vector<DmrResolve> out;
        for (DmrResolve &u : DmRowsUnder(rt, cfile, &DmrResolve::RStfile, e))
            if (Same(u.RStfile, cfile)) out.push_back(std::move(u));
        return out;
    };
    // Each half of a move is visited in turn. The first one to find its partner pending links both
    // and sets both to SYNC_REOPEN, so the second stops at the pending test after handling its own
    // resolves.
    for (DmSyncResult &r : results) {
        r.movedFirst = r.movedEnd = (int)movedResolves.size();
        if (r.action != SYNC_REOPEN_NEW && r.action != SYNC_REOPEN && r.action != SYNC_MOVE_PENDING) continue;
        DmrWorking *w = OpenedRowOf(r);
        if (!w) continue;
        // Resolves scheduled against the old path go, unless they record
        // an integration the file keeps; a pending one stops the reopen.
        for (const DmrResolve &u : resolvesOf(w->WOcfile)) {
            const DmrWorking *p = RemappedOf(u.RSffile);
            if (!p || !Same(p->WOcfile, w->WOcfile)) continue;
            if (u.RSstate & 0x1555) {
                e->Set(MsgDmSync::PendingIntegrations) << w->WOcfile << "replace";
                return;
            }
            if (!DmSubmitData::ResolveIsIntegration(*p, u)) movedResolves.push_back(u);
        }
        if (e->Test()) return;
        r.movedEnd = (int)movedResolves.size();
        if (r.action != SYNC_MOVE_PENDING) continue;
        // WOmfile still names the partner's old path here. No copy under it means the partner was
        // not remapped.
        const DmrWorking *partner = RemappedOf(w->WOmfile);
        if (!partner) {
            r.action = SYNC_MOVED_PARTNER;
            continue;
        }
        DmSyncResult *g = ResultOf(partner->WOcfile);
        DmrWorking *hw = g ? OpenedRowOf(*g) : nullptr;
        if (!g || g->action != SYNC_MOVE_PENDING || !hw || !DmActionMoves(hw->WOaction)) continue;
        // Both halves reopened: each points at the other's new path.
        r.action = g->action = SYNC_REOPEN;
        StrBuf wPath(w->WOdfile), hPath(hw->WOdfile);
        w->WOmfile.Set(hPath);
        hw->WOmfile.Set(wPath);
        // The move/delete half is the source, whichever half is being visited.
        const bool wFrom = w->WOaction == ActMoveDelete;
        DmrWorking *from = wFrom ? w : hw, *to = wFrom ? hw : w;
        DmSyncResult &toRow = wFrom ? *g : r;
        for (const DmrResolve &u : resolvesOf(to->WOcfile))
            if (u.RShow == HowMovedFromUndid || u.RShow == HowMovedFrom) movedResolves.push_back(u);
        if (e->Test()) return;
        if (toRow.resolveEnd > toRow.resolveFirst) {
            // For a source now at //depot/new/a with WOwrev 4, the added half's record gets that
            // path and 4; AddResult had filled in the old path.
            DmrResolve &movedRow = resolves[(size_t)toRow.resolveEnd - 1];
            movedRow.RSffile.Set(from->WOdfile);
            movedRow.RSbfile.Set(from->WOdfile);
            movedRow.RSefrev = from->WOwrev;
        }
        // Set again, as the added half's old records were appended after the first setting; they
        // belong to r even when that half is g.
        r.movedEnd = (int)movedResolves.size();
    }
}

// Deletes go first, in pass 0, and the rest in pass 1: an add, a delete and an update at 0, 1, 2
// come out as 1, 0, 2. The action is read at each visit, so a delete given another action during
// pass 0 comes again in pass 1.
DmSyncResult *DmSyncData::Next() {
    while (pass <= 1) {
        if (cursor >= results.size()) {
            pass++;
            cursor = 0;
            continue;
        }
        size_t i = cursor++;
        bool del = results[i].action == SYNC_DELETE;
        if (del == (pass == 0)) {
            last = (int)i;
            return &results[i];
        }
    }
    return nullptr;
}

DmSyncResult *DmSyncData::At(int index, Error *e) {
    if (index < 0 || (size_t)index >= results.size()) {
        e->Set(MsgDmSync::IndexRange) << index << (int)results.size();
        return nullptr;
    }
    return &results[(size_t)index];
}

// Advances the cursor that Next uses. A replacement is passed over when both contents have the
// same digest.
DmSyncResult *DmSyncData::NextToCheck(Error *e) {
    while (!e->Test() && cursor < results.size()) {
        size_t i = cursor++;
        DmSyncResult &r = results[i];
        if (r.action == SYNC_ADD || r.action == SYNC_DELETE || r.action == SYNC_UPDATE ||
            (r.action == SYNC_REPLACE && ContentDiffers(r))) {
            last = (int)i;
            return &r;
        }
    }
    return nullptr;
}

void DmSyncData::MarkExisting(DmSyncResult &r) {
    switch (r.action) {
    case SYNC_ADD: r.action = SYNC_EXISTS_ADD; break;
    case SYNC_DELETE: r.action = SYNC_MODIFIED_DELETE; break;
    case SYNC_REPLACE: r.action = SYNC_MODIFIED_REPLACE; break;
    case SYNC_UPDATE: r.action = SYNC_MODIFIED_UPDATE; break;
    default: break;
    }
}

void DmSyncData::MarkSameOrMissing(DmSyncResult &r) {
    if (r.action == SYNC_ADD) r.action = SYNC_SAME_ADD;
    else if (r.action == SYNC_DELETE) r.action = SYNC_GONE_DELETE;
}

// Prefers the path's own revision to the moved source's; both indexes count from 1.
const DmrRev &DmSyncData::RevisionOf(const DmSyncResult &r) const {
    if (r.revisionIndex > 0) return revisions[(size_t)r.revisionIndex - 1];
    return r.movedFromIndex > 0 ? movedFrom[(size_t)r.movedFromIndex - 1] : noRevision;
}

DmrWorking *DmSyncData::OpenedRowOf(const DmSyncResult &r) {
    return r.openedIndex > 0 ? &opened[(size_t)r.openedIndex - 1] : nullptr;
}

// Rests on haveDigest, which ReadHaveProbes fills for the probed rows.
bool DmSyncData::ContentDiffers(const DmSyncResult &r) const {
    return memcmp(RevisionOf(r).REdigest, r.haveDigest, sizeof r.haveDigest) != 0;
}

// Files already at the head leave results empty too; emptyReason is then null and the text is
// UpToDate. quiet drops the error, except for a given argument whose reason is NoSuchFile.
void DmSyncData::Finish(const StrPtr *arg, int quiet, Error *e) {
    if (!results.empty()) return;
    // Files that follow their moved sources are known, merely up to date.
    const ErrorId &id = emptyReason && !movedFound ? *emptyReason : MsgDmSync::UpToDate;
    DmNoRowsError(e, nullptr, 0, id, arg, nullptr);
    if (quiet && !(arg && emptyReason && emptyReason->code == MsgDmPipe::NoSuchFile.code)) e->Clear();
}
