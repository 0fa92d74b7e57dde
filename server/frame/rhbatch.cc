/*
 * Collects the rows that client acknowledgements bring in and writes them to the database in
 * groups, and builds the names that tie each acknowledgement to what the server sent out. The Set
 * functions digest the outgoing rows into a callback name; the matching Check functions rebuild
 * that name from the returned variables before the rows are used. The Add functions queue rows in
 * the request's RhBatches handle and flush at intervals set by two tunables. Rows stay queued
 * until a write reports success, so a last flush must follow the final Add.
 */
#include "server/frame/rhbatch.h"

#include <algorithm>
#include <cstring>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/msgdm.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "server/frame/rh.h"
#include "server/frame/serverlocks.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The static casts below rely on nothing but an RhBatches being installed under this name.
const StrRef BatchesName("batches");

// The callback name a token is made for: the name, then the digest of the
// rows and what else the request granted.
StrBuf Bound(const char *callback, const StrPtr *rows[], int n, const char *grant) {
    MD5 md;
    for (int i = 0; i < n; i++) {
        // The length in front of each row keeps neighbouring rows apart: "ab","c" is digested as
        // "2:ab1:c" and "a","bc" as "1:a2:bc". A null row gives "-1:", which differs from the "0:"
        // of an empty one.
        StrNum len(rows[i] ? rows[i]->Length() : -1);
        md.Update(len);
        md.Update(StrRef(":"));
        if (rows[i]) md.Update(*rows[i]);
    }
    StrBuf out;
    out << callback << "/";
    md.Final(out);
    // The grant is part of the name, so a request that gains or loses it no longer matches the
    // name set earlier.
    if (grant) out << "/" << grant;
    return out;
}

StrBuf OpenName(const StrPtr &workRec, const StrPtr *type, const StrPtr *type2, bool bypass) {
    // type and type2 have fixed places, so the same text gives a different name depending on which
    // of the two it came in.
    const StrPtr *rows[] = {&workRec, type, type2};
    return Bound("dm-OpenFile", rows, 3, bypass ? "bypass" : nullptr);
}

StrBuf IntegName(const StrPtr *workRec, const StrPtr *integRec, const StrPtr *integRec2) {
    const StrPtr *rows[] = {workRec, integRec, integRec2};
    return Bound("dm-IntegFile", rows, 3, nullptr);
}

StrBuf MoveName(const RhMoveVars &v) {
    // The order and the count of 8 are part of the name. RhSetMoveFunc2 and RhCheckMoveFunc2 both
    // come through here, which keeps them in agreement.
    const StrPtr *rows[] = {v.workRec, v.workRec2,   v.integRec,  v.integRec2,
                            v.haveRec, v.clientFile, v.depotFile, v.action};
    return Bound("dm-MoveFile", rows, 8, v.updateTrait ? "updateTrait" : nullptr);
}

// An edit reported as opened made the client's file writable; when another
// client's exclusive lock was written first, the file goes back to
// read-only, or the client's next sync would not replace it.
void ReadOnlyAgain(Rh *rh, const DmrWorking &w) {
    StrBuf local;
    Error le;
    // Without a local path there is nothing to change on the client; the error stays in le and
    // does not affect the caller's.
    if (!RhClientToLocal(rh, w.WOcfile, local, &le)) return;
    rh->SetVar("path", local);
    rh->SetFileType(w.WOctype, 0, 0);
    rh->SetPerms(w.WOctype, 0);
    rh->SetCharset(w);
    rh->Invoke("client-ChmodFile");
}

}   // namespace

RhBatches *RhBatches::Of(Rh *rh, Error *e) {
    if (LastChance *h = rh->Handles().Get(BatchesName)) return static_cast<RhBatches *>(h);
    auto b = std::make_unique<RhBatches>();
    // Ownership passes to the handle table only when the install succeeds. On failure b still owns
    // the object and frees it, and callers get null.
    if (!rh->InstallHandle(BatchesName, b.get(), e)) return nullptr;
    return b.release();
}

void RhBatches::SetProcedure(const std::string &name, std::unique_ptr<LastChance> p) {
    // A null p removes the entry, and a new one destroys the procedure it replaces, so a pointer
    // from Procedure is good only until the next change under that name.
    if (p) procedures[name] = std::move(p);
    else procedures.erase(name);
}

LastChance *RhBatches::Procedure(const std::string &name) const {
    auto it = procedures.find(name);
    return it == procedures.end() ? nullptr : it->second.get();
}

int RhOpenBatchSize(Rh *rh) {
    // Looks the handle up directly rather than through Of, so asking for the size does not create
    // the batches.
    LastChance *h = rh->Handles().Get(BatchesName);
    return h ? (int)static_cast<RhBatches *>(h)->openRows.size() : 0;
}

