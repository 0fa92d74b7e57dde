// The property listing.
#include "dmc/reports/dmproperty.h"

#include <climits>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmproperty.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"

// Walks the table in key order from the start position and copies the rows that pass the filters
// and, unless all users are wanted, apply to the caller.
DmPropertyData::DmPropertyData(Dm *dm, const DmCaller &caller, const DmPropertyQuery &q, Error *e) {
    std::vector<DmrProperty> &out = rows;
    int seq = 0;
    if (q.sequence) {
        ParseSeqNumber(seq, *q.sequence, e);
        if (e->Test()) return;
    }
    DmrProperty start;
    if (q.name) {
        DmProperties::MakeKey(start, q.name, q.sequence, q.user, q.group, e);
        if (e->Test()) return;
        // Higher sequences sort first within a name, so the largest value starts ahead of all its
        // rows.
        if (!q.sequence) start.PXsequence = INT_MAX;
    }
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_PROPERTY, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor cur(t);
    if (q.name) cur.Position(&start);
    DmrProperty r;
    const size_t first = out.size();
    while (cur.Next(&r, e)) {
        // Past the names that begin with the prefix.
        if (q.name && !r.PXname.StartsWith(q.name->Text(), q.name->Length())) break;
        bool keep = true;
        // Filters run before precedence: with a name at sequences 5 and 0 and 0 asked for, row 5
        // is dropped and cannot hide row 0.
        if (q.sequence && r.PXsequence != seq) keep = false;
        // Scope type 1 is a user and 2 a group, so asking for both at once keeps nothing.
        if (q.user && !(r.PXatype == 1 && !StrPtr::SCompare(r.PXscope, *q.user))) keep = false;
        if (q.group && !(r.PXatype == 2 && !StrPtr::SCompare(r.PXscope, *q.group))) keep = false;
        if (keep && !q.allUsers) {
            if (r.PXatype == 1) keep = !StrPtr::SCompare(r.PXscope, caller.user.USuser);
            else if (r.PXatype == 2) keep = caller.InGroup(r.PXscope);
            // Precedence: the first applicable row of a name wins.
            if (keep && out.size() > first && out.back().PXname == r.PXname) keep = false;
        }
        if (keep) out.push_back(r);
        r = DmrProperty();
    }
}
