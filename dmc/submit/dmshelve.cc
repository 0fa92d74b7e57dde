/*
 * Plans the shelving of one change: which files enter, change in or leave its shelf, and where
 * each one's content comes from. SelectFiles gathers rows into a list kept in depot file order,
 * and Plan joins that list with the shelf and passes each pair through a chain of steps that fill
 * one plan row. CheckMoves then looks across the finished rows for moves lacking a half. Next and
 * NextResolve walk the result, and the message methods turn a row into text. Nothing here writes a
 * table; the steps read under Plan's own lock set.
 */
#include "dmc/submit/dmshelve.h"

#include <algorithm>
#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/msgdmlock.h"
#include "dmc/submit/dmshelfrows.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmshelve.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/tunables.h"

namespace {

using DmSubmitInt::Same;

constexpr int DepotLocal = 0, DepotStream = 3, DepotTangent = 6;

// The masked bits must equal one of the three values exactly. Type 0x80003 leaves 0x80000 and
// gives true, while 0x90000 also keeps its 0x10000 bit, matches none and gives false.
bool UnicodeClass(int type) {
    int k = type & 0x10d0000;
    return k == 0x80000 || k == 0x1040000 || k == 0x1080000;
}

bool ByDepotFile(const DmrWorking &a, const DmrWorking &b) { return StrPtr::SCompare(a.WOdfile, b.WOdfile) < 0; }

// The map that limits a bundle's argument on the depot side.
ViewMap *DepotLimit(DmFileArgs &args) {
    return args.PathLHS() && args.PathLHS()->Count() ? args.LimitMap() : args.LimitLHS();
}

// The source archive of a branch or copy may be shared unless it is kept
// whole per revision, or its depot keeps no archives of its own.
bool Shareable(DmServices *services, const DmrRev &source) {
    // Without services the depot counts as local, so only the way the source archive is stored
    // decides.
    int kind = services ? services->DepotType(source.REdfile) : DepotLocal;
    if (kind != DepotLocal && kind != DepotStream && kind != DepotTangent) return false;
    return !DmSubmitInt::StoredWhole(source.REatype);
}

}   // namespace

// Change 12 and "//depot/a.c" give "//12/depot/a.c". A depot file of two characters or fewer gives
// just "//12/".
void DmShelveData::ShelfFile(int number, const StrPtr &depotFile, StrBuf &out) {
    out.Clear();
    out << "//" << number << "/";
    if (depotFile.Length() > 2) out.Append(StrRef(depotFile.Text() + 2, depotFile.Length() - 2));
}

bool DmShelveData::ShelvedSize(Dm *dm, int number, const StrPtr &depotFile, const unsigned char *digest, int64_t *size,
                               Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    DmrWorking shelved;
    ShelfFile(number, depotFile, shelved.WOcfile);
    // The order matters: the table is read only once the lock is held, and the digest is compared
    // only once the row is found. A false result leaves *size unwritten, whether the cause is an
    // error, no shelved row or other content.
    if (!ls.Lock(e) || !wx->Get(&shelved, e) || e->Test() || DmvDigest::Differs(digest, shelved.WOdigest)) return false;
    *size = shelved.WOsize;
    return true;
}

DmShelveData::DmShelveData(DmFileArgs &fileArgs, int number) : change(number), selected(*GetSchemas().working) {
    byDepotFile.SetOrder(selected, "WOdfile");
    // Without a caller both names stay empty.
    if (DmCaller *caller = fileArgs.Caller()) {
        clientName.Set(caller->ClientName());
        userName.Set(caller->user.USuser);
    }
    // A copy source counts only when the user may read it; read rights
    // are enough, as for the integration that opened the file. Built here,
    // before the passes hold their table locks.
    readers =
        std::make_shared<DmFileArgs>(fileArgs.GetDm(), fileArgs.Services(), fileArgs.Caller(), PB_READ, &readersError);
    // The constructor has no Error argument to report through, so readersError is kept and Plan
    // returns it before it takes its locks.
    Error ae;
    if (!readersError.Test()) readers->SetArg(nullptr, 8, &ae);
}

