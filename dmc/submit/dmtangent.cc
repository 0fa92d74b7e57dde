/*
 * Moves submitted revisions, from a start change on, out of their depot paths to a numbered path
 * in a tangent depot, and leaves the revision below them as the file's head. The constructor finds
 * the depot, picks the number and has Plan collect the affected rows in memory under read locks.
 * Execute then replays that plan under write locks, once StillPlanned has found the tables
 * unchanged for it. The plan's vectors are the shared state: results holds one entry per file in
 * depot-file order, with indexes into moved and branches, and both the lookups and the messages
 * depend on that.
 */
#include "dmc/submit/dmtangent.h"

#include <algorithm>
#include <map>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/msgdm16.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/submit/dmrowundo.h"
#include "dmc/submit/msgdmtangent.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum { TangentDepotType = 6 };

// Tracing starts at level 3; it also prints in a preview, where Write changes nothing.
bool Tracing() { return Tunables::Get(DT_DMC) > 2; }

const char *Rev(int rev) { return FmtRevSpec(rev).Text(); }

bool SameFile(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

// Builds the whole plan, so the caller must test e before using the object: an error leaves the
// plan partly filled. A preview reads the counter and adds 1 without using the number up. With the
// counter at 41 it shows 42, padded to at least six digits: "//tangent/000042/...".
DmTangentData::DmTangentData(DmFileArgs &a, int startChange, bool pv, const StrPtr *user, const StrPtr *client,
                             ViewMap *map, Error *e)
    : args(a), preview(pv) {
    FindDepot(e);
    if (e->Test()) return;
    Dm *dm = args.GetDm();
    StrRef counter("tangent");
    int number = preview ? dm->GetCounterInt(counter, 0, e) + 1 : dm->NextCounter(counter, 0, e);
    if (e->Test()) return;
    char digits[16];
    snprintf(digits, sizeof digits, "%06d", number);
    tangentPath.Set(tangentPrefix);
    tangentPath << digits << "/...";
    tangentMap = std::make_unique<ViewMap>();
    // One line maps every depot path below the numbered directory: //depot/main/a.c becomes
    // //tangent/000042/depot/main/a.c.
    tangentMap->Insert(StrRef("//..."), tangentPath);
    if (Tracing()) DebugPrintf("tangent %s\n", tangentPath.Text());
    Plan(startChange, user, client, map, e);
}

DmTangentData::~DmTangentData() = default;

// The tangent depot, made when there is none (also when previewing, as a
// preview must show the paths it would use).
void DmTangentData::FindDepot(Error *e) {
    DmServices *services = args.Services();
    Dm *dm = args.GetDm();
    // A tangent depot the services already know is used under its own name, which need not be
    // "tangent".
    if (const DmrDepot *d = services ? services->TangentDepot() : nullptr) {
        tangentPrefix.Set("//");
        tangentPrefix << d->DPname << "/";
        return;
    }
    DmrDepot row;
    // A depot of this name but another type does not count and falls through to the check below.
    if (dm->GetDepot(StrRef("tangent"), row, 0, e) && row.DPtype == TangentDepotType) {
        tangentPrefix.Set("//tangent/");
        return;
    }
    if (e->Test()) return;
    // Asks who owns a path such as a tangent would use. A depot found here would clash with the
    // new one, so the command ends with an error naming its type.
    if (const DmrDepot *holder = services ? services->FindDepot(StrRef("//tangent/000000/file")) : nullptr) {
        e->Set(MsgDmTangent::DepotExists) << DmvFmtDepotType(holder->DPtype);
        return;
    }
    // GetDepot may have filled row, so it starts afresh before it becomes the new depot.
    row = DmrDepot();
    row.DPname.Set("tangent");
    row.DPtype = TangentDepotType;
    row.DPmap.Set("tangent/...");
    dm->PutDepot(row, e);
    DmrDomain d;
    d.DOname.Set("tangent");
    d.DOtype = 'd';
    DmrDomain::Reset(d);
    if (!e->Test()) dm->PutDomain(d, 1, e);
    // The rest of the command (and the next) must know the new depot.
    if (services && !e->Test()) services->LoadDepotMaps(e);
    tangentPrefix.Set("//tangent/");
}

// The result is built in a local buffer, so from and to may be the same string, as
// RelocateChangeRoots uses it, and to keeps its value when the mapping fails.
bool DmTangentData::Translate(const StrPtr &from, StrBuf &to, Error *e) const {
    StrBuf out;
    if (!tangentMap->Translate(LHS, from, out)) {
        e->Set(MsgDm16::Internal) << "tangent map failed!";
        return false;
    }
    to.Set(out);
    return true;
}

// Binary search by the original depot path; it works only while results stays in depot-file order.
// Null means that no revision of the file moves.
const DmpTangentResult *DmTangentData::Find(const StrPtr &dfile) const {
    auto it = std::lower_bound(results.begin(), results.end(), dfile, [](const DmpTangentResult &r, const StrPtr &f) {
        return StrPtr::SCompare(r.head.REdfile, f) < 0;
    });
    return it != results.end() && SameFile(it->head.REdfile, dfile) ? &*it : nullptr;
}

// Compares with the lowest moved revision, which last points at. If 5, 4 and 3 move, revision 3
// counts as relocated and 2 does not.
bool DmTangentData::IsRelocated(const StrPtr &dfile, int rev) const {
    const DmpTangentResult *r = Find(dfile);
    return r && rev >= moved[(size_t)r->last].old.RErev;
}

// True for the revision that becomes the file's head at the old path: 2 when 5, 4 and 3 move.
bool DmTangentData::IsBranchBase(const StrPtr &dfile, int rev) const {
    const DmpTangentResult *r = Find(dfile);
    return r && r->head.RErev == rev;
}

// Fills the plan's vectors and writes no table. The steps build on each other: first the moved
// revisions, then the heads, the integration records and the change roots, and last the opened
// files, have rows and resolves, which are picked out with IsRelocated. Without a map the
// command's own file arguments set the limit.
void DmTangentData::Plan(int startChange, const StrPtr *user, const StrPtr *client, ViewMap *map, Error *e) {
    Dm *dm = args.GetDm();
    if (!map) map = args.ArgLimit();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::READ);
    DbTable *changeTable = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    // And what the opened-file lookup reads, so that its set finds them held.
    for (int t : std::initializer_list<int>{TBL_HAVE, dm->ResolveTable(), TBL_DOMAIN, TBL_VIEW, dm->ViewTable(),
                                            TBL_WORKING, TBL_LOCKS})
        ls.GetDb(t, DbLockSet::READ);
    // Every revision of the files, newest first per file: those of the
    // changes from the start on move, the next one down stays. The tangent
    // depot's own rows are read too, to be refused.
    std::unique_ptr<DbPipe> revs(
        DmOpenAccessPipe(ls, args, args, map, DMA_NO_REMOTE_SPEC | DMA_NO_CHANGEVIEW, DMK_NOLIMITS));
    if (!revs || !ls.Lock(e)) return;

    std::map<int, bool> owners;   // the fetch form: change -> its user's and client's
    // Without both user and client the change number alone decides. With them the change must also
    // belong to that user and client, and a change without a row does not move. The answer is kept
    // per change, as one change can cover many files.
    auto movesWith = [&](int change) {
        if (change < startChange) return false;
        if (!user || !client) return true;
        auto it = owners.find(change);
        if (it != owners.end()) return it->second;
        DmrChange c;
        c.CHchange = change;
        bool mine =
            changeTable->Get(&c, e) && !StrPtr::SCompare(c.CHuser, *user) && !StrPtr::SCompare(c.CHclient, *client);
        owners[change] = mine;
        return mine;
    };

    std::vector<DmrRev> priors;   // per result, the revision that stays (REdfile empty: none)
    DmrRev r;
    DmServices *services = args.Services();
    while (revs->Fetch(&r, e)) {
        DmpTangentResult *last = results.empty() ? nullptr : &results.back();
        const bool sameFile = last && SameFile(last->head.REdfile, r.REdfile);
        // The revision that stays has been found, so the file's older ones are of no interest.
        if (sameFile && !priors.back().REdfile.IsEmpty()) continue;
        // With revisions 5 to 1 and the start change at revision 3, rows 5, 4 and 3 land in moved,
        // with first at 5 and last at 3. Row 2 becomes the prior and row 1 is skipped above.
        if (movesWith(r.REchange) && (!sameFile || moved.back().old.RErev > r.RErev)) {
            const DmrDepot *depot = services ? services->FindDepot(r.REdfile) : nullptr;
            // One file in a tangent depot, or one revision with the task stream bit set, makes the
            // whole plan fail.
            const char *bad = depot && depot->DPtype == TangentDepotType ? "tangent"
                              : (r.REalazy & 0x4)                        ? "task stream"
                                                                         : nullptr;
            if (bad) {
                e->Set(MsgDmTangent::BadPlace) << r.REdfile << bad;
                return;
            }
            DmrChange c;
            c.CHchange = r.REchange;
            changes.push_back(c);
            DmpTangentRev m;
            m.old = r;
            moved.push_back(m);
            const int index = (int)moved.size() - 1;
            if (sameFile) {
                last->last = index;
                // Rows come newest first, so last moves on to ever older revisions and the
                // provisional head drops with it.
                last->head.RErev = r.RErev - 1;
            } else {
                // The head starts as a delete just below the moved revision and stays so if no
                // prior turns up. When revision 1 moves too, the head ends at 0, which tells Write
                // to put no head row.
                DmpTangentResult n;
                n.head.REdfile.Set(r.REdfile);
                n.head.RErev = r.RErev - 1;
                n.head.REaction = ActDelete;
                n.first = n.last = index;
                results.push_back(n);
                priors.emplace_back();
            }
        } else if (sameFile) {
            priors.back() = r;
        }
        r = DmrRev();
    }
    if (e->Test()) return;
    // Pipe order is depot-file order already; the lookups rely on it.
    std::sort(changes.begin(), changes.end(),
              [](const DmrChange &a, const DmrChange &b) { return a.CHchange < b.CHchange; });
    // A change was added once per moved revision, and sorting has put its copies side by side. The
    // ascending order also becomes the sequence of the stash rows in Write.
    changes.erase(std::unique(changes.begin(), changes.end(),
                              [](const DmrChange &a, const DmrChange &b) { return a.CHchange == b.CHchange; }),
                  changes.end());

    for (size_t i = 0; i < results.size() && !e->Test(); i++)
        BranchHead(results[i], priors[i].REdfile.IsEmpty() ? nullptr : &priors[i], e);
    // A loop of its own, because FillInteg asks IsBranchBase about other files as well, and that
    // needs the final heads of all. If 5 moves and the next row is 3, the provisional head says 4
    // until BranchHead sets 3.
    for (size_t i = 0; i < results.size() && !e->Test(); i++) FillInteg(results[i], integed, e);
    for (DmpTangentRev &m : moved) {
        if (e->Test()) return;
        // Just the depot path changes. Revision, change and archive file are carried over, so no
        // content has to be copied.
        m.moved = m.old;
        if (!Translate(m.old.REdfile, m.moved.REdfile, e)) return;
        if (Tracing())
            DebugPrintf("reloc  rev: %s%s %s %s\n", m.moved.REdfile.Text(), Rev(m.moved.RErev),
                        DmvFmtChange(m.moved.REchange).Text(), m.moved.REafile.Text());
    }
    if (e->Test()) return;
    RelocateChangeRoots(changeTable, map, e);
    if (e->Test()) return;

    // Opened files of every client at a moved revision, with their have
    // rows; pending resolves whose source moves.
    ViewMap files;
    for (const DmpTangentResult &a : results) files.Insert(a.head.REdfile, StrRef(""));
    DbLockSet os(dm->Env(), args.Caller());
    std::unique_ptr<DbPipe> work(new DmPipeAllClients(os, args, TBL_WORKING, &files, 0));
    std::unique_ptr<DbPipe> synced(new DmPipeAllClients(os, args, TBL_HAVE, &files, 0));
    DbTable *have = os.GetDb(TBL_HAVE, DbLockSet::READ);
    DbTable *resolve = os.GetDb(dm->ResolveTable(), DbLockSet::READ);
    if (!os.Lock(e)) return;
    DmrWorking w;
    while (work->Fetch(&w, e)) {
        // A file opened for move add also counts when its source moves, even if its own revision
        // does not.
        if (IsRelocated(w.WOdfile, w.WOwrev) || (w.WOaction == ActMoveAdd && IsRelocated(w.WOmfile, w.WOhrev))) {
            DmpTangentOpen o;
            o.work = w;
            o.have.HAcfile.Set(w.WOcfile);
            // A revision of 0 marks that there is no have row, and Write then puts none.
            if (!have->Get(&o.have, e)) o.have.HArev = 0;
            opened.push_back(o);
        }
        w = DmrWorking();
    }
    // A workspace that only has a moved revision loses that have row: once
    // new revisions take the numbers again it would count as current.
    DmrHave h;
    while (!e->Test() && synced->Fetch(&h, e)) {
        bool isOpened = false;
        // Opened files are left out here: Write gives their have rows the new path, and a delete
        // would remove them again.
        for (const DmpTangentOpen &o : opened) isOpened = isOpened || SameFile(o.work.WOcfile, h.HAcfile);
        if (!isOpened && IsRelocated(h.HAdfile, h.HArev)) staleHaves.push_back(h);
        h = DmrHave();
    }
    if (e->Test()) return;
    // The scan goes by target path, but what matters is whether the source moves, so each row is
    // tested in the callback.
    DmScanPrefix(
        resolve, &DmrResolve::RStfile, StrRef(""),
        [this](DmrResolve &rs) {
            if (IsRelocated(rs.RSffile, rs.RSefrev)) resolves.push_back(rs);
            return true;
        },
        e);
}

