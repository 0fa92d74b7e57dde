// Users (db.user, db.user.rp), login tickets (db.ticket, db.ticket.rp) and
// the trigger table (db.trigger). The Dm operations are declared in
// dm/dm.h. User types (UStype): 0 standard, 1 service, 2 operator;
// authentication (USauth): low four bits 0 the server's own password
// check, 1 "ldap", bit 0x10 a second factor.
#pragma once

#include "schema/dbpipeselect.h"
#include "support/strbuf.h"

enum DmUserType { UT_STANDARD = 0, UT_SERVICE = 1, UT_OPERATOR = 2 };
enum DmUserAuth { UA_PASSWORD = 0, UA_LDAP = 1, UA_METHOD_MASK = 0xf, UA_SECOND_FACTOR = 0x10 };

// Accepts the db.user row whose USuser equals the held name ignoring case.
class DmaUserCSelector : public DbPipeSelector {
public:
    explicit DmaUserCSelector(const StrPtr &user) : name(user) {}
    int Select(const void *row) override;

private:
    StrBuf name;
};
