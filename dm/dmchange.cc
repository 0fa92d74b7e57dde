// Changes: db.change (newest first) with the pending index db.changex, the
// identity index db.changeidx and the full descriptions in db.desc, kept
// in step when a change is written, submitted (possibly renumbered) or
// deleted; the shelf state bits and the shelf access time.
#include <cstring>
#include <ctime>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmtraits.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/tunables.h"

namespace {

// Status bits.
constexpr int CH_SUBMITTED = 0x01, CH_SHELVED = 0x02, CH_RESTRICTED = 0x04, CH_SUBMITTING = 0x08, CH_PROMOTED = 0x10,
              CH_SHELF_OTHER = 0x20;
// The stored short description.
constexpr int ShortDesc = 31;
// Client and user names of a submit: DmvValidateName options.
constexpr int ClientNameOpts = 0x004d;

void Unknown(int change, Error *e) { e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(change); }

void Committed(int change, Error *e) { e->Set(MsgDm::ChangeCommitted) << FmtChangeTitle(change); }

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

int Now() { return (int)time(nullptr); }

int ReadChange(DbTable *t, int change, DmrChange &row, Error *e) {
    row = DmrChange();
    row.CHchange = change;
    return t->Get(&row, e);
}

// A change about to be altered: unknown and submitted changes are refused.
bool ReadPending(DbTable *t, int change, DmrChange &row, Error *e) {
    if (!ReadChange(t, change, row, e)) {
        if (!e->Test()) Unknown(change, e);
        return false;
    }
    if (row.CHstatus & CH_SUBMITTED) {
        Committed(change, e);
        return false;
    }
    return true;
}

// A shelved change; false on any other (and on an error).
bool ReadShelved(DbTable *t, int change, DmrChange &row, Error *e) {
    return ReadChange(t, change, row, e) && (row.CHstatus & CH_SHELVED);
}

void DelIdentity(DbTable *ix, const StrPtr &identity, Error *e) {
    DmrChangeIdx x;
    x.CDidentity.Set(identity);
    ix->Delete(&x, e);
}

void PutIdentity(DbTable *ix, const StrPtr &identity, int change, Error *e) {
    DmrChangeIdx x;
    x.CDidentity.Set(identity);
    x.CDchange = change;
    ix->Put(&x, e);
}

// The identity rows when a change goes from the stored row's identity to
// the new row's (under the new number).
void MoveIdentity(DbTable *ix, const DmrChange *stored, const DmrChange &row, Error *e) {
    if (stored && !stored->CHidentity.IsEmpty() && !Same(stored->CHidentity, row.CHidentity))
        DelIdentity(ix, stored->CHidentity, e);
    if (!e->Test() && !row.CHidentity.IsEmpty()) PutIdentity(ix, row.CHidentity, row.CHchange, e);
}

// "//N/" (or "//default/") of a change's shelved files.
void ShelfPrefix(StrBuf &out, int change) {
    out.Set("//");
    if (change) out << change;
    else out << "default";
    out << "/";
}

std::vector<DmrWorking> ShelvedFiles(DbTable *wx, int change, bool firstOnly, Error *e) {
    std::vector<DmrWorking> out;
    StrBuf prefix;
    ShelfPrefix(prefix, change);
    DmScanPrefix(
        wx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            out.push_back(w);
            return !firstOnly;
        },
        e);
    return out;
}

}   // namespace

int Dm::GetChange(int change, DmrChange &row, int peek, Error *e) {
    DbLockSet ls(env);
    if (DbArray *cap = ls.Capture(TBL_CHANGE)) {
        // Replay on a replica: the row it is about to apply.
        if (cap->Count() == 1 && ((const DmrChange *)cap->Get(0))->CHchange == change) {
            cap->GetCopy(&row, 0);
            return 1;
        }
        Unknown(change, e);
        return 0;
    }
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::ReadMode(peek));
    if (!ls.Lock(e)) return 0;
    if (ReadChange(t, change, row, e)) return 1;
    if (!e->Test()) Unknown(change, e);
    return 0;
}

void Dm::SetChangeRoot(int change, const StrPtr &root, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange row;
    if (!ReadChange(t, change, row, e)) {
        if (!e->Test()) Unknown(change, e);
        return;
    }
    if (!(row.CHstatus & CH_SUBMITTED)) {
        Unknown(change, e);
        return;
    }
    row.CHroot.Set(root);
    t->Put(&row, e);
}

