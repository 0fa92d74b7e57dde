// The group form.
#include "dm/forms/dmgroupmgr.h"

#include "db/dbrecord.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmgroups.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/strarray.h"

namespace {

// Turns the stored rows of one group into an editable form, and an edited form back into row
// changes. For display, Load fills a GroupSpecData from the database and GetValue reads it out
// field by field. For an edit, SetValue collects the fields, Validate stamps the group name and
// limits on the rows, and Save merges, compares and writes them. Save compares those stamped rows,
// so Validate has to run first. Delete works from the stored rows and needs no form.
enum {
    F_GROUP = 401,
    F_MAXRESULTS = 402,
    F_MAXSCANROWS = 403,
    F_SUBGROUPS = 404,
    F_USERS = 405,
    F_TIMEOUT = 406,
    F_MAXLOCKTIME = 407,
    F_OWNERS = 408,
    F_PASSTIMEOUT = 409,
    F_LDAPCONFIG = 410,
    F_LDAPQUERY = 411,
    F_LDAPUIDATTR = 412,
    F_MAXOPENFILES = 413,
    F_LDAPDNATTR = 414,
};

// Blanks become "_", "/" allowed; a leading "-", all digits, revision
// characters and wildcards refused.
constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

// The limit a field holds: its index in GroupSpecData::limits.
int LimitIndex(int code) {
    // The indexes do not follow the field codes: F_TIMEOUT has the lower code but index 4,
    // F_MAXLOCKTIME index 2. RowLimit and Validate use the same indexes, so they must change
    // together. A result of -1 sends GetValue and SetValue on to their other fields.
    switch (code) {
    case F_MAXRESULTS: return 0;
    case F_MAXSCANROWS: return 1;
    case F_MAXLOCKTIME: return 2;
    case F_MAXOPENFILES: return 3;
    case F_TIMEOUT: return 4;
    case F_PASSTIMEOUT: return 5;
    default: return -1;
    }
}

int RowLimit(const DmrGroup &r, int i) {
    const int32_t v[] = {r.GRmaxr, r.GRmaxs, r.GRmaxl, r.GRmaxf, r.GRtimeout, r.GRpasstimeout};
    return v[i];
}

const DmrGroup &Row(const DbArray &a, int i) { return *(const DmrGroup *)a.Get(i); }

bool SameRow(const DmrGroup &a, const DmrGroup &b) {
    return a.GRtype == b.GRtype && a.GRmaxr == b.GRmaxr && a.GRmaxs == b.GRmaxs && a.GRmaxl == b.GRmaxl &&
           a.GRmaxf == b.GRmaxf && a.GRtimeout == b.GRtimeout && a.GRpasstimeout == b.GRpasstimeout &&
           !StrPtr::SCompare(a.GRuser, b.GRuser);
}

// The "groups" lock on a name for a scope.
class NameLock {
public:
    // A null lock table makes the object do nothing and reports no error. A failed lock leaves its
    // error in e, so the caller must test e before going on.
    NameLock(EntityLocks *l, const StrPtr &name, Error *e) : locks(l), group(name) {
        if (!locks) return;
        locks->Lock(Kind(), group, 1, e);
        taken = !e->Test();
    }
    // The unlock error goes to a local Error, so it cannot replace the result already in the
    // caller's e.
    ~NameLock() {
        if (!taken) return;
        Error ue;
        locks->Unlock(Kind(), group, 0, &ue);
    }
    NameLock(const NameLock &) = delete;
    NameLock &operator=(const NameLock &) = delete;

private:
    static const StrPtr &Kind() {
        static const StrRef k("groups");
        return k;
    }
    EntityLocks *locks;
    StrBuf group;
    bool taken = false;
};

}   // namespace

