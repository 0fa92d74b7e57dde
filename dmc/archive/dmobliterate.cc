/*
 * Removes selected revisions in two halves: the constructor works out which archive revisions no
 * other revision would still use, and RemoveRecords deletes the database rows that name the
 * selected revisions. The purge list is a snapshot, so RecheckNewReferences has to run before
 * NextPurge hands it out, to drop archives that newer changes have come to share. RemoveRecords
 * fills candidates and candidateKeys once and its steps work from those, so they agree on what
 * goes. A preview, without execute, walks and counts the same rows but writes nothing.
 */
#include "dmc/archive/dmobliterate.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmloggable.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpipelazy.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/msgdmarchive.h"
#include "dmc/archive/msgdmobliterate.h"
#include "dmc/integ/dmhow.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum { DEPOT_SPEC = 2, DEPOT_STREAM = 3 };

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }
bool Tracing() { return Tunables::Get(DT_DMC) > 2; }

template <typename Code>
bool In(Code v, std::initializer_list<Code> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}
bool BranchLikeFrom(DmIntegHow how) {
    return In(how, {HowBranchFrom, HowAddFrom, HowMovedFrom, HowBranchFrom2, HowMovedFromUndid});
}
bool BranchLikeInto(DmIntegHow how) { return In(how, {HowBranchInto, HowAddInto, HowMovedInto, HowMovedIntoUndone}); }
// Into-side ways that RepointIntegrations treats as giving no credit; a joined record must not
// claim more than the links it replaces.
bool NoCreditHow(DmIntegHow how) { return In(how, {HowEditInto, HowAddInto, HowMovedInto, HowDeleteInto2}); }

// Appends to rows. The record is made new after each fetch so that no field of one row lingers
// into the next.
void ReadAll(DbPipe *p, std::vector<DmrRev> &rows, Error *e) {
    DmrRev r;
    while (p->Fetch(&r, e)) {
        rows.push_back(r);
        r = DmrRev();
    }
}

// Wraps p in the wanted filters and returns the outermost pipe, which the caller owns in place of
// p.
DbPipe *Selected(DbPipe *p, bool branchOnly, bool keepArchived) {
    if (branchOnly) p = new DbPipeSelect(p, new BranchFinder);
    if (!keepArchived) p = new DbPipeSelect(p, new BucketSkipper);
    return p;
}

}   // namespace

const ErrorId *BranchFinder::Reason() { return &MsgDmObliterate::NoAction; }
// Over a head-only pipe, a match at #1 means the file has had no further revision since it was
// branched or imported.
int BranchFinder::Select(const void *row) {
    const auto &r = *(const DmrRev *)row;
    return r.RErev == 1 && (r.REaction == ActBranch || r.REaction == ActImport);
}

const ErrorId *BucketSkipper::Reason() { return &MsgDmObliterate::NoAction; }
int BucketSkipper::Select(const void *row) { return ((const DmrRev *)row)->REaction != ActArchive; }

// The task stream check runs even when archives are left alone, since records can still be removed
// then. With an empty map the purge list stays empty and RemoveRecords reports that there are no
// records.
DmObliterateData::DmObliterateData(DmFileArgs &a, bool b, bool A, bool skip, Error *e)
    : args(a), branchOnly(b), keepArchived(A), noPurge(skip) {
    map = args.ArgLimit();
    if (!map || !map->Count()) return;
    RefuseTaskStreams(e);
    if (noPurge || e->Test()) return;
    ScanArchives(e);
}

DmObliterateData::~DmObliterateData() = default;