void RhAddOpenBatch(Rh *rh, const DmrWorking &row, int bypassExclusive, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    b->openRows.push_back(row);
    int tryAt = Tunables::Get(TN_DM_FLUSHTRY);
    int force = Tunables::Get(TN_DM_FLUSHFORCE);
    // The lower bound of 1 also keeps the modulo below from dividing by zero.
    if (tryAt < 1) tryAt = 1;
    if (force < 1) force = 1;
    int n = (int)b->openRows.size();
    // force is looked at only on multiples of tryAt. With tryAt 3 and force 7, the flush runs at 3
    // and 6 rows with mode 1 and at 9 rows with mode 0, provided the earlier flushes left the rows
    // queued. The other batches pass 2 where this one passes 0.
    if (n % tryAt == 0) RhFlushOpenBatch(rh, n < force ? 1 : 0, bypassExclusive, e);
}

void RhFlushOpenBatch(Rh *rh, int mode, int bypassExclusive, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->openRows.empty()) return;
    // The entity lock goes before the table locks and after them.
    DmClientLock entity(rh->peekLocks, b->openRows.front().WOclient, e);
    if (e->Test()) return;
    // The bypass needs its tunable whatever the client says.
    bool checkExclusive = !(bypassExclusive && Tunables::Get(TN_FILETYPE_BYPASSLOCK) == 1);
    auto reported = [rh](const DmrWorking &w, Error *rowError) {
        bool lostLock = w.WOaction == ActEdit &&
                        (rowError->CheckId(MsgDm::ExclusiveOpenedInfo) || rowError->CheckId(MsgDm::ExclusiveOpened));
        if (rowError->GetSeverity() >= E_INFO) rh->ReportError(rowError);
        if (lostLock) ReadOnlyAgain(rh, w);
    };
    // On false the rows stay queued and go out with a later flush, together with any added since.
    if (DmWriteOpenRows(rh->dm, rh->services, b->openRows, mode, checkExclusive, reported, e)) b->openRows.clear();
}

void RhSetOpenFunc2(Rh *rh, const StrPtr &workRec, const StrPtr *type, const StrPtr *type2, bool bypass) {
    rh->SetFunc2(OpenName(workRec, type, type2, bypass).Text());
}

// The formatted text that goes into the name is the very text sent in var, because the check
// digests what comes back. A null var binds no type, "type2" fills the modifier place, and any
// other name fills the type place.
void RhSetCheckType(Rh *rh, const StrPtr &workRec, const char *var, int type, bool bypass) {
    if (!var) {
        RhSetOpenFunc2(rh, workRec, nullptr, nullptr, bypass);
        return;
    }
    StrBuf sent;
    sent.Set(DmvFileType::Fmt(type));
    const bool modifiers = !strcmp(var, "type2");
    RhSetOpenFunc2(rh, workRec, modifiers ? nullptr : &sent, modifiers ? &sent : nullptr, bypass);
    rh->SetVar(var, sent);
}

RhOpenTypeBound RhCheckOpenFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return RhOpenTypeBound::None;
    const bool bypass = rh->GetVar("bypassExclusiveLock") != nullptr;
    // Tries one combination with an error of its own, so a mismatch here does not fail the request
    // while other combinations remain.
    auto covers = [&](const StrPtr *type, const StrPtr *type2) {
        Error bound;
        rh->CheckFunc2(OpenName(*workRec, type, type2, bypass).Text(), &bound);
        return !bound.Test();
    };
    // A forced type comes back as the client's "type": the clients old
    // enough to need "forceType" are not sent one (reconcile refuses them).
    StrPtr *type = rh->GetVar("type");
    StrPtr *type2 = rh->GetVar("type2");
    if (type && covers(type, nullptr)) return RhOpenTypeBound::Type;
    if (type2 && covers(nullptr, type2)) return RhOpenTypeBound::Type2;
    // Reached when neither type matched its binding. The result None means that a returned type is
    // not covered and must not be used; it also comes back with e set, so callers test e first.
    rh->CheckFunc2(OpenName(*workRec, nullptr, nullptr, bypass).Text(), e);
    return RhOpenTypeBound::None;
}

void RhSetIntegFunc2(Rh *rh, const StrPtr &workRec, const StrPtr &integRec, const StrPtr *integRec2) {
    rh->SetFunc2(IntegName(&workRec, &integRec, integRec2).Text());
}

void RhCheckIntegFunc2(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    StrPtr *integRec = rh->GetVar("integRec", e);
    if (e->Test()) return;
    // integRec2 is fetched without an error because it is optional; when absent it is digested as
    // a null row, just as when the name was set.
    rh->CheckFunc2(IntegName(workRec, integRec, rh->GetVar("integRec2")).Text(), e);
}