// Call it once per argument bundle; the results add up in selected. The lock set lives only as
// long as the call.
void DmShelveData::SelectFiles(DmFileArgs &args, bool fromShelf, const StrPtr *argText, Error *argErrors, Error *e) {
    Dm *dm = args.GetDm();
    ViewMap *limit = DepotLimit(args);
    DbLockSet ls(dm->Env());
    const int table = fromShelf ? TBL_WORKINGX : dm->WorkingTable();
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    StrBuf prefix;
    // Shelved rows carry the change number where opened rows carry the client name, so the same
    // prefix scan on WOcfile serves both tables.
    if (fromShelf) prefix << "//" << change << "/";
    else prefix << "//" << clientName << "/";
    DbArray found(*GetSchemas().working);
    DmShelfScan(
        ls, table, t, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // The prefix alone settles a shelved row. An opened row must also match the client,
            // the user and the change, since a client's files can be open in several changes.
            bool ours = fromShelf || (Same(w.WOclient, clientName) && Same(w.WOuser, userName) && w.WOchange == change);
            // The visitor returns true to go on, so a row that is not wanted is passed over and
            // only a failed Put ends the scan. A null limit selects nothing.
            return !(ours && limit && limit->Check(LHS, w.WOdfile)) || found.Put(&w, e) != nullptr;
        },
        e);
    if (e->Test()) return;
    // This goes to argErrors and not to e, so the caller can tell an argument that matched nothing
    // from a failed read.
    if (argText && !found.Count()) {
        argErrors->Set(MsgDmLock::NotInChange) << *argText;
        return;
    }
    // PlanJoin steps through selected in depot file order, so the additions are put in that order
    // before the merge.
    found.Sort(byDepotFile);
    // Two arguments naming one file keep one row: the later one.
    selected.Merge(found, byDepotFile, e);
}

std::vector<DmrWorking> DmShelveData::Selected() const {
    std::vector<DmrWorking> out;
    out.reserve((size_t)selected.Count());
    for (int i = 0; i < selected.Count(); i++) out.push_back(Sel(i));
    return out;
}

// The rows are sorted again whatever order they come in, because PlanJoin depends on it.
void DmShelveData::SetSelected(const std::vector<DmrWorking> &s) {
    selected.Clear();
    for (const DmrWorking &w : s) selected.New(&w);
    selected.Sort(byDepotFile);
}

// Files are compared position by position, so other must be in depot file order, as Selected
// returns it; the same files in another order give -1.
int DmShelveData::SameSelection(const std::vector<DmrWorking> &other) const {
    if ((int)other.size() != selected.Count()) return -1;
    for (int i = 0; i < selected.Count(); i++)
        if (!Same(other[(size_t)i].WOcfile, Sel(i).WOcfile)) return -1;
    return 0;
}

// The tables and settings of one planning pass.
struct DmShelveData::PlanScope {
    // The tables come from the lock set local to Plan, so a scope must not outlive that call.
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    bool edge = false;
    // A null map means that its check is skipped, not that access is refused.
    ViewMap *access = nullptr, *readable = nullptr;
    int force = 0, replace = 0, del = 0, validationPass = 0, keepRcsType = 0, leaveUnchanged = 0;
    DbTable *wx = nullptr, *rt = nullptr, *revt = nullptr, *revsh = nullptr, *lt = nullptr, *rx = nullptr;
    // Both are null unless leaveUnchanged is set; PlanHeadFacts tests that flag before it uses
    // them.
    DbTable *hx = nullptr, *dx = nullptr;
};

// What the opened file's resolves say of its new content.
struct DmShelveData::PlanSources {
    bool shelfResolve = false;
    // How many sources the new content is made of. Above 1 no single archive holds the result, so
    // it has to come from the client.
    int contributors = 1;
    // An index into resolves, -1 for none. A pointer would not do, as the vector may move its
    // elements while it grows.
    int copySource = -1;
    bool canShare = false, classMismatch = false;
};