// Compares two reads by file and revision: the task stream rows the map covers, and the revisions
// the argument really selects, its limits included. A task row outside the selection, such as #2
// when only #1 was asked for, is no reason to refuse.
void DmObliterateData::RefuseTaskStreams(Error *e) {
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbPipe *tx = new DbPipeDb(&ls, TBL_REVTX, DbLockSet::PEEK, 0);
    tx = new DbPipeMapCheck(new DbPipeMapScan(tx, "REdfile", map, LHS), "REdfile", map, LHS);
    std::unique_ptr<DbPipe> task(branchOnly ? new DbPipeSelect(tx, new BranchFinder) : tx);
    std::unique_ptr<DbPipe> revs(
        DmOpenAccessPipe(ls, args, args, map, DMA_ALL_REVTX | DMA_PEEK, branchOnly ? DMK_HEAD : DMK_ALL));
    if (!revs) return;
    if (branchOnly) revs.reset(new DbPipeSelect(revs.release(), new BranchFinder));
    if (!ls.Lock(e)) return;
    std::vector<DmrRev> rows;
    ReadAll(revs.get(), rows, e);
    std::set<Key> keys;
    for (const DmrRev &r : rows) keys.insert({S(r.REdfile), r.RErev});
    DmrRev r;
    while (!e->Test() && task->Fetch(&r, e)) {
        if (keys.count({S(r.REdfile), r.RErev})) {
            e->Set(MsgDmArchive::TaskStreamFile) << "purge" << r.REdfile;
            return;
        }
        r = DmrRev();
    }
}

// Sorts the selected revisions by archive file and archive revision, so that those sharing one
// archive lie together, then compares each group's size with the number of users the lazy-copy
// lookup finds. Both pipes are opened before Lock, so that the tables they need are locked with
// the rest.
void DmObliterateData::ScanArchives(Error *e) {
    Dm *dm = args.GetDm();
    DmServices *services = args.Services();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    std::unique_ptr<DbPipe> revs(
        DmOpenAccessPipe(ls, args, args, map, DMA_NO_REVTX | DMA_PEEK, branchOnly ? DMK_HEAD : DMK_ALL));
    if (!revs) return;
    std::unique_ptr<DbPipe> lazy(new DmPipeLazy(ls, dm, 1, e));
    if (e->Test() || !ls.Lock(e)) return;
    std::vector<DmrRev> rows;
    {
        DmrRev r;
        StrBuf stream, checked;
        bool anyChecked = false;
        while (revs->Fetch(&r, e)) {
            if (branchOnly && !BranchFinder().Select(&r)) continue;
            // Neighbouring rows of one stream cost a single domain read, as the last stream
            // checked is remembered. An uppercase type letter there refuses the whole run.
            if (services && services->StreamFromPath(r.REdfile, stream) &&
                (!anyChecked || StrPtr::SCompare(stream, checked))) {
                DmrDomain d;
                d.DOname.Set(stream);
                if (domains->Get(&d, e) && isupper((unsigned char)d.DOtype)) {
                    e->Set(MsgDmObliterate::UnloadedTaskStream) << "purge" << r.REdfile;
                    return;
                }
                checked.Set(stream);
                anyChecked = true;
            }
            if (keepArchived || BucketSkipper().Select(&r)) rows.push_back(r);
            r = DmrRev();
        }
    }
    if (e->Test()) return;
    std::stable_sort(rows.begin(), rows.end(), [](const DmrRev &x, const DmrRev &y) {
        int c = StrPtr::SCompare(x.REafile, y.REafile);
        return c ? c < 0 : StrPtr::SCompare(x.REarev, y.REarev) < 0;
    });

    // Groups of rows sharing one archive revision: i rows, f of them with
    // content of their own. The archive goes only when the lazy-copy
    // lookup finds no more users than the group has.
    DmrRev group;
    int i = 0, f = 0;
    // Decides the finished group. With two selected rows, two users found means nobody else needs
    // the archive and it is purged; a third user keeps it. The lookup stops at i + 1, as one user
    // too many settles the matter, so count is then only a lower bound.
    auto close = [&]() {
        if (i <= 0 || f <= 0 || DmActionDeletes(group.REaction) || e->Test()) return;
        lazy->Position(&group);
        int count = 0;
        DmrRev user;
        while (count <= i && lazy->Fetch(&user, e)) {
            ++count;
            user = DmrRev();
        }
        lazyRows += count;
        if (e->Test()) return;
        if (Tracing())
            DebugPrintf("%s %s found at least %d refs for %d purge\n", group.REafile.Text(), group.REarev.Text(), count,
                        i);
        if (count == i) purge.push_back(group);
    };
    for (const DmrRev &r : rows) {
        if (i > 0 && !StrPtr::SCompare(r.REafile, group.REafile) && !StrPtr::SCompare(r.REarev, group.REarev)) {
            ++i;
            if (!(r.REalazy & 1)) ++f;
            continue;
        }
        close();
        if (e->Test()) return;
        // A spec depot row with content of its own is purged without a lookup. Zeroing i makes the
        // next row start a new group and keeps close from judging this one again.
        if (services && services->DepotType(r.REdfile) == DEPOT_SPEC && !(r.REalazy & 1) &&
            !DmActionDeletes(r.REaction)) {
            purge.push_back(r);
            i = f = 0;
            continue;
        }
        group = r;
        i = 1;
        // The first row counts as content even when it is a lazy copy, except with branchOnly:
        // there a group made up of lazy copies keeps f at 0, and its archive stays.
        f = branchOnly && (r.REalazy & 1) ? 0 : 1;
    }
    // The last group has no following row to end it.
    close();
}

