/*
 * Joins the command client's have rows with its opened files, argument by argument, and builds one
 * in-memory result list of files to edit, delete or add. AddArg fills it from the tables and
 * AddFile appends files found elsewhere; both work on the argument list, so AddArg comes first.
 * Later passes change each row's code in place: depot and view limits, pending resolves, head
 * revisions, locks, then exclusive reservations, where CheckExclusive depends on what
 * CheckHeadAndLocks queued. Move pairing turns an add and a delete into two halves of a move. Rows
 * refer to shared lock, reservation and resolve vectors by index, so those vectors may only grow
 * at the end.
 */
#include "dmc/files/dmreconcile.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/msgdm.h"
#include "dm/msgdm16.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/files/msgdmreconcile.h"
#include "dmc/files/msgdmsync.h"
#include "dmc/submit/dmsubmit.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/charset.h"

namespace {

constexpr int TypeExclusive = 0x40;
constexpr int AppleFamily = 0xd0000;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }
std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Unset is ruled out first because it stands for no type at all, so its bits must not be read as
// modifiers.
bool Exclusive(int type) { return type != DmvFileType::Unset && (type & TypeExclusive); }

// The "%"-prefixed companion of an apple file's path, wildcards escaped.
void Companion(const StrPtr &path, StrBuf &out) {
    // Only the last component changes; the directory part is copied as it stands. The prefix goes
    // in before the escaping loop, so it is escaped as well: "//depot/dir/a@b" becomes
    // "//depot/dir/%25a%40b".
    const char *slash = strrchr(path.Text(), '/');
    int cut = slash ? (int)(slash - path.Text()) + 1 : 0;
    out.Set(StrRef(path.Text(), cut));
    StrBuf last;
    last << "%" << StrRef(path.Text() + cut, path.Length() - cut);
    for (int i = 0; i < last.Length(); i++) {
        char ch = last.Text()[i];
        switch (ch) {
        case '@': out << "%40"; break;
        case '#': out << "%23"; break;
        case '%': out << "%25"; break;
        case '*': out << "%2A"; break;
        default: out.Append(&ch, 1); break;
        }
    }
}

// True when the lot has a row whose type is not 0. The key carries just the lot, so the cursor
// starts at that lot's rows and the walk stops at the first row of another. A null table or lot 0
// means no attributes, which lets callers without the table ask anyway.
bool HasAttributes(DbTable *traits, int lot, Error *e) {
    if (!traits || !lot) return false;
    DmrTraits key, row;
    key.TTtraitlot = lot;
    DbCursor c(traits);
    c.Position(&key);
    while (c.Next(&row, e) && !e->Test() && row.TTtraitlot == lot) {
        if (row.TTtype != 0) return true;
        row = DmrTraits();
    }
    return false;
}

}   // namespace

DmReconcileData::DmReconcileData(DmFileArgs &fa, int chg, bool eod, bool e, bool d, bool clean, int cs, bool bypass,
                                 bool sw)
    : fileArgs(&fa),
      dm(fa.GetDm()),
      services(fa.Services()),
      caller(fa.Caller()),
      change(chg),
      editsOrDeletes(eod),
      edits(e),
      deletes(d),
      charset(cs),
      bypassExclusive(bypass),
      switchMode(sw) {
    client.Set(caller->ClientName());
    user.Set(caller->user.USuser);
    SvcMask mask = services ? services->ServerServices() : SvcMask();
    // Reservations matter only where the server has one of these two services, and a clean run
    // opens nothing. Without services the mask is empty and the check stays off.
    checkExclusive = !clean && (mask & (DmServices::SVC_LOCAL_OPENS | DmServices::SVC_DISTRIBUTED_MASTER));
}

DmReconcileData::~DmReconcileData() = default;

