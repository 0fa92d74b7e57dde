/*
 * Selects the files of one shelved change for a client, decides what unshelving each of them would
 * do, and hands the outcomes out row by row with their resolves, openers and revision copies.
 * AddFiles can run once per argument and merges into one list. PrepareShelfCopy reads that list
 * and has to run before Decide, whose resolves use the change number it reserves. Decide turns the
 * list into rows that hold index ranges into shared side lists, and LockExclusive, PairMoves and
 * TakeTraits then work on those rows. Next loads the ranges of one row, which the other iterators
 * then walk.
 */
#include "dmc/submit/dmunshelve.h"

#include <algorithm>
#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/msgdm.h"
#include "dm/msgdm16.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/dmackrows.h"
#include "dmc/files/msgdmlock.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/submit/dmshelfrows.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmshelve.h"
#include "dmc/submit/msgdmunshelve.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/tunables.h"

namespace {

using DmSubmitInt::Same;

// TypeKeywords is a mask of two bits, and a type with either of them set is treated as a keyword
// file.
constexpr int TypeExclusive = 0x40, TypeKeywords = 0x30;

bool EditLike(DmAction a) { return a == ActEdit || a == ActInteg; }

// The character set a row keeps in bits 24-30 of its last word.
int CharsetOf(int32_t word) { return (word >> 24) & 0x7f; }
// Only bits 24-30 of WOstatus are replaced, the remaining state bits stay as they were. With
// character set 5 in the revision, 5 << 24 = 0x05000000 is put into the cleared field.
void TakeCharset(DmrWorking &w, const DmrRev &rev) {
    w.WOstatus = (int32_t)((w.WOstatus & ~(0x7f << 24)) | (CharsetOf(rev.REalazy) << 24));
}

// The state bits a pending resolve carries against the row it resolves:
// attributes, character set and file type that differ.
void MarkPending(DmrResolve &r, DmrWorking &row, const DmrRev &source) {
    // A resolve for another client file says nothing about this row, so neither of them is
    // changed.
    if (!Same(r.RStfile, row.WOcfile)) return;
    if (row.WOtraitlot != source.REtraitlot && Tunables::Get(TN_DM_RESOLVE_ATTRIB)) r.RSstate |= 0x400;
    const int kind = source.REtype & 0x10d0000;
    const bool unicode = kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000;
    // The character set is compared only for these three kinds of file; for the others a
    // difference in those bits raises no flag.
    if (unicode && CharsetOf(row.WOstatus) != CharsetOf(source.REalazy) && Tunables::Get(TN_SERVER_FILECHARSET))
        r.RSstate |= 0x1000;
    // Types of the same kind leave the choice to the resolve through flag 4. Types of different
    // kinds can't be put to that choice, so the row simply takes the shelved type, which is why
    // row is passed as changeable.
    if (row.WOctype != source.REtype) {
        if (DmvFileType::SameKind(row.WOctype, source.REtype)) r.RSstate |= 4;
        else row.WOctype = source.REtype;
    }
}

// Orders by client path, then by map slot. The merge in AddFiles compares in the same order and
// gives a correct result only while both stay alike.
bool ByClientSlot(const DmpUnshelveFile &a, const DmpUnshelveFile &b) {
    int c = StrPtr::SCompare(a.cfile, b.cfile);
    return c ? c < 0 : a.slot < b.slot;
}

}   // namespace

// newClient makes Decide merge a shelved edit into a file already open for edit here, where it
// would otherwise report the file as already opened.
DmUnshelveData::DmUnshelveData(int number, bool isNew) : shelf(number), newClient(isNew) {}

DmUnshelveData::~DmUnshelveData() = default;