// Covers the time since the scan: snapshot is a change number, and revisions of later changes are
// new users of whatever archive they name. The walk counts on db.revcx giving the highest change
// first, so with snapshot 100 it reads 102 and 101 and stops at 100. A snapshot of 0 skips the
// check.
void DmObliterateData::RecheckNewReferences(bool skipArchives, int snapshot, Error *e) {
    if (skipArchives || !snapshot || purge.empty()) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::set<std::pair<std::string, std::string>> added;
    DbCursor cur(cx);
    DmrRevCx x;
    while (cur.Next(&x, e) && x.RXchange > snapshot) {
        DmrRev r;
        r.REdfile.Set(x.RXdfile);
        r.RErev = x.RXrev;
        if (rev->Get(&r, e)) added.insert({S(r.REafile), S(r.REarev)});
        if (e->Test()) return;
        x = DmrRevCx();
    }
    if (e->Test()) return;
    for (DmrRev &p : purge) {
        if (!added.count({S(p.REafile), S(p.REarev)})) continue;
        if (Tracing()) DebugPrintf("%s %s, new ref added, can't purge\n", p.REafile.Text(), p.REarev.Text());
        // An empty archive name marks the entry as withdrawn; NextPurge passes over it.
        p.REafile.Clear();
    }
}

const DmrRev *DmObliterateData::NextPurge() {
    while (cursor < purge.size()) {
        const DmrRev &r = purge[cursor++];
        if (!r.REafile.IsEmpty()) return &r;
    }
    return nullptr;
}

// Has rows only after RemoveRecords has run with execute, since DeleteBuckets fills the list.
const DmrRev *DmObliterateData::NextBucketPurge() {
    return bucketCursor < bucketPurge.size() ? &bucketPurge[bucketCursor++] : nullptr;
}

void DmObliterateData::ReportPurged(const DmrRev &row, Error *e) {
    e->Set(MsgDmObliterate::Purged) << row.REdfile << FmtRevSpec(row.RErev);
}

// --- Record removal ---------------------------------------------------------------------

int DmObliterateData::RemoveRecords(const DmObliterateFlags &f, DmObliterateCounts &c, Error *summary, Error *e) {
    candidates.clear();
    candidateKeys.clear();
    streams.clear();
    if (!map || !map->Count()) {
        summary->Set(MsgDmObliterate::NoRecords);
        return 0;
    }
    if (f.deep) DeepPruneRevisions(f.parent, e);
    else CandidateRevisions(e);
    for (const DmrRev &r : candidates) candidateKeys.insert({S(r.REdfile), r.RErev});
    if (!f.skipHave) {
        DeleteHave(TBL_HAVE_RP, f, c, e);
        DeleteHave(TBL_HAVE, f, c, e);
    }
    DeleteLabels(f, c, e);
    if (f.repoint) RepointIntegrations(f, c, e);
    else DeleteIntegrations(f, c, e);
    DeleteWorking(f, c, e);
    DeleteRevisions(f, c, e);
    // Without keepArchived no archived revision became a candidate, so there would be no bucket
    // row to remove.
    if (f.execute && keepArchived) DeleteBuckets(e);
    candidates.clear();
    candidateKeys.clear();
    if (f.execute && !e->Test())
        for (const std::string &s : streams) {
            args.GetDm()->ResetStreamStatus(StrRef(s.c_str(), (int)s.size()), true, e);
            if (e->Test()) break;
        }
    if (e->Test()) return 0;
    if (c.Empty()) {
        summary->Set(MsgDmObliterate::NoRecords);
        return 0;
    }
    // A count of 0 is empty, so that its bracket group prints nothing.
    std::string t[6];
    int v[6] = {c.have, c.label, c.integ, c.working, c.rev, c.added};
    for (int k = 0; k < 6; k++) t[k] = v[k] ? std::to_string(v[k]) : std::string();
    summary->Set(f.execute ? MsgDmObliterate::Deleted : MsgDmObliterate::WouldDelete)
        << t[0].c_str() << t[1].c_str() << t[2].c_str() << t[3].c_str() << t[4].c_str() << t[5].c_str();
    return 1;
}

