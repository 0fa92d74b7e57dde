// The group form: one db.group row per name in the group (its GRtype the
// bits of all the name's roles: 1 user, 2 subgroup, 4 owner; the group's
// limits repeated on every row) and, for LDAP synchronisation, one
// db.groupx row.
#pragma once

#include "db/dbarray.h"
#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"

class EntityLocks;

class GroupSpecData : public SpecData {
public:
    GroupSpecData();
    ~GroupSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    StrBuf group;
    // MaxResults, MaxScanRows, MaxLockTime, MaxOpenFiles, Timeout,
    // PasswordTimeout.
    int limits[6] = {0, 0, 0, 0, 43200, 0};
    DmrGroupX groupx;
    DbArray rows;   // loaded rows, or one row per entry of an edited form
    bool showPasswordTimeout = true;
    bool passwordTimeoutGiven = false;
};

struct DmGroupMgrInputs {
    int state = 0;                      // bit 1 owner mode (-a), bit 2 add only (-A)
    bool showPasswordTimeout = false;   // API level above 67
    bool forceDelete = false;           // -F
    EntityLocks *locks = nullptr;       // "groups" name locks; may be null
};

class GroupMgr : public DmSpecMgr {
public:
    GroupMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, const DmGroupMgrInputs &in, Error *e);
    ~GroupMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;

    // The command's user has an owner row in the group itself (a
    // subgroup's ownership does not count).
    bool IsOwner(const StrPtr &group, Error *e);
    int GroupExists(const StrPtr &group, Error *e);

private:
    bool CheckModes(const StrPtr &group, Error *e);

    DmGroupMgrInputs in;
};

// Rows sorted by name become one row per name, its GRtype the union.
void MergeGroupRows(const DbArray &sorted, DbArray &merged);