// Each pair goes through PlanOverwrite and PlanSides, then either PlanRemoval or the four steps
// for a file that is written. A step that returns false ends the plan, and the rows made so far
// stay in place.
void DmShelveData::Plan(DmFileArgs &fileArgs, int force, int replace, int del, int validationPass, int keepRcsType,
                        int leaveUnchanged, int edgeSubmit, Error *e) {
    rows.clear();
    resolves.clear();
    cursor = 0;
    PlanScope s;
    s.dm = fileArgs.GetDm();
    s.services = fileArgs.Services();
    s.edge = s.services && s.services->IsEdgeServer();
    s.access = fileArgs.AccessMap();
    s.force = force;
    s.replace = replace;
    s.del = del;
    s.validationPass = validationPass;
    s.keepRcsType = keepRcsType;
    s.leaveUnchanged = leaveUnchanged;
    const int maxFiles = Tunables::Get(TN_DM_SHELVE_MAXFILES);
    if (readersError.Test()) {
        *e = readersError;
        return;
    }
    s.readable = readers ? readers->AccessMap() : nullptr;

    DbLockSet ls(s.dm->Env());
    s.wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    s.rt = ls.GetDb(s.dm->ResolveTable(), DbLockSet::READ);
    s.revt = ls.GetDb(TBL_REV, DbLockSet::READ);
    s.revsh = ls.GetDb(TBL_REVSH, DbLockSet::READ);
    s.lt = ls.GetDb(s.dm->LocksTable(), DbLockSet::READ);
    s.rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::READ);
    s.hx = leaveUnchanged ? ls.GetDb(TBL_REVHX, DbLockSet::READ) : nullptr;
    s.dx = leaveUnchanged ? ls.GetDb(TBL_REVDX, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;

    // Declared here because the pairs point into it. Neither shelf nor selected may change until
    // the loop below is done.
    std::vector<DmrWorking> shelf;
    std::vector<PlanPair> joined = PlanJoin(s, shelf, e);
    if (e->Test()) return;
    for (const PlanPair &p : joined) {
        // Messages up to E_INFO do not stop the plan; anything more severe does.
        if (e->GetSeverity() > E_INFO) break;
        const DmrWorking *o = p.opened, *sh = p.shelved;
        // A delete has nothing to do for a file the shelf does not hold.
        if (o && !sh && del) continue;
        if (!PlanOverwrite(s, o, sh, e)) return;
        DmpShelve r;
        DmrRev previous;
        if (!PlanSides(s, r, o, sh, previous, e)) return;
        // PlanSides has already set Remove for these pairs: either the file is only on the shelf,
        // or a delete selected it.
        if (!o || del) {
            if (!PlanRemoval(s, r, o, previous, e)) return;
            continue;
        }
        // With both sides present PlanSides left the action at Remove, so it is corrected here to
        // Update.
        if (sh) r.shelveAction = DmpShelve::Update;
        PlanSources src;
        if (!PlanNewRevision(s, r, sh, src, e) || !PlanHeadFacts(s, r, e)) return;
        PlanContentSource(s, r, src);
        if (!PlanProblems(s, r, sh, src, e)) return;
        rows.push_back(r);
        // The test follows the push, so with a limit of 2 the third row raises the error. Removal
        // and blocked-workspace rows count towards the size, but the limit is tested only after a
        // file to be written.
        if (!edgeSubmit && (int)rows.size() > maxFiles) {
            e->Set(MsgDmShelve::TooManyFiles) << maxFiles;
            return;
        }
    }
}

// The join of the selection with the shelf on the depot file: every
// selected file with its shelved row when there is one, and with replace
// also the shelved files no longer selected. The pairs point into
// selected and shelf.
std::vector<DmShelveData::PlanPair> DmShelveData::PlanJoin(PlanScope &s, std::vector<DmrWorking> &shelf, Error *e) {
    std::vector<PlanPair> joined;
    StrBuf prefix;
    prefix << "//" << change << "/";
    shelf = DmRowsWithPrefix(s.wx, &DmrWorking::WOcfile, prefix, e);
    if (e->Test()) return joined;
    // The scan is by client file, while the join below needs both lists ordered by depot file.
    std::stable_sort(shelf.begin(), shelf.end(), ByDepotFile);
    const int n = selected.Count();
    size_t j = 0;
    for (int i = 0; i < n || j < shelf.size();) {
        // An exhausted list makes the other side win. With a and c selected and b and c shelved, a
        // comes out alone, b comes out only with replace, and c comes out as a pair.
        int c = i == n ? 1 : j == shelf.size() ? -1 : StrPtr::SCompare(Sel(i).WOdfile, shelf[j].WOdfile);
        if (c == 0) joined.push_back({&Sel(i++), &shelf[j++]});
        else if (c < 0) joined.push_back({&Sel(i++), nullptr});
        else {
            if (s.replace) joined.push_back({nullptr, &shelf[j]});
            j++;
        }
    }
    return joined;
}

