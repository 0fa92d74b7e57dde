/*
 * Reads and changes rows of db.stream and walks from a stream up through its parents. Each table
 * access runs under a local DbLockSet; changes to fields of a stored row go through UpdateStored,
 * which reads and writes under one write lock, so that no other writer can come between. Walks end
 * at the parent name "none" and give up with an error after DmStreams::MaxSteps.
 */
#include "dm/streams/dmstream.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm16.h"
#include "dm/streams/msgdmstream.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

const StrRef kNone("none");

// Case-mode comparison of parents.
bool SameName(const StrPtr &a, const StrPtr &b) { return !a.SCompare(b); }

// Calls change with the stored row under a write lock and writes the row
// back when it returns true; nothing when the stream is absent.
template <class F>
void UpdateStored(Dm &dm, const StrPtr &name, Error *e, F change) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrStream row;
    row.STstream.Set(name);
    if (!t->Get(&row, e)) return;
    if (change(row)) t->Put(&row, e);
}

}   // namespace

const char *DmStreams::TypeName(int type) {
    static const char *const names[] = {"mainline", "release", "development", "virtual", "task", "task"};
    return type >= 0 && type <= 5 ? names[type] : "invalid";
}

// Mode picks what a missing row reports: 1 and 2 set different errors, any other value sets none,
// so the caller must then go by the return value.
bool Dm::GetStream(const StrPtr &name, DmrStream &row, int mode, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    row.STstream.Set(name);
    if (t->Get(&row, e)) return true;
    if (e->Test()) return false;
    if (mode == 1) e->Set(MsgDm16::NoSuchDomain) << "Stream" << name;
    else if (mode == 2) e->Set(MsgDm16::UnknownDomain) << "Stream" << name << "stream";
    return false;
}

bool Dm::ResolveVirtualStream(const StrPtr &name, DmrStream &row, Error *e) {
    StrBuf cur(name);
    for (int steps = 0;;) {
        // Reaching "none" returns false with no error, unlike a missing stream, which mode 2
        // reports.
        if (cur == kNone) return false;
        if (!GetStream(cur, row, 2, e)) return false;
        if (row.STtype != ST_VIRTUAL) return true;
        cur.Set(row.STparent);
        if (++steps > DmStreams::MaxSteps) {
            e->Set(MsgDmStream::EndlessLoop);
            return false;
        }
    }
}

bool Dm::PutStream(DmrStream &row, bool force, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    DmrStream old;
    old.STstream.Set(row.STstream);
    if (!t->Get(&old, e)) {
        if (e->Test()) return false;
        DmrStream::ClearCounters(row);
    } else {
        if (!force && !DmrStream::Differs(old, row)) return false;
        // The cached counters survive only an edit that keeps the type; a new row or a change of
        // type starts with them cleared.
        if (old.STtype == row.STtype) DmrStream::CopyCounters(row, old);
        else DmrStream::ClearCounters(row);
    }
    t->Put(&row, e);
    return !e->Test();
}

void Dm::DeleteStream(const StrPtr &name, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrStream row;
    row.STstream.Set(name);
    t->Delete(&row, e);
}

void Dm::SetStreamChange(const StrPtr &name, int change, Error *e) {
    UpdateStored(*this, name, e, [&](DmrStream &row) {
        // 0xf clears all four status bits, 0x3 only the two copy bits. For a development stream
        // whose parent resolves, status 0xa becomes 0x8, while 0x6 has its merge-needed bit set
        // and becomes 0.
        int clear = 0xf;
        DmrStream parent;
        if (ResolveVirtualStream(row.STparent, parent, e) && DmStreams::Softer(row.STtype))
            clear = (row.STstatus & STS_MERGE_NEEDED) ? 0xf : 0x3;
        // A missing parent leaves its error, and the row keeps its old values.
        if (e->Test()) return false;
        row.STchange = change;
        row.STstatus &= ~clear;
        return true;
    });
}

void Dm::ResetStreamStatus(const StrPtr &name, bool alsoHigh, Error *e) {
    UpdateStored(*this, name, e, [&](DmrStream &row) {
        row.STstatus = 0;
        if (alsoHigh) row.SThighchg = 0;
        return true;
    });
}

void Dm::PutStreamStatus(const DmrStream &row, Error *e) {
    UpdateStored(*this, row.STstream, e, [&](DmrStream &stored) {
        // A status worked out for an older STchange is dropped without an error: if row carries
        // 120 and the stored row has moved to 125, nothing is written.
        if (stored.STchange != row.STchange) return false;
        DmrStream::CopyCounters(stored, row);
        return true;
    });
}

void Dm::CheckStreamHierarchy(const StrPtr &stream, const StrPtr &start, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_STREAM, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    StrBuf cur(start);
    DmrStream row;
    for (int count = 0; !e->Test();) {
        row.STstream.Set(cur);
        if (!t->Get(&row, e)) {
            if (!e->Test()) e->Set(MsgDmStream::MissingInHierarchy) << cur << stream;
            return;
        }
        // Tests the parent before following it: with stream A and start B, whose parent is C,
        // whose parent is A, the error comes at C's row.
        if (++count > DmStreams::MaxSteps || SameName(row.STparent, stream)) {
            e->Set(MsgDmStream::EndlessLoop);
            return;
        }
        if (row.STparent == kNone) return;
        cur.Set(row.STparent);
    }
}
