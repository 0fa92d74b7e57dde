/*
 * Keeps the text fields of forms in a head table, with extra copies of the open fields per change
 * and per client. BodTable hides the different row layouts behind one body row, and DmBodies moves
 * rows between the tables: opening copies head fields to the client, submitting moves them to the
 * head and to the change, reverting drops them. A BodTable must be made before its lock set is
 * locked and positioned before it is read. Where open fields are told from others, a spec maker
 * must have been installed first.
 */
#include "dm/dmbody.h"

#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm16.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/spec.h"

namespace {

// One maker serves the whole process. Until SetSpecMaker is called it is null, and LoadSpec
// reports UnknownSpecType.
DmBodySpecMaker specMaker = nullptr;

// One of the body tables seen as body rows: bound to a lock set, a type
// and, for the version tables, a change (db.bodtextcx) or a client
// (db.bodtextwx, with the work change its rows are written with).
class BodTable {
public:
    // The constructor adds its table to the lock set, so it must run before ls.Lock. type, change,
    // client and work change are fixed here and supply the key columns that a body row does not
    // have.
    BodTable(DbLockSet &ls, int table, DbLockSet::Mode mode, char bodType, int bodChange = 0,
             const StrPtr *bodClient = nullptr, int bodWorkChange = 0)
        : tableNo(table), type(bodType), change(bodChange), workChange(bodWorkChange) {
        if (bodClient) client.Set(*bodClient);
        switch (table) {
        // These are the columns a probe has to match. The field number is not among them, so a
        // probe yields the rows of the form's different fields.
        case TBL_BODTEXT: columns = "BTkey"; break;
        case TBL_BODTEXTCX: columns = "BCtype,BCkey,BCchange=g"; break;
        case TBL_BODTEXTHX: columns = "BHtype,BHkey"; break;
        case TBL_BODTEXTWX: columns = "BWtype,BWclient,BWkey"; break;
        // For an unknown table valid stays false and the pointers stay null; Valid() then turns a
        // use into an error.
        default: return;
        }
        valid = true;
        t = ls.GetDb(table, mode);
        scan = new DbPipeDb(&ls, table, mode, 0);
    }
    ~BodTable() {
        // Once the probe exists it owns scan, so exactly one of the two is deleted here.
        if (pipe) delete pipe;
        else delete scan;
    }
    BodTable(const BodTable &) = delete;
    BodTable &operator=(const BodTable &) = delete;

    bool Valid(Error *e) const {
        if (!valid) e->Set(MsgDm16::Internal) << "No bod table!";
        return valid;
    }

    void Position(const StrPtr &key, Error *e) {
        if (!Valid(e)) return;
        const DbRecord &layout = *t->Layout();
        void *k = layout.NewRecord();
        // Without a body row only the key columns and a zero field number are filled in, which is
        // enough for the probe.
        Fill(k, key, 0, nullptr);
        // The probe is made at the first call and used again for later keys.
        if (!pipe) pipe = new DbPipeProbe(layout, scan, columns);
        pipe->Probe(k);
        layout.FreeRecord(k);
    }

    // The next row of the positioned key; the row's work change too for
    // db.bodtextwx.
    int Next(DmrBodText &out, Error *e, int *rowWorkChange = nullptr) {
        if (!Valid(e)) return 0;
        if (!pipe) {
            e->Set(MsgDm16::Internal) << "No bod pipe!";
            return 0;
        }
        switch (tableNo) {
        case TBL_BODTEXT:
            if (!pipe->Fetch(&out, e)) return 0;
            return 1;
        case TBL_BODTEXTCX: {
            DmrBodTextCx r;
            if (!pipe->Fetch(&r, e)) return 0;
            // This table has no bulk column, so the body row reports 0; the client table is
            // treated the same way.
            Out(out, r.BCkey, r.BCattr, 0, r.BCtext);
            return 1;
        }
        case TBL_BODTEXTHX: {
            DmrBodTextHx r;
            if (!pipe->Fetch(&r, e)) return 0;
            Out(out, r.BHkey, r.BHattr, r.BHbulk, r.BHtext);
            return 1;
        }
        default: {
            DmrBodTextWx r;
            if (!pipe->Fetch(&r, e)) return 0;
            Out(out, r.BWkey, r.BWattr, 0, r.BWtext);
            // A body row has no place for the work change, so it is returned on the side.
            if (rowWorkChange) *rowWorkChange = r.BWworkchange;
            return 1;
        }
        }
    }