bool DmObliterateData::IsCandidate(const StrPtr &file, int rev) const {
    return candidateKeys.count({S(file), rev}) > 0;
}

void DmObliterateData::CandidateRevisions(Error *e) {
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    std::unique_ptr<DbPipe> revs(DmOpenAccessPipe(ls, args, args, map, DMA_NO_REVTX, branchOnly ? DMK_HEAD : DMK_ALL));
    if (!revs || !ls.Lock(e)) return;
    std::unique_ptr<DbPipe> sel(Selected(revs.release(), branchOnly, keepArchived));
    ReadAll(sel.get(), candidates, e);
    // DeleteRevisions relies on this order: the first row of a file must be its highest removed
    // revision.
    std::stable_sort(candidates.begin(), candidates.end(), [](const DmrRev &x, const DmrRev &y) {
        int k = StrPtr::SCompare(x.REdfile, y.REdfile);
        return k ? k < 0 : x.RErev > y.RErev;
    });
}

// Takes a file whole or not at all. It goes only if its revisions are branches, integrations or
// imports and its integration records are plain branches or copies from one source file under
// parent; a single edit anywhere keeps it. A file without integration records passes the second
// test. Revisions are added newest first, as DeleteRevisions needs them.
void DmObliterateData::DeepPruneRevisions(const StrPtr &parent, Error *e) {
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *integ = ls.GetDb(TBL_INTEGED, DbLockSet::READ);
    std::unique_ptr<DbPipe> heads(DmOpenAccessPipe(ls, args, args, map, DMA_NO_REVTX, DMK_HEAD));
    if (!heads || !ls.Lock(e)) return;
    std::vector<DmrRev> rows;
    ReadAll(heads.get(), rows, e);
    for (const DmrRev &head : rows) {
        if (e->Test()) return;
        if (!In(head.REaction, {ActBranch, ActInteg, ActImport})) continue;
        std::vector<DmrRev> all;
        DmrRev key;
        key.REdfile.Set(head.REdfile);
        key.RErev = INT_MAX;
        DbCursor rc(rev);
        rc.Position(&key);
        DmrRev r;
        bool keep = true;
        while (rc.Next(&r, e) && !StrPtr::SCompare(r.REdfile, head.REdfile)) {
            all.push_back(r);
            bool ok = In(r.REaction, {ActBranch, ActInteg, ActImport});
            if (r.RErev == 1) ok = ok && r.REaction != ActInteg;
            if (!ok) {
                if (Tracing())
                    DebugPrintf("Prune: (rev) %s#%d (%s)\n", r.REdfile.Text(), r.RErev,
                                DmvFmtAction(r.REaction, 0).Text());
                keep = false;
                break;
            }
            r = DmrRev();
        }
        if (e->Test()) return;
        if (!keep) continue;
        DmrInteged ik;
        ik.INtfile.Set(head.REdfile);
        DbCursor ic(integ);
        ic.Position(&ik);
        DmrInteged in;
        StrBuf source;
        bool first = true;
        while (keep && ic.Next(&in, e) && !StrPtr::SCompare(in.INtfile, head.REdfile)) {
            // A record starting at source revision 0 must be a branch, and a later one a copy. The
            // first record fixes the source, and one from another file ends the test. Where other
            // files took from this one, its records have an into-side INhow, so they keep the file
            // too.
            bool ok = in.INhow == (in.INstrev == 0 ? HowBranchFrom : HowCopyFrom) &&
                      in.INffile.Length() >= parent.Length() &&
                      !memcmp(in.INffile.Text(), parent.Text(), (size_t)parent.Length()) &&
                      (first || !StrPtr::SCompare(in.INffile, source));
            if (!ok) {
                if (Tracing())
                    DebugPrintf("Prune: (integ) %s(to) %s(from) %s(how)\n", in.INtfile.Text(), in.INffile.Text(),
                                DmvFmtIntegHow(in.INhow, 2).Text());
                keep = false;
            }
            source.Set(in.INffile);
            first = false;
            in = DmrInteged();
        }
        if (e->Test()) return;
        if (keep) candidates.insert(candidates.end(), all.begin(), all.end());
    }
}

