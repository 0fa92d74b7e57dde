// The remote form.
#include "dm/forms/dmremotesmgr.h"

#include <climits>
#include <ctime>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/msgdmspecedit.h"
#include "dm/ident/msgdmident.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"

namespace {

// Reads, checks, stores and deletes a remote together with its depot map and archive limits.
// RemoteSpecData holds the row and two line arrays of the same layout, which GetValue prints and
// SetValue fills. Load brings in the stored remote or builds a default one, while Validate and
// Save take an edited form. The lock is judged by the stored row at load and again at save, and
// force lifts it. Deletion has a stricter lock rule and does its work under one lock set.
enum {
    F_ID = 851,
    F_ADDRESS = 852,
    F_OWNER = 853,
    F_OPTIONS = 854,
    F_UPDATE = 855,
    F_ACCESS = 856,
    F_DESC = 857,
    F_FETCH = 858,
    F_PUSH = 859,
    F_DEPOTMAP = 860,
    F_RMTUSER = 861,
    F_LIMITS = 862,
};

constexpr int OPT_LOCKED = 1;
constexpr int IdOpts = VN_BLANK_TO_UNDERSCORE | VN_NO_POSITIONAL | VN_NO_COMMA;
constexpr int OwnerOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
constexpr int UserOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;
constexpr int PathOpts = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
const StrRef remoteType("remote");

}   // namespace

RemoteSpecData::RemoteSpecData(bool f)
    : depotMap(std::make_unique<DbArray>(*GetSchemas().rmtView)),
      limits(std::make_unique<DbArray>(*GetSchemas().rmtView)),
      force(f) {
    // The local machine at the default port.
    remote.RMaddress.Set("localhost:1666");
    // SetValue ignores the form's Update without force, so a plain save records the moment this
    // object was made.
    remote.RMupdate = (int32_t)time(nullptr);
}

RemoteSpecData::~RemoteSpecData() = default;

bool RemoteSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    // Returns true so that a case can chain it after a test: an optional field that is empty or
    // zero gives false and is left off the form.
    auto one = [&](const StrPtr &v) {
        words.Put()->Set(v);
        return true;
    };
    switch (sd->code) {
    case F_ID: return one(remote.RMid);
    case F_ADDRESS: return one(remote.RMaddress);
    case F_OWNER: return !remote.RMowner.IsEmpty() && one(remote.RMowner);
    case F_RMTUSER: return !remote.RMrmtuser.IsEmpty() && one(remote.RMrmtuser);
    case F_OPTIONS: {
        StrBuf o;
        DmvFmtRemoteOptions(o, remote.RMoptions);
        return one(o);
    }
    case F_UPDATE: return one(DmvFmtDate(remote.RMupdate));
    case F_ACCESS: return remote.RMaccess && one(DmvFmtDate(remote.RMaccess));
    case F_DESC: return !remote.RMdesc.IsEmpty() && one(remote.RMdesc);
    case F_FETCH: return one(DmvFmtChange(remote.RMfetch));
    case F_PUSH: return one(DmvFmtChange(remote.RMpush));
    case F_DEPOTMAP:
    case F_LIMITS: {
        // For the two tables x is the line index, and the null past the last line ends the list.
        // The other fields do not look at x.
        const auto *r = (const DmrRmtView *)(sd->code == F_DEPOTMAP ? depotMap : limits)->Get(x);
        if (!r) return false;
        StrBuf *first = words.Put();
        first->Set(DmvFmtMapFlag(r->VRmapflag));
        first->Append(r->VRlfile);
        // Both tables share the first word and differ in the second: the remote path for the map,
        // a count for the limits. A negative count is written "all", which SetValue reads back as
        // -1.
        if (sd->code == F_DEPOTMAP) words.Put()->Set(r->VRrfile);
        else if (r->VRretain < 0) words.Put()->Set("all");
        else words.Put()->Set(StrNum(r->VRretain));
        return true;
    }
    default: return false;
    }
}

void RemoteSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w0 = words.Get(0);
    // A field without a word keeps the value it had.
    if (!w0) return;
    switch (sd->code) {
    case F_ID:
        remote.RMid.Set(*w0);
        RemoteMgr::CheckId(remote.RMid, e);
        return;
    case F_ADDRESS: remote.RMaddress.Set(*w0); return;
    case F_OWNER:
        remote.RMowner.Set(*w0);
        DmvValidateName(remote.RMowner, OwnerOpts, e);
        return;
    case F_RMTUSER:
        remote.RMrmtuser.Set(*w0);
        DmvValidateName(remote.RMrmtuser, UserOpts, e);
        return;
    case F_OPTIONS: DmvParseRemoteOptions(remote.RMoptions, *w0, e); return;
    case F_UPDATE:
        if (force) DmvParseDate(remote.RMupdate, *w0, e);
        return;
    case F_ACCESS:
        if (force) DmvParseDate(remote.RMaccess, *w0, e);
        return;
    case F_DESC: remote.RMdesc.Set(*w0); return;
    case F_FETCH: DmvParseChange(remote.RMfetch, *w0, e); return;
    case F_PUSH: DmvParseChange(remote.RMpush, *w0, e); return;
    case F_DEPOTMAP:
    case F_LIMITS: {
        const StrPtr *w1 = words.Get(1);
        if (!w1) return;
        // VRid is left unset, since the id may still change while the form is read; Save writes it
        // into the lines.
        DmrRmtView r;
        StrRef path(*w0);
        // The mark is parsed off first, so that the name check sees the path and not the mark.
        r.VRmapflag = DmvParseMapFlagPrefix(path);
        r.VRlfile.Set(path);
        DmvValidateName(r.VRlfile, PathOpts, e);
        // A line that fails a check is not appended; the lines before it stay in the array.
        if (e->Test()) return;
        if (sd->code == F_DEPOTMAP) {
            r.VRrfile.Set(*w1);
            DmvValidateName(r.VRrfile, PathOpts, e);
            if (e->Test()) return;
            depotMap->New(&r);
            return;
        }
        if (*w1 == "all") {
            r.VRretain = -1;
        } else {
            // Accepts one to nine digits, so the largest value is 999999999 and fits a 32-bit int.
            // An empty word, "-1" and a ten-digit number are refused, which leaves "all" as the
            // one way to store -1.
            bool digits = w1->Length() > 0 && w1->Length() <= 9;
            for (int i = 0; digits && i < w1->Length(); i++) digits = w1->Text()[i] >= '0' && w1->Text()[i] <= '9';
            if (!digits) {
                e->Set(MsgSchema::InvalidWord) << "limit" << *w1;
                return;
            }
            r.VRretain = w1->Atoi();
        }
        limits->New(&r);
        return;
    }
    default: return;
    }
}

RemoteMgr::RemoteMgr(Dm *d, DmCaller *c, DmSpecMsg *m, Error *e) : DmSpecMgr(d, c, m, SPK_REMOTE, e) {}

void RemoteMgr::CheckId(StrBuf &id, Error *e) { DmvValidateName(id, IdOpts, e); }

bool RemoteMgr::CheckLock(const DmrRemote &stored, Error *e) {
    // False means the caller may go on. A lock without an owner holds nobody back here, though
    // Delete still respects it.
    if (!(stored.RMoptions & OPT_LOCKED) || stored.RMowner.IsEmpty()) return false;
    if (!StrPtr::SCompare(stored.RMowner, caller->user.USuser)) return false;
    e->Set(MsgDomainMgr::Locked) << remoteType << stored.RMid << stored.RMowner;
    return true;
}

SpecData *RemoteMgr::MakeSpecData(bool force, bool, Error *) { return new RemoteSpecData(force); }

void RemoteMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *d = static_cast<RemoteSpecData *>(data);
    // Checked on a copy because the check may rewrite it: "my remote" is looked up as "my_remote".
    StrBuf id(formName ? *formName : StrRef::Null());
    CheckId(id, e);
    if (e->Test()) return;
    if (dm->GetRemote(id, d->remote, 0, e)) {
        // Refuses at load, before the user spends time on a form that Save would turn down.
        if (!d->force && CheckLock(d->remote, e)) return;
        dm->ListRemoteView(id, *d->depotMap, e);
        dm->ListArchiveLimits(id, *d->limits, e);
        return;
    }
    // A false answer from GetRemote means either no such remote or a failed read; the error tells
    // them apart. Past this line the remote is new.
    if (e->Test()) return;
    d->remote.RMid.Set(id);
    d->remote.RMowner.Set(caller->user.USuser);
    DmvValidateName(d->remote.RMowner, OwnerOpts, e);
    if (e->Test()) return;
    d->remote.RMdesc.Set("Created by ");
    d->remote.RMdesc.Append(caller->user.USuser);
    d->remote.RMdesc.Append(".\n");
    // A new remote starts with one line that maps the whole depot to the same paths on the other
    // side, and with no archive limits.
    DmrRmtView line;
    line.VRid.Set(id);
    line.VRlfile.Set("//...");
    line.VRrfile.Set("//...");
    d->depotMap->New(&line);
}

