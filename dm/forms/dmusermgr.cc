// The user form.
#include "dm/forms/dmusermgr.h"

#include <map>
#include <string>

#include "db/lockset.h"
#include "db/table.h"

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmusers.h"
#include "dm/ident/msgdmident.h"
#include "map/mappattern.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "support/datetime.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

enum {
    F_USER = 651,
    F_EMAIL = 652,
    F_UPDATE = 653,
    F_ACCESS = 654,
    F_FULLNAME = 655,
    F_JOBVIEW = 656,
    F_PASSWORD = 657,
    F_REVIEWS = 658,
    F_TYPE = 659,
    F_PASSDATE = 660,
    F_PASSEXPIRE = 661,
    F_AUTH = 662,
};

// Names as lookups take them; new names also refuse a leading "-", all
// digits, revision characters and wildcards.
constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
constexpr int NewNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;
constexpr int ReviewOpts = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;

const DmrReview &Review(const DbArray &a, int i) { return *(const DmrReview *)a.Get(i); }

bool IsMask(const StrPtr &v) { return v == DmvPassword::MaskText; }

}   // namespace

void CheckReviewPaths(const StrPtr &prefix, const DbArray &reviews, Error *e) {
    MapPattern p;
    p.Set(prefix);
    for (int i = 0; i < reviews.Count(); i++) {
        MapParams params;
        const StrPtr &path = Review(reviews, i).RVdfile;
        if (!p.Match(path, params)) {
            e->Set(MsgDmUserForms::ReviewNotUnder) << path << prefix;
            return;
        }
    }
}

UserSpecData::UserSpecData(bool f, bool pw, int auth)
    : reviews(*GetSchemas().review), force(f), passwdOnly(pw), defaultAuth(auth) {
    user.USupdate = user.USaccess = (int32_t)DateTime::Now();
    user.USauth = auth;
}

UserSpecData::~UserSpecData() = default;

bool UserSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    auto one = [&](const StrPtr &v) {
        if (x > 0) return false;
        words.Put(v);
        return true;
    };
    auto oneIfSet = [&](const StrPtr &v) { return v.IsEmpty() ? false : one(v); };
    switch (sd->code) {
    case F_USER: return one(user.USuser);
    case F_EMAIL: return oneIfSet(user.USemail);
    case F_FULLNAME: return oneIfSet(user.USfullname);
    case F_JOBVIEW: return oneIfSet(user.USjobview);
    case F_UPDATE: return user.USupdate ? one(DmvFmtDate(user.USupdate)) : false;
    case F_ACCESS: return user.USaccess ? one(DmvFmtDate(user.USaccess)) : false;
    case F_TYPE: return user.UStype ? one(FmtUserType(user.UStype)) : false;
    case F_PASSWORD:
        if (passwdOnly) return false;
        return oneIfSet(DmvPassword::Shown(user.USpassword));
    case F_AUTH:
        if (!defaultAuth && !user.USauth) return false;
        return one(DmvFmtUserAuth(user.USauth));
    case F_PASSDATE: return user.USpassdate && showPasswordChange ? one(DmvFmtDate(user.USpassdate)) : false;
    case F_PASSEXPIRE: return user.USpassexpire ? one(DmvFmtDate(user.USpassexpire)) : false;
    case F_REVIEWS: {
        if (x >= reviews.Count()) return false;
        const DmrReview &r = Review(reviews, x);
        StrBuf *line = words.Put(DmvFmtMapFlag(r.RVmapflag));
        line->Append(r.RVdfile);
        return true;
    }
    default: return false;
    }
}

void UserSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    if (!words.Count()) return;
    const StrPtr &v = *words.Get(0);
    switch (sd->code) {
    case F_USER:
        user.USuser.Set(v);
        DmvValidateName(user.USuser, NameOpts, e);
        return;
    case F_EMAIL: user.USemail.Set(v); return;
    case F_FULLNAME: user.USfullname.Set(v); return;
    case F_JOBVIEW: user.USjobview.Set(v); return;
    case F_UPDATE:
        if (force) DmvParseDate(user.USupdate, v, e);
        return;
    case F_ACCESS:
        if (force) DmvParseDate(user.USaccess, v, e);
        return;
    case F_TYPE: {
        int t = 0;
        DmvParseUserType(t, v, e);
        if (!e->Test()) user.UStype = t;
        return;
    }
    case F_PASSWORD:
        given = v.IsEmpty() ? PW_NONE : IsMask(v) ? PW_KEEP : PW_NEW;
        DmvPassword::Set(user.USpassword, v, user.USuser);
        return;
    case F_AUTH: {
        int a = 0;
        DmvParseUserAuth(a, v, e);
        if (!e->Test()) user.USauth = a;
        return;
    }
    case F_REVIEWS: {
        DmrReview r;
        StrRef path(v);
        r.RVmapflag = DmvParseMapFlagPrefix(path);
        r.RVdfile.Set(path);
        DmvValidateName(r.RVdfile, ReviewOpts, e);
        if (e->Test()) return;
        r.RVseq = reviews.Count();
        reviews.New(&r);
        return;
    }
    default: return;
    }
}

DmUserMgr::DmUserMgr(Dm *d, DmCaller *c, DmSpecMsg *m, const DmUserMgrInputs &i, Error *e)
    : DmSpecMgr(d, c, m, SPK_USER, e), in(i) {}

DmUserMgr::~DmUserMgr() = default;

const StrPtr &DmUserMgr::CallerName() const { return caller ? (const StrPtr &)caller->user.USuser : StrRef::Null(); }

SpecData *DmUserMgr::MakeSpecData(bool force, bool, Error *) {
    return new UserSpecData(force, in.passwdOnly, in.defaultAuth);
}

void DmUserMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *u = static_cast<UserSpecData *>(data);
    StrBuf wanted(formName && !formName->IsEmpty() ? *formName : CallerName());
    otherUser = StrPtr::SCompare(wanted, CallerName()) != 0;
    const bool found = dm->GetUser(wanted, u->user, e);
    if (e->Test()) return;
    extraTags = 0;
    if (found) {
        dm->ReviewsOfUser(u->user.USuser, u->reviews, e);
        if (e->Test()) return;
        if (u->user.UStype == UT_STANDARD) extraTags |= 1;
        if (!in.defaultAuth && !u->user.USauth) extraTags |= 4;
        if (in.showPasswordChange && u->user.USpassdate) {
            extraTags |= 2;
            passwordChange = u->user.USpassdate;
        }
    } else {
        if (!u->force && otherUser) {
            e->Set(MsgDmIdent::NoSuchUser) << wanted;
            return;
        }
        u->user.USuser.Set(wanted);
        DmvValidateName(u->user.USuser, NewNameOpts, e);
        if (e->Test()) return;
        const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : StrRef::Null();
        Dm::InitNewUser(u->user, client, in.defaultAuth);
        u->user.USupdate = u->user.USaccess = (int32_t)DateTime::Now();
        extraTags |= 1;
        if (!in.defaultAuth) extraTags |= 4;
    }
    u->showPasswordChange = in.showPasswordChange;
}

void DmUserMgr::Validate(SpecData *data, Error *e) {
    auto *u = static_cast<UserSpecData *>(data);
    DmrUser &row = u->user;

    if (StrPtr::SCompare(row.USuser, CallerName())) {
        if (!u->force) {
            e->Set(MsgDmUserForms::UserNameChange) << CallerName();
            return;
        }
        StrBuf check(row.USuser);
        DmvValidateName(check, NewNameOpts, e);
        if (e->Test()) return;
    }

    CheckReviewPaths(StrRef("//..."), u->reviews, e);
    if (e->Test()) return;

    if (!in.canSetPassword && u->given == UserSpecData::PW_NEW) {
        e->Set(MsgDmUserForms::OldClientPassword);
        return;
    }
    if (in.passwdOnly) {
        if (u->given == UserSpecData::PW_NEW) {
            e->Set(MsgDmUserForms::PasswdOnly);
            return;
        }
        row.USpassword.Set(DmvPassword::MaskText);
        row.USstrength = 2;
    } else {
        row.USstrength = u->given == UserSpecData::PW_NEW ? 0 : 2;
    }

    DmrUser stored;
    const bool exists = dm->GetUser(row.USuser, stored, e);
    if (e->Test()) return;
    if (exists && stored.UStype != row.UStype) {
        e->Set(MsgDmUserForms::UserTypeChange);
        return;
    }
    // A user making their own account takes the standard type, whatever
    // the form says: operator and service types are a super user's (-f).
    if (!exists && !u->force) row.UStype = UT_STANDARD;
    if (!u->force && row.USauth != (exists ? stored.USauth : in.defaultAuth)) {
        e->Set(MsgDmUserForms::AuthMethodChange);
        return;
    }
    name.Set(row.USuser);
}