// Reads and deletes under separate lock sets: the scope ends the read locks before the write lock
// is asked for, and the rows in between live in taken. The count is raised before the execute test
// so that a preview reports it too.
void DmObliterateData::DeleteHave(int table, const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    std::vector<DmrHave> taken;
    {
        DbLockSet ls(args.GetDm()->Env(), args.Caller());
        DmPipeAllClients rows(ls, args, table, map, 0);
        if (!ls.Lock(e)) return;
        DmrHave h;
        while (rows.Fetch(&h, e)) {
            if (IsCandidate(h.HAdfile, h.HArev)) taken.push_back(h);
            h = DmrHave();
        }
    }
    if (e->Test()) return;
    c.have += (int)taken.size();
    if (!f.execute || taken.empty()) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrHave &h : taken) {
        t->Delete(&h, e);
        if (e->Test()) return;
    }
}

// Works in the same two phases as DeleteHave. A label row goes only if it names a removed revision
// exactly, so a label at #2 survives when just #3 goes.
void DmObliterateData::DeleteLabels(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    std::vector<DmrLabel> taken;
    {
        DbLockSet ls(args.GetDm()->Env(), args.Caller());
        DmPipeAllLabels rows(ls, args.GetDm(), map);
        if (!ls.Lock(e)) return;
        DmrLabel l;
        while (rows.Fetch(&l, e)) {
            if (IsCandidate(l.LAfile, l.LArev)) taken.push_back(l);
            l = DmrLabel();
        }
    }
    if (e->Test()) return;
    c.label += (int)taken.size();
    if (!f.execute || taken.empty()) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrLabel &l : taken) {
        t->Delete(&l, e);
        if (e->Test()) return;
    }
}

// The integration records of the argument's files whose target revision
// goes away.
void DmObliterateData::PendingIntegrations(std::vector<DmrInteged> &out, Error *e) {
    // The pipes narrow the read by target file, so only records stored under the removed file come
    // out; callers derive the partner rows with Reverse.
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbPipe *p = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::READ, 0);
    std::unique_ptr<DbPipe> rows(new DbPipeMapCheck(new DbPipeMapScan(p, "INtfile", map, LHS), "INtfile", map, LHS));
    if (!ls.Lock(e)) return;
    DmrInteged in;
    while (rows->Fetch(&in, e)) {
        if (IsCandidate(in.INtfile, in.INetrev)) out.push_back(in);
        in = DmrInteged();
    }
}

void DmObliterateData::DeleteIntegrations(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    std::vector<DmrInteged> taken;
    PendingIntegrations(taken, e);
    if (e->Test()) return;
    // Each record is deleted together with its reverse, so three records count as 6.
    c.integ += 2 * (int)taken.size();
    if (!f.execute || taken.empty()) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbTable *t = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrInteged &in : taken) {
        DmrInteged reverse;
        DmrInteged::Reverse(reverse, in);
        t->Delete(&in, e);
        if (!e->Test()) t->Delete(&reverse, e);
        if (e->Test()) return;
    }
}