// A shelved file is updated only with -f or -r, and a shelved move half
// is not overwritten by anything but the same half of the same move.
bool DmShelveData::PlanOverwrite(PlanScope &s, const DmrWorking *o, const DmrWorking *sh, Error *e) {
    // o can be used here without a test: PlanJoin makes a pair without an opened side only with
    // replace, which this condition excludes.
    if (sh && !s.force && !s.replace) {
        e->Set(MsgDmShelve::AlreadyShelved) << o->WOdfile;
        return false;
    }
    // The shelved half must agree in both action and partner file. With replace this is not
    // tested.
    if (o && sh && !s.replace && DmActionMoves(sh->WOaction) &&
        (o->WOaction != sh->WOaction || StrPtr::SCompare(o->WOmfile, sh->WOmfile))) {
        e->Set(MsgDmShelve::MovedShelved) << o->WOdfile;
        return false;
    }
    return true;
}

// The row's opened and shelved parts, and the shelved file's revision
// with the archive of its own it had before this shelve.
bool DmShelveData::PlanSides(PlanScope &s, DmpShelve &r, const DmrWorking *o, const DmrWorking *sh, DmrRev &previous,
                             Error *e) {
    if (o) {
        r.opened = *o;
        r.hasOpened = true;
        r.shelveAction = DmpShelve::Add;
        // CheckMoves skips its search when this count is zero.
        if (DmActionMoves(o->WOaction)) moveHalves++;
    }
    if (!sh) return true;
    r.shelved = *sh;
    r.hasShelved = true;
    r.shelveAction = DmpShelve::Remove;
    DmrRev::SetFromWorking(previous, *sh);
    // The revision built from the shelved row serves as the lookup key, and is put back when the
    // table has no such row, so previous always describes the file.
    DmrRev key = previous;
    if (!s.revsh->Get(&previous, e)) previous = key;
    if (e->Test()) return false;
    // Only an archive the shelf owns is noted: a lazy copy (bit 1) points to another file's
    // archive, and a delete has none.
    if (!(previous.REalazy & 1) && !DmActionDeletes(previous.REaction) && previous.REafile.Length()) {
        r.prevAfile.Set(previous.REafile);
        r.prevArev.Set(previous.REarev);
        r.prevAtype = previous.REatype;
    }
    return true;
}

// A file leaving the shelf, unless a workspace that unshelved it must
// still resolve it; in a delete the shelved files not selected stay.
bool DmShelveData::PlanRemoval(PlanScope &s, DmpShelve &r, const DmrWorking *o, const DmrRev &previous, Error *e) {
    r.rev = previous;
    if (r.shelveAction == DmpShelve::Remove && !s.force) {
        // Blocking workspaces get rows of their own in place of the removal, so the file stays on
        // the shelf. Force skips the question altogether.
        int blocked = PlanBlockingWorkspaces(s, r, e);
        if (e->Test()) return false;
        if (blocked) return true;
    }
    if (!o && s.del) {
        // Counted, but given no row, so the request leaves this file alone.
        remaining++;
        return true;
    }
    if (s.edge && r.hasShelved && r.shelved.WOtraitlot && s.dm->CountPropagatingTraits(r.shelved.WOtraitlot, e) > 0)
        r.problem = DmpShelve::Propagating;
    if (e->Test()) return false;
    if (r.hasShelved && r.shelved.WOtraitlot) attributeFiles++;
    estimates.filesDeleted++;
    rows.push_back(r);
    return true;
}