// Returns the given code when nothing limits the file, otherwise the code for the limit. The depot
// type is tested first, so a file outside a local or stream depot gets RC_NOT_LOCAL whatever its
// mapping; without services that test is skipped. Of the marks, '@' means the ChangeView and any
// other nonzero mark counts as additionally mapped.
int DmReconcileData::CheckDepotAndView(DmFileArgs &a, const StrPtr &depotFile, const StrPtr &clientFile, int code) {
    if (services) {
        int type = services->DepotType(depotFile);
        if (type != DDT_LOCAL && type != DDT_STREAM) return RC_NOT_LOCAL;
    }
    int mark = a.ReadOnlyMark(depotFile, clientFile, 0);
    if (mark == '@') return RC_CHANGEVIEW;
    return mark ? RC_MAPPED : code;
}

// Records a file as already accounted for under both its names, and for a summary also the
// directory it falls in. The client file must start with "//", since the component count begins
// past those two characters.
void DmReconcileData::KnowFile(const StrPtr &depotFile, const StrPtr &clientFile, int type, int summaryDepth) {
    knownDepot.insert(Key(depotFile));
    knownClient.insert(Key(clientFile));
    if (summaryDepth > 0) {
        // The client file cut after component depth + 1 past the "//".
        const char *p = clientFile.Text() + 2;
        // The client name counts as a component, hence depth + 1. With depth 1, "//ws/a/b/c.txt"
        // is cut at the second slash to "//ws/a". "//ws/c.txt" has too few slashes and falls back
        // to its own directory, "//ws".
        int comps = 0;
        const char *cut = nullptr;
        for (const char *q = p; *q; q++)
            if (*q == '/' && ++comps == summaryDepth + 1) {
                cut = q;
                break;
            }
        StrBuf dir;
        if (cut) dir.Set(StrRef(clientFile.Text(), (int)(cut - clientFile.Text())));
        else {
            const char *last = strrchr(clientFile.Text(), '/');
            dir.Set(StrRef(clientFile.Text(), last ? (int)(last - clientFile.Text()) : clientFile.Length()));
        }
        // Only the last entry is compared, so duplicates are dropped just when files of one
        // directory arrive together. AddArg calls in client path order.
        if (summaryDirs.empty() || !Same(summaryDirs.back(), dir)) summaryDirs.push_back(dir);
    }
    // An apple file has a second file beside it; both names are recorded so that the companion is
    // also found by the Known lookups.
    if ((type & DmvFileType::KindMask) == AppleFamily) {
        StrBuf d, c;
        Companion(depotFile, d);
        Companion(clientFile, c);
        knownDepot.insert(Key(d));
        knownClient.insert(Key(c));
    }
}

bool DmReconcileData::KnownDepotFile(const StrPtr &depotFile) const { return knownDepot.count(Key(depotFile)) != 0; }
bool DmReconcileData::KnownClientFile(const StrPtr &clientFile) const {
    return knownClient.count(Key(clientFile)) != 0;
}