    void Put(const DmrBodText &b, Error *e) { Write(b, true, e); }
    void Delete(const DmrBodText &b, Error *e) { Write(b, false, e); }

    // Every row of the key, collected before any of them is changed.
    void Collect(const StrPtr &key, DbArray &rows, Error *e) {
        Position(key, e);
        DmrBodText b;
        while (!e->Test() && Next(b, e)) rows.New(&b);
    }

private:
    static void Out(DmrBodText &out, const StrPtr &key, int attr, int bulk, const StrPtr &text) {
        out.BTkey.Set(key);
        out.BTattr = attr;
        out.BTbulk = bulk;
        out.BTtext.Set(text);
    }

    // The table row of a body row: key columns from the binding.
    void Fill(void *row, const StrPtr &key, int attr, const DmrBodText *b) const {
        // row must be a record of the bound table's own layout, as the casts below are unchecked.
        // Position and Write meet this by taking it from t->Layout().
        switch (tableNo) {
        case TBL_BODTEXT: {
            auto *r = (DmrBodText *)row;
            r->BTkey.Set(key);
            r->BTattr = attr;
            if (b) {
                r->BTbulk = b->BTbulk;
                r->BTtext.Set(b->BTtext);
            }
            break;
        }
        case TBL_BODTEXTCX: {
            auto *r = (DmrBodTextCx *)row;
            r->BCtype = (uint8_t)type;
            r->BCkey.Set(key);
            r->BCchange = change;
            r->BCattr = attr;
            if (b) r->BCtext.Set(b->BTtext);
            break;
        }
        case TBL_BODTEXTHX: {
            auto *r = (DmrBodTextHx *)row;
            r->BHtype = (uint8_t)type;
            r->BHkey.Set(key);
            r->BHattr = attr;
            if (b) {
                r->BHbulk = b->BTbulk;
                r->BHtext.Set(b->BTtext);
            }
            break;
        }
        case TBL_BODTEXTWX: {
            auto *r = (DmrBodTextWx *)row;
            r->BWtype = (uint8_t)type;
            r->BWclient.Set(client);
            r->BWkey.Set(key);
            r->BWattr = attr;
            // The work change comes from the binding and not from the row that was read, so
            // writing a row back through another BodTable can give it a new one.
            r->BWworkchange = workChange;
            if (b) r->BWtext.Set(b->BTtext);
            break;
        }
        default: break;
        }
    }

    void Write(const DmrBodText &b, bool put, Error *e) {
        if (!Valid(e)) return;
        const DbRecord &layout = *t->Layout();
        void *row = layout.NewRecord();
        // A delete fills in the text as well; the same row image serves both operations.
        Fill(row, b.BTkey, b.BTattr, &b);
        if (put) t->Put(row, e);
        else t->Delete(row, e);
        layout.FreeRecord(row);
    }

    int tableNo;
    char type;
    int change, workChange;
    StrBuf client;
    const char *columns = nullptr;
    bool valid = false;
    DbTable *t = nullptr;
    DbPipeDb *scan = nullptr;
    DbPipeProbe *pipe = nullptr;   // owns scan once made
};

// Only jobs have their head rows in TBL_BODTEXT, whose rows have no type column; the other kinds
// share a table and are told apart by type.
int HeadTable(char type) { return type == 'j' ? TBL_BODTEXT : TBL_BODTEXTHX; }

bool IsOpenField(const Spec *spec, int attr) {
    // Without a spec, or for a field the spec does not know, the answer is false and the field is
    // handled in the head alone.
    SpecElem *el = spec ? spec->Find(attr) : nullptr;
    return el && (el->open == SDO_ISOLATE || el->open == SDO_PROPAGATE);
}

DmrBodText *Row(DbArray *a, int i) { return a ? (DmrBodText *)a->Get(i) : nullptr; }
// A null array counts as empty, so PutBody accepts null for either side: no old rows for a new
// form, no new rows for a deleted one.
int Rows(DbArray *a) { return a ? a->Count() : 0; }

}   // namespace

void DmBodies::SetSpecMaker(DmBodySpecMaker maker) { specMaker = maker; }