int DmUserMgr::Save(SpecData *data, Error *e) {
    auto *u = static_cast<UserSpecData *>(data);
    const bool reviewsChanged = dm->PutReviews(u->user.USuser, u->reviews, e);
    if (e->Test()) return 0;
    const bool written = dm->PutUser(u->user, reviewsChanged || u->force, 0, e);
    if (e->Test()) return 0;
    e->Set(written ? MsgDmUserForms::UserSaved : MsgDmUserForms::UserNotChanged) << u->user.USuser;
    return written;
}

bool DmUserMgr::CheckOpenedFiles(const StrPtr &user, Error *e) {
    const int clients = dm->ClientsWithOpenedFiles(user, e);
    if (e->Test()) return false;
    if (!clients) return true;
    e->Set(MsgDmUserForms::UserHasOpened) << user << StrNum(clients);
    return false;
}

int DmUserMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    StrBuf wanted(formName ? *formName : CallerName());
    DmrUser row;
    if (!dm->GetUser(wanted, row, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << wanted;
        return 0;
    }
    if (!force && StrPtr::SCompare(row.USuser, CallerName())) {
        e->Set(MsgDmUserForms::NotUserDelete) << row.USuser;
        return 0;
    }
    if (!CheckOpenedFiles(row.USuser, e)) return 0;
    dm->DeleteUser(row.USuser, in.forceDelete, e);
    if (e->Test()) return 0;
    name.Set(row.USuser);
    e->Set(MsgDmUserForms::UserDeleted) << row.USuser;
    return 1;
}

void DmUserMgr::ExtraTags(StrDict *reply) {
    if (extraTags & 1) reply->SetVar(StrRef("Type"), StrRef("standard"));
    if (extraTags & 4) reply->SetVar(StrRef("AuthMethod"), StrRef("varnholt"));
    if (extraTags & 2) {
        reply->SetVar(StrRef("extraTag"), 0, StrRef("passwordChange"));
        reply->SetVar(StrRef("extraTagType"), 0, StrRef("date"));
        reply->SetVar(StrRef("passwordChange"), DmvFmtDate(passwordChange));
    }
}

void DmCheckLastGroupMember(Dm *dm, const StrPtr &user, Error *e) {
    DbArray rows(*GetSchemas().group);
    dm->GroupRows(rows, e);
    if (e->Test()) return;
    std::map<std::string, int> members;
    auto key = [](const StrPtr &s) { return std::string(s.Text(), s.Length()); };
    for (int i = 0; i < rows.Count(); i++) members[key(((const DmrGroup *)rows.Get(i))->GRgroup)]++;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrGroup &g = *(const DmrGroup *)rows.Get(i);
        if (StrPtr::SCompare(g.GRuser, user) || members[key(g.GRgroup)] > 1) continue;
        e->Set(MsgDmUserForms::LastGroupMember) << user << g.GRgroup;
        return;
    }
}

int DmUserSources(bool central, bool replica, bool isReplica, Error *e) {
    if (!isReplica) {
        if (central || replica) e->Set(MsgDmUserForms::UsersReplicaOnly);
        return 1;
    }
    if (central && replica) {
        e->Set(MsgDmUserForms::UsersCentralReplica);
        return 0;
    }
    return central ? 1 : replica ? 2 : 3;
}