// Works on a local vector and swaps it into list as the last step, so a failed or empty selection
// leaves the files of earlier calls as they were.
void DmUnshelveData::AddFiles(DmFileArgs &fileArgs, DmFileArgs &argArgs, const StrPtr *argText, const StrPtr *branch,
                              const StrPtr *stream, const StrPtr *parent, Error *warnings, Error *e) {
    Dm *d = argArgs.GetDm();
    if (branch || stream) {
        // The target map is replaced at each call, while mapped stays set, and PrepareShelfCopy
        // and Decide later use whichever map the last call left.
        targetMap.reset(
            DmSetupIntegView(fileArgs, argArgs, branch, stream, parent, 1, 1, 1, 0, 0, nullptr, e, nullptr));
        if (e->Test() || !targetMap) return;
        mapped = true;
    } else {
        targetMap = std::make_unique<ViewMap>();
        // A map of everything onto itself lets a plain unshelve go through the same Translate call
        // as a branch or stream, with dfile equal to the shelved path.
        targetMap->Insert("...", "...");
    }
    ViewMap *limit = argArgs.PathLHS() && argArgs.PathLHS()->Count() ? argArgs.LimitMap() : argArgs.LimitLHS();
    ViewMap *access = argArgs.AccessMap();
    ViewMap *clientMap = argArgs.LimitMap();
    overlays = overlays || (argArgs.ClientMap() && argArgs.ClientMap()->HasOverlays());

    DbLockSet ls(d->Env());
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    StrBuf prefix;
    // The closing slash bounds the number: for shelf 12 the prefix "//12/" doesn't match rows of
    // shelf 120.
    prefix << "//" << shelf << "/";
    // A fetched shelf is the commit server's copy: its sets are the commit
    // server's, here only as its journal brought them.
    const bool fetched = ls.Capture(TBL_WORKINGX) != nullptr;
    std::vector<DmpUnshelveFile> found;
    DmShelfScan(
        ls, TBL_WORKINGX, wx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // A file is kept only if it maps to a target, is within the argument's limit, is
            // allowed by the access map and has a client path. Returning true for the others skips
            // the row and lets the scan go on.
            DmpUnshelveFile f;
            if (!targetMap->Translate(LHS, w.WOdfile, f.dfile)) return true;
            if (!limit || !limit->Check(LHS, f.dfile)) return true;
            if (access && !access->Check(LHS, f.dfile)) return true;
            ViewMapEntry *line = clientMap ? clientMap->Translate(LHS, f.dfile, f.cfile) : nullptr;
            if (!line) return true;
            f.slot = line->Slot();
            f.shelved = w;
            // Zero means that no set of this server's own stands in for the pulled one yet;
            // TakeTraits fills the number in when it makes one.
            if (fetched && w.WOtraitlot) pulledSets.emplace(w.WOtraitlot, 0);
            found.push_back(std::move(f));
            return true;
        },
        e);
    if (e->Test()) return;
    // A set this server has not pulled yet (or no longer has) is named by
    // no file: the file is unshelved without attributes.
    for (DmpUnshelveFile &f : found) {
        const int lot = f.shelved.WOtraitlot;
        if (!fetched || !lot) continue;
        // PulledSetHere also returns false when it fails, so the lot may be cleared for the wrong
        // reason. The error test that follows drops the whole selection in that case.
        if (!PulledSetHere(d, lot, e)) f.shelved.WOtraitlot = 0;
        if (e->Test()) return;
    }
    // Besides ordering the files for the merge below, the sort puts files that share a client path
    // side by side with the lowest slot first, which std::unique relies on to keep that one.
    std::stable_sort(found.begin(), found.end(), ByClientSlot);
    // With overlay lines two shelved files may land on one client file:
    // the lower map line's slot wins.
    if (overlays) {
        auto last = std::unique(found.begin(), found.end(), [](const DmpUnshelveFile &a, const DmpUnshelveFile &b) {
            return Same(a.cfile, b.cfile);
        });
        found.erase(last, found.end());
    }
    // Finding nothing is a warning and not an error, so the command can go on with its other
    // arguments. The limit map's own reason is preferred when it has one.
    if (found.empty()) {
        const ErrorId *why = limit && limit->EmptyReason() ? limit->EmptyReason() : &MsgDmPipe::NoSuchFile;
        if (argText) warnings->Set(*why) << *argText;
        else warnings->Set(*why);
        return;
    }
    // Two arguments naming one file keep one row: the later one.
    std::vector<DmpUnshelveFile> merged;
    merged.reserve(list.size() + found.size());
    size_t i = 0, j = 0;
    // Merges two sorted runs. If list holds a and c and found holds b and c, all in slot 0, the
    // result is a, b and the c from found, with the old c skipped by i++.
    while (i < list.size() || j < found.size()) {
        if (j == found.size()) merged.push_back(std::move(list[i++]));
        else if (i == list.size()) merged.push_back(std::move(found[j++]));
        else {
            int c = StrPtr::SCompare(list[i].cfile, found[j].cfile);
            // The same client path in different map slots counts as two files, so both rows are
            // kept.
            if (!c) c = list[i].slot - found[j].slot;
            if (c < 0) merged.push_back(std::move(list[i++]));
            else if (c > 0) merged.push_back(std::move(found[j++]));
            else {
                merged.push_back(std::move(found[j++]));
                i++;
            }
        }
    }
    list.swap(merged);
}

// A fetched shelf is gone when the command ends: the resolves it leaves
// name a copy of it under a change of its own, when the files go to
// another branch or this client already has one of them open.
void DmUnshelveData::PrepareShelfCopy(DmFileArgs &fileArgs, int, Error *e) {
    Dm *d = fileArgs.GetDm();
    DmServices *svc = fileArgs.Services();
    DmCaller *caller = fileArgs.Caller();
    {
        DbLockSet probe(d->Env());
        if (!probe.Capture(TBL_WORKINGX)) return;
    }
    // With a branch or stream the copy is needed whatever is open, so the search of the locks
    // table is left out.
    bool copy = mapped;
    if (!copy && caller) {
        DbLockSet ls(d->Env());
        DbTable *lt = ls.GetDb(d->LocksTable(), DbLockSet::READ);
        if (!ls.Lock(e)) return;
        const StrPtr &me = caller->ClientName();
        // One open file is enough, because a single change number serves all the files. The lookup
        // uses the shelved depot path, which is the target path here since mapped is false.
        for (const DmpUnshelveFile &f : list) {
            DmrLocks l;
            l.LOdfile.Set(f.shelved.WOdfile);
            l.LOclient.Set(me);
            Error ge;
            if (lt->Get(&l, &ge)) {
                copy = true;
                break;
            }
        }
    }
    if (!copy || !svc) return;
    newChange = svc->NextChange(0, e);
    // Zero makes DecideResolve name the shelf itself, so a failed reservation can't leave a bad
    // number behind. The error stays in e for the caller.
    if (e->Test()) newChange = 0;
}

// The tables and settings of one Decide.
struct DmUnshelveData::DecideScope {
    // Keeps a reference to the lock set of Decide and table pointers taken from it, so the scope
    // must not outlive that call.
    explicit DecideScope(DbLockSet &l) : ls(l) {}
    DbLockSet &ls;
    DmFileArgs *fileArgs = nullptr;
    bool edge = false, exclusiveCheck = false, bypass = false, preview = false;
    DbTable *ht = nullptr, *wt = nullptr, *revsh = nullptr, *rx = nullptr, *hx = nullptr, *dx = nullptr;
    DbTable *revt = nullptr, *lt = nullptr, *xt = nullptr, *tx = nullptr;

    // A revision of db.rev or, for a task stream's workspace, of the
    // stream's own revisions.
    bool GetRev(DmrRev &r) const {
        Error ge;
        // The key is saved because both lookups write into r. Restoring it gives the second lookup
        // a clean key and leaves r as the caller passed it when neither table has the revision.
        DmrRev key = r;
        if (revt->Get(&r, &ge)) return true;
        r = key;
        if (tx && tx->Get(&r, &ge)) return true;
        r = key;
        return false;
    }
};

// One selected shelved file as Decide goes through it: Q the shelved row
// (its action adjusted on the way), H the have row, W the opened row, R
// the shelved revision, T the target's head, P the result row.
struct DmUnshelveData::DecideFile {
    const DmpUnshelveFile *f = nullptr;
    DmrWorking Q, W;
    DmrHave H;
    DmrRev R, T;
    bool haveRow = false, opened = false;
    bool exists = false, live = false, replaceAdd = false, editGone = false;
    DmpUnshelve *P = nullptr;
};

