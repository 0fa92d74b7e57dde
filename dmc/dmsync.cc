/*
 * Works out what a sync has to do to each client file. The constructor reads the have, opened and
 * depot rows under one lock set, joins them on client path, and passes each path to Decide, which
 * picks an action that AddResult turns into a result. Callers then walk the results with Next or
 * NextToCheck and change actions through the Mark methods; both walks move the same cursor, so
 * they cannot be interleaved. Finish reports why there was nothing to do.
 */
#include "dmc/dmsync.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmpiperev.h"
#include "dm/dmrevspec.h"
#include "dm/dmscan.h"
#include "dm/msgdmpipe.h"
#include "dmc/dmintegopen.h"
#include "dmc/msgdmsync.h"
#include "map/viewmap.h"
#include "schema/schemas.h"

namespace {

constexpr int ActAdd = 0, ActDelete = 2, ActBranch = 3, ActImport = 5, ActPurge = 6, ActMoveDelete = 7,
              ActMoveAdd = 8, ActArchive = 9;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// A move/add is left out on purpose of the callers' logic: Decide lets it go on to the resolve
// tests instead of treating it as replaced.
bool AddLike(int action) { return action == ActAdd || action == ActBranch || action == ActImport; }

// Rows of a table whose leading text key begins with prefix, in key order.
template <class Row>
std::vector<Row> RowsWithPrefix(DbTable *t, const StrPtr &prefix, StrBuf Row::*field, Error *e) {
    std::vector<Row> out;
    Row pos;
    // The other key parts start at their lowest, so that Position cannot skip a row of the prefix.
    t->Key()->SetLowest(&pos);
    (pos.*field).Set(prefix);
    DbCursor c(t);
    c.Position(&pos);
    Row r;
    while (c.Next(&r, e)) {
        // Rows come in key order, so the first one outside the prefix ends the scan.
        if (StrPtr::SCompareN(prefix, r.*field)) break;
        out.push_back(r);
        r = Row();
    }
    return out;
}

std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

}  // namespace