void DmReconcileData::AddArg(DmFileArgs &a, int localPrefix, int summarySlash, bool starInName, int summaryDepth,
                             bool listOpened, const StrPtr *arg, Error *e) {
    auto entry = std::make_unique<DmReconcileArg>();
    if (ViewMap *limit = a.LimitMap()) entry->map = *limit;
    entry->localPrefix = localPrefix;
    entry->summarySlash = summarySlash;
    entry->starInName = starInName;
    if (arg) {
        entry->arg.Set(*arg);
        entry->hasArg = true;
    }
    // The index is taken before the entry is stored, and rows keep it to find their argument. The
    // reference to the map stays valid across the move, because only the pointer moves and the
    // entry itself stays on the heap. An argument with an empty map is still stored, keeping
    // indexes in step, but reads no tables.
    const int argIndex = (int)args.size();
    ViewMap &limit = entry->map;
    args.push_back(std::move(entry));
    if (!limit.Count()) return;

    DbLockSet ls(dm->Env());
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::READ);
    const bool edge = services && services->IsEdgeServer();
    // Only an edge server looks at attributes, so elsewhere this table is neither opened nor
    // locked and the pointer stays null.
    DbTable *tt = edge ? ls.GetDb(TBL_TRAITS, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;

    StrBuf prefix, scan;
    prefix << "//" << client << "/";
    DmClientScanPrefix(limit, prefix, scan);
    // Opened files and have rows joined by client file.
    struct Pair {
        const DmrWorking *work = nullptr;
        const DmrHave *have = nullptr;
    };
    // The pairs below point into these two vectors, so neither may change until the join has been
    // walked.
    std::vector<DmrHave> haves = DmRowsWithPrefix(ht, &DmrHave::HAcfile, scan, e);
    if (e->Test()) return;
    std::vector<DmrWorking> works = DmRowsWithPrefix(wt, &DmrWorking::WOcfile, scan, e);
    if (e->Test()) return;
    // The map orders the files by client path, which KnowFile's duplicate test relies on. The scan
    // prefix can cover more than the argument does, so each row is still checked against the
    // limit.
    std::map<std::string, Pair> joined;
    for (const DmrHave &h : haves)
        if (limit.Check(1, h.HAcfile)) joined[Key(h.HAcfile)].have = &h;
    for (const DmrWorking &w : works)
        if (limit.Check(1, w.WOcfile)) joined[Key(w.WOcfile)].work = &w;

    for (auto &[cfile, p] : joined) {
        DmrRev rev;
        bool hasRev = false;
        // The revision is looked up from the have row. A file opened without one, such as a new
        // add, leaves hasRev false and so yields no result row below.
        if (p.have) {
            rev.REdfile.Set(p.have->HAdfile);
            rev.RErev = p.have->HArev;
            hasRev = rt->Get(&rev, e);
            if (e->Test()) return;
        }
        // An opened file is recorded as known whatever its action, but gets a result only when its
        // state may need reversing: opened for edit while deletes are sought, or opened for delete
        // while edits are sought. The branch ends in continue, so an opened file is not also
        // treated as merely synced.
        if (p.work) {
            const DmrWorking &w = *p.work;
            KnowFile(w.WOdfile, w.WOcfile, w.WOtype, summaryDepth);
            if (listOpened) opened.push_back({w, argIndex});
            if (editsOrDeletes && hasRev &&
                ((w.WOaction == ActEdit && deletes) || (w.WOaction == ActDelete && edits))) {
                DmReconcileRow r;
                r.w = w;
                r.rev = rev;
                r.code = CheckDepotAndView(a, w.WOdfile, w.WOcfile, RC_EDIT);
                r.file.Set(w.WOcfile);
                r.fileType = rev.REtype;
                r.haveTime = p.have ? p.have->HAtime : 0;
                r.headRev = w.WOhrev;
                r.opened = 1;
                r.argIndex = argIndex;
                results.push_back(std::move(r));
            }
            continue;
        }
        // Each joined entry has at least one side, and the opened side was handled above, so the
        // have pointer is set here.
        const DmrHave &h = *p.have;
        // A have row whose revision is missing is an error in a local or stream depot and ends the
        // scan; in other depot types the file is passed over. Without services the depot is taken
        // to be local.
        if (!hasRev) {
            int type = services ? services->DepotType(h.HAdfile) : DDT_LOCAL;
            if (type == DDT_LOCAL || type == DDT_STREAM) {
                e->Set(MsgDmOpen::NoRev) << h.HAdfile;
                return;
            }
            continue;
        }
        KnowFile(h.HAdfile, h.HAcfile, h.HAtype, summaryDepth);
        // A have row at a deleted revision is known, yet there is no content to reconcile, so it
        // makes no result.
        if (DmActionDeletes(rev.REaction)) continue;
        DmReconcileRow r;
        DmrWorking &w = r.w;
        w.WOcfile.Set(h.HAcfile);
        w.WOdfile.Set(h.HAdfile);
        w.WOclient.Set(client);
        w.WOuser.Set(user);
        w.WOhrev = w.WOwrev = h.HArev;
        w.WOtype = w.WOctype = h.HAtype;
        // The action is still open at this point. CheckHeadAndLocks skips rows that have
        // RcNoAction, so it has to be settled before that pass.
        w.WOaction = RcNoAction;
        w.WOchange = change;
        w.WOsize = -1;
        w.WOtraitlot = rev.REtraitlot;
        // Bits 24 to 30 hold the character set, the same place AddFile writes it and
        // NextAddedMatch reads it.
        w.WOstatus = rev.REalazy & 0x7f000000;
        r.rev = rev;
        // The have row's own client file is the one the ChangeView sees.
        r.code = CheckDepotAndView(a, h.HAdfile, h.HAcfile, RC_EDIT);
        // Attributes are asked about only when no earlier limit applies, so a depot or view code
        // is not overwritten.
        if (r.code == RC_EDIT && edge && HasAttributes(tt, rev.REtraitlot, e)) r.code = RC_EDGE_ATTRS;
        if (e->Test()) return;
        r.file.Set(h.HAcfile);
        r.fileType = rev.REtype;
        r.haveTime = h.HAtime;
        r.headRev = h.HArev;
        r.argIndex = argIndex;
        results.push_back(std::move(r));
    }
}