// Each listed file gets one row, refused files included. A row starts as InProgress; a step that
// settles it sets another disposition, and only rows still in progress at the end reach
// DecideOpening. The steps share DecideFile, and several change Q, so their order matters.
void DmUnshelveData::Decide(DmFileArgs &fileArgs, bool preview, bool bypassExclusive, Error *e) {
    DmCaller *caller = fileArgs.Caller();
    dm = fileArgs.GetDm();
    services = fileArgs.Services();
    if (caller) {
        client.Set(caller->ClientName());
        user.Set(caller->user.USuser);
    }
    const SvcMask svc = services ? services->ServerServices() : SvcMask();
    const bool commit = bool(svc & DmServices::SVC_DISTRIBUTED_MASTER);
    DbLockSet ls(dm->Env());
    DecideScope s(ls);
    s.fileArgs = &fileArgs;
    s.preview = preview;
    s.edge = bool(svc & DmServices::SVC_LOCAL_OPENS);
    // The global lock table matters only on edge and commit servers. Elsewhere xt stays null, and
    // DecideGlobalLock returns before using it.
    s.exclusiveCheck = s.edge || commit;
    // On a commit server the lock is taken whatever the client asks.
    s.bypass = bypassExclusive && !commit;

    s.ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    s.wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    s.revsh = ls.GetDb(TBL_REVSH, DbLockSet::READ);
    s.rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::READ);
    s.hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
    s.dx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
    s.revt = ls.GetDb(TBL_REV, DbLockSet::READ);
    s.lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    s.xt = s.exclusiveCheck ? ls.GetDb(TBL_EXCL, DbLockSet::READ) : nullptr;
    // A task stream's workspace also sees the stream's own revisions.
    s.tx = dm->TaskStream().IsEmpty() ? nullptr : ls.GetDb(TBL_REVTX, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    for (const DmpUnshelveFile &f : list) {
        DecideFile d;
        d.f = &f;
        if (!DecideShelvedRevision(s, d, e)) return;
        DecideNewRow(d);
        DmpUnshelve &P = *d.P;
        // An open file gets through only when newClient is set and both the shelved and the opened
        // action are edit. Otherwise the row reports the action the file is open for, not the
        // shelved one.
        if (d.opened && !(d.Q.WOaction == d.W.WOaction && d.W.WOaction == ActEdit && newClient)) {
            P.disposition = DmpUnshelve::OpenedOther;
            P.work.WOaction = d.W.WOaction;
            continue;
        }
        if (int mark = fileArgs.ReadOnlyMark(f.dfile, f.cfile, 1)) {
            e->Set(mark == '@' ? MsgDmUnshelve::ChangeViewRestricted : MsgDmUnshelve::AdditionallyMapped)
                << f.cfile << DmvFmtChange(d.Q.WOchange);
            return;
        }
        // Has to come before the steps below, since it can turn the shelved edit into a delete and
        // sets the flags they test.
        if (!DecideTargetHead(s, d, e)) return;
        Step step = DecidePendingAdd(s, d, e);
        if (step == Step::On) step = DecideOtherOpeners(s, d, e);
        if (step == Step::Stop) return;
        if (step == Step::Next) continue;
        DecideGlobalLock(s, d);
        if (!DecideBranchedEdit(s, d)) continue;
        // The file is open for edit here, so the row keeps the opened working record, and of the
        // shelved revision only the digest is taken over. Being Merge and no longer InProgress, it
        // gets a resolve but no opening.
        if (d.opened && P.disposition == DmpUnshelve::InProgress) {
            P.disposition = DmpUnshelve::Merge;
            memcpy(P.rev.REdigest, d.R.REdigest, sizeof P.rev.REdigest);
            P.have.HArev = 0;
            P.work = d.W;
        }
        step = DecideEdgeAttributes(s, d, e);
        if (step == Step::Stop) return;
        if (step == Step::Next) continue;
        DecideResolve(d);
        // Rows settled as Merge, HeadFirst or InPlace already have their have, revision and
        // working parts, which DecideOpening would overwrite.
        if (P.disposition != DmpUnshelve::InProgress) continue;
        if (!DecideKeywordRevision(s, d, e)) return;
        DecideOpening(d);
    }
}

// The shelved row must not be locked by a shelve, its revision must be
// in the shelf, and a task stream's shelf needs a task stream client.
bool DmUnshelveData::DecideShelvedRevision(DecideScope &s, DecideFile &d, Error *e) {
    const DmpUnshelveFile &f = *d.f;
    d.Q = f.shelved;
    // Have and working rows are both looked up by client path. A file open under a different
    // client path is therefore not seen here but in DecideOtherOpeners.
    d.H.HAcfile.Set(f.cfile);
    Error ge;
    d.haveRow = s.ht->Get(&d.H, &ge) != 0;
    d.W.WOcfile.Set(f.cfile);
    d.opened = s.wt->Get(&d.W, &ge) != 0;

    if (d.Q.WOislocked & 1) {
        e->Set(MsgDmUnshelve::ShelfLocked);
        return false;
    }
    DmrRev::SetFromWorking(d.R, d.Q);
    if (!DmShelvedRev(s.ls, s.revsh, d.R)) {
        e->Set(MsgDmUnshelve::NotInRevs) << d.Q.WOdfile;
        return false;
    }
    // For a fetched shelf the lot in the revision is dropped. The lot that AddFiles checked is the
    // one in Q, and it stays.
    if (s.ls.Capture(TBL_REVSH)) d.R.REtraitlot = 0;
    if ((d.R.REalazy & 4) && !mapped && dm->TaskStream().IsEmpty()) {
        e->Set(MsgDmUnshelve::TaskStreamRequired) << d.R.REdfile << DmvFmtAction(d.Q.WOaction, 1);
        return false;
    }
    // Lets PairMoves skip its pairing pass when no selected file is part of a move.
    if (DmActionMoves(d.Q.WOaction)) moveCount++;
    return true;
}

