// Server properties.
#include "dm/dmproperty.h"

#include <ctime>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/forms/msgdmjob.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {

constexpr int ScopeOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

}   // namespace

void DmProperties::MakeKey(DmrProperty &row, const StrPtr *name, const StrPtr *sequence, const StrPtr *user,
                           const StrPtr *group, Error *e) {
    // Without a name the row keeps the PXname it came with.
    if (name) row.PXname.Set(*name);
    row.PXsequence = 1;
    if (sequence) ParseSeqNumber(row.PXsequence, *sequence, e);
    // A bad sequence returns before the scope is set, so the row is no usable key until the caller
    // has tested e.
    if (e->Test()) return;
    const StrPtr *scope = user ? user : group;
    if (scope) {
        row.PXscope.Set(*scope);
        DmvValidateName(row.PXscope, ScopeOpts, e);
        // A user wins when both are given: user "u1" with group "g1" gives scope "u1" and type 1.
        // The types 0, 1 and 2 rise in the order in which the rows of one sequence sort.
        row.PXatype = user ? 1 : 2;
    } else {
        row.PXscope.Clear();
        row.PXatype = 0;
    }
    row.PXvalue.Clear();
    row.PXuser.Clear();
    row.PXdate = 0;
}

int DmProperties::Put(Dm *dm, const StrPtr &setter, const StrPtr &name, const StrPtr *sequence, const StrPtr &value,
                      const StrPtr *user, const StrPtr *group, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_PROPERTY, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrProperty row;
    MakeKey(row, &name, sequence, user, group, e);
    if (e->Test()) return 0;
    // The read goes into a copy, so row keeps its bare key and takes nothing from the stored
    // value. It runs under the write lock, so the answer still holds when the row is replaced.
    DmrProperty stored = row;
    int existed = t->Get(&stored, e) > 0;
    if (e->Test()) return 0;
    row.PXdate = (int32_t)time(nullptr);
    row.PXuser.Set(setter);
    row.PXvalue.Set(value);
    t->Put(&row, e);
    // 0 means either a new row or a failure; only e tells them apart.
    return e->Test() ? 0 : existed;
}

void DmProperties::Del(Dm *dm, const StrPtr &name, const StrPtr *sequence, const StrPtr *user, const StrPtr *group,
                       Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_PROPERTY, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrProperty row;
    MakeKey(row, &name, sequence, user, group, e);
    if (e->Test()) return;
    // Read first: a delete of a missing row would still be journalled.
    DmrProperty stored = row;
    if (t->Get(&stored, e) > 0) {
        t->Delete(&row, e);
        return;
    }
    // A failed read must not be reported as a missing property.
    if (e->Test()) return;
    StrRef unspecified("unspecified");
    // The group is named as given even when a user was given too, although the key was then built
    // from the user alone.
    e->Set(MsgDmJob::NoSuchProperty) << name << (sequence ? StrRef(*sequence) : unspecified)
                                     << (user ? StrRef(*user) : unspecified) << (group ? StrRef(*group) : unspecified);
}