// Appends one add row for a file that AddArg did not find. Both names are validated first, and a
// bad one leaves the list unchanged; a summary entry skips this because its path is a pattern and
// not a file name.
void DmReconcileData::AddFile(ViewMap *typeMap, bool summaryEntry, const DmrRev &found, bool useRowType, Error *e) {
    if (!summaryEntry) {
        StrBuf checked(found.REafile);
        DmvValidateName(checked, VN_FILE_NAME, e);
        if (!e->Test()) {
            checked.Set(found.REdfile);
            DmvValidateName(checked, VN_FILE_NAME, e);
        }
        if (e->Test()) return;
    }
    DmReconcileRow r;
    DmrWorking &w = r.w;
    w.WOcfile.Set(found.REafile);
    w.WOdfile.Set(found.REdfile);
    w.WOclient.Set(client);
    w.WOuser.Set(user);
    w.WOhrev = 0;
    w.WOwrev = found.RErev;
    w.WOaction = ActAdd;
    w.WOchange = change;
    w.WOsize = found.REsize;
    w.WOstatus = (charset & 0x7f) << 24;
    r.rev.REdfile.Set(found.REdfile);
    int type = DmvFileType::Unset;
    StrBuf mapped;
    // The type map wins over the row's own type. A mapped type that does not parse gives Unset and
    // does not fall back to the row's type, and the local Error keeps that failure from the
    // caller.
    if (typeMap && !summaryEntry && typeMap->Translate(0, found.REdfile, mapped)) {
        Error pe;
        DmvFileType::Parse(type, mapped, &pe);
        if (pe.Test()) type = DmvFileType::Unset;
    } else if (useRowType) {
        type = found.REtype;
    }
    if (useRowType) {
        // A have match: the revision it matched.
        r.rev = found;
        r.rev.REafile.Clear();
        w.WOhrev = found.RErev;
    }
    w.WOtype = w.WOctype = type;
    r.file.Set(found.REafile);
    r.fileType = type;
    // The row belongs to the argument added last, so AddFile must follow the AddArg of its own
    // argument.
    r.argIndex = (int)args.size() - 1;
    // Summary entries and have matches are taken as adds without the depot and view check.
    r.code = summaryEntry || useRowType ? RC_ADD : CheckDepotAndView(*fileArgs, found.REdfile, found.REafile, RC_ADD);
    results.push_back(std::move(r));
}

// Sorting moves rows, so it must come before anything that keeps a row's index or pointer:
// PrepareMoves, GetRow and NextRow. Lock and resolve indexes travel with their row and are
// unaffected. Rows with equal paths keep the order in which they were added.
void DmReconcileData::SortResults() {
    std::stable_sort(results.begin(), results.end(), [](const DmReconcileRow &a, const DmReconcileRow &b) {
        return StrPtr::SCompare(a.w.WOcfile, b.w.WOcfile) < 0;
    });
}