DmSyncData::DmSyncData(DmFileArgs &fileArgs, const DmSyncSettings &settings, Error *e)
    : args(fileArgs), set(settings) {
    // Stands in for the depot row of a result that has none; RevisionOf returns it, and it reads
    // as a deleted file of unknown size (-1).
    noRevision.REaction = ActDelete;
    noRevision.REsize = -1;
    DmLimitRev &limits = args.Limits();
    DmRevLimit *first = limits.Get(0);
    // True when the first limit is a plain revision below 1, as in file#0. No depot side is read
    // then, so files the client has reach Decide with a have row alone.
    const bool toNone = limits.Count() > 0 && !limits.HasRange() && first && first->kind == DmRevLimit::Revision &&
                        first->revKey.RErev < 1;
    // A listed file at #none is removed like any other.
    rangeOrList = limits.HasRange() || (set.list && !toNone) ? 1 : 0;
    ViewMap *limit = args.LimitMap();
    // With no mapped files there are no results, and the map's reason, if there is a map, is kept
    // for Finish.
    if (!limit || !limit->Count()) {
        emptyReason = limit ? limit->EmptyReason() : nullptr;
        return;
    }
    Dm *dm = args.GetDm();
    const StrPtr &client = args.Caller()->ClientName();
    // The closing slash keeps the rows of a client ws2 out of a scan for ws.
    StrBuf prefix;
    prefix << "//" << client << "/";

    {
        // The tables are named and the depot pipe is built on this lock set before the single Lock
        // call.
        DbLockSet ls(dm->Env());
        DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
        DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
        std::unique_ptr<DbPipe> newSide;
        if (!toNone) newSide.reset(DmOpenAccessPipe(ls, args, args, limit, 0, DMK_HEAD));
        if (!ls.Lock(e)) return;
        // With ignoreHave both lists stay empty, so each depot file is decided as if the client
        // had nothing.
        if (!set.ignoreHave) {
            for (DmrHave &h : RowsWithPrefix(ht, prefix, &DmrHave::HAcfile, e))
                if (limit->Check(1, h.HAcfile)) haves.push_back(std::move(h));
            if (e->Test()) return;
            for (DmrWorking &w : RowsWithPrefix(wt, prefix, &DmrWorking::WOcfile, e))
                if (Same(w.WOclient, client) && limit->Check(1, w.WOcfile)) opened.push_back(std::move(w));
            if (e->Test()) return;
        }
        if (newSide) {
            DmrRev r;
            while (newSide->Fetch(&r, e)) {
                revisions.push_back(std::move(r));
                r = DmrRev();
            }
            if (e->Test()) return;
            if (revisions.empty()) emptyReason = newSide->Reason(1);
        }
    }

    // The join on client path: each entry names its row on each side.
    struct Entry {
        // An index of -1 means that side has no row for the path.
        int rev = -1, have = -1, work = -1;
    };
    std::map<std::string, Entry> joined;
    std::vector<StrBuf> revClient(revisions.size());
    for (size_t i = 0; i < revisions.size(); i++) {
        // With overlay lines several depot files may map to one client
        // path: the first (the newest line) wins.
        if (!limit->Translate(0, revisions[i].REdfile, revClient[i])) continue;
        Entry &en = joined[Key(revClient[i])];
        if (en.rev < 0) en.rev = (int)i;
    }
    // Have and opened rows are already keyed by client path, so they need no translation as depot
    // paths do.
    for (size_t i = 0; i < haves.size(); i++) joined[Key(haves[i].HAcfile)].have = (int)i;
    for (size_t i = 0; i < opened.size(); i++) joined[Key(opened[i].WOcfile)].work = (int)i;

    for (auto &[cfile, en] : joined) {
        // Bit 1 is a depot revision, 2 a have row, 4 an opened row: a file the client has and has
        // not opened gives 1 + 2 = 3.
        int mask = (en.rev >= 0 ? 1 : 0) | (en.have >= 0 ? 2 : 0) | (en.work >= 0 ? 4 : 0);
        StrRef path(cfile.data(), (int)cfile.size());
        // The rows are passed as addresses inside the vectors because their indexes are later
        // recovered by pointer subtraction; the vectors must not grow or be reordered during this
        // loop.
        Decide(mask, en.rev >= 0 ? &revisions[(size_t)en.rev] : nullptr, en.have >= 0 ? &haves[(size_t)en.have] : nullptr,
               en.work >= 0 ? &opened[(size_t)en.work] : nullptr, path, e);
        if (e->Test()) return;
    }

    // Resolves whose source moved away follow the move.
    if (!resolves.empty()) {
        DmIntegOpen integ;
        integ.FollowMoves(&args, resolves, e);
        if (e->Test()) return;
    }

    // The revisions the client has, where a decision compares content.
    if (probes.empty()) return;
    // A new lock set, taken only when a result needs the digest of the client's revision. A have
    // revision with no depot row leaves the result's have fields as they were.
    DbLockSet ls(dm->Env());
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

// Picks the action for one path from the sides that are present; an action still at -1 records no
// result. For example, have #3 against depot #5 with nothing opened is mask 3 and an update, while
// have #5 gives nothing unless force asks for a refresh.
void DmSyncData::Decide(int mask, const DmrRev *rev, const DmrHave *have, DmrWorking *work, const StrPtr &cfile,
                        Error *e) {
    const bool delLike = rev && Dm::IsDeleteLike(rev->REaction);
    int action = -1;
    // The revision the client should end up on, or 0 when there is none.
    int target = rev ? rev->RErev : 0;
    switch (mask) {
    // The client lacks the file, so a deleted revision matters only with force, or when publishing
    // a range or list.
    case 1:
        if (delLike) {
            if ((set.publish && rangeOrList) || set.force) action = SYNC_DELETE;
        } else {
            action = SYNC_ADD;
        }
        break;
    // The client has a file that the depot side did not return. A range or list can leave a file
    // out without its being gone, so it is deleted only without those, and only if its depot path
    // is within the arguments' left-hand map.
    case 2:
        if (!rangeOrList && !set.publish && args.LimitLHS() && args.LimitLHS()->Check(0, have->HAdfile))
            action = SYNC_DELETE;
        break;
    // The order of the tests matters: a delete wins over a changed depot path, and a changed path
    // over a changed revision, since revision numbers of two different files cannot be compared.
    case 3:
        if (set.publish) action = SYNC_PUBLISH_SYNCED;
        else if (delLike) action = SYNC_DELETE;
        else if (!Same(have->HAdfile, rev->REdfile)) action = SYNC_REPLACE;
        else if (have->HArev != rev->RErev) action = SYNC_UPDATE;
        else if (set.force) action = SYNC_REFRESH;
        break;
    case 4:
        openedCount++;
        // A file opened for add has nothing to sync; a moved file's source
        // is not looked up here.
        break;
    case 5:
    case 7:
        openedCount++;
        // A file opened without a have row whose depot revision is deleted is counted but gives no
        // result, except for a move/add.
        if (mask == 5 && delLike && work->WOaction != ActMoveAdd) break;
        if (set.publish) action = SYNC_PUBLISH_OPENED;
        else if (mask == 7 && have && !Same(have->HAdfile, rev->REdfile)) action = SYNC_OPENED_REPLACED;
        else if (!Same(work->WOdfile, rev->REdfile)) action = SYNC_OPENED_REPLACED;
        else action = SYNC_OPENED_RESOLVE;
        // Target 0 turns a resolve into SYNC_OPENED_DELETED below, unless the file is opened for
        // an add or already sits at 0.
        if (rev->REaction == ActDelete || rev->REaction == ActPurge || rev->REaction == ActArchive) target = 0;
        break;
    case 6:
        openedCount++;
        if (!rangeOrList) action = SYNC_OPENED_UNMAPPED;
        break;
    default:
        break;
    }
    if (action == SYNC_OPENED_RESOLVE) {
        // An opened file: its have revision moves, its content does not.
        if (target == work->WOhrev) return;
        // With a file opened at #3, both as have and work revision, target #5 stays a resolve,
        // target #2 becomes SYNC_OPENED_LATER, and target #3 has already returned.
        if (AddLike(work->WOaction)) action = SYNC_OPENED_REPLACED;
        else if (Dm::IsDeleteLike(work->WOaction) || target <= 0) action = SYNC_OPENED_DELETED;
        else if (work->WOwrev > target) action = SYNC_OPENED_LATER;
    }
    if (action < 0) return;
    AddResult(action, mask, rev, rev ? (int)(rev - revisions.data()) : -1, have, work, cfile, target, e);
}

// Builds the result row and keeps the running totals. The indexes stored in it count from 1, so
// that 0 can mean no row. For an opened file that moves to another revision it also edits the row
// in opened.
void DmSyncData::AddResult(int action, int mask, const DmrRev *rev, int revIndex, const DmrHave *have,
                           DmrWorking *work, const StrPtr &cfile, int target, Error *e) {
    (void)e;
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
            // A size of -1 is unknown: the file is counted, but adds no bytes.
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
    switch (action) {
    case SYNC_ADD:
    case SYNC_REPLACE:
    case SYNC_UPDATE:
    case SYNC_PUBLISH_SYNCED:
    case SYNC_REFRESH:
        // haveType keeps the type of the copy the client holds now, while HAtype below takes the
        // type of the new revision.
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
        // 0xffff marks that there was no have row to take a type from.
        r.haveType = have ? have->HAtype : 0xffff;
        // The client's own row describes what is removed; under publish or force the depot row
        // comes first, if there is one.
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
        // The result owns resolves from resolveFirst up to, but not including, resolveEnd. With
        // four rows there before and two fetched, that is 4 to 6; the deleted and later cases get
        // an empty range.
        r.resolveFirst = (int)resolves.size();
        if (action == SYNC_OPENED_RESOLVE) {
            // The opened file now sits on the newer revision, with the
            // revisions between to be resolved into it.
            DmIntegOpen integ;
            // Start must see the row while it still holds the old revisions, so WOwrev and WOhrev
            // are moved only after the fetch.
            integ.Start(work, rev);
            DmrResolve rs;
            while (integ.Fetch(&rs, e)) resolves.push_back(rs);
            if (e->Test()) return;
            work->WOwrev = target;
        }
        work->WOhrev = target;
        r.resolveEnd = (int)resolves.size();
        work->WOvirtual = 0;
        h.HAcfile.Set(work->WOcfile);
        h.HAdfile.Set(work->WOdfile);
        h.HArev = target;
        h.HAtype = rev ? rev->REtype : work->WOtype;
        break;
    default:
        // The remaining actions carry paths only, and leave the opened row and its revision alone.
        h.HAcfile.Set(cfile);
        if (work) h.HAdfile.Set(work->WOdfile);
        break;
    }
    // The result lands at the index a probe may have noted above, so nothing else may be added to
    // results in between.
    results.push_back(std::move(r));
}

// Goes through results twice, first handing out deletes and then the rest. A deleted file a can
// thus make way before a/b is added.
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

// The index counts from 0 here, unlike the indexes stored inside a result.
DmSyncResult *DmSyncData::At(int index, Error *e) {
    if (index < 0 || (size_t)index >= results.size()) {
        e->Set(MsgDmSync::IndexRange) << index << (int)results.size();
        return nullptr;
    }
    return &results[(size_t)index];
}

// Hands out the results whose client file needs a look before it is touched. A replace is passed
// over when the digests of the two revisions agree, which relies on the have digests loaded by the
// constructor.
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

// Turns a planned action into its variant for a client file that is in the way or was changed;
// other actions stay as they are, so a second call changes nothing.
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

const DmrRev &DmSyncData::RevisionOf(const DmSyncResult &r) const {
    return r.revisionIndex > 0 ? revisions[(size_t)r.revisionIndex - 1] : noRevision;
}

// Points into opened, so a caller sees the revisions that AddResult moved.
DmrWorking *DmSyncData::OpenedRowOf(const DmSyncResult &r) {
    return r.openedIndex > 0 ? &opened[(size_t)r.openedIndex - 1] : nullptr;
}

bool DmSyncData::ContentDiffers(const DmSyncResult &r) const {
    return memcmp(RevisionOf(r).REdigest, r.haveDigest, sizeof r.haveDigest) != 0;
}

// Sets a message only when there are no results, with up to date as the default reason.
void DmSyncData::Finish(const StrPtr *arg, int quiet, Error *e) {
    if (!results.empty()) return;
    const ErrorId &id = emptyReason ? *emptyReason : MsgDmSync::UpToDate;
    DmNoRowsError(e, nullptr, 0, id, arg, nullptr);
    // Quiet drops the message, except when a named argument matched no file at all.
    if (quiet && !(arg && emptyReason && emptyReason->code == MsgDmPipe::NoSuchFile.code)) e->Clear();
}