// One row with the unshelved-open problem per workspace that unshelved
// the file and must still resolve it; their number.
int DmShelveData::PlanBlockingWorkspaces(PlanScope &s, const DmpShelve &r, Error *e) {
    StrBuf shelved;
    ShelfFile(change, r.rev.REdfile, shelved);
    int blocked = 0;
    for (const DmrResolve &res : DmRowsUnder(s.rx, shelved, &DmrResolve::RStfile, e)) {
        // Resolve rows with a positive RSefrev do not block. After a read error the remaining rows
        // are skipped, and PlanRemoval tests e.
        if (res.RSefrev > 0 || e->Test()) continue;
        StrBuf client;
        if (!res.RSffile.StartsWith("//", 2)) continue;
        // The client name is the part between the leading slashes and the next one:
        // "//ws1/src/a.c" gives "ws1". With no further slash the whole rest is taken.
        const char *start = res.RSffile.Text() + 2;
        const char *slash = strchr(start, '/');
        client.Set(StrRef(start, slash ? (int)(slash - start) : (int)strlen(start)));
        if (client.IsEmpty()) continue;
        DmpShelve b = r;
        // Only the fields that ProblemMessage prints are filled in on a blank opened row.
        b.opened = DmrWorking();
        b.opened.WOclient.Set(client);
        b.opened.WOdfile.Set(r.rev.REdfile);
        // The user is known only through a lock row of that client; without one the name stays
        // empty.
        for (const DmrLocks &l : DmRowsUnder(s.lt, r.rev.REdfile, &DmrLocks::LOdfile, e))
            if (Same(l.LOclient, client)) b.opened.WOuser.Set(l.LOuser);
        b.problem = DmpShelve::UnshelvedOpen;
        rows.push_back(b);
        blocked++;
    }
    return blocked;
}

// The new shelved revision from the opened file, and the resolves that
// travel with it: a pending resolve against a shelf, or else the sources
// whose contributions decide where the content comes from.
bool DmShelveData::PlanNewRevision(PlanScope &s, DmpShelve &r, const DmrWorking *sh, PlanSources &src, Error *e) {
    DmrWorking &w = r.opened;
    DmrRev &rev = r.rev;
    DmrRev::SetFromWorking(rev, w);
    // Date, digest and size are not known yet, and the opened row's values must not pass for them.
    // PlanContentSource fills in what a copy source can supply.
    rev.REdate = rev.REmodtime = 0;
    DmvDigest::Clear(rev.REdigest);
    rev.REsize = -1;
    rev.REtraitlot = w.WOtraitlot;
    // Keeps just bits 24 to 30 of the status: 0x05000003 becomes 0x05000000. The low bits stay
    // free for the lazy marks set later.
    rev.REalazy = ((w.WOstatus >> 24) & 0x7f) << 24;
    if (w.WOtraitlot || (sh && sh->WOtraitlot)) attributeFiles++;
    // resolveStart and resolveEnd bound a half-open range in the shared resolves list; equal
    // values mean that the file has none.
    r.resolveStart = (int)resolves.size();

    std::vector<DmrResolve> pending = DmRowsUnder(s.rt, w.WOcfile, &DmrResolve::RStfile, e);
    if (e->Test()) return false;
    for (const DmrResolve &res : pending)
        if (DepotNameIsNumeric(res.RSffile) && (res.RSstate & 0x1555)) {
            // The first such resolve decides. The revision is then named by the shelf path, and
            // the loop below is skipped, so the row's resolve range stays empty.
            src.shelfResolve = true;
            rev.REdfile.Set(res.RSffile);
            break;
        }
    DmAction action = w.WOaction;
    // For these actions the opened file adds no content of its own, so counting starts at 0 and
    // the resolves below add to it. For other actions the client's content is the first
    // contributor.
    src.contributors = (action == ActBranch || action == ActInteg || action == ActImport ||
                        (action == ActMoveAdd && (w.WOtampered || w.WOvirtual)))
                           ? 0
                           : 1;
    bool copyCounted = false;
    if (!src.shelfResolve)
        for (const DmrResolve &res : pending) {
            if (DepotNameIsNumeric(res.RSffile)) continue;
            DmpShelveResolve sr;
            sr.resolve = res;
            DmrRev from;
            from.REdfile.Set(res.RSffile);
            from.RErev = res.RSefrev;
            // The read check comes first, so a source the user may not read is treated just like
            // one that does not exist.
            bool have = (!s.readable || s.readable->Check(LHS, from.REdfile)) && s.revt->Get(&from, e) != 0;
            if (e->Test()) return false;
            if (have) sr.rev = from;
            // The two moved-from kinds may lack a source revision; any other resolve with bit 2
            // set needs one.
            if (!have && res.RShow != HowMovedFrom && res.RShow != HowMovedFromUndid && (res.RSstate & 2)) {
                e->Set(MsgDmShelve::NoRev) << res.RSffile;
                return false;
            }
            resolves.push_back(sr);
            // The comparison relies on the order of the DmIntegHow values: kinds after HowUndid
            // travel with the file but have no say in its content.
            if (!(res.RSstate & 2) || res.RShow > HowUndid) continue;
            DmIntegHow how = res.RShow;
            if (how == HowMergeFrom || how == HowEditFrom || how == HowAddFrom || how == HowUndid) src.contributors++;
            // All copies together count as one contributor, and the last one becomes the source.
            // An ActInteg file with two copies ends at 1 and can be copied on the server; one copy
            // and one merge make 2, and the client must send it.
            if ((how == HowBranchFrom || how == HowCopyFrom) && have) {
                src.copySource = (int)resolves.size() - 1;
                if (!copyCounted) src.contributors++;
                copyCounted = true;
                src.canShare = Shareable(s.services, from);
                src.classMismatch = UnicodeClass(w.WOtype) != UnicodeClass(from.REtype);
            }
        }
    r.resolveEnd = (int)resolves.size();
    return true;
}