// The caller owns the result. An error set by the maker is kept; the general message is used only
// when there is none.
Spec *DmBodies::LoadSpec(Dm &dm, char type, Error *e) {
    Spec *s = specMaker ? specMaker(dm, type, e) : nullptr;
    if (!s && !e->Test()) e->Set(MsgDm16::UnknownSpecType);
    return s;
}

// Without client and change the head rows are the answer. Otherwise the open fields come from the
// version and the rest from the head; client wins when both are given.
void DmBodies::GetBody(Dm &dm, char type, const StrPtr &key, DbArray &out, Error *e, const StrPtr *client, int change) {
    DbLockSet ls(dm.Env());
    BodTable head(ls, HeadTable(type), DbLockSet::READ, type);
    std::unique_ptr<BodTable> version;
    if (client) version = std::make_unique<BodTable>(ls, TBL_BODTEXTWX, DbLockSet::READ, type, 0, client);
    else if (change) version = std::make_unique<BodTable>(ls, TBL_BODTEXTCX, DbLockSet::READ, type, change);
    if (version) ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    head.Position(key, e);
    std::unique_ptr<Spec> spec;
    if (version) {
        version->Position(key, e);
        spec.reset(LoadSpec(dm, type, e));
    }
    if (e->Test()) return;

    DmrBodText b;
    // Head rows of open fields are dropped when a version is read, or such a field would appear
    // twice, once with the head's value.
    while (head.Next(b, e))
        if (!version || !IsOpenField(spec.get(), b.BTattr)) out.New(&b);
    if (e->Test() || !version) return;
    while (version->Next(b, e)) out.New(&b);
}

// Replaces oldRows by newRows and then updates the word index. With a client, open fields change
// only in that client's version and the head is left alone; without one, they change in the head
// and are recorded under a change too. The caller's arrays are altered on the way, through BTbulk.
void DmBodies::PutBody(Dm &dm, char type, DbArray *oldRows, DbArray *newRows, Error *e, const StrPtr *client,
                       int workChange) {
    const bool job = type == 'j';
    // The change a version without a client is recorded under: the next
    // one, even before it exists. Read before the body tables are locked,
    // since the counters come first in the table order.
    int change = 0;
    if (!client && !job) {
        change = dm.GetCounterInt(StrRef("change"), 0, e);
        int maxCommit = 0;
        dm.GetMaxCommitChange(maxCommit, e);
        if (e->Test()) return;
        // The larger number wins: with the counter at 40 and the highest commit at 40 the version
        // goes under 41, with the counter at 45 it goes under 45.
        if (maxCommit + 1 > change) change = maxCommit + 1;
    }

    DbLockSet ls(dm.Env());
    BodTable head(ls, HeadTable(type), DbLockSet::WRITE, type);
    if (job) ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    else if (!client) ls.GetDb(TBL_IXTEXTHX, DbLockSet::WRITE);

    // The key is taken from the first row at hand, so both arrays must belong to the same form. If
    // both are empty there is nothing to write or index.
    const DmrBodText *first = Rows(oldRows) ? Row(oldRows, 0) : Rows(newRows) ? Row(newRows, 0) : nullptr;
    std::unique_ptr<BodTable> version;
    // The lookup of the present work change uses a lock set of its own and therefore comes before
    // this one is locked.
    if (client) {
        // The work change of an open version is kept unless one is given.
        if (!workChange && first) workChange = GetBodyWorkChange(dm, type, first->BTkey, *client, e);
        if (e->Test()) return;
        version = std::make_unique<BodTable>(ls, TBL_BODTEXTWX, DbLockSet::WRITE, type, 0, client, workChange);
    } else if (!job) {
        version = std::make_unique<BodTable>(ls, TBL_BODTEXTCX, DbLockSet::WRITE, type, change);
    }
    if (version) ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::unique_ptr<Spec> spec;
    if (version) {
        spec.reset(LoadSpec(dm, type, e));
        if (e->Test()) return;
    }

    // Old rows go before new ones are put; the other way round, a field present in both would lose
    // its new row.
    for (int i = 0; i < Rows(oldRows); i++) {
        DmrBodText *r = Row(oldRows, i);
        const bool open = version && IsOpenField(spec.get(), r->BTattr);
        if (open && client) {
            version->Delete(*r, e);
            // Marking the row as bulk keeps it out of the index below: the head has not changed,
            // so a client's unsubmitted text must not be indexed.
            r->BTbulk = 1;
        } else {
            head.Delete(*r, e);
            if (open) version->Delete(*r, e);
        }
    }
    for (int i = 0; i < Rows(newRows); i++) {
        DmrBodText *r = Row(newRows, i);
        const bool open = version && IsOpenField(spec.get(), r->BTattr);
        if (open && client) {
            version->Put(*r, e);
            r->BTbulk = 1;
        } else {
            head.Put(*r, e);
            if (open) version->Put(*r, e);
        }
    }
    if (e->Test() || !first) return;

    // Both arrays are sorted by field: walk them together.
    StrBuf key(first->BTkey);
    int i = 0, j = 0;
    const int no = Rows(oldRows), nn = Rows(newRows);
    while (i < no || j < nn) {
        DmrBodText *o = i < no ? Row(oldRows, i) : nullptr;
        DmrBodText *n = j < nn ? Row(newRows, j) : nullptr;
        int attr;
        // The lower field number is handled first and a row with the higher one waits. For old
        // fields 101, 103 and new 101, 102 the steps are 101 with both rows, 102 as added, 103 as
        // removed.
        if (o && (!n || o->BTattr <= n->BTattr)) attr = o->BTattr;
        else attr = n->BTattr;
        if (o && o->BTattr != attr) o = nullptr;
        if (n && n->BTattr != attr) n = nullptr;
        if (o) i++;
        if (n) j++;
        const StrPtr *added = n && !n->BTbulk ? &n->BTtext : nullptr;
        const StrPtr *removed = o && !o->BTbulk ? &o->BTtext : nullptr;
        // If what is present on both sides is bulk, there is nothing to index for this field.
        if (!added && !removed) continue;
        dm.UpdateIndex(type, added, removed, attr, key, 0, e);
        if (e->Test()) return;
    }
}