// The result row, in progress, with empty ranges at the lists' ends.
void DmUnshelveData::DecideNewRow(DecideFile &d) {
    // Rows are added only here, once per file, so the pointer kept in d.P stays good for the rest
    // of that file's steps.
    rows.emplace_back();
    DmpUnshelve &P = rows.back();
    d.P = &P;
    P.work.WOcfile.Set(d.f->cfile);
    P.work.WOdfile.Set(d.f->dfile);
    P.work.WOclient.Set(client);
    P.work.WOuser.Set(user);
    P.work.WOaction = d.Q.WOaction;
    P.shelfFile.Set(d.Q.WOcfile);
    // Each side list grows only for the file being decided, so a row's entries are contiguous and
    // a push needs to move only the end. With 3 openers already listed, a file with two of its own
    // goes from [3,3) to [3,5).
    P.exclStart = P.exclEnd = (int)exclusiveFiles.size();
    P.openStart = P.openEnd = (int)openers.size();
    P.resStart = P.resEnd = (int)resolves.size();
    P.copyStart = P.copyEnd = (int)revCopies.size();
}

// The target's head; an add over a live head replaces it, an edit whose
// target is gone becomes a delete.
bool DmUnshelveData::DecideTargetHead(DecideScope &s, DecideFile &d, Error *e) {
    d.exists = DmSubmitInt::Head(s.hx, s.dx, s.tx, d.f->dfile, d.T, e);
    if (e->Test()) return false;
    d.live = d.exists && !DmActionDeletes(d.T.REaction);
    if (DmActionAdds(d.Q.WOaction) && d.live) d.replaceAdd = true;
    else if (EditLike(d.Q.WOaction) && (!d.exists || mapped) && !d.live) {
        d.Q.WOaction = ActDelete;
        d.Q.WOhrev = 0;
        d.haveRow = false;
        d.editGone = true;
        // The row copied its action before this change, and DecideOpening takes the action from
        // the row, so both have to be set.
        d.P->work.WOaction = ActDelete;
    }
    return true;
}

// A delete over a live head whose shelf holds a pending add is refused.
DmUnshelveData::Step DmUnshelveData::DecidePendingAdd(DecideScope &s, DecideFile &d, Error *e) {
    // An edit that DecideTargetHead turned into a delete never gets past this test, because that
    // happens only when the target isn't live.
    if (!DmActionDeletes(d.Q.WOaction) || !d.live) return Step::On;
    bool pendingAdd = false;
    DmShelfScan(
        s.ls, TBL_RESOLVEX, s.rx, &DmrResolve::RStfile, d.Q.WOcfile,
        [&](DmrResolve &r) {
            if (Same(r.RStfile, d.Q.WOcfile) && r.RShow == HowIgnoredDelete) pendingAdd = true;
            // Returning false ends the scan at the first match, as one is enough to refuse the
            // file.
            return !pendingAdd;
        },
        e);
    if (e->Test()) return Step::Stop;
    if (!pendingAdd) return Step::On;
    d.P->disposition = DmpUnshelve::AddExists;
    return Step::Next;
}

// Other clients' openers are listed (an exclusive file is refused); the
// file opened here under another client path is refused.
DmUnshelveData::Step DmUnshelveData::DecideOtherOpeners(DecideScope &s, DecideFile &d, Error *e) {
    DmpUnshelve &P = *d.P;
    const StrBuf &dfile = d.f->dfile;
    bool ownOther = false;
    DmScanPrefix(
        s.lt, &DmrLocks::LOdfile, dfile,
        [&](DmrLocks &l) {
            // The scan goes by prefix, so "//depot/a" also brings up "//depot/ab"; only the exact
            // path counts.
            if (!Same(l.LOdfile, dfile)) return true;
            if (!Same(l.LOclient, client)) {
                // Under bypass, other clients' opens are neither listed nor allowed to refuse an
                // exclusive file.
                if (!s.bypass) {
                    openers.push_back(l);
                    P.openEnd = (int)openers.size();
                    if (d.Q.WOtype & TypeExclusive) P.disposition = DmpUnshelve::Exclusive;
                }
            } else if (!d.opened) {
                // This client has the depot file open, yet nothing is open at the mapped client
                // path, so the open file must be at another path.
                ownOther = true;
            }
            return true;
        },
        e);
    if (e->Test()) return Step::Stop;
    if (!ownOther) return Step::On;
    P.disposition = DmpUnshelve::OtherPath;
    return Step::Next;
}

// The global exclusive lock of a +l file: held by another, it refuses
// the file; free, it is to be taken (unless previewing).
void DmUnshelveData::DecideGlobalLock(DecideScope &s, DecideFile &d) {
    DmpUnshelve &P = *d.P;
    if (!s.exclusiveCheck || !(d.Q.WOtype & TypeExclusive) || d.Q.WOaction == ActAdd ||
        P.disposition == DmpUnshelve::Exclusive)
        return;
    const StrBuf &dfile = d.f->dfile;
    Error ge;
    DmrExcl x;
    x.EXdfile.Set(dfile);
    if (s.xt->Get(&x, &ge)) {
        // A lock already held by this same user and client is fine and needs no new one. Only a
        // different holder refuses the file, and is then listed as its opener.
        if (!s.bypass && !(Same(x.EXclient, client) && Same(x.EXuser, user))) {
            P.disposition = DmpUnshelve::Exclusive;
            DmrLocks o;
            o.LOdfile.Set(dfile);
            o.LOclient.Set(x.EXclient);
            o.LOuser.Set(x.EXuser);
            openers.push_back(o);
            P.openEnd = (int)openers.size();
        }
    } else if (!s.preview) {
        // Placeholder with no client or user yet, which LockExclusive drops on success or fills
        // with the real holder. It is the row's only opener: had another one been listed for an
        // exclusive file, the disposition would already be Exclusive and this step skipped.
        // LockExclusive can therefore address it by openStart.
        DmrLocks o;
        o.LOdfile.Set(dfile);
        openers.push_back(o);
        P.openEnd = (int)openers.size();
        exclusiveFiles.push_back(dfile);
        P.exclEnd = (int)exclusiveFiles.size();
    }
}