// Replaces the provisional head with the revision that stays. Unless that is a delete, the tangent
// also gets a branch of it at the same number, for the moved revisions to follow on. If 2 stays,
// the tangent file starts with a branch at 2 and goes on with 3.
void DmTangentData::BranchHead(DmpTangentResult &a, const DmrRev *prior, Error *e) {
    if (!prior) return;
    a.head = *prior;
    if (DmActionDeletes(prior->REaction)) return;
    DmpTangentRev b;
    b.old = *prior;
    b.moved = *prior;
    if (!Translate(prior->REdfile, b.moved.REdfile, e)) return;
    b.moved.REaction = ActBranch;
    b.moved.REchange = 0;
    DmrInteged i;
    i.INtfile.Set(b.moved.REdfile);
    i.INffile.Set(prior->REdfile);
    // The ranges leave out their start: with the prior at 2, source 0 to 2 covers revisions 1 and
    // 2, and target 1 to 2 covers just the new revision 2.
    i.INsfrev = 0;
    i.INefrev = prior->RErev;
    i.INstrev = b.moved.RErev - 1;
    i.INetrev = b.moved.RErev;
    i.INhow = HowBranchFrom;
    i.INchange = prior->REchange;
    newIntegs.push_back(i);
    DmrInteged r;
    DmrInteged::Reverse(r, i);
    // Reverse swaps the two sides; the kind is then set explicitly to the counterpart of
    // HowBranchFrom.
    r.INhow = HowBranchInto;
    newIntegs.push_back(r);
    a.branch = (int)branches.size();
    branches.push_back(b);
    if (Tracing()) {
        DebugPrintf("branch rev: %s%s %s %s\n", prior->REdfile.Text(), Rev(prior->RErev),
                    DmvFmtChange(prior->REchange).Text(), prior->REafile.Text());
        DebugPrintf("... %s%s %s %s%s\n", b.moved.REdfile.Text(), Rev(b.moved.RErev),
                    DmvFmtIntegHow(HowBranchFrom, 999).Text(), prior->REdfile.Text(), Rev(prior->RErev));
    }
}