// One integration is enough to set the row aside, so the walk stops at the first. Resolve rows
// with no source file are passed over.
void DmReconcileData::CheckPendingResolve(DmReconcileRow &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(dm->ResolveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // What submit would take for an integration, reconcile takes too.
    for (const DmrResolve &r : DmRowsUnder(t, row.w.WOcfile, &DmrResolve::RStfile, e))
        if (!r.RSffile.IsEmpty() && DmSubmitData::ResolveIsIntegration(row.w, r)) {
            row.code = RC_PENDING;
            return;
        }
}

// Brings each row up to date with the head revision and collects the locks that stand against it.
// Rows already refused, or without an action, keep their code and get empty ranges.
void DmReconcileData::CheckHeadAndLocks(DmFileArgs &, bool clean, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    DbTable *xt = checkExclusive ? ls.GetDb(TBL_EXCL, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;
    for (DmReconcileRow &r : results) {
        const StrPtr &dfile = r.rev.REdfile;
        // A path ending in "..." is a summary of a directory, with no revisions or locks of its
        // own.
        if (dfile.Length() >= 3 && !strcmp(dfile.Text() + dfile.Length() - 3, "...")) continue;
        if (checkExclusive) r.exclFirst = r.exclEnd = (int)exclusiveFiles.size();
        // Each row owns the half-open range from lockFirst to lockEnd of the shared vector.
        // Starting both at the current end makes the range empty, and pushing a row's locks before
        // moving on keeps its range unbroken.
        r.lockFirst = r.lockEnd = (int)locks.size();
        if ((r.code != RC_EDIT && r.code != RC_ADD) || r.w.WOaction == RcNoAction) continue;
        int head = 0;
        for (const DmrRev &h : DmRowsUnder(rt, dfile, &DmrRev::REdfile, e)) head = std::max(head, h.RErev);
        if (e->Test()) return;
        // Head 0 means the file has no revisions, and the row stays as it was. An add takes the
        // head as its working revision. For an edit the delta is the row's revision minus the
        // head: at 3 with head 5 it is -2, and headRev becomes 5 for ReportOutOfDate.
        if (head) {
            if (r.code == RC_ADD) r.w.WOwrev = head;
            else {
                r.headDelta = r.headRev - head;
                r.headRev = head;
            }
        }
        if (r.code != RC_EDIT) continue;
        if (!clean) {
            // Other holders are collected for reporting even when the type is not exclusive; only
            // an exclusive type turns the lock into a refusal. The caller's own lock does not
            // count, and with the bypass nothing is collected.
            for (const DmrLocks &l : DmRowsUnder(lt, dfile, &DmrLocks::LOdfile, e)) {
                if (Same(l.LOclient, client) && Same(l.LOuser, user)) continue;
                if (bypassExclusive) continue;
                locks.push_back(l);
                if (Exclusive(r.w.WOtype)) r.code = RC_EXCLUSIVE;
            }
            if (e->Test()) return;
            r.lockEnd = (int)locks.size();
            if (r.code == RC_EXCLUSIVE) continue;
        }
        if (!checkExclusive || !Exclusive(r.w.WOtype)) continue;
        DmrExcl x;
        x.EXdfile.Set(dfile);
        DmrLocks holder;
        DmrLocks::SetFromWorking(holder, r.w);
        holder.LOdfile.Set(dfile);
        holder.LOislocked = 0;
        if (xt->Get(&x, e)) {
            if (bypassExclusive) continue;
            // Both client and user must match; the same user on another client is still another
            // holder.
            if (!Same(x.EXclient, client) || !Same(x.EXuser, user)) {
                r.code = RC_EXCLUSIVE;
                holder.LOclient.Set(x.EXclient);
                holder.LOuser.Set(x.EXuser);
            }
        }
        if (e->Test()) return;
        locks.push_back(holder);
        r.lockEnd = (int)locks.size();
        if (r.code != RC_EXCLUSIVE) {
            exclusiveFiles.push_back(dfile);
            r.exclEnd = (int)exclusiveFiles.size();
        }
    }
}

void DmReconcileData::CheckExclusive(DmFileArgs &, bool previewOrClean, Error *e) {
    if (exclusiveFiles.empty()) return;
    if (previewOrClean) {
        for (DmReconcileRow &r : results)
            if (r.exclEnd > r.exclFirst) r.lockEnd = r.lockFirst;
        return;
    }
    const bool edge = services && services->IsEdgeServer();
    auto refuse = [&](DmReconcileRow &r, const DmrExcl &x) {
        r.code = RC_EXCLUSIVE;
        if (r.lockEnd > r.lockFirst) {
            DmrLocks &l = locks[(size_t)r.lockFirst];
            l.LOclient.Set(x.EXclient);
            l.LOuser.Set(x.EXuser);
        }
    };
    if (edge) {
        // An edge asks for all the files in one call and then reads the reservations back, because
        // the table decides which were won. A file with no reservation afterwards is refused just
        // like one held by somebody else.
        services->GetExclusiveLocks(exclusiveFiles, user, client, e);
        if (e->Test()) return;
        DbLockSet ls(dm->Env());
        DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (DmReconcileRow &r : results) {
            if (r.exclEnd <= r.exclFirst) continue;
            DmrExcl x;
            x.EXdfile.Set(exclusiveFiles[(size_t)r.exclFirst]);
            bool found = xt->Get(&x, e);
            if (e->Test()) return;
            if (!found || !Same(x.EXclient, client) || !Same(x.EXuser, user)) refuse(r, x);
            else r.lockEnd = r.lockFirst;
        }
        return;
    }
    for (DmReconcileRow &r : results) {
        if (r.exclEnd <= r.exclFirst) continue;
        DmrExcl x;
        x.EXdfile.Set(exclusiveFiles[(size_t)r.exclFirst]);
        x.EXclient.Set(client);
        x.EXuser.Set(user);
        // Elsewhere each reservation is tried by itself, so one refusal does not stop the others.
        // A false result without an error means the file is taken, and the row is read again to
        // learn by whom.
        if (dm->PutExclusive(x, e)) {
            r.lockEnd = r.lockFirst;
            continue;
        }
        if (e->Test()) return;
        DbLockSet ls(dm->Env());
        DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrExcl held;
        held.EXdfile.Set(x.EXdfile);
        xt->Get(&held, e);
        if (e->Test()) return;
        refuse(r, held);
    }
}

void DmReconcileData::RecheckLocks(DmReconcileRow &row, DmFileArgs &, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    if (!DmRowsUnder(lt, row.w.WOdfile, &DmrLocks::LOdfile, e).empty()) row.code = RC_EXCLUSIVE;
}

// Hands out rows in order and points the lock walk at the returned row, so NextLock must be used
// before the next NextRow or GetRow. The pointer is into the result vector and does not survive
// another AddFile.
DmReconcileRow *DmReconcileData::NextRow() {
    if (next < 0 || next >= (int)results.size()) return nullptr;
    DmReconcileRow *r = &results[(size_t)next++];
    lockNext = r->lockFirst;
    lockEnd = r->lockEnd;
    return r;
}

// Fetches by index without moving NextRow's position, but does redirect the lock walk. An index
// outside the list sets an error and returns null.
DmReconcileRow *DmReconcileData::GetRow(int index, Error *e) {
    if (index < 0 || index >= (int)results.size()) {
        e->Set(MsgDmSync::IndexRange) << index << (int)results.size();
        return nullptr;
    }
    DmReconcileRow *r = &results[(size_t)index];
    lockNext = r->lockFirst;
    lockEnd = r->lockEnd;
    return r;
}

const DmrLocks *DmReconcileData::NextLock() {
    if (lockNext < 0 || lockNext >= lockEnd || lockNext >= (int)locks.size()) return nullptr;
    return &locks[(size_t)lockNext++];
}

// Only the add half of a move has a resolve, its index set by PairMove; other rows get null.
const DmrResolve *DmReconcileData::GetMoveResolve(const DmReconcileRow &row) const {
    if (row.resolveIndex < 0 || row.resolveIndex >= (int)resolves.size()) return nullptr;
    return &resolves[(size_t)row.resolveIndex];
}

void DmReconcileData::ReportRow(const DmReconcileRow &row, int level, const StrPtr *path, bool preview, bool clean,
                                bool keep, Error *msg) {
    const DmrWorking &w = row.w;
    const StrPtr &action = DmvFmtAction(w.WOaction, level);
    static const StrRef none("");
    const StrPtr &local = path ? *path : none;
    // Refusal codes have their own text whatever the mode, so they are handled before the flags
    // are looked at.
    switch (row.code) {
    case RC_PENDING: msg->Set(MsgDmSync::PendingIntegrations) << w.WOdfile << action; return;
    case RC_NOT_LOCAL: msg->Set(MsgDmOpen::NotLocalDepot) << w.WOdfile << action; return;
    case RC_CHANGEVIEW: msg->Set(MsgDmOpen::ChangeViewLimited) << w.WOcfile << action; return;
    case RC_MAPPED: msg->Set(MsgDmOpen::AdditionallyMapped) << w.WOcfile << action; return;
    case RC_EXCLUSIVE: msg->Set(MsgDm::ExclusiveOpenedInfo) << w.WOdfile << action; return;
    case RC_EDGE_ATTRS: msg->Set(MsgDm16::EdgePropagating) << w.WOdfile << action; return;
    default: break;
    }
    // The order of these tests matters. Clean refreshes an edit and reports what is left as
    // deleted, preview applies only without clean and keep, and the plain opened text is the
    // remainder.
    if (clean && row.code == RC_EDIT) {
        msg->Set(MsgDmReconcile::Refreshing) << w.WOdfile << FmtRevSpec(w.WOhrev) << local;
    } else if (preview && !clean && !keep) {
        StrBuf rev;
        // A new file has working revision 0, and then the preview shows no revision.
        if (w.WOwrev > 0) rev << FmtRevSpec(w.WOwrev);
        msg->Set(MsgDmReconcile::PreviewOpen) << local << action << w.WOdfile << rev;
    } else if (clean) {
        msg->Set(MsgDmReconcile::DeletedAs) << w.WOdfile << FmtRevSpec(w.WOhrev) << local;
    } else if (keep) {
        msg->Set(MsgDmReconcile::AddedAs) << w.WOdfile << FmtRevSpec(w.WOwrev) << local;
    } else {
        msg->Set(MsgDmOpen::Opened) << (path ? *path : w.WOdfile) << FmtRevSpec(w.WOwrev) << action;
    }
}

void DmReconcileData::ReportOutOfDate(const DmReconcileRow &row, Error *msg) {
    msg->Set(MsgDmReconcile::SyncBeforeSubmit) << row.w.WOdfile << FmtRevRangeSpec(row.w.WOwrev, row.headRev);
}

void DmReconcileData::ReportLock(const DmrLocks &l, Error *msg) {
    msg->Set(l.LOislocked & 1 ? MsgDmOpen::LockedBy : MsgDmOpen::AlsoOpenedBy) << l.LOdfile << l.LOuser << l.LOclient;
}

void DmReconcileData::ReportOpened(const StrPtr &localFile, const DmrWorking &w, int level, Error *msg) {
    msg->Set(MsgDmReconcile::SubmitChange) << localFile << DmvFmtChange(w.WOchange) << DmvFmtAction(w.WOaction, level)
                                           << w.WOdfile << FmtRevSpec(w.WOwrev);
}

void DmReconcileData::ReportNoFiles(const StrPtr *arg, Error *msg) {
    static const StrRef none("");
    msg->Set(MsgDmReconcile::NoFiles) << (arg ? *arg : none);
}

// Lists by index the rows that can take part in a move: adds with a known size, and deletes whose
// revision has both size and digest. Call it once actions and codes are settled. Then, for each
// NextDeleted, ask NextAddedMatch until a candidate is accepted and passed to PairMove.
void DmReconcileData::PrepareMoves() {
    addedCandidates.clear();
    deletedCandidates.clear();
    addedNext = deletedNext = 0;
    currentDeleted = -1;
    for (size_t i = 0; i < results.size(); i++) {
        const DmReconcileRow &r = results[i];
        if (r.code != RC_EDIT && r.code != RC_ADD) continue;
        if (r.w.WOaction == ActAdd && r.w.WOsize != -1) addedCandidates.push_back((int)i);
        else if (r.w.WOaction == ActDelete && r.rev.REsize != -1 && DmvDigest::IsSet(r.rev.REdigest))
            deletedCandidates.push_back((int)i);
    }
}

DmReconcileRow *DmReconcileData::NextDeleted(int *index) {
    // Rewinding the adds lets every deleted file be compared with the whole list of them.
    addedNext = 0;
    currentDeleted = -1;
    if (addedCandidates.empty() || deletedCandidates.empty()) return nullptr;
    while (deletedNext < deletedCandidates.size()) {
        int i = deletedCandidates[deletedNext++];
        DmReconcileRow &r = results[(size_t)i];
        // The lists are not updated as moves are made, so a row whose action has changed since is
        // skipped here.
        if (r.w.WOaction != ActDelete || r.rev.REsize == -1) continue;
        currentDeleted = i;
        *index = i;
        return &r;
    }
    return nullptr;
}

int DmReconcileData::CharWidth(int charset) { return CharSetApi::Width(charset); }

// Compares the larger size with the smaller plus 64 bytes, widened by matchSize percent. At 10,
// sizes 1000 and 900 match, as 100000 <= 964 * 110 = 106040, while 1000 and 800 do not, as 864 *
// 110 is 95040. The 64 bytes keep tiny files from failing over a small change. Types with the
// first tested bit need equal sizes.
bool DmReconcileData::SizesMatch(int64_t added, int64_t deleted, int type, int width, int64_t matchSize) {
    if (type & 0x10000) return added == deleted;
    // 128 bits: a tolerance up to its maximum times any file size fits.
    using Wide = __int128;
    Wide max = added > deleted ? added : deleted;
    Wide min = added > deleted ? deleted : added;
    const int family = type & DmvFileType::KindMask;
    // For these families a larger added file may just use wider characters, so the deleted size is
    // scaled first: 500 at width 2 counts as 1000. Width 0 leaves it alone.
    if (added > deleted && (family == 0x80000 || family == 0x1040000 || family == 0x1080000) && width) min *= width;
    return max * 100 <= (min + 64) * (100 + (Wide)matchSize);
}

DmReconcileRow *DmReconcileData::NextAddedMatch(int *index, int64_t matchSize) {
    // There is nothing to compare with until NextDeleted has returned a row. Later calls go on
    // from the last candidate tried.
    if (currentDeleted < 0) return nullptr;
    const DmReconcileRow &d = results[(size_t)currentDeleted];
    const int width = CharWidth((d.rev.REalazy >> 24) & 0x7f);
    while (addedNext < addedCandidates.size()) {
        int i = addedCandidates[addedNext++];
        DmReconcileRow &a = results[(size_t)i];
        if (a.w.WOaction != ActAdd || a.w.WOsize == -1) continue;
        if (!SizesMatch(a.w.WOsize, d.rev.REsize, d.rev.REtype, width, matchSize)) continue;
        *index = i;
        return &a;
    }
    return nullptr;
}

// Links the two rows as a move and records the resolve from the deleted file to the added one.
// Requiring a plain add and a plain delete means neither row can be paired twice, since both
// actions change here.
bool DmReconcileData::PairMove(DmReconcileRow &a, DmReconcileRow &d) {
    if (a.w.WOaction != ActAdd || d.w.WOaction != ActDelete) return false;
    DmrResolve m;
    m.RStfile.Set(a.w.WOcfile);
    m.RSffile.Set(d.rev.REdfile);
    // The source range covers just the deleted file's revision: with working revision 4 it runs
    // from 3 to 4.
    m.RSsfrev = d.w.WOwrev - 1;
    m.RSefrev = d.w.WOwrev;
    m.RSstrev = a.w.WOwrev - 1;
    m.RSetrev = a.w.WOwrev;
    m.RShow = HowMovedFrom;
    m.RSstate = 2;
    m.RSbfile.Set(m.RSffile);
    m.RSbrev = m.RSsfrev;
    // The index is taken before the push, so it is the position the new resolve will have.
    a.resolveIndex = (int)resolves.size();
    resolves.push_back(m);
    a.w.WOaction = ActMoveAdd;
    a.w.WOmfile.Set(d.w.WOdfile);
    // The added file continues the deleted one, so it takes over its revision, type and status
    // bits. Each row then names the other in WOmfile.
    a.w.WOhrev = d.w.WOwrev;
    a.w.WOtype = a.w.WOctype = d.w.WOtype;
    a.w.WOstatus = d.w.WOstatus;
    d.w.WOaction = ActMoveDelete;
    d.w.WOmfile.Set(a.w.WOdfile);
    return true;
}