// Joins the neighbours of a removed file before its records go. If B came from A and C came from
// B, removing B can leave records that tie C to A directly. Should C be removed as well, the
// joined record stored under C is queued and C's turn carries the link on, so chains of removed
// files shrink link by link.
void DmObliterateData::RepointIntegrations(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    std::vector<DmrInteged> pending;
    PendingIntegrations(pending, e);
    if (e->Test() || pending.empty()) return;
    // Descending, because rows are taken from the back: files then come up in ascending order,
    // with the pending records of one file together.
    auto order = [&]() {
        std::stable_sort(pending.begin(), pending.end(), [](const DmrInteged &x, const DmrInteged &y) {
            return StrPtr::SCompare(x.INtfile, y.INtfile) > 0;
        });
    };
    order();

    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbTable *t = ls.GetDb(TBL_INTEGED, f.execute ? DbLockSet::WRITE : DbLockSet::READ);
    if (!ls.Lock(e)) return;

    std::vector<DmrInteged> from, into;
    // One file's records: each source joined to each target around it.
    auto process = [&]() {
        bool appended = false;
        for (const DmrInteged &g : from) {
            if (!StrPtr::SCompare(g.INtfile, g.INffile)) continue;
            for (const DmrInteged &o : into) {
                if (e->Test()) return appended;
                if (!StrPtr::SCompare(o.INtfile, o.INffile)) continue;
                if (f.branchLike && !(BranchLikeFrom(g.INhow) && BranchLikeInto(o.INhow))) continue;
                DmrInteged u, v;
                if (!DmHow::ChainInteg(o, g, u, v)) continue;
                // If the source's stored record into the removed file gave no credit, the joined
                // one must not give any either: a branch becomes an add, and a merge, copy or
                // ignore becomes an edit. This looks up the partner of g, so it has to happen
                // before the deletions below.
                if (!NoCreditHow(v.INhow)) {
                    DmrInteged back;
                    DmrInteged::Reverse(back, g);
                    if (t->Get(&back, e) && NoCreditHow(back.INhow)) {
                        if (v.INhow == HowBranchInto) v.INhow = HowAddInto;
                        else if (In(v.INhow, {HowMergeInto, HowCopyInto, HowIgnoredBy})) v.INhow = HowEditInto;
                    }
                    if (e->Test()) return appended;
                }
                // A joined record stored under a removed file has to go in its turn, so it enters
                // the queue. The return value tells the caller to sort again.
                for (const DmrInteged *w : {&u, &v})
                    if (IsCandidate(w->INtfile, w->INetrev)) {
                        pending.push_back(*w);
                        appended = true;
                    }
                c.added += 2;
                if (f.execute) {
                    t->Put(&u, e);
                    if (!e->Test()) t->Put(&v, e);
                }
            }
        }
        // Joining is over for this file, so its own records go first and then their reverses; each
        // counts once, in a preview too.
        for (auto *list : {&from, &into})
            for (const DmrInteged &r : *list) {
                if (e->Test()) return appended;
                ++c.integ;
                if (f.execute) t->Delete(&r, e);
            }
        for (auto *list : {&from, &into})
            for (const DmrInteged &r : *list) {
                if (e->Test()) return appended;
                DmrInteged reverse;
                DmrInteged::Reverse(reverse, r);
                ++c.integ;
                if (f.execute) t->Delete(&reverse, e);
            }
        from.clear();
        into.clear();
        return appended;
    };

    StrBuf current;
    // Records are collected until the file name changes, and then the finished file is processed.
    // process runs before the test for an empty queue, since the last file may have added more. On
    // the first pass both lists are empty and it does nothing.
    for (;;) {
        if (pending.empty() || StrPtr::SCompare(pending.back().INtfile, current)) {
            if (process()) order();
            if (e->Test() || pending.empty()) return;
            current.Set(pending.back().INtfile);
        }
        DmrInteged row = pending.back();
        pending.pop_back();
        (DmHow::IsFrom(row.INhow) ? from : into).push_back(row);
    }
}