// Gives the client its own copy of the open fields, tagged with workChange. The head is only read,
// so other users still see the old values until SubmitBody.
void DmBodies::OpenBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e) {
    DbLockSet ls(dm.Env());
    BodTable head(ls, TBL_BODTEXTHX, DbLockSet::READ, type);
    BodTable version(ls, TBL_BODTEXTWX, DbLockSet::WRITE, type, 0, &client, workChange);
    ls.GetDb(TBL_BODTEXT, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    head.Position(key, e);
    std::unique_ptr<Spec> spec(LoadSpec(dm, type, e));
    if (e->Test()) return;
    DmrBodText b;
    // Reading and writing go to different tables, so the rows need not be collected first as in
    // RevertBody.
    while (head.Next(b, e))
        if (IsOpenField(spec.get(), b.BTattr)) version.Put(b, e);
}

// Drops the client's rows for the form, whatever their field or work change. The head was never
// changed by them and needs no repair; a form with no such rows is left as it is.
void DmBodies::RevertBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, Error *e) {
    DbLockSet ls(dm.Env());
    BodTable version(ls, TBL_BODTEXTWX, DbLockSet::WRITE, type, 0, &client);
    if (!ls.Lock(e)) return;
    DbArray rows(*GetSchemas().bodText);
    // The rows are gathered first because the deletes change the table being scanned.
    version.Collect(key, rows, e);
    for (int i = 0; i < rows.Count() && !e->Test(); i++) version.Delete(*(DmrBodText *)rows.Get(i), e);
}

// Moves the client's rows to the head and records them under the submitted change, all within one
// lock set so that the three tables agree.
void DmBodies::SubmitBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int change, Error *e) {
    DbLockSet ls(dm.Env());
    BodTable version(ls, TBL_BODTEXTWX, DbLockSet::WRITE, type, 0, &client);
    BodTable head(ls, TBL_BODTEXTHX, DbLockSet::WRITE, type);
    BodTable submitted(ls, TBL_BODTEXTCX, DbLockSet::WRITE, type, change);
    if (!ls.Lock(e)) return;
    DbArray rows(*GetSchemas().bodText);
    version.Collect(key, rows, e);
    for (int i = 0; i < rows.Count() && !e->Test(); i++) {
        const DmrBodText &b = *(DmrBodText *)rows.Get(i);
        head.Put(b, e);
        submitted.Put(b, e);
    }
    // The client's rows are deleted in a second loop, after the puts have gone through; an error
    // above leaves them in place.
    for (int i = 0; i < rows.Count() && !e->Test(); i++) version.Delete(*(DmrBodText *)rows.Get(i), e);
}

