// The data side of three administrative sub-commands. Each object collects
// its whole work list in its constructor, under read locks it releases
// before returning; the command then takes the entries one at a time and
// writes each itself (so the list is a snapshot).
//
//   SpecDepotScan   the forms of one kind that have no revision in the spec
//                   depot yet ("admin updatespecdepot");
//   LdapUserSwitch  the users to move to LDAP authentication, every super
//                   user staying on the server's own ("admin setldapusers");
//   PasswordReset   the users whose stored password must be replaced at
//                   their next login ("admin resetpassword").
#pragma once

#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;

// Writes a new user with super rights from any host (the first user of a
// new server, "-xn").
void DmAddSuperUser(Dm *dm, const StrPtr &name, Error *e);

class SpecDepotScan {
public:
    // table and letter: a row of the spec kind table; depot: the spec
    // depot's row.
    SpecDepotScan(Dm *dm, int table, char letter, const DmrDepot &depot, Error *e);

    // The depot path of one form of the kind.
    void SpecPath(StrBuf &out, const StrPtr &name) const;
    // The next name to archive, or null at the end.
    const StrPtr *Next() { return next < names.size() ? &names[next++] : nullptr; }
    // "%depotFile% - created".
    void ReportCreated(const StrPtr &name, Error *e) const;

private:
    void Collect(Dm *dm, Error *e);

    int table;
    char letter;
    DmrDepot depot;
    std::vector<StrBuf> names;
    size_t next = 0;
};

class LdapUserSwitch {
public:
    // extra: protections rows given by the command, before the table's.
    LdapUserSwitch(Dm *dm, const std::vector<DmrProtect> &extra, Error *e);

    // The next user to switch (its method already LDAP), or null.
    DmrUser *Next() { return next < users.size() ? &users[next++] : nullptr; }
    // "%user% - now authenticates against LDAP".
    static void Report(const DmrUser &row, Error *e);

private:
    std::vector<DmrUser> users;
    size_t next = 0;
};

class PasswordReset {
public:
    // user null: every user.
    PasswordReset(Dm *dm, const StrPtr *user, Error *e);

    // The next user whose password expires now, or null.
    DmrUser *Next() { return next < users.size() ? &users[next++] : nullptr; }
    // "%user% - must reset password".
    static void Report(const DmrUser &row, Error *e);

private:
    std::vector<DmrUser> users;
    size_t next = 0;
};