int Dm::GetDesc(DmrDesc &row, int peek, Error *e) {
    DbLockSet ls(env);
    int key = row.DEkey;
    if (DbArray *cap = ls.Capture(TBL_DESC)) {
        if (cap->Count() == 1 && ((const DmrDesc *)cap->Get(0))->DEkey == key) {
            cap->GetCopy(&row, 0);
            return 1;
        }
    } else {
        DbTable *t = ls.GetDb(TBL_DESC, DbLockSet::ReadMode(peek));
        if (!ls.Lock(e)) return 0;
        DmrDesc d;
        d.DEkey = key;
        if (t->Get(&d, e)) {
            row = d;
            return 1;
        }
        if (e->Test()) return 0;
    }
    // Edge and commit servers may lack descriptions of changes made elsewhere.
    if (flags & DM_LOCAL_OPENS) return 1;
    e->Set(MsgDm::DescMissing) << FmtChangeTitle(key);
    return 0;
}

// Walks the numbers from the given one up to the "change" counter: a
// change renumbered at submit keeps its first number as descriptor key.
int Dm::FindChange(int change, DmrChange &row, Error *e) {
    if (change) {
        int last = GetCounterInt(StrRef("change"), 0, e);
        if (e->Test()) return 0;
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
        if (!ls.Lock(e)) return 0;
        for (int n = change; n <= last && n > 0; n++) {
            if (ReadChange(t, n, row, e) && (row.CHchange == change || row.CHkey == change)) return 1;
            if (e->Test()) return 0;
        }
    }
    Unknown(change, e);
    return 0;
}

int Dm::FindSubmittedChange(int change, DmrChange &row, int &renumbered, Error *e) {
    renumbered = 0;
    if (!change) return 0;
    int last = GetCounterInt(StrRef("change"), 0, e);
    if (e->Test()) return 0;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    for (int n = change; n <= last && n > 0; n++) {
        if (ReadChange(t, n, row, e) && (row.CHstatus & CH_SUBMITTED) &&
            (row.CHchange == change || row.CHkey == change)) {
            renumbered = row.CHchange != change;
            return 1;
        }
        if (e->Test()) return 0;
    }
    return 0;
}

bool Dm::GetPendingChange(int change, DmrChange &row, Error *e) {
    DbLockSet ls(env);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    row = DmrChange();
    row.CHchange = change;
    return tx->Get(&row, e) && !e->Test();
}

int Dm::GetChangeIdentity(const StrPtr &identity, DmrChange &row, int reportMissing, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    DbTable *ix = ls.GetDb(TBL_CHANGEIDX, DbLockSet::PEEK);
    if (!ls.Lock(e)) return 0;
    DmrChangeIdx x;
    x.CDidentity.Set(identity);
    bool indexed = ix->Get(&x, e);
    if (e->Test()) return 0;
    if (indexed) {
        if (ReadChange(t, x.CDchange, row, e)) return 1;
        if (e->Test()) return 0;
    }
    if ((indexed && Same(x.CDidentity, identity)) || (!indexed && reportMissing)) {
        StrBuf title("Change identity ");
        title << identity;
        e->Set(MsgDm::ChangeUnknown) << title;
    }
    return 0;
}

bool Dm::GetChangeByFormerNumber(int change, DmrChange &row, Error *e) {
    DmrCounter top;
    {
        DbLockSet ls(env);
        DbTable *counters = ls.GetDb(TBL_COUNTERS, DbLockSet::READ);
        if (!ls.Lock(e)) return false;
        top.COname.Set("change");
        if (counters->Get(&top, e) <= 0 && e->Test()) return false;
    }
    int highest = top.COvalue.Atoi();
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    // db.change runs newest first: from the counter down to the number.
    DmrChange pos;
    pos.CHchange = highest;
    DbCursor cur(t);
    cur.Position(&pos);
    DmrChange c;
    while (cur.Next(&c, e) && c.CHchange >= change) {
        if (c.CHchange == change || c.CHkey == change) {
            row = std::move(c);
            return true;
        }
        c = DmrChange();
    }
    if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(change);
    return false;
}

int Dm::GetChangeClient(int change, StrBuf &client, Error *e) {
    DmrChange row;
    if (!GetChange(change, row, 0, e)) return 0;
    client.Append(row.CHclient);
    return 1;
}

int Dm::HasShelvedFiles(int change, Error *e) {
    DbLockSet ls(env);
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    return !ShelvedFiles(wx, change, true, e).empty();
}

std::vector<DmrWorking> Dm::GetShelvedFiles(int change, Error *e) {
    DbLockSet ls(env);
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::PEEK);
    if (!ls.Lock(e)) return {};
    return ShelvedFiles(wx, change, false, e);
}

