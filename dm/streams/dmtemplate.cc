// Stream templates: committed versions, opened and shelved copies.
#include <algorithm>
#include <climits>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/msgdm16.h"
#include "dm/streams/msgdmstream.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// Deletes line numbers n, n+1, ... of one key until one is missing.
template <class Row>
void DropTail(DbTable *t, Row &key, int32_t Row::*seq, int n, Error *e) {
    // Line numbers of one key run without gaps, so the first delete that finds nothing is the end:
    // after 3 rows are written over a former 5, it deletes 3 and 4 and stops at 5. The key's
    // sequence field is changed on the way.
    for (key.*seq = n; !e->Test(); key.*seq += 1)
        if (!t->Delete(&key, e)) break;
}

// Rows of one stream from the first version at or below change c
// (INT_MAX: the newest); stops at another stream.
struct VersionScan {
    // Relies on the table sorting a stream's changes from newest to oldest. The name is held by
    // reference, so it has to outlive the scan.
    VersionScan(DbTable *t, const StrPtr &stream, int c) : cur(t), name(stream) {
        DmrTemplate key;
        key.TVname.Set(stream);
        key.TVchange = c;
        key.TVseq = 0;
        cur.Position(&key);
    }
    // On false the row may already hold another stream's data, so it must not be used then.
    bool Next(DmrTemplate &row, Error *e) { return cur.Next(&row, e) && !row.TVname.SCompare(name); }
    DbCursor cur;
    const StrPtr &name;
};

void ToTemplate(const DmrTemplateWx &w, DmrTemplate &r) {
    r.TVname.Set(w.TWname);
    r.TVchange = w.TWwchange;
    r.TVseq = w.TWseq;
    r.TVparent.Set(w.TWparent);
    r.TVtype = w.TWtype;
    r.TVpath = w.TWpath;
    r.TVvfile.Set(w.TWvfile);
    r.TVdfile.Set(w.TWdfile);
    r.TVcmap.Set(w.TWcmap);
}

void ToTemplate(const DmrTemplateSx &s, DmrTemplate &r) {
    r.TVname.Set(s.TSname);
    r.TVchange = s.TSwchange;
    r.TVseq = s.TSseq;
    r.TVparent.Set(s.TSparent);
    r.TVtype = s.TStype;
    r.TVpath = s.TSpath;
    r.TVvfile.Set(s.TSvfile);
    r.TVdfile.Set(s.TSdfile);
    r.TVcmap.Set(s.TScmap);
}

// Leaves out name, change and line number, so lines of different versions compare equal when their
// content does.
bool SameLine(const DmrTemplate &a, const DmrTemplate &b) {
    return !a.TVparent.SCompare(b.TVparent) && a.TVtype == b.TVtype && a.TVpath == b.TVpath && a.TVdfile == b.TVdfile &&
           a.TVvfile == b.TVvfile && a.TVcmap == b.TVcmap;
}

}   // namespace

// Appends the newest version at or below change, or the newest of all for 0 and -2: with versions
// 100 and 120, change 110 gives the rows of 100. Finding nothing is an error if required is set or
// a change was asked for; otherwise rows stays as it was.
void Dm::GetStreamTemplate(const StrPtr &stream, DbArray &rows, int change, bool required, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATE, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    int c = change == -2 ? 0 : change;
    DmrTemplate row;
    int taken = 0, version = 0;
    {
        VersionScan scan(t, stream, c > 0 ? c : INT_MAX);
        while (scan.Next(row, e)) {
            if (taken && row.TVchange != version) break;
            version = row.TVchange;
            rows.New(&row);
            taken++;
        }
    }
    if (e->Test() || taken) return;
    // Nothing at or below c: was there any row at all?
    bool seen = false;
    // A second look without the limit tells a stream whose versions are all newer than the change
    // from one without rows at all, which is reported as out of sync if required.
    if (c > 0) {
        VersionScan scan(t, stream, INT_MAX);
        seen = scan.Next(row, e);
        if (e->Test()) return;
    }
    if (required && !seen) e->Set(MsgDmStream::OutOfSync) << stream;
    else if (c) e->Set(MsgDomainMgr::NoStreamAtChange) << stream << c;
}

// The newest version sorts first, so one row is enough; 0 means no rows or an error.
int Dm::GetStreamTemplateChange(const StrPtr &stream, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATE, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrTemplate row;
    VersionScan scan(t, stream, INT_MAX);
    return scan.Next(row, e) ? row.TVchange : 0;
}