// A branch or stream edit onto an existing target: made writable in
// place when the client has the revision, else the head delivered first;
// false (next file) when the revision the client has is gone.
bool DmUnshelveData::DecideBranchedEdit(DecideScope &s, DecideFile &d) {
    if (!mapped || d.opened || !EditLike(d.Q.WOaction) || d.Q.WOvirtual) return true;
    DmpUnshelve &P = *d.P;
    const DmrRev &T = d.T;
    // The head is known to be live here, since DecideTargetHead has turned mapped edits without a
    // live target into deletes.
    DmrRev base = T;
    if (!d.haveRow) {
        P.disposition = DmpUnshelve::HeadFirst;
        P.have.HAcfile.Set(d.f->cfile);
        P.have.HAdfile.Set(T.REdfile);
        P.have.HArev = T.RErev;
        P.have.HAtype = T.REtype;
        P.rev = T;
        P.work.WOhrev = P.work.WOwrev = T.RErev;
        P.work.WOtype = P.work.WOctype = T.REtype;
    } else {
        bool found = true;
        // With revision 3 on the client and the head at 5, revision 3 is looked up because the
        // working row needs its attribute set. When the two are equal the head already serves as
        // base.
        if (d.H.HArev != T.RErev) {
            base.REdfile.Set(d.H.HAdfile);
            base.RErev = d.H.HArev;
            found = s.GetRev(base);
        }
        if (!found) {
            P.disposition = DmpUnshelve::EditGone;
            return false;
        }
        P.disposition = DmpUnshelve::InPlace;
        // The client's revision is kept in the working row, since HArev is zeroed in the copied
        // have row just below.
        P.work.WOhrev = P.work.WOwrev = d.H.HArev;
        P.work.WOtype = P.work.WOctype = d.H.HAtype;
        P.have = d.H;
        P.have.HArev = 0;
    }
    P.work.WOtraitlot = base.REtraitlot;
    TakeCharset(P.work, T);
    P.work.WOchange = 0;
    P.work.WOmodtime = 0;
    P.work.WOislocked = 0;
    memset(P.work.WOdigest, 0, sizeof P.work.WOdigest);
    P.work.WOvirtual = 0;
    P.work.WOmfile.Clear();
    P.work.WOtampered = 0;
    P.work.WOsize = -1;
    return true;
}

// On an edge server a file with propagating attributes is refused.
DmUnshelveData::Step DmUnshelveData::DecideEdgeAttributes(DecideScope &s, DecideFile &d, Error *e) {
    const int disposition = d.P->disposition;
    // The range test depends on the order of the disposition enumerators, as do PairMoves and
    // IsFailure. A file without an attribute set needs no count.
    if (!s.edge || !(disposition <= DmpUnshelve::Merge || disposition == DmpUnshelve::InProgress) || !d.Q.WOtraitlot)
        return Step::On;
    int n = dm->CountPropagatingTraits(d.Q.WOtraitlot, e);
    if (e->Test()) return Step::Stop;
    if (n <= 0) return Step::On;
    d.P->disposition = DmpUnshelve::Propagating;
    return Step::Next;
}

// The pending resolve the file needs: against the replaced head, the
// shelf (or its copy under the new change) or, for an edit whose target
// is gone, an ignored delete.
void DmUnshelveData::DecideResolve(DecideFile &d) {
    DmpUnshelve &P = *d.P;
    DmrWorking &Q = d.Q;
    // Three cases need a resolve: a file open here or mapped whose disposition is already settled,
    // an add over a live head, and an edit whose target is gone. A plain unshelve of an unopened
    // file is still in progress and gets none.
    if (!(((d.opened || mapped) && P.disposition != DmpUnshelve::InProgress) || d.replaceAdd || d.editGone)) return;
    DmrResolve r;
    r.RStfile.Set(d.f->cfile);
    r.RSbfile.Set(Q.WOdfile);
    if (d.replaceAdd) {
        // The whole history of the replaced file is the source: with its head at 4 the range runs
        // from 0 to 4 with base 0.
        r.RSffile.Set(d.T.REdfile);
        r.RSsfrev = 0;
        r.RSefrev = d.T.RErev;
        r.RSbrev = 0;
        P.work.WOtraitlot = d.T.REtraitlot;
        P.work.WOtype = P.work.WOctype = d.T.REtype;
        TakeCharset(P.work, d.T);
    } else {
        if (newChange) {
            // Swaps the shelf number in the path. For "//12/depot/a.c" and new change 15, the
            // search starts after the two slashes and finds "/depot/a.c", giving "//15/depot/a.c".
            // The revision is queued as well, so that the path named has something to be copied
            // from.
            const char *rest = strchr(Q.WOcfile.Text() + 2, '/');
            r.RSffile.Clear();
            r.RSffile << "//" << newChange << (rest ? rest : "");
            revCopies.push_back(d.R);
            P.copyEnd = (int)revCopies.size();
        } else {
            r.RSffile.Set(Q.WOcfile);
        }
        // The base is the revision the shelved file was opened from, and the range covers one
        // revision: a WOwrev of 7 gives 6 to 7.
        r.RSbrev = Q.WOhrev;
        r.RSefrev = Q.WOwrev;
        r.RSsfrev = Q.WOwrev - 1;
    }
    r.RShow = HowIgnored;
    r.RSstate = 0;
    // For a replaced head the comparison is against the row that has just taken the head's type,
    // attributes and character set, so this must follow the block above.
    MarkPending(r, d.replaceAdd ? P.work : d.W, d.R);
    // From here on the file is an edit of the existing head; the source lookup in
    // DecideKeywordRevision is skipped for it because of this action.
    if (d.replaceAdd) Q.WOaction = ActEdit;
    if (d.editGone) {
        // The same kind of resolve that DecidePendingAdd searches for in a shelf. No base revision
        // applies, because the target is gone.
        r.RShow = HowIgnoredDelete;
        r.RSbrev = 0;
        r.RSstate = (r.RSstate & ~0x1) | 0x12;
    }
    resolves.push_back(r);
    P.resEnd = (int)resolves.size();
}