void DmBodies::ReopenBody(Dm &dm, char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e) {
    DbLockSet ls(dm.Env());
    // workChange plays no part in the probe, so the rows are found under their old work change,
    // and Put then writes them with the new one.
    BodTable version(ls, TBL_BODTEXTWX, DbLockSet::WRITE, type, 0, &client, workChange);
    if (!ls.Lock(e)) return;
    DbArray rows(*GetSchemas().bodText);
    version.Collect(key, rows, e);
    for (int i = 0; i < rows.Count() && !e->Test(); i++) version.Put(*(DmrBodText *)rows.Get(i), e);
}

int DmBodies::GetBodyWorkChange(Dm &dm, char type, const StrPtr &key, const StrPtr &client, Error *e) {
    DbLockSet ls(dm.Env());
    BodTable version(ls, TBL_BODTEXTWX, DbLockSet::READ, type, 0, &client);
    if (!ls.Lock(e)) return 0;
    version.Position(key, e);
    DmrBodText b;
    // The first row speaks for the form, as OpenBody and ReopenBody write its rows with one work
    // change. 0 is returned when the client has no rows.
    int work = 0;
    if (!version.Next(b, e, &work)) return 0;
    return work;
}

int DmBodies::GetBodyChange(Dm &dm, char type, const StrPtr &key, Error *e) {
    DbLockSet ls(dm.Env());
    // The newest version comes first: changes are kept in descending order.
    DbTable *t = ls.GetDb(TBL_BODTEXTCX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrBodTextCx r;
    r.BCtype = (uint8_t)type;
    r.BCkey.Set(key);
    // Changes run downwards in the key, so the largest int starts ahead of the newest version:
    // with versions 12 and 7 the first row read is 12.
    r.BCchange = 2147483647;
    DbCursor c(t);
    c.Position(&r);
    DmrBodTextCx got;
    // The cursor does not stop at the end of the key; without these comparisons a form with no
    // version would get the change of the next form in the table.
    if (!c.Next(&got, e) || got.BCtype != (uint8_t)type || got.BCkey != key) return 0;
    return got.BCchange;
}

void DmBodies::PutBodResolve(Dm &dm, const DmrBodResolve &row, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_BODRESOLVE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(&row, e);
}

void DmBodies::DelBodResolve(Dm &dm, const DmrBodResolve &row, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_BODRESOLVE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
}

void Dm::GetBody(char type, const StrPtr &key, DbArray &out, Error *e, const StrPtr *client, int change) {
    DmBodies::GetBody(*this, type, key, out, e, client, change);
}

void Dm::PutBody(char type, DbArray *oldRows, DbArray *newRows, Error *e, const StrPtr *client, int workChange) {
    DmBodies::PutBody(*this, type, oldRows, newRows, e, client, workChange);
}

void Dm::OpenBody(char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e) {
    DmBodies::OpenBody(*this, type, client, key, workChange, e);
}

void Dm::RevertBody(char type, const StrPtr &client, const StrPtr &key, Error *e) {
    DmBodies::RevertBody(*this, type, client, key, e);
}

void Dm::SubmitBody(char type, const StrPtr &client, const StrPtr &key, int change, Error *e) {
    DmBodies::SubmitBody(*this, type, client, key, change, e);
}

void Dm::ReopenBody(char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e) {
    DmBodies::ReopenBody(*this, type, client, key, workChange, e);
}

int Dm::GetBodyWorkChange(char type, const StrPtr &key, const StrPtr &client, Error *e) {
    return DmBodies::GetBodyWorkChange(*this, type, key, client, e);
}

int Dm::GetBodyChange(char type, const StrPtr &key, Error *e) { return DmBodies::GetBodyChange(*this, type, key, e); }

void Dm::PutBodResolve(const DmrBodResolve &row, Error *e) { DmBodies::PutBodResolve(*this, row, e); }

void Dm::DelBodResolve(const DmrBodResolve &row, Error *e) { DmBodies::DelBodResolve(*this, row, e); }