// Sorts out the integration records that end at a moved revision: the old row goes to oldIntegs
// for removal and a copy with new paths to newIntegs. It relies on the finished moved and results
// lists.
void DmTangentData::FillInteg(const DmpTangentResult &a, DbTable *integed, Error *e) {
    const DmrRev &oldest = moved[(size_t)a.last].old;
    if (Tracing()) DebugPrintf("FillInteg %s%s\n", oldest.REdfile.Text(), Rev(oldest.RErev));
    std::vector<DmrInteged> rows = DmRowsUnder(integed, oldest.REdfile, &DmrInteged::INtfile, e);
    for (const DmrInteged &i : rows) {
        if (e->Test()) return;
        // With 3 as the lowest moved revision, a record ending at 2 stays with the old path and
        // one ending at 3 goes.
        if (i.INetrev < oldest.RErev) continue;
        oldIntegs.push_back(i);
        DmrInteged i2 = i;
        if (!Translate(i.INtfile, i2.INtfile, e)) return;
        const bool sourceMoves = IsRelocated(i.INffile, i.INefrev);
        const bool sourceBase = IsBranchBase(i.INffile, i.INefrev);
        // A source at the revision just below its own moved run is renamed as well, though that
        // revision stays.
        if ((sourceMoves || sourceBase) && !Translate(i.INffile, i2.INffile, e)) return;
        // When the source moves too, its file has its own FillInteg call, which meets the reverse
        // record as a forward one. Taking it here as well would list it twice. Otherwise this is
        // the one place that finds it.
        if (!sourceMoves) {
            DmrInteged rv;
            DmrInteged::Reverse(rv, i);
            DmrInteged found = rv;
            bool have = integed->Get(&found, e);
            if (e->Test()) return;
            if (have) {
                oldIntegs.push_back(found);
                DmrInteged r2 = found;
                // In the reverse record the sides are swapped: the moving file is now the source
                // and is always renamed, the other file only when it is at its base.
                if (!Translate(found.INffile, r2.INffile, e)) return;
                if (sourceBase && !Translate(found.INtfile, r2.INtfile, e)) return;
                newIntegs.push_back(r2);
            } else if (Tracing()) {
                DebugPrintf("failed to find reverse!\n");
            }
        }
        newIntegs.push_back(i2);
    }
}