// Looks at the last merged row only, so equal names must be neighbours and merged must start
// empty. A name entered as user (1) and as owner (4) ends as one row with GRtype 5; its other
// columns come from the first of its rows.
void MergeGroupRows(const DbArray &sorted, DbArray &merged) {
    for (int i = 0; i < sorted.Count(); i++) {
        const DmrGroup &r = Row(sorted, i);
        DmrGroup *last = merged.Count() ? (DmrGroup *)merged.Get(merged.Count() - 1) : nullptr;
        if (last && !StrPtr::SCompare(last->GRuser, r.GRuser)) last->GRtype |= r.GRtype;
        else merged.New(&r);
    }
}

GroupSpecData::GroupSpecData() : rows(*GetSchemas().group) {}

GroupSpecData::~GroupSpecData() = default;

bool GroupSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    auto one = [&](const StrPtr &v) {
        if (x > 0) return false;
        words.Put(v);
        return true;
    };
    auto oneIfSet = [&](const StrPtr &v) { return v.IsEmpty() ? false : one(v); };
    const int limit = LimitIndex(sd->code);
    if (limit >= 0) {
        if (limit == 5 && !showPasswordTimeout) return false;
        // Row 0 can speak for the group since the limits are repeated on its rows. Without rows
        // the defaults show, such as 43200 for the timeout.
        return one(DmvFmtGroupLimit(rows.Count() ? RowLimit(Row(rows, 0), limit) : limits[limit]));
    }
    switch (sd->code) {
    case F_GROUP: return one(group);
    case F_LDAPCONFIG: return oneIfSet(groupx.GXlconf);
    case F_LDAPQUERY: return oneIfSet(groupx.GXlgrpqry);
    case F_LDAPUIDATTR: return oneIfSet(groupx.GXluidattr);
    case F_LDAPDNATTR: return oneIfSet(groupx.GXludnattr);
    case F_USERS:
    case F_SUBGROUPS:
    case F_OWNERS: {
        const int bit = sd->code == F_USERS ? 1 : sd->code == F_SUBGROUPS ? 2 : 4;
        // Counts matching rows from the start on each call. With GRtype 1, 4, 1 and x = 1, the
        // users field skips row 1 and returns row 2. A row with GRtype 5 is listed under both
        // users and owners.
        for (int i = 0, n = 0; i < rows.Count(); i++) {
            if (!(Row(rows, i).GRtype & bit)) continue;
            if (n++ == x) {
                words.Put(Row(rows, i).GRuser);
                return true;
            }
        }
        return false;
    }
    default: return false;
    }
}

void GroupSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    if (!words.Count()) return;
    const StrPtr &v = *words.Get(0);
    const int limit = LimitIndex(sd->code);
    if (limit >= 0) {
        // Kept outside the rows, since more rows may be added after this field; Validate copies
        // the limits over.
        DmvParseGroupLimit(limits[limit], v, e);
        if (limit == 5) passwordTimeoutGiven = true;
        return;
    }
    switch (sd->code) {
    case F_GROUP:
        group.Set(v);
        DmvValidateName(group, NameOpts, e);
        if (e->Test()) return;
        groupx.GXgroup.Set(group);
        return;
    case F_LDAPCONFIG: groupx.GXlconf.Set(v); return;
    case F_LDAPQUERY: groupx.GXlgrpqry.Set(v); return;
    case F_LDAPUIDATTR: groupx.GXluidattr.Set(v); return;
    case F_LDAPDNATTR: groupx.GXludnattr.Set(v); return;
    case F_USERS:
    case F_SUBGROUPS:
    case F_OWNERS: {
        // One row per entry with a single role bit. A name under two headings makes two rows here,
        // which Save joins. A rejected name adds no row.
        DmrGroup r;
        r.GRtype = sd->code == F_USERS ? 1 : sd->code == F_SUBGROUPS ? 2 : 4;
        r.GRuser.Set(v);
        DmvValidateName(r.GRuser, NameOpts, e);
        if (!e->Test()) rows.New(&r);
        return;
    }
    default: return;
    }
}

GroupMgr::GroupMgr(Dm *d, DmCaller *c, DmSpecMsg *m, const DmGroupMgrInputs &i, Error *e)
    : DmSpecMgr(d, c, m, SPK_GROUP, e), in(i) {}

GroupMgr::~GroupMgr() = default;