// Template lines and form body carry their own changes, so the spec's is the later one: lines at
// 120 and a body at 130 give 130.
int Dm::GetStreamSpecChange(const StrPtr &stream, Error *e) {
    const int lines = GetStreamTemplateChange(stream, e);
    if (e->Test()) return 0;
    const int body = GetBodyChange('s', stream, e);
    return e->Test() ? 0 : std::max(lines, body);
}

// Writes one version and stamps name, change, parent, type and line number into the caller's rows
// as it goes. The tail removal covers rewriting the same change with fewer lines.
void Dm::PutStreamTemplate(const StrPtr &stream, int change, const StrPtr &parent, int type, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (int i = 0; i < rows.Count() && !e->Test(); i++) {
        DmrTemplate *r = (DmrTemplate *)rows.Get(i);
        r->TVseq = i;
        r->TVname.Set(stream);
        r->TVchange = change;
        r->TVparent.Set(parent);
        r->TVtype = type;
        t->Put(r, e);
    }
    DmrTemplate key;
    key.TVname.Set(stream);
    key.TVchange = change;
    DropTail(t, key, &DmrTemplate::TVseq, rows.Count(), e);
}

void Dm::PutNewStreamTemplate(const StrPtr &stream, const StrPtr &parent, int type, DbArray &rows, Error *e) {
    int counter = GetCounterInt(StrRef("change"), 0, e);
    int maxCommit = 0;
    if (!e->Test()) GetMaxCommitChange(maxCommit, e);
    if (e->Test()) return;
    // The new version must not sort below an existing one: counter 50 and highest commit 60 give
    // 61, and a stored version 70 raises that to 70, whose rows are then replaced.
    int c = maxCommit + 1 > counter ? maxCommit + 1 : counter;
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    {
        DmrTemplate row;
        VersionScan scan(t, stream, INT_MAX);
        if (scan.Next(row, e) && row.TVchange > c) c = row.TVchange;
    }
    if (e->Test()) return;
    PutStreamTemplate(stream, c, parent, type, rows, e);
}

// Gathers the rows of all versions first and deletes them once the cursor is gone, so the scan
// doesn't run over a table that is changing under it.
void Dm::DeleteStreamTemplate(const StrPtr &stream, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrTemplate> doomed;
    {
        DmrTemplate row;
        VersionScan scan(t, stream, INT_MAX);
        while (scan.Next(row, e)) doomed.push_back(row);
    }
    for (const DmrTemplate &r : doomed) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}

// Both rows and record may be null; the record takes parent, type and base change from the first
// line. An opened stream has at least one line, so finding none is reported as out of sync.
void Dm::GetOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, DbArray *rows, Error *e,
                                 DmrStream *record) {
    if (!client.Length()) {
        e->Set(MsgDm16::Internal) << "No client -- stream not open?";
        return;
    }
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATEWX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrTemplateWx key, w;
    key.TWclient.Set(client);
    key.TWname.Set(stream);
    DbCursor cur(t);
    cur.Position(&key);
    int n = 0;
    DmrTemplate r;
    while (cur.Next(&w, e) && !w.TWclient.SCompare(client) && !w.TWname.SCompare(stream)) {
        if (!n && record) {
            record->STstream.Set(stream);
            record->STparent.Set(w.TWparent);
            record->STtype = w.TWtype;
            record->STchange = w.TWwchange;
        }
        ToTemplate(w, r);
        if (rows) rows->New(&r);
        n++;
    }
    if (!n && !e->Test()) e->Set(MsgDmStream::OutOfSync) << stream;
}

void Dm::PutOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, DbArray &rows, int baseChange, Error *e,
                                 const DmrStream *override_) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrTemplateWx w;
    w.TWclient.Set(client);
    w.TWname.Set(stream);
    if (!baseChange) {
        w.TWseq = 0;
        if (t->Get(&w, e)) baseChange = w.TWwchange;
        if (e->Test()) return;
    }
    for (int i = 0; i < rows.Count() && !e->Test(); i++) {
        const DmrTemplate *r = (const DmrTemplate *)rows.Get(i);
        w.TWseq = i;
        w.TWwchange = baseChange;
        // With override_ given, parent and type come from it, so the rows may still carry the old
        // ones.
        w.TWparent.Set(override_ ? override_->STparent : r->TVparent);
        w.TWtype = override_ ? override_->STtype : r->TVtype;
        w.TWpath = r->TVpath;
        w.TWvfile.Set(r->TVvfile);
        w.TWdfile.Set(r->TVdfile);
        w.TWcmap.Set(r->TVcmap);
        t->Put(&w, e);
    }
    DropTail(t, w, &DmrTemplateWx::TWseq, rows.Count(), e);
}