void DmTangentData::RelocateChangeRoots(DbTable *changeTable, ViewMap *map, Error *e) {
    for (DmrChange &c : changes) {
        // Get fills in the whole row and a miss sets the number to -1, so it is kept here and put
        // back at the end.
        const int number = c.CHchange;
        if (!changeTable->Get(&c, e)) {
            if (e->Test()) return;
            // A change without a row; Write skips it on this mark.
            c.CHchange = -1;
            continue;
        }
        ViewMap root;
        root.Insert(c.CHroot, c.CHroot);
        std::unique_ptr<ViewMap> joined(ViewMap::Join(root, LHS, *map, LHS));
        // The root moves only if the map covers all of it. Root //depot/main/... under map
        // //depot/... joins to itself and is translated. Under //depot/main/src/... the join is
        // narrower, so part of the change may stay behind and the root is widened to "//...".
        if (joined && joined->Count() == 1 &&
            !StrPtr::SCompare(StrRef(joined->GetEntry(0)->Half(LHS).Text()), c.CHroot)) {
            if (!Translate(c.CHroot, c.CHroot, e)) return;
        } else {
            c.CHroot.Set("//...");
        }
        c.CHchange = number;
    }
}

const DmpTangentResult *DmTangentData::Next() { return cursor < results.size() ? &results[cursor++] : nullptr; }