// Leave-unchanged compares the opened file with its head revision.
bool DmShelveData::PlanHeadFacts(PlanScope &s, DmpShelve &r, Error *e) {
    if (!s.leaveUnchanged || DmvDigest::IsSet(r.headDigest)) return true;
    DmrRev head;
    // A missing head is not an error: the row keeps its defaults, with headType at 65535, for
    // IsUnchanged to compare.
    if (DmSubmitInt::Head(s.hx, s.dx, nullptr, r.rev.REdfile, head, e)) {
        r.headTraitlot = head.REtraitlot;
        r.headAction = head.REaction;
        r.headType = head.REtype;
        memcpy(r.headDigest, head.REdigest, sizeof r.headDigest);
    }
    return !e->Test();
}

// Where the content comes from (the client, a server copy of the copy
// source, or a lazy copy of its archive), the archive it goes to, and
// what it adds to the transfer estimate.
void DmShelveData::PlanContentSource(PlanScope &s, DmpShelve &r, const PlanSources &src) {
    DmrWorking &w = r.opened;
    DmrRev &rev = r.rev;
    const DmAction action = w.WOaction;
    // A task stream's shelved file says so: an unshelve finds its head
    // among the task stream's revisions.
    if (s.dm->RevtxMap()) rev.REalazy |= 4;
    // The cheapest source comes last because each test rules out a reason against it: no content
    // at all, no single usable source, then a type or archive that cannot be shared.
    if (DmActionDeletes(action)) r.source = DmpShelve::NoContent;
    else if (src.contributors > 1 || src.copySource < 0 || src.classMismatch) r.source = DmpShelve::FromClient;
    else if (!(w.WOtype & 0x80) && src.canShare) r.source = DmpShelve::LazyCopy;
    else r.source = DmpShelve::ServerCopy;

    // The pointer holds because nothing is added to resolves in this method.
    const DmrRev *from = src.copySource >= 0 ? &resolves[(size_t)src.copySource].rev : nullptr;
    if (r.source == DmpShelve::LazyCopy) {
        // Bit 1 marks the archive as another file's. On a later shelve PlanSides tests it, so that
        // the source's archive is not taken for the shelf's own.
        rev.REalazy |= 1;
        rev.REafile.Set(from->REafile);
        rev.REarev.Set(from->REarev);
        rev.REatype = from->REatype;
    } else {
        // Content written for the shelf gets its own archive, named by the revision's depot file
        // and the change number, and the lazy bit is cleared to match.
        rev.REalazy &= ~1;
        rev.REafile.Set(rev.REdfile);
        MakeLbrRev(rev.REarev, w.WOchange);
        rev.REatype = w.WOtype;
        // With the low four bits all zero the archive type gets 3 there, so 0x10000 becomes
        // 0x10003. REtype itself is left alone.
        if (!(w.WOtype & 0xf) && !s.keepRcsType) rev.REatype |= 3;
    }
    if (from && (r.source == DmpShelve::ServerCopy || r.source == DmpShelve::LazyCopy)) {
        rev.REmodtime = w.WOmodtime = from->REmodtime;
        // The source's digest and size describe this file only if both types agree in the 0x30
        // bits; otherwise they stay unset.
        if (r.source == DmpShelve::LazyCopy && (w.WOtype & 0x30) == (from->REtype & 0x30)) {
            memcpy(rev.REdigest, from->REdigest, sizeof rev.REdigest);
            rev.REsize = w.WOsize = from->REsize;
        }
    }
    // rev.REdigest is still as PlanNewRevision cleared it, so this clears the opened row's digest
    // as well.
    if (!src.contributors && r.source == DmpShelve::FromClient && action == ActInteg && !w.WOtampered)
        memcpy(w.WOdigest, rev.REdigest, sizeof w.WOdigest);
    if (r.source == DmpShelve::FromClient) {
        if (DmActionAdds(action)) estimates.filesAdded++;
        else {
            estimates.filesUpdated++;
            // A negative size means unknown: the file is counted, but adds no bytes.
            if (w.WOsize >= 0) estimates.bytesUpdated += w.WOsize;
        }
    }
    // An update whose content replaces the shelf's own archive is written
    // apart first.
    if (r.source != DmpShelve::LazyCopy && r.source != DmpShelve::NoContent && r.prevAfile.Length() &&
        Same(r.prevAfile, rev.REafile) && Same(r.prevArev, rev.REarev)) {
        // Writing straight to the same archive revision would destroy the shelved content before
        // its replacement is complete. PlanSides leaves prevAfile empty when the shelf owns no
        // archive, so this applies only to one it does own.
        r.stagingArev.Set(rev.REarev);
        r.stagingArev.Append(".new");
    }
}

