// Groups (db.group, one row per member; db.groupx, a group's LDAP
// binding). GRtype bits: 1 the member is a user, 2 a subgroup, 4 an owner.
// A group's limits are repeated on every row of the group. The Dm
// operations are declared in dm/dm.h.
#pragma once

#include "schema/dbpipeselect.h"

enum DmGroupType { GT_USER = 1, GT_SUBGROUP = 2, GT_OWNER = 4 };

// db.group rows naming a user member.
class DmaGroupTypeUser : public DbPipeSelector {
public:
    int Select(const void *row) override;
};

// db.group rows naming a subgroup.
class DmaGroupTypeSubgroup : public DbPipeSelector {
public:
    int Select(const void *row) override;
};

// db.groupx rows bound to an LDAP configuration.
class DmaGroupXLdapConf : public DbPipeSelector {
public:
    int Select(const void *row) override;
};