// Which opened rows go depends on the argument. Without limits or branchOnly the files go
// entirely, so the opened rows the access map permits are taken, adds included. Otherwise some
// revisions may stay, and only rows opened at a removed one are taken.
void DmObliterateData::DeleteWorking(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    Dm *dm = args.GetDm();
    bool limited = args.Limits().Count() > 0;
    ViewMap *permitted = args.AccessMap();
    std::vector<DmrWorking> taken;
    std::vector<DmrResolve> resolves;
    {
        DbLockSet ls(dm->Env(), args.Caller());
        DbTable *rs = ls.GetDb(dm->ResolveTable(), DbLockSet::READ);
        DmPipeAllClients rows(ls, args, dm->WorkingTable(), map, 0);
        if (!ls.Lock(e)) return;
        DmrWorking w;
        while (rows.Fetch(&w, e)) {
            bool take;
            // WOwrev decides only when WOhrev isn't above 0: with WOhrev 0 and WOwrev 3, #3 has to
            // be a candidate.
            bool atCandidate = w.WOhrev > 0 ? IsCandidate(w.WOdfile, w.WOhrev) : IsCandidate(w.WOdfile, w.WOwrev);
            if (limited) take = !In(w.WOaction, {ActAdd, ActBranch, ActMoveAdd, ActImport}) && atCandidate;
            // With -b a file may keep all its revisions: only its rows
            // opened at a revision that goes are taken.
            else if (f.branchOnly) take = atCandidate;
            else take = permitted && permitted->Check(LHS, w.WOdfile);
            if (take) taken.push_back(w);
            w = DmrWorking();
        }
        if (e->Test()) return;
        // Resolve records are found by client file, walking on from the first match; they are
        // counted as integration records.
        for (const DmrWorking &t : taken) {
            DmrResolve key;
            key.RStfile.Set(t.WOcfile);
            DbCursor cur(rs);
            cur.Position(&key);
            DmrResolve r;
            while (cur.Next(&r, e) && !StrPtr::SCompare(r.RStfile, t.WOcfile)) {
                resolves.push_back(r);
                r = DmrResolve();
            }
            if (e->Test()) return;
        }
    }
    c.working += (int)taken.size();
    c.integ += (int)resolves.size();
    if (!f.execute || (taken.empty() && resolves.empty())) return;
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *rs = ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
    DbTable *locks = ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The matching lock row is derived from the opened row and goes with it, and an attribute set
    // the row used loses this file as a holder.
    for (DmrWorking &w : taken) {
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        locks->Delete(&l, e);
        if (!e->Test()) wt->Delete(&w, e);
        if (!e->Test() && w.WOtraitlot)
            dm->UpdateTraits(w.WOtraitlot, DmTraits::DropHolder, nullptr, nullptr, 0, w.WOdfile, e);
        if (e->Test()) return;
    }
    for (const DmrResolve &r : resolves) {
        rs->Delete(&r, e);
        if (e->Test()) return;
    }
}

void DmObliterateData::DeleteRevisions(const DmObliterateFlags &f, DmObliterateCounts &c, Error *e) {
    if (e->Test()) return;
    c.rev += (int)candidates.size();
    if (!f.execute || candidates.empty()) return;
    Dm *dm = args.GetDm();
    DmServices *services = args.Services();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *sx = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    // The file whose head may move: its highest removed revision.
    bool open = false;
    DmrRev removedHead;
    // Must run after the file's rows are gone, since it takes the newest one left in db.rev as the
    // new head. Removing #5 and #4 of five puts #3 in the head table its action calls for;
    // removing only #2 finds #5 above it and changes nothing. With no revision left the old head
    // entry is just deleted.
    auto finish = [&]() {
        if (!open || e->Test()) return;
        open = false;
        DmrRev key;
        key.REdfile.Set(removedHead.REdfile);
        key.RErev = INT_MAX;
        DbCursor cur(rev);
        cur.Position(&key);
        DmrRev left;
        bool remains = cur.Next(&left, e) && !StrPtr::SCompare(left.REdfile, removedHead.REdfile);
        if (e->Test() || (remains && left.RErev > removedHead.RErev)) return;
        (DmActionDeletes(removedHead.REaction) ? dx : hx)->Delete(&key, e);
        if (!e->Test() && remains) (DmActionDeletes(left.REaction) ? dx : hx)->Put(&left, e);
    };

    StrBuf stream;
    const DmrRev *previous = nullptr;
    for (const DmrRev &r : candidates) {
        if (e->Test()) return;
        if (services) {
            DmRevLoggable event(r, StrRef("purge-rev"));
            services->LogEvent(event);
        }
        bool newFile = !previous || StrPtr::SCompare(previous->REdfile, r.REdfile);
        previous = &r;
        int depotType = services ? services->DepotType(r.REdfile) : 0;
        if (newFile) {
            finish();
            if (e->Test()) return;
            removedHead = r;
            open = true;
            if (depotType == DEPOT_STREAM && services->StreamFromPath(r.REdfile, stream)) streams.insert(S(stream));
        }
        // For a spec depot only the db.revsx row goes; the revision, change index and attribute
        // rows aren't touched, and clearing open stops finish from changing a head for the file.
        if (depotType == DEPOT_SPEC) {
            sx->Delete(&r, e);
            open = false;
            continue;
        }
        rev->Delete(&r, e);
        if (e->Test()) return;
        DmrRevCx x;
        DmrRevCx::SetFromRev(x, r);
        cx->Delete(&x, e);
        if (!e->Test() && r.REtraitlot) {
            int set = r.REtraitlot;
            dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, 0, r.REdfile, e);
        }
    }
    // The last file has no successor to trigger this.
    finish();
}