void RemoteMgr::Validate(SpecData *data, Error *e) {
    auto *d = static_cast<RemoteSpecData *>(data);
    for (int i = 0; i < d->depotMap->Count(); i++) {
        const auto *r = (const DmrRmtView *)d->depotMap->Get(i);
        // Checks the two sides of a map line together, which SetValue could not do word by word.
        // The limits have no second path and need no such check.
        ViewMap::ValidateLine(r->VRlfile, r->VRrfile, e);
        if (e->Test()) return;
    }
    name.Set(d->remote.RMid);
}

int RemoteMgr::Save(SpecData *data, Error *e) {
    auto *d = static_cast<RemoteSpecData *>(data);
    const StrBuf &id = d->remote.RMid;
    // The id is final now, so the map and limit lines are tied to it before they are compared or
    // written.
    for (DbArray *lines : {d->depotMap.get(), d->limits.get()})
        for (int i = 0; i < lines->Count(); i++) ((DmrRmtView *)lines->Get(i))->VRid.Set(id);
    DmrRemote stored;
    // The stored row decides, not the form, so clearing the lock option in the form does not get
    // past another owner's lock. It is read again because the remote may have been locked since
    // the load. A remote that is not found goes on as a new one.
    if (dm->GetRemote(id, stored, 0, e) && !d->force && CheckLock(stored, e)) return 0;
    if (e->Test()) return 0;
    bool changed = false;
    // Has to come before PutRemote: a changed map resets the fetch and push changes in the row,
    // and that row is written last.
    if (dm->RemoteViewChanged(id, *d->depotMap, e)) {
        dm->PutRemoteView(id, *d->depotMap, e);
        if (e->Test()) return 0;
        // What was fetched or pushed under the old map says nothing about
        // the new one.
        d->remote.RMfetch = d->remote.RMpush = 0;
        changed = true;
    }
    if (e->Test()) return 0;
    // New limits leave the fetch and push changes alone, since the mapping is the same.
    if (dm->ArchiveLimitsChanged(id, *d->limits, e)) {
        dm->PutArchiveLimits(id, *d->limits, e);
        changed = true;
    }
    if (e->Test()) return 0;
    // Adds to changed rather than replacing it, so a save that altered nothing but the map or the
    // limits still reports "saved".
    if (dm->PutRemote(d->remote, e)) changed = true;
    if (e->Test()) return 0;
    e->Set(changed ? MsgDmRemoteForm::Saved : MsgDmRemoteForm::NotChanged) << id;
    return changed;
}

int RemoteMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    StrBuf id(formName ? *formName : StrRef::Null());
    // The same name rule as in Load, so a name with blanks finds the remote it was saved under.
    CheckId(id, e);
    if (e->Test()) return 0;
    // One lock set for the check and both deletions: nobody changes or
    // unlocks the remote in between.
    DbLockSet ls(dm->Env());
    DbTable *remotes = ls.GetDb(TBL_REMOTE, DbLockSet::WRITE);
    // The pointer is not needed, but the table has to be in the lock set because DelRemoteView
    // changes it below.
    ls.GetDb(TBL_RMTVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrRemote stored;
    stored.RMid.Set(id);
    // Zero or less means there is no row to work with; an error already set is kept instead of
    // being replaced by "no such remote".
    if (remotes->Get(&stored, e) <= 0) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchRemote) << id;
        return 0;
    }
    // Locked means locked for its owner too: only force deletes it.
    if ((stored.RMoptions & OPT_LOCKED) && !force) {
        e->Set(MsgDomainMgr::LockedNoDelete) << remoteType << id;
        return 0;
    }
    // The lines go before the row. If their deletion fails, the remote itself still exists and the
    // command can be repeated.
    dm->DelRemoteView(stored.RMid, e);
    if (!e->Test()) dm->DelRemote(stored, e);
    if (e->Test()) return 0;
    e->Set(MsgDmRemoteForm::Deleted) << id;
    name.Set(id);
    return 1;
}