SpecData *GroupMgr::MakeSpecData(bool, bool, Error *) { return new GroupSpecData; }

bool GroupMgr::IsOwner(const StrPtr &group, Error *e) {
    if (!caller) return false;
    DmrGroup r;
    r.GRuser.Set(caller->user.USuser);
    DmvValidateName(r.GRuser, NameOpts | VN_ALLOW_DASH_NUMERIC, e);
    r.GRgroup.Set(group);
    DmvValidateName(r.GRgroup, NameOpts, e);
    if (e->Test()) return false;
    return dm->GetGroupRow(r, e) && (r.GRtype & GT_OWNER);
}

int GroupMgr::GroupExists(const StrPtr &group, Error *e) {
    DbArray rows(*GetSchemas().group);
    dm->GetGroup(group, rows, nullptr, e);
    return rows.Count();
}

// Validate calls this again because the name in the edited form need not be the one loaded. The
// mode message is set only if the lookup itself did not fail, so a database error is not hidden.
bool GroupMgr::CheckModes(const StrPtr &group, Error *e) {
    if ((in.state & 1) && !IsOwner(group, e)) {
        if (!e->Test())
            e->Set(MsgDmUserForms::NotGroupOwner) << (caller ? StrRef(caller->user.USuser) : StrRef("")) << group;
        return false;
    }
    if ((in.state & 2) && GroupExists(group, e)) {
        if (!e->Test()) e->Set(MsgDmUserForms::GroupExists) << group;
        return false;
    }
    return !e->Test();
}

void GroupMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *g = static_cast<GroupSpecData *>(data);
    StrBuf wanted(formName ? *formName : StrRef::Null());
    if (!CheckModes(wanted, e)) return;
    DmvValidateName(wanted, NameOpts, e);
    if (e->Test()) return;
    g->group.Set(wanted);
    g->groupx.GXgroup.Set(wanted);
    dm->GetGroup(wanted, g->rows, &g->groupx, e);
    g->showPasswordTimeout = in.showPasswordTimeout;
}

void GroupMgr::Validate(SpecData *data, Error *e) {
    auto *g = static_cast<GroupSpecData *>(data);
    if (!CheckModes(g->group, e)) return;

    const DmrGroupX &x = g->groupx;
    // Config, query and user attribute go together: a count of 1 or 2 is refused. The DN attribute
    // is optional with the three and refused without them.
    const int set = !x.GXlconf.IsEmpty() + !x.GXlgrpqry.IsEmpty() + !x.GXluidattr.IsEmpty();
    if ((set != 0 && set != 3) || (set == 0 && !x.GXludnattr.IsEmpty())) {
        e->Set(MsgDmUserForms::LdapFieldsAll);
        return;
    }
    name.Set(g->group);
    bool owner = false;
    for (int i = 0; i < g->rows.Count(); i++) {
        DmrGroup &r = *(DmrGroup *)g->rows.Get(i);
        r.GRgroup.Set(g->group);
        r.GRmaxr = g->limits[0];
        r.GRmaxs = g->limits[1];
        r.GRmaxl = g->limits[2];
        r.GRmaxf = g->limits[3];
        r.GRtimeout = g->limits[4];
        r.GRpasstimeout = g->limits[5];
        owner |= (r.GRtype & GT_OWNER) != 0;
    }
    if (set == 3 && !owner) e->Set(MsgDmUserForms::LdapNeedsOwner);
}