// Returns 0 and leaves e alone when the head is a delete, as no branch was made then.
int DmTangentData::BranchedMessage(const DmpTangentResult &row, Error *e) const {
    if (DmActionDeletes(row.head.REaction)) return 0;
    e->Set(MsgDmTangent::Branched) << row.head.REdfile << FmtRevSpec(row.head.RErev);
    return 1;
}

int DmTangentData::RelocatedMessage(const DmpTangentResult &row, Error *e) const {
    const DmrRev &newest = moved[(size_t)row.first].old;
    StrBuf range;
    // One moved revision gives "#5"; a run of 5, 4 and 3 above head 2 gives "#3,#5".
    if (row.first == row.last) range << "#" << newest.RErev;
    else range << "#" << row.head.RErev + 1 << ",#" << newest.RErev;
    e->Set(MsgDmTangent::Relocated) << newest.REdfile << range;
    return 1;
}

void DmTangentData::Execute(bool apply, bool stash, Error *e) { Write(apply && !preview, stash, e); }

// The plan was made under other locks: a submit since then to a file of it
// would leave a revision above history that moved.
bool DmTangentData::StillPlanned(DbTable *rev, DbTable *revhx, DbTable *revdx, Error *e) const {
    for (const DmpTangentResult &a : results) {
        const DmrRev &newest = moved[(size_t)a.first].old;
        bool ok = true;
        for (int i = a.first; i <= a.last && ok; i++) {
            DmrRev r = moved[(size_t)i].old;
            // The number alone is not enough: the revision must still belong to the change it had
            // in the plan.
            ok = rev->Get(&r, e) && r.REchange == moved[(size_t)i].old.REchange;
        }
        DmrRev head;
        head.REdfile.Set(newest.REdfile);
        // The head is in one index or the other, depending on whether it is a delete. If a submit
        // has added revision 6 to a plan ending at 5, the head is no longer the newest planned one
        // and nothing is written.
        if (ok && !revhx->Get(&head, e) && !e->Test()) {
            head.REdfile.Set(newest.REdfile);
            revdx->Get(&head, e);
        }
        ok = ok && head.RErev == newest.RErev;
        if (e->Test()) return false;
        if (!ok) {
            StrBuf text;
            text << newest.REdfile << " changed since the tangent was planned";
            e->Set(MsgDm16::Internal) << text;
            return false;
        }
    }
    return true;
}