// A keyword file is delivered with the change and date of its revision,
// or of its branch or copy source.
bool DmUnshelveData::DecideKeywordRevision(DecideScope &s, DecideFile &d, Error *e) {
    DmrWorking &Q = d.Q;
    DmrRev &R = d.R;
    if (!(Q.WOtype & TypeKeywords)) return true;
    DmrRev at;
    at.REdfile.Set(R.REdfile);
    at.RErev = R.RErev;
    // Only change and date are taken over, the rest of R still describes the shelved content. If
    // the revision isn't found, R keeps its own values.
    if (s.GetRev(at)) {
        R.REchange = at.REchange;
        R.REdate = at.REdate;
    }
    if (Q.WOaction != ActImport && Q.WOaction != ActBranch && Q.WOaction != ActInteg) return true;
    bool first = true;
    DmShelfScan(
        s.ls, TBL_RESOLVEX, s.rx, &DmrResolve::RStfile, Q.WOcfile,
        [&](DmrResolve &r) {
            if (!Same(r.RStfile, Q.WOcfile)) return true;
            // Only the first resolve of the file is considered, since the scan stops after it. If
            // it is a branch or copy and its source revision exists, that revision replaces R
            // entirely, and DecideOpening then puts it into the row.
            if (first && (r.RShow == HowBranchFrom || r.RShow == HowCopyFrom)) {
                DmrRev src;
                src.REdfile.Set(r.RSffile);
                src.RErev = r.RSefrev;
                if (s.GetRev(src)) R = src;
            }
            first = false;
            return false;
        },
        e);
    return !e->Test();
}

// The opening: its disposition, and the have, revision and working parts
// from the shelved row, placed at the target (and, for a branch or
// stream, at the revisions the client has or the head has).
void DmUnshelveData::DecideOpening(DecideFile &d) {
    DmpUnshelve &P = *d.P;
    const DmrWorking &Q = d.Q;
    const DmpUnshelveFile &f = *d.f;
    // A replaced add is tested first and so opens as Open even when the client has the file; a
    // delete comes next, and the have row matters only for what remains.
    P.disposition = d.replaceAdd                  ? DmpUnshelve::Open
                    : DmActionDeletes(Q.WOaction) ? DmpUnshelve::OpenDelete
                    : d.haveRow                   ? DmpUnshelve::OpenHave
                                                  : DmpUnshelve::Open;
    P.have.HAcfile.Set(f.cfile);
    P.have.HAdfile.Set(f.dfile);
    P.have.HArev = Q.WOhrev;
    P.have.HAtype = Q.WOctype;
    P.have.HAtime = 0;
    P.rev = d.R;
    const DmAction action = P.work.WOaction;
    // Overwrites the entire row, and Q carries the shelf's path as its client file. That is why
    // the action is saved first and the names, client and user are set again below.
    P.work = Q;
    // Tells TakeTraits that the set belongs to the commit server and must be replaced by one of
    // this server's own.
    P.pulledTraits = Q.WOtraitlot && pulledSets.count(Q.WOtraitlot);
    P.work.WOaction = d.replaceAdd ? ActEdit : action;
    P.work.WOcfile.Set(f.cfile);
    P.work.WOdfile.Set(f.dfile);
    P.work.WOclient.Set(client);
    P.work.WOuser.Set(user);
    if (d.replaceAdd) {
        P.have.HAtype = Q.WOtype;
        P.have.HArev = P.work.WOhrev = P.work.WOwrev = d.T.RErev;
    }
    // A plain unshelve keeps the shelved revision numbers. With a mapping they count revisions of
    // the source file and mean nothing for the target, so the rest replaces them.
    if (!mapped) return;
    if (d.haveRow) P.have = d.H;
    else P.have.HArev = 0;
    StrBuf moved;
    // The other half of a move has to be named in the target branch too, or PairMoves can't match
    // the halves. A path outside the map keeps its name.
    if (!P.work.WOmfile.IsEmpty() && targetMap->Translate(LHS, P.work.WOmfile, moved)) P.work.WOmfile.Set(moved);
    // With revision 3 on the client the row gets 3 and 3, whatever the head is. Without one, a
    // live head at 5 gives 5 and 5, a deleted head at 5 gives 0 and 5, and a missing target gives
    // 0 and 1.
    if (d.haveRow) P.work.WOhrev = P.work.WOwrev = d.H.HArev;
    else if (d.exists) {
        P.work.WOwrev = d.T.RErev;
        P.work.WOhrev = DmActionDeletes(d.T.REaction) ? 0 : d.T.RErev;
    } else {
        P.work.WOhrev = 0;
        P.work.WOwrev = 1;
    }
}

// A set counts as present only if it has a row whose type isn't 0, the type that TakeTraits leaves
// out of its copy. A set with nothing else is treated as absent.
bool DmUnshelveData::PulledSetHere(Dm *d, int lot, Error *e) {
    DbArray rows(*GetSchemas().traits);
    d->GetTraits(lot, rows, nullptr, DbLockSet::READ, e);
    for (int i = 0; i < rows.Count(); i++)
        if (static_cast<const DmrTraits *>(rows.Get(i))->TTtype != 0) return true;
    return false;
}

// A local unshelve makes the file a holder of the shelf's set. A pulled
// set is the commit server's: a holder taken here would be written over
// by the next pull, which then deletes the set under the file. The files
// naming one pulled set share a set of this server's own, numbered as
// every set here is, holding the pulled set's attributes.
void DmUnshelveData::TakeTraits(DmrWorking &row, const StrPtr &shelfFile, Error *e) {
    if (!row.WOtraitlot) return;
    auto own = pulledSets.find(row.WOtraitlot);
    const DmpUnshelve *made = nullptr;
    if (own != pulledSets.end()) {
        auto it = std::lower_bound(rows.begin(), rows.end(), row.WOdfile, [](const DmpUnshelve &r, const StrPtr &k) {
            return StrPtr::SCompare(r.work.WOdfile, k) < 0;
        });
        for (; it != rows.end() && Same(it->work.WOdfile, row.WOdfile); ++it)
            if (Same(it->shelfFile, shelfFile) && Same(it->work.WOcfile, row.WOcfile)) {
                made = &*it;
                break;
            }
    }
    // An ordinary set, or a row whose lot has changed since Decide, just gains a holder. Past this
    // point made is set, which also means that own points at a real entry.
    if (!made || !made->pulledTraits || made->work.WOtraitlot != row.WOtraitlot) {
        DmTakeTraits(dm, services, row, DmTraits::AddHolder, e);
        return;
    }
    if (own->second) {
        row.WOtraitlot = own->second;
        DmTakeTraits(dm, services, row, DmTraits::AddHolder, e);
        return;
    }
    // Both tables are locked for writing before the read, so the set can't change between reading
    // its attributes and storing the copy.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *t = ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrTraits> pairs;
    {
        DmrTraits key, r;
        key.TTtraitlot = row.WOtraitlot;
        DbCursor c(t);
        c.Position(&key);
        // The holder count of the pulled set is not copied; the new set starts its own below.
        while (c.Next(&r, e) && r.TTtraitlot == row.WOtraitlot)
            if (r.TTtype != 0) pairs.push_back(r);
        if (e->Test()) return;
    }
    // Gone since the files were chosen: the file has no attributes.
    if (pairs.empty()) {
        row.WOtraitlot = 0;
        return;
    }
    // The number is taken only once there is something to store, so an emptied set uses up none.
    const int set = services ? services->NextTraitLot(0, e) : dm->NextCounter(StrRef("traits"), 0, e);
    if (e->Test()) return;
    DmrTraits refs;
    refs.TTtraitlot = set;
    refs.TTname.Set("refs");
    refs.TTvalue.Set(StrNum(1));
    pairs.push_back(refs);
    for (DmrTraits &p : pairs) {
        p.TTtraitlot = set;
        t->Put(&p, e);
        if (e->Test()) return;
    }
    // Recorded only after all rows are stored, so that a failed write can't lead the next file to
    // share a half-written set.
    own->second = set;
    row.WOtraitlot = set;
}