void Dm::DeleteOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATEWX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrTemplateWx key, w;
    key.TWclient.Set(client);
    key.TWname.Set(stream);
    std::vector<DmrTemplateWx> doomed;
    {
        DbCursor cur(t);
        cur.Position(&key);
        while (cur.Next(&w, e) && !w.TWclient.SCompare(client) && !w.TWname.SCompare(stream)) doomed.push_back(w);
    }
    for (const DmrTemplateWx &r : doomed) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}

// Returns the number of lines, so 0 stands for a shelf without any or an error. A shelf holds one
// stream; that is checked when record is given, since the first line's name is kept there for
// comparison.
int Dm::GetShelvedStreamTemplate(int shelf, DbArray *rows, Error *e, DmrStream *record) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATESX, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DmrTemplateSx key, s;
    key.TSshelf = shelf;
    DbCursor cur(t);
    cur.Position(&key);
    int n = 0;
    DmrTemplate r;
    while (cur.Next(&s, e) && s.TSshelf == shelf) {
        if (record && !n) {
            record->STstream.Set(s.TSname);
            record->STparent.Set(s.TSparent);
            record->STchange = s.TSwchange;
            record->STtype = s.TStype;
        }
        n++;
        if (record && s.TSname.SCompare(record->STstream)) {
            e->Set(MsgDm16::Internal) << "Multiple streams in one shelf!";
            return 0;
        }
        ToTemplate(s, r);
        if (rows) rows->New(&r);
    }
    return n;
}

void Dm::PutShelvedStreamTemplate(int shelf, const StrPtr &stream, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATESX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrTemplateSx s;
    s.TSshelf = shelf;
    s.TSname.Set(stream);
    for (int i = 0; i < rows.Count() && !e->Test(); i++) {
        const DmrTemplate *r = (const DmrTemplate *)rows.Get(i);
        s.TSseq = i;
        // The rows carry the base change in TVchange, as GetOpenedStreamTemplate fills it, so the
        // shelf keeps the change the copy started from.
        s.TSwchange = r->TVchange;
        s.TSparent.Set(r->TVparent);
        s.TStype = r->TVtype;
        s.TSpath = r->TVpath;
        s.TSvfile.Set(r->TVvfile);
        s.TSdfile.Set(r->TVdfile);
        s.TScmap.Set(r->TVcmap);
        t->Put(&s, e);
    }
    DropTail(t, s, &DmrTemplateSx::TSseq, rows.Count(), e);
}

// Goes by shelf number alone, whatever stream its rows name.
void Dm::DeleteShelvedStreamTemplate(int shelf, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TEMPLATESX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrTemplateSx key, s;
    key.TSshelf = shelf;
    std::vector<DmrTemplateSx> doomed;
    {
        DbCursor cur(t);
        cur.Position(&key);
        while (cur.Next(&s, e) && s.TSshelf == shelf) doomed.push_back(s);
    }
    for (const DmrTemplateSx &r : doomed) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}

// Tells whether rows differ from the opened copy, if client is given, or else from the newest
// committed version. Lines are compared by position, so reordering counts as a change. The
// caller's rows get name, parent and type written in, up to the first difference.
int Dm::StreamTemplateChanged(const StrPtr &stream, const StrPtr *client, const StrPtr &parent, int type, DbArray &rows,
                              Error *e) {
    DbArray stored(*GetSchemas().template_);
    if (client) GetOpenedStreamTemplate(*client, stream, &stored, e, nullptr);
    else GetStreamTemplate(stream, stored, 0, false, e);
    if (e->Test()) return 0;
    // Has to come before the loop, which reads a stored row for each new one.
    if (stored.Count() < rows.Count()) return 1;
    for (int i = 0; i < rows.Count(); i++) {
        DmrTemplate *r = (DmrTemplate *)rows.Get(i);
        r->TVname.Set(stream);
        r->TVparent.Set(parent);
        r->TVtype = type;
        if (!SameLine(*r, *(const DmrTemplate *)stored.Get(i))) return 1;
    }
    return stored.Count() > rows.Count() ? 1 : 0;
}