// Replays the plan. Without write the table pointers stay null, and put and del do nothing, so
// only the trace lines remain.
void DmTangentData::Write(bool write, bool stash, Error *e) {
    const bool trace = Tracing();
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *rev = nullptr, *revcx = nullptr, *revdx = nullptr, *revhx = nullptr, *integed = nullptr,
            *archmap = nullptr, *stashes = nullptr, *changeTable = nullptr, *have = nullptr, *working = nullptr,
            *locks = nullptr, *resolve = nullptr;
    if (write) {
        rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        revcx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
        revdx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
        revhx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
        integed = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
        archmap = ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
        stashes = ls.GetDb(TBL_STASH, DbLockSet::WRITE);
        changeTable = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
        have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
        working = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
        locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
        resolve = ls.GetDb(dm->ResolveTable(), DbLockSet::WRITE);
        // The check runs under the same write locks as the changes, so no submit can come between
        // them.
        if (!ls.Lock(e) || !StillPlanned(rev, revhx, revdx, e)) return;
    }
    DmRowUndo undo;
    undo.failAt = failAtWrite;
    // After the first error put and del turn into no-ops, so the loops below need no tests of
    // their own; what was done goes through undo.
    auto put = [&](DbTable *t, const auto &row) {
        if (write && !e->Test()) undo.Put(t, row, e);
    };
    auto del = [&](DbTable *t, const auto &row) {
        if (write && !e->Test()) undo.Delete(t, row, e);
    };
    // The row keeps its archive file under a new depot path, and the archmap row records that this
    // path uses it.
    auto share = [&](const DmrRev &r) {
        DmrArchMap m;
        m.AMafile.Set(r.REafile);
        m.AMdfile.Set(r.REdfile);
        put(archmap, m);
    };

    for (const DmpTangentRev &m : moved) {
        if (trace) DebugPrintf("put db.rev[cx] %s%s\n", m.moved.REdfile.Text(), Rev(m.moved.RErev));
        DmrRevCx cx;
        put(rev, m.moved);
        DmrRevCx::SetFromRev(cx, m.moved);
        put(revcx, cx);
        share(m.moved);
        if (trace) DebugPrintf("del db.rev[cx] %s%s\n", m.old.REdfile.Text(), Rev(m.old.RErev));
        del(rev, m.old);
        DmrRevCx::SetFromRev(cx, m.old);
        del(revcx, cx);
    }
    for (const DmpTangentResult &a : results) {
        const DmpTangentRev &n = moved[(size_t)a.first];
        // The file's head row is in revdx if its newest revision is a delete, otherwise in revhx,
        // and the moved head goes into the same index.
        DbTable *index = DmActionDeletes(n.old.REaction) ? revdx : revhx;
        const char *name = DmActionDeletes(n.old.REaction) ? "revdx" : "revhx";
        if (trace) DebugPrintf("del db.%s %s%s\n", name, n.old.REdfile.Text(), Rev(n.old.RErev));
        DmrRev key;
        key.REdfile.Set(n.old.REdfile);
        // Must come before a.head is put: the key is the path alone, so a later delete could
        // remove the new head row.
        del(index, key);
        if (trace) DebugPrintf("put db.%s %s%s\n", name, n.moved.REdfile.Text(), Rev(n.moved.RErev));
        put(index, n.moved);
        if (!DmActionDeletes(a.head.REaction)) {
            if (trace) DebugPrintf("put db.revhx %s%s\n", a.head.REdfile.Text(), Rev(a.head.RErev));
            put(revhx, a.head);
        } else if (a.head.RErev > 0) {
            if (trace) DebugPrintf("put db.revdx %s%s\n", a.head.REdfile.Text(), Rev(a.head.RErev));
            put(revdx, a.head);
        }
        if (a.branch >= 0) {
            const DmrRev &b = branches[(size_t)a.branch].moved;
            if (trace) DebugPrintf("put db.rev %s%s\n", b.REdfile.Text(), Rev(b.RErev));
            put(rev, b);
            share(b);
        }
    }
    for (const DmrInteged &i : newIntegs) {
        if (trace)
            DebugPrintf("put db.integed %s%s %s %s%s\n", i.INtfile.Text(), Rev(i.INetrev),
                        DmvFmtIntegHow(i.INhow, 999).Text(), i.INffile.Text(), Rev(i.INefrev));
        put(integed, i);
    }
    for (const DmrInteged &i : oldIntegs) {
        if (trace)
            DebugPrintf("del db.integed %s%s %s %s%s\n", i.INtfile.Text(), Rev(i.INetrev),
                        DmvFmtIntegHow(i.INhow, 999).Text(), i.INffile.Text(), Rev(i.INefrev));
        del(integed, i);
    }
    if (stash) {
        // One row per change, all under the client and the tangent path, numbered from 0 in
        // ascending change order.
        for (size_t n = 0; n < changes.size(); n++) {
            DmrStash s;
            s.SSclient.Set(args.Caller()->ClientName());
            s.SSid.Set(tangentPath);
            s.SStype = 1;
            s.SSseq = (int)n;
            s.SSchange = changes[n].CHchange;
            put(stashes, s);
        }
    }
    for (const DmrChange &c : changes) {
        if (c.CHchange == -1) continue;
        if (trace) DebugPrintf("put db.change %s %s\n", DmvFmtChange(c.CHchange).Text(), c.CHroot.Text());
        put(changeTable, c);
    }
    for (const DmpTangentOpen &o : opened) {
        DmrWorking w = o.work;
        Translate(o.work.WOdfile, w.WOdfile, e);
        if (DmActionMoves(w.WOaction) && !w.WOmfile.IsEmpty()) Translate(o.work.WOmfile, w.WOmfile, e);
        if (trace)
            DebugPrintf("replace db.working %s%s %s -> %s\n", o.work.WOdfile.Text(), Rev(o.work.WOwrev),
                        o.work.WOclient.Text(), w.WOdfile.Text());
        put(working, w);
        DmrLocks oldLock, newLock;
        DmrLocks::SetFromWorking(oldLock, o.work);
        // The lock row is derived from the working row, so it is rebuilt from the translated one
        // and the old form removed.
        DmrLocks::SetFromWorking(newLock, w);
        del(locks, oldLock);
        put(locks, newLock);
        if (o.have.HArev > 0) {
            DmrHave h = o.have;
            Translate(o.have.HAdfile, h.HAdfile, e);
            if (trace)
                DebugPrintf("replace db.have %s%s %s -> %s\n", o.have.HAdfile.Text(), Rev(o.have.HArev),
                            o.have.HAcfile.Text(), h.HAdfile.Text());
            put(have, h);
        }
    }
    for (const DmrHave &h : staleHaves) {
        if (trace) DebugPrintf("del db.have %s %s%s\n", h.HAcfile.Text(), h.HAdfile.Text(), Rev(h.HArev));
        del(have, h);
    }
    for (const DmrResolve &r : resolves) {
        if (trace) DebugPrintf("del db.resolve %s %s%s\n", r.RStfile.Text(), r.RSffile.Text(), Rev(r.RSefrev));
        del(resolve, r);
        // Just the source path changes; the target and the revision range stay.
        DmrResolve moved2 = r;
        Translate(r.RSffile, moved2.RSffile, e);
        if (trace) DebugPrintf("put db.resolve %s %s%s\n", r.RStfile.Text(), moved2.RSffile.Text(), Rev(r.RSefrev));
        put(resolve, moved2);
    }
    // Runs while the write locks are still held, so others do not see a half-moved history.
    if (e->Test() && write) undo.Undo(e);
}