// An archived revision's content lives in an archive depot: its bucket row
// in db.revbx is "//A" + the depot file for the archive depot A that holds
// it. The rows go with the revisions; each copy is kept for the purge pass
// when no bucket row or revision still names that archive revision.
void DmObliterateData::DeleteBuckets(Error *e) {
    if (e->Test()) return;
    bool anyArchived = false;
    for (const DmrRev &r : candidates) anyArchived = anyArchived || r.REaction == ActArchive;
    if (!anyArchived) return;
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    // Null when archives stay; the return for noPurge further down comes before its only use.
    std::unique_ptr<DbPipe> lazy(noPurge ? nullptr : new DmPipeLazy(ls, dm, 0, e));
    if (e->Test()) return;
    DbTable *depots = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
    DbTable *revbx = ls.GetDb(TBL_REVBX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    std::vector<std::string> archives;
    {
        DbCursor cur(depots);
        DmrDepot d;
        while (cur.Next(&d, e)) {
            if (d.DPtype == 4) archives.push_back(S(d.DPname));
            d = DmrDepot();
        }
        if (e->Test()) return;
    }
    std::vector<DmrRev> gone;
    for (const DmrRev &r : candidates) {
        if (r.REaction != ActArchive || r.REdfile.Length() < 2) continue;
        // Tries each archive depot: for //depot/a.c and a depot named arch the key is
        // //arch/depot/a.c, the + 1 dropping one of the two slashes. A miss just moves on to the
        // next depot.
        for (const std::string &a : archives) {
            DmrRev b;
            b.REdfile.Set(("//" + a).c_str());
            b.REdfile.Append(r.REdfile.Text() + 1);
            b.RErev = r.RErev;
            if (!revbx->Get(&b, e)) {
                if (e->Test()) return;
                continue;
            }
            revbx->Delete(&b, e);
            if (e->Test()) return;
            gone.push_back(b);
        }
    }
    if (noPurge) return;

    std::set<std::pair<std::string, std::string>> taken;
    for (const DmrRev &b : gone) {
        if (b.REafile.IsEmpty() || !taken.insert({S(b.REafile), S(b.REarev)}).second) continue;
        // Bucket rows name their own file; a revision could name it only
        // as a lazy copy.
        bool named = false;
        // The rows in gone are already deleted, so a match found here is a bucket row that still
        // uses the archive.
        DmrRev key;
        key.REdfile.Set(b.REafile);
        key.RErev = INT_MAX;
        DbCursor cur(revbx);
        cur.Position(&key);
        DmrRev o;
        while (!named && cur.Next(&o, e) && !StrPtr::SCompare(o.REdfile, b.REafile)) {
            named = !StrPtr::SCompare(o.REafile, b.REafile) && !StrPtr::SCompare(o.REarev, b.REarev);
            o = DmrRev();
        }
        if (!named && !e->Test()) {
            lazy->Position(&b);
            DmrRev user;
            named = lazy->Fetch(&user, e) != 0;
        }
        if (e->Test()) return;
        if (!named) bucketPurge.push_back(b);
    }
}