// Takes the locks that Decide found free and settles each placeholder opener. Someone else may
// have taken a lock in the meantime; such a row becomes Exclusive with the holder's names. A
// preview collects no files and returns at once.
void DmUnshelveData::LockExclusive(bool bypassExclusive, Error *e) {
    if (exclusiveFiles.empty() || !services) return;
    const SvcMask svc = services->ServerServices();
    auto fill = [&](DmpUnshelve &r, const StrPtr &holderClient, const StrPtr &holderUser) {
        if (r.openEnd > r.openStart) {
            openers[r.openStart].LOclient.Set(holderClient);
            openers[r.openStart].LOuser.Set(holderUser);
        }
        r.disposition = DmpUnshelve::Exclusive;
    };
    // An edge server asks for all the locks in one call, then reads its own table to see file by
    // file which ones it got. Warnings from that call don't stop the check, only more severe
    // errors do.
    if (svc & DmServices::SVC_LOCAL_OPENS) {
        services->GetExclusiveLocks(exclusiveFiles, user, client, e);
        if (e->GetSeverity() > E_WARN) return;
        DbLockSet ls(dm->Env());
        DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (DmpUnshelve &r : rows) {
            if (!HasExclusive(r)) continue;
            // With bypass the result of the request isn't looked at, and the file is unshelved
            // whether or not the lock was obtained.
            if (bypassExclusive) {
                r.openEnd = r.openStart;
                continue;
            }
            DmrExcl x;
            x.EXdfile.Set(exclusiveFiles[r.exclStart]);
            Error ge;
            bool found = xt->Get(&x, &ge) != 0;
            if (found && Same(x.EXclient, client) && Same(x.EXuser, user)) r.openEnd = r.openStart;
            else {
                // No row means that the lock was not obtained and the holder is unknown, so the
                // placeholder's names stay blank.
                if (!found) x.EXclient.Clear(), x.EXuser.Clear();
                fill(r, x.EXclient, x.EXuser);
            }
        }
        return;
    }
    if (!(svc & DmServices::SVC_DISTRIBUTED_MASTER)) return;
    DbLockSet ls(dm->Env());
    // The commit server holds the table for writing across lookup and Put, so nobody can take the
    // lock in between.
    DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (DmpUnshelve &r : rows) {
        if (!HasExclusive(r)) continue;
        DmrExcl x;
        x.EXdfile.Set(exclusiveFiles[r.exclStart]);
        Error ge;
        if (xt->Get(&x, &ge)) {
            // Emptying the range hides the placeholder, which would otherwise be reported as
            // another opener.
            if (Same(x.EXclient, client) && Same(x.EXuser, user)) r.openEnd = r.openStart;
            else fill(r, x.EXclient, x.EXuser);
            continue;
        }
        DmrExcl mine;
        mine.EXdfile.Set(exclusiveFiles[r.exclStart]);
        mine.EXclient.Set(client);
        mine.EXuser.Set(user);
        xt->Put(&mine, e);
        if (e->Test()) return;
        r.openEnd = r.openStart;
    }
}

// Sorts the rows by target path and refuses moves whose other half is missing or refused.
// Positions used with GetRow change here, so indexes taken earlier no longer fit.
void DmUnshelveData::PairMoves() {
    std::stable_sort(rows.begin(), rows.end(), [](const DmpUnshelve &a, const DmpUnshelve &b) {
        return StrPtr::SCompare(a.work.WOdfile, b.work.WOdfile) < 0;
    });
    if (!moveCount) return;
    auto good = [](int d) { return d >= DmpUnshelve::Open && d <= DmpUnshelve::Merge; };
    for (DmpUnshelve &r : rows) {
        if (!good(r.disposition)) continue;
        if (!DmActionMoves(r.work.WOaction)) continue;
        auto it = std::lower_bound(rows.begin(), rows.end(), r.work.WOmfile, [](const DmpUnshelve &x, const StrPtr &k) {
            return StrPtr::SCompare(x.work.WOdfile, k) < 0;
        });
        // If the delete half was refused as Exclusive, for example, the add half becomes MoveHalf,
        // so half a move is never opened. The lookup relies on the sort above.
        if (it == rows.end() || !good(it->disposition) || !DmrWorking::IsMovePair(r.work, it->work)) {
            r.disposition = DmpUnshelve::MoveHalf;
            continue;
        }
        // The target path of the add has no history of the moved file, so the revision comes from
        // the delete half.
        if (mapped && r.work.WOaction == ActMoveAdd) r.work.WOhrev = it->work.WOhrev;
    }
}

// Copies the row's ranges into the cursors, so NextOpener, NextResolve and NextRevCopy serve the
// row returned last. A range that changes afterwards, as LockExclusive may do, isn't noticed until
// then.
DmpUnshelve *DmUnshelveData::Next() {
    if (cursor >= (int)rows.size()) return nullptr;
    DmpUnshelve *r = &rows[cursor++];
    openCur = r->openStart;
    openEnd = r->openEnd;
    resCur = r->resStart;
    resEnd = r->resEnd;
    copyCur = r->copyStart;
    copyEnd = r->copyEnd;
    return r;
}