int GroupMgr::Save(SpecData *data, Error *e) {
    auto *g = static_cast<GroupSpecData *>(data);
    // Held until Save returns, so reading, comparing and writing form one step for others who take
    // the same name lock.
    NameLock lock(in.locks, g->group, e);
    if (e->Test()) return 0;

    DbArray &form = g->rows;
    if (!g->passwordTimeoutGiven && form.Count()) {
        // A client that does not show the field keeps the stored value.
        DmrGroup first;
        first.GRgroup.Set(g->group);
        if (dm->FirstGroupRow(first, nullptr, e)) g->limits[5] = first.GRpasstimeout;
        if (e->Test()) return 0;
    }
    // Validate stamped the rows before the stored timeout was known. Without this pass a stored
    // 600 would be compared with the default 0, and the rows rewritten with 0.
    for (int i = 0; i < form.Count(); i++) ((DmrGroup *)form.Get(i))->GRpasstimeout = g->limits[5];

    const DbSchema &layout = *GetSchemas().group;
    DbArray stored(layout);
    dm->GetGroup(g->group, stored, nullptr, e);
    if (e->Test()) return 0;
    const int storedCount = stored.Count();

    DbRecord order;
    // Both lists need GRuser order: the merge joins neighbours, and the walk below advances the
    // list with the lower name.
    order.SetOrder(layout, "GRuser,GRtype");
    form.Sort(order);
    stored.Sort(order);
    DbArray merged(layout);
    MergeGroupRows(form, merged);
    // A row equal to its stored one in every column stays; a limit that
    // changed rewrites every row. Both lists hold one row per name.
    DbArray drop(layout), write(layout);
    // When one list runs out, the rest of the other is taken. With ann and cal in the form and ann
    // and bob stored, ann is compared column by column, bob is dropped and cal is written.
    for (int i = 0, j = 0; i < merged.Count() || j < stored.Count();) {
        const int cmp = i >= merged.Count()   ? 1
                        : j >= stored.Count() ? -1
                                              : StrPtr::SCompare(Row(merged, i).GRuser, Row(stored, j).GRuser);
        if (cmp < 0) {
            write.New(merged.Get(i++));
        } else if (cmp > 0) {
            drop.New(stored.Get(j++));
        } else {
            if (!SameRow(Row(merged, i), Row(stored, j))) {
                drop.New(stored.Get(j));
                write.New(merged.Get(i));
            }
            i++, j++;
        }
    }

    // Dropping the stored rows is not enough to call the group emptied: a changed limit on 3 rows
    // gives 3 drops, but also 3 writes.
    const bool emptied = storedCount ? drop.Count() == storedCount && !write.Count() : !write.Count();
    DmrGroupX groupx = g->groupx;
    groupx.GXgroup.Set(g->group);
    if (emptied) DmrGroupX::ClearLdap(groupx);
    const bool rowsChanged = drop.Count() || write.Count();
    // The result reports a changed db.groupx row, so an edit to LDAP fields alone still counts as
    // an update.
    const bool xChanged = dm->PutGroup(&drop, &write, &groupx, e);
    if (e->Test()) return 0;

    const ErrorId *told;
    if (storedCount)
        told = emptied                   ? &MsgDmUserForms::GroupDeleted
               : rowsChanged || xChanged ? &MsgDmUserForms::GroupUpdated
                                         : &MsgDmUserForms::GroupNotUpdated;
    else told = write.Count() ? &MsgDmUserForms::GroupCreated : &MsgDmUserForms::GroupNotCreated;
    e->Set(*told) << g->group;
    return rowsChanged || xChanged;
}

int GroupMgr::Delete(const StrPtr *formName, bool, Error *e) {
    StrBuf group(formName ? *formName : StrRef::Null());
    DmvValidateName(group, NameOpts, e);
    if (e->Test()) return 0;
    NameLock lock(in.locks, group, e);
    if (e->Test()) return 0;
    DbArray stored(*GetSchemas().group);
    dm->GetGroup(group, stored, nullptr, e);
    if (e->Test()) return 0;
    if (!stored.Count()) {
        e->Set(MsgDmUserForms::NoSuchGroup) << group;
        return 0;
    }
    // Holds nothing but the key, so the LDAP columns are handed over as empty while the group's
    // rows are removed.
    DmrGroupX empty;
    empty.GXgroup.Set(group);
    dm->PutGroup(&stored, nullptr, &empty, e);
    if (e->Test()) return 0;
    if (in.forceDelete) {
        dm->DelUserOrGroupRefs(group, 1, e);
        if (e->Test()) return 0;
    }
    name.Set(group);
    e->Set(MsgDmUserForms::GroupDeleted) << group;
    return 1;
}
