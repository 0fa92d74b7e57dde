// The user form: one db.user row and the user's db.review rows (its
// Reviews lines). Passwords are never shown: the form carries "******"
// for a stored one, and a new value is stored as its digest scrambled
// under the user name.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"

class UserSpecData : public SpecData {
public:
    UserSpecData(bool force, bool passwdOnly, int defaultAuth);
    ~UserSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrUser user;
    DbArray reviews;   // db.review rows in form order
    bool force, passwdOnly;
    int defaultAuth;
    bool showPasswordChange = true;
    // The Password value as the form carried it: empty, "******" or a
    // new one (already stored as its scrambled digest in user).
    enum { PW_NONE, PW_KEEP, PW_NEW } given = PW_NONE;
};

// What the request side tells the manager about the command.
struct DmUserMgrInputs {
    bool canSetPassword = true;        // protocol level above 4
    bool passwdOnly = false;           // passwords only through "passwd"
    bool forceDelete = false;          // -F
    bool showPasswordChange = false;   // API level above 67
    int defaultAuth = 0;               // "auth.default.method"
};

class DmUserMgr : public DmSpecMgr {
public:
    DmUserMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, const DmUserMgrInputs &in, Error *e);
    ~DmUserMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    void ExtraTags(StrDict *reply) override;
    bool ViewOnly() override { return otherUser; }

    // True when no client holds files the user opened; else the count
    // is reported (info) and false.
    bool CheckOpenedFiles(const StrPtr &user, Error *e);

private:
    const StrPtr &CallerName() const;

    DmUserMgrInputs in;
    bool otherUser = false;
    int extraTags = 0;   // 1 standard type, 4 default method, 2 password change date
    int passwordChange = 0;
};

// Each review path must lie under prefix ("Path ... is not under ...").
void CheckReviewPaths(const StrPtr &prefix, const DbArray &reviews, Error *e);

// Fails when removing the user would leave one of its groups without
// rows ("... is the last member of group ...").
void DmCheckLastGroupMember(Dm *dm, const StrPtr &user, Error *e);

// The user tables a listing reads: bit 1 db.user, bit 2 db.user.rp. A
// replica reads both unless told -c (central) or -r (replica); elsewhere
// neither option is allowed.
int DmUserSources(bool central, bool replica, bool isReplica, Error *e);