DmpUnshelve *DmUnshelveData::GetRow(int index) {
    return index >= 0 && index < (int)rows.size() ? &rows[index] : nullptr;
}

// Accepts null and returns it unchanged, so the result of a lookup can be passed straight in. The
// new disposition counts as a success in IsFailure.
DmpUnshelve *DmUnshelveData::MarkSame(DmpUnshelve *row) {
    if (row) row->disposition = DmpUnshelve::Same;
    return row;
}

const DmrLocks *DmUnshelveData::NextOpener() { return openCur < openEnd ? &openers[openCur++] : nullptr; }

DmrResolve *DmUnshelveData::NextResolve() { return resCur < resEnd ? &resolves[resCur++] : nullptr; }

const DmrRev *DmUnshelveData::NextRevCopy() { return copyCur < copyEnd ? &revCopies[copyCur++] : nullptr; }

// Returns copies by the row's own range and leaves the cursors set by Next alone.
std::vector<DmrResolve> DmUnshelveData::ResolvesOf(const DmpUnshelve &row) const {
    return std::vector<DmrResolve>(resolves.begin() + row.resStart, resolves.begin() + row.resEnd);
}

// MoveHalf isn't counted as a failure, though OutcomeMessage still has a message for it.
bool DmUnshelveData::IsFailure(const DmpUnshelve &row) {
    return !(row.disposition >= DmpUnshelve::Open && row.disposition <= DmpUnshelve::Same) &&
           row.disposition != DmpUnshelve::MoveHalf;
}

void DmUnshelveData::OutcomeMessage(const DmpUnshelve &row, int actionLevel, Error *e) const {
    const StrPtr &df = row.work.WOdfile;
    const DmAction a = row.work.WOaction;
    // Dispositions without a case, such as HeadFirst, InPlace and InProgress, leave e untouched,
    // so the caller gets no message for them.
    switch (row.disposition) {
    case DmpUnshelve::Open:
    case DmpUnshelve::OpenDelete:
    case DmpUnshelve::OpenHave:
    case DmpUnshelve::Merge:
    case DmpUnshelve::Same:
        e->Set(MsgDmUnshelve::Unshelved) << df << FmtRevSpec(row.work.WOhrev) << DmvFmtAction(a, actionLevel);
        break;
    case DmpUnshelve::OpenedOther: e->Set(MsgDmUnshelve::AlreadyOpened) << df << DmvFmtAction(a, actionLevel); break;
    case DmpUnshelve::AddExists: e->Set(MsgDmUnshelve::FileExists) << df << DmvFmtAction(a, actionLevel); break;
    case DmpUnshelve::EditGone: e->Set(MsgDmUnshelve::FileMissing) << df << DmvFmtAction(a, actionLevel); break;
    case DmpUnshelve::OtherPath: e->Set(MsgDmUnshelve::OtherClientPath) << df << DmvFmtAction(a, actionLevel); break;
    case DmpUnshelve::MoveHalf:
        e->Set(MsgDmShelve::NeedsMove) << df << (a == ActMoveAdd ? "from" : "to") << row.work.WOmfile;
        break;
    case DmpUnshelve::Exclusive: e->Set(MsgDm::ExclusiveOpenedInfo) << df << DmvFmtAction(a, actionLevel); break;
    case DmpUnshelve::Propagating: e->Set(MsgDm16::EdgePropagating) << df << DmvFmtAction(a, actionLevel); break;
    default: break;
    }
}

void DmUnshelveData::OpenerMessage(const DmrLocks &opener, Error *e) {
    e->Set(opener.LOislocked ? MsgDmLock::LockedBy : MsgDmOpen::AlsoOpenedBy)
        << opener.LOdfile << opener.LOuser << opener.LOclient;
}

void DmUnshelveData::ResolveMessage(const DmpUnshelve &row, const DmrResolve &r, Error *e) {
    // A source in a numbered depot, such as "//12/depot/a.c", is a shelf and is shown as one. A
    // replaced head is shown by its revision range instead.
    e->Set(MsgDmUnshelve::MustResolve) << row.work.WOdfile << r.RSbfile
                                       << (DepotNameIsNumeric(r.RSffile) ? FmtShelfSpec(r.RSffile)
                                                                         : FmtRevRangeSpec(r.RSsfrev, r.RSefrev));
}

// Fits a shelved resolve to the file as it was unshelved. Clearing RStfile marks the resolve as
// dropped; nothing is deleted here.
void DmUnshelveData::AdjustResolve(DmrResolve &r, const DmrWorking &unshelved, Error *) {
    const DmAction a = unshelved.WOaction;
    const DmIntegHow how = r.RShow;
    // These records explain where an added file came from, so they have no place on a file now
    // opened with an action that adds nothing, such as an edit.
    if (!DmActionAdds(a) && (how == HowBranchFrom || how == HowAddFrom || how == HowMovedFrom ||
                             how == HowBranchFrom2 || how == HowMovedFromUndid)) {
        r.RStfile.Clear();
        return;
    }
    if (!mapped || !targetMap) return;
    StrBuf from;
    // The source maps onto the target itself, which would leave the file to be resolved against
    // itself.
    if (targetMap->Translate(LHS, r.RSffile, from) && Same(from, unshelved.WOdfile)) {
        r.RStfile.Clear();
        return;
    }
    if (how == HowMovedFrom || how == HowMovedFromUndid || (r.RSstate & 0x100)) {
        StrBuf t;
        // Each path is replaced only if the map covers it, so a source outside the branch or
        // stream keeps its name.
        if (targetMap->Translate(LHS, r.RSffile, t)) r.RSffile.Set(t);
        if (targetMap->Translate(LHS, r.RSbfile, t)) r.RSbfile.Set(t);
        if (how == HowMovedFrom || how == HowMovedFromUndid) {
            // The shelved range counted revisions of the old source path. For the mapped one it
            // becomes 0 up to the revision the unshelved file is based on.
            r.RSsfrev = 0;
            r.RSefrev = unshelved.WOhrev;
        }
    }
}