int Dm::CheckChangeOwner(int change, const StrPtr &client, const StrPtr &user, int skipClientCheck, Error *e) {
    DmrChange row;
    if (!GetChange(change, row, 0, e)) return 0;
    if (row.CHstatus & CH_SUBMITTED) {
        Committed(change, e);
        return 0;
    }
    if (!skipClientCheck && !Same(row.CHclient, client)) {
        e->Set(MsgDm::ChangeClient) << FmtChangeTitle(change) << row.CHclient;
        return 0;
    }
    if (!Same(row.CHuser, user)) {
        e->Set(MsgDm::ChangeUser) << FmtChangeTitle(change) << row.CHuser;
        return 0;
    }
    if (!(row.CHstatus & CH_SHELVED)) return 1;
    return (row.CHstatus & CH_PROMOTED) ? 3 : 2;
}

int Dm::ShelfState(int change, int flagMissing, const StrPtr *serverIdArg, Error *e) {
    DmrChange row;
    {
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
        if (!ls.Lock(e)) return 0;
        int found = ReadChange(t, change, row, e);
        if (e->Test()) return 0;
        if (!found) return flagMissing ? -1 : 0;
    }
    if (row.CHstatus & CH_SUBMITTED) return 0;
    if (!(row.CHstatus & CH_SHELVED) || (row.CHstatus & CH_SUBMITTING)) return 1;
    if ((row.CHstatus & CH_PROMOTED) && serverIdArg && !ClientOnServer(*serverIdArg, flagMissing, row.CHclient, e))
        return 3;
    return 2;
}

void Dm::SetChangeShelved(int change, int unshelve, int promote, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange row;
    if (!ReadPending(t, change, row, e)) return;
    int st = row.CHstatus;
    if (!unshelve) {
        if ((st & CH_SHELVED) && promote == (st & CH_PROMOTED)) return;
        int ns = CH_SHELVED | (st & CH_RESTRICTED) | (st & CH_SHELF_OTHER);
        if (((st & CH_PROMOTED) || promote) && promote != -1) ns |= CH_PROMOTED;
        row.CHstatus = (uint8_t)ns;
        row.CHaccess = Now();
    } else {
        row.CHstatus = (uint8_t)(st & CH_RESTRICTED);
    }
    t->Put(&row, e);
    if (!e->Test()) tx->Put(&row, e);
}

namespace {

void SetSubmitting(DbEnv *env, int change, bool on, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange row;
    if (!ReadShelved(tx, change, row, e)) return;
    if (on) row.CHstatus |= CH_SUBMITTING;
    else if (row.CHstatus & CH_SUBMITTING) row.CHstatus &= (uint8_t)~CH_SUBMITTING;
    else return;
    tx->Put(&row, e);
    if (!e->Test()) t->Put(&row, e);
}

}   // namespace

void Dm::MarkShelfSubmitting(int change, Error *e) { SetSubmitting(env, change, true, e); }

void Dm::ClearShelfSubmitting(int change, Error *e) { SetSubmitting(env, change, false, e); }

int Dm::ShelfAccessDue(int change, Error *e) {
    if (flags & DM_NO_LOCAL_OPENS) return 0;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    if (!ls.Lock(e)) return 0;
    DmrChange row;
    if (!ReadShelved(t, change, row, e)) return 0;
    int every = Tunables::Get(TN_DM_SHELVE_ACCESSUPDATE);
    if (every < 1) every = 1;
    return (int64_t)Now() - row.CHaccess >= every;
}

void Dm::TouchShelvedChange(int change, Error *e) {
    if ((flags & DM_NO_LOCAL_OPENS) || !ShelfAccessDue(change, e)) return;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange row;
    if (!ReadShelved(t, change, row, e)) return;
    row.CHaccess = Now();
    t->Put(&row, e);
    if (!e->Test()) tx->Put(&row, e);
}

void Dm::PutChange(DmrChange &row, DmrDesc *desc, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *ix = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    DbTable *dt = ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    LogChange(row.CHchange);
    if (desc) {
        desc->DEkey = row.CHkey;
        int n = desc->DEdesc.Length() < ShortDesc ? desc->DEdesc.Length() : ShortDesc;
        row.CHdesc.Set(desc->DEdesc.Text(), n);
        dt->Put(desc, e);
        if (e->Test()) return;
    }
    DmrChange stored;
    int found = ReadChange(t, row.CHchange, stored, e);
    if (e->Test()) return;
    MoveIdentity(ix, found ? &stored : nullptr, row, e);
    if (e->Test()) return;
    t->Put(&row, e);
    if (!e->Test() && !(row.CHstatus & CH_SUBMITTED)) tx->Put(&row, e);
}