// The in-progress marks of the two passes, the access map, a resolve
// against a shelf (which outranks the others) and, on an edge server,
// propagating attributes.
bool DmShelveData::PlanProblems(PlanScope &s, DmpShelve &r, const DmrWorking *sh, const PlanSources &src, Error *e) {
    const DmrWorking &w = r.opened;
    if (sh) {
        // The mark is expected absent in the validation pass and present in the final one.
        // WOislocked 3 has bit 2 set, so it is a problem in the first and correct in the second.
        bool marked = (sh->WOislocked & 2) != 0;
        if (s.validationPass && marked) r.problem = DmpShelve::ShelfLocked;
        if (!s.validationPass && !marked) r.problem = DmpShelve::ShelfUnlocked;
        // Counted at once, because the tests below may replace the problem with another one.
        if (r.problem) lockProblems++;
    }
    // Later assignments win: a missing permission hides a lock problem, and a shelf resolve hides
    // both. Propagating attributes are looked up only if nothing else was found.
    if (s.access && !s.access->Check(LHS, w.WOdfile)) r.problem = DmpShelve::NoPermission;
    if (src.shelfResolve) r.problem = DmpShelve::ShelfResolve;
    if (s.edge && !r.problem && w.WOtraitlot && s.dm->CountPropagatingTraits(w.WOtraitlot, e) > 0)
        r.problem = DmpShelve::Propagating;
    return !e->Test();
}