void RhAddIntegBatch(Rh *rh, const DmrWorking &work, const DmrResolve &resolve, const DmrResolve *resolve2, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    DmIntegAckRow row;
    row.work = work;
    row.resolve = resolve;
    if (resolve2) row.resolve2 = *resolve2;
    else row.resolve2.RStfile.Clear();
    b->integRows.push_back(row);
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->integRows.size();
    // Same rhythm as the open batch: mode 1 below force, mode 2 from force on.
    if (n % tryAt == 0) RhFlushIntegBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushIntegBatch(Rh *rh, int mode, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->integRows.empty()) return;
    DmClientLock entity(rh->peekLocks, b->integRows.front().work.WOclient, e);
    if (e->Test()) return;
    if (DmWriteIntegRows(rh->dm, rh->services, b->integRows, mode, e)) b->integRows.clear();
}

void RhAddSyncBatch(Rh *rh, DmAction action, const DmrHave &row, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    b->syncRows.push_back({row, action});
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->syncRows.size();
    if (n % tryAt == 0) RhFlushSyncBatch(rh, n < force ? 1 : 2, e);
}

void RhFlushSyncBatch(Rh *rh, int mode, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->syncRows.empty()) return;
    // The workspace is the first path component of the client path.
    const StrPtr &first = b->syncRows.front().have.HAcfile;
    // For "//ws/dir/f" the name starts at offset 2 and the next slash ends it, giving "ws". A path
    // shorter than two characters gives an empty name, and one with no further slash gives the
    // whole rest.
    const char *name = first.Text() + (first.Length() >= 2 ? 2 : first.Length());
    const char *slash = strchr(name, '/');
    StrBuf client;
    client.Set(name, slash ? (int)(slash - name) : (int)strlen(name));
    DmClientLock entity(rh->peekLocks, client, e);
    if (e->Test()) return;
    if (DmWriteHaveRows(rh->dm, b->syncRows, mode, e)) b->syncRows.clear();
}

void RhSetMoveFunc2(Rh *rh, const RhMoveVars &v) { rh->SetFunc2(MoveName(v).Text()); }

void RhCheckMoveFunc2(Rh *rh, Error *e) {
    RhMoveVars v;
    // The variables are read without an error, so a missing one stays null. One that was added or
    // dropped since the name was set changes the digest and fails the check.
    v.workRec = rh->GetVar("workRec");
    v.workRec2 = rh->GetVar("workRec2");
    v.integRec = rh->GetVar("integRec");
    v.integRec2 = rh->GetVar("integRec2");
    v.haveRec = rh->GetVar("haveRec");
    v.clientFile = rh->GetVar("clientFile");
    v.depotFile = rh->GetVar("depotFile");
    v.action = rh->GetVar("action");
    v.updateTrait = rh->GetVar("updateTrait") != nullptr;
    rh->CheckFunc2(MoveName(v).Text(), e);
}

void RhAddMoveBatch(Rh *rh, const DmMoveAckRow &row, bool updateTrait, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    b->moveRows.push_back(row);
    int tryAt = std::max(1, Tunables::Get(TN_DM_FLUSHTRY));
    int force = std::max(1, Tunables::Get(TN_DM_FLUSHFORCE));
    int n = (int)b->moveRows.size();
    if (n % tryAt == 0) RhFlushMoveBatch(rh, n < force ? 1 : 2, updateTrait, e);
}

void RhFlushMoveBatch(Rh *rh, int mode, bool updateTrait, Error *e) {
    LastChance *h = rh->Handles().Get(BatchesName);
    if (!h) return;
    RhBatches *b = static_cast<RhBatches *>(h);
    if (b->moveRows.empty()) return;
    bool written;
    {
        // The inner block exists to end this lock before the releases are sent below.
        DmClientLock entity(rh->peekLocks, b->moveRows.front().work.WOclient, e);
        if (e->Test()) return;
        written = DmWriteMoveRows(rh->dm, rh->services, b->moveRows, mode, updateTrait, e);
        if (written) b->moveRows.clear();
    }
    // The releases go to the commit server once no lock is held here.
    if (written && rh->services) {
        Error re;
        rh->services->SendLockReleases(&re);
        // An error from the write takes precedence; a failed release is passed on only when e
        // holds none.
        if (re.Test() && !e->Test()) *e = re;
    }
}

bool RhClientToLocal(Rh *rh, const StrPtr &clientFile, StrBuf &out, Error *e) {
    // With no caller this returns false without setting e, so the result must be tested rather
    // than the error. out is left as it was on failure.
    const StrPtr *local = rh->caller ? rh->caller->ClientToLocal(clientFile, e) : nullptr;
    if (!local) return false;
    out.Clear();
    StrOps::StrToWild(*local, out);
    return true;
}