void Dm::CommitChange(DmrChange &row, DmrDesc &desc, int oldNumber, int newNumber, const StrPtr *client, int date,
                      const StrPtr &root, const StrPtr &identity, Error *e) {
    row.CHchange = newNumber;
    row.CHroot.Set(root);
    row.CHdate = date;
    row.CHstatus = (uint8_t)(CH_SUBMITTED | (row.CHstatus & CH_RESTRICTED));
    if (client) {
        row.CHclient.Set(*client);
        DmvValidateName(row.CHclient, ClientNameOpts, e);
    }
    if (row.CHidentity.IsEmpty() && !identity.IsEmpty()) row.CHidentity.Set(identity);
    if (e->Test()) return;

    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *ix = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    DbTable *dt = ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange stored;
    int found = ReadChange(t, oldNumber, stored, e);
    if (e->Test()) return;
    MoveIdentity(ix, found ? &stored : nullptr, row, e);
    if (e->Test()) return;
    DmrChange key;
    if (oldNumber != newNumber) {
        key.CHchange = oldNumber;
        t->Delete(&key, e);
        if (!e->Test()) tx->Delete(&key, e);
    }
    key.CHchange = newNumber;
    if (!e->Test()) tx->Delete(&key, e);
    if (e->Test()) return;
    LogChange(newNumber);
    t->Put(&row, e);
    if (!e->Test()) dt->Put(&desc, e);
}

void Dm::DelChange(const DmrChange &row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *ix = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    DbTable *dt = ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrChange stored;
    int found = ReadChange(t, row.CHchange, stored, e);
    if (e->Test()) return;
    if (found && !stored.CHidentity.IsEmpty()) DelIdentity(ix, stored.CHidentity, e);
    if (e->Test()) return;
    LogChange(row.CHchange);
    DmrChange key;
    key.CHchange = row.CHchange;
    t->Delete(&key, e);
    if (!e->Test()) tx->Delete(&key, e);
    DmrDesc d;
    d.DEkey = found ? stored.CHkey : row.CHkey;
    if (!e->Test()) dt->Delete(&d, e);
}

void Dm::DelPendingChange(const DmrChange &row, int alsoChange, Error *e) {
    DbLockSet ls(env);
    DbTable *tx = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *t = alsoChange ? ls.GetDb(TBL_CHANGE, DbLockSet::WRITE) : nullptr;
    DbTable *ix = alsoChange ? ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE) : nullptr;
    if (!ls.Lock(e)) return;
    DmrChange key;
    key.CHchange = row.CHchange;
    if (alsoChange) {
        DmrChange stored;
        int found = ReadChange(t, row.CHchange, stored, e);
        if (!e->Test() && found && !stored.CHidentity.IsEmpty()) DelIdentity(ix, stored.CHidentity, e);
        if (!e->Test()) t->Delete(&key, e);
        if (e->Test()) return;
    }
    tx->Delete(&key, e);
}

void Dm::DelShelf(int change, Error *e) {
    DbLockSet ls(env);
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrWorking> files = ShelvedFiles(wx, change, false, e);
    for (const DmrWorking &w : files) {
        if (e->Test()) return;
        // Each shelved file holds its attribute set.
        if (w.WOtraitlot) {
            int set = w.WOtraitlot;
            UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, 0, w.WOdfile, e);
            if (e->Test()) return;
        }
        DelShelvedWorking(w, 0, e);
        DmrRev r;
        DmrRev::SetFromWorking(r, w);
        if (!e->Test()) DelShelvedRev(r, e);
    }
}

void Dm::PutCapturedShelf(Error *e) {
    static const int tables[3] = {TBL_WORKINGX, TBL_RESOLVEX, TBL_REVSH};
    DbArray *rows[3];
    {
        DbLockSet ls(env);
        for (int i = 0; i < 3; i++) {
            rows[i] = ls.Capture(tables[i]);
            ls.ClearCapture(tables[i]);
        }
    }
    if (rows[0] && rows[1] && rows[2]) {
        DbLockSet ls(env);
        DbTable *t[3];
        for (int i = 0; i < 3; i++) t[i] = ls.GetDb(tables[i], DbLockSet::WRITE);
        if (ls.Lock(e)) {
            for (int i = 0; i < 3 && !e->Test(); i++)
                for (int r = 0; r < rows[i]->Count() && !e->Test(); r++) t[i]->Put(rows[i]->Get(r), e);
        }
    }
    for (DbArray *a : rows) delete a;
}