// Needs the complete rows of Plan, since the partner may come later in the list.
int DmShelveData::CheckMoves() {
    if (!moveHalves) return 0;
    int broken = 0;
    for (DmpShelve &row : rows) {
        DmAction a = row.opened.WOaction;
        if (!row.hasOpened || !DmActionMoves(a)) continue;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const DmpShelve &other) {
            return other.hasOpened && Same(other.opened.WOdfile, row.opened.WOmfile);
        });
        // The partner must have a row with an opened side and also pair up by IsMovePair. A
        // failure here replaces whatever problem the row already had.
        if (it == rows.end() || !DmrWorking::IsMovePair(row.opened, it->opened)) {
            row.problem = DmpShelve::MoveHalf;
            broken++;
        }
    }
    return broken;
}

// Also points NextResolve at this row's resolves, so call Next first. The returned pointer goes
// into rows and lasts only while that list is not resized.
DmpShelve *DmShelveData::Next() {
    if (cursor >= (int)rows.size()) return nullptr;
    DmpShelve *r = &rows[(size_t)cursor++];
    resolveCursor = r->resolveStart;
    resolveEnd = r->resolveEnd;
    return r;
}

const DmpShelveResolve *DmShelveData::NextResolve() {
    if (resolveCursor >= resolveEnd || resolveCursor >= (int)resolves.size()) return nullptr;
    return &resolves[(size_t)resolveCursor++];
}

// A row without a problem leaves e untouched.
void DmShelveData::ProblemMessage(const DmpShelve &row, int number, Error *e) {
    switch (row.problem) {
    case DmpShelve::ShelfLocked: e->Set(MsgDmShelve::Locked) << row.shelved.WOdfile; break;
    case DmpShelve::ShelfUnlocked: e->Set(MsgDmShelve::Unlocked) << row.shelved.WOdfile; break;
    case DmpShelve::MoveHalf:
        e->Set(MsgDmShelve::NeedsMove) << row.opened.WOdfile << (row.opened.WOaction == ActMoveAdd ? "from" : "to")
                                       << row.opened.WOmfile;
        break;
    case DmpShelve::NoPermission: e->Set(MsgDmShelve::NoPermission) << row.opened.WOdfile; break;
    case DmpShelve::ShelfResolve: {
        StrBuf shelf;
        // For change 12 this gives "@=12", the revision form that names a shelf.
        shelf << "@=" << number;
        (void)number;
        e->Set(MsgDmShelve::MustResolve) << row.opened.WOdfile << row.opened.WOdfile << shelf;
        break;
    }
    case DmpShelve::UnshelvedOpen:
        e->Set(MsgDmShelve::UnshelvedNeedsResolve) << row.rev.REdfile << row.opened.WOuser << row.opened.WOclient;
        break;
    case DmpShelve::Propagating: e->Set(MsgDmShelve::PropagatingTraits) << row.rev.REdfile << "shelve or submit"; break;
    default: break;
    }
}

void DmShelveData::ActionMessage(const DmpShelve &row, int actionLevel, Error *e) {
    e->Set(MsgDmShelve::Action) << DmvFmtAction(row.opened.WOaction, actionLevel) << row.opened.WOdfile
                                << FmtRevSpec(row.opened.WOwrev);
}

void DmShelveData::UnchangedMessage(const DmpShelve &row, Error *e) {
    e->Set(MsgDmShelve::Unchanged) << row.opened.WOdfile << FmtRevSpec(row.rev.RErev);
}

// Relies on the head facts, which PlanHeadFacts reads only when Plan was given leaveUnchanged.
// Only edits with a recorded digest and the head's exact type can qualify.
bool DmShelveData::IsUnchanged(const DmpShelve &row) {
    const DmrWorking &w = row.opened;
    if (!row.hasOpened || w.WOaction != ActEdit || !DmvDigest::IsSet(w.WOdigest) || row.headType != w.WOtype)
        return false;
    // Attributes count as a change only when the opened file has a set that differs from the
    // head's; a lot of 0 passes whatever the head has.
    if (w.WOtraitlot && w.WOtraitlot != row.headTraitlot) return false;
    return !DmvDigest::Differs(w.WOdigest, row.headDigest);
}
