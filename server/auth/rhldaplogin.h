// The LDAP paths of login: a user whose authentication method is LDAP is
// checked against the directories in use ("auth.ldap.order.N"), and a
// single sign-on is authorized by them.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Rh;
struct DmrUser;

// "No LDAP configurations found." when none is in use.
void RhRequireLdapConfigs(Rh *rh, Error *e);

// Checks the user against the configurations in use: with the client's
// scrambled password (text), or without one only authorization. update:
// the row is new, so the accepting configuration may fold its name and
// fill its full name and e-mail address. A failure is "Authentication
// failed." (the reasons go to the log and the auth events), counted
// against a known user (the caller holds the user's password turn).
void RhLdapLogin(Rh *rh, DmrUser &row, const StrPtr *text, bool update, bool known, Error *e);
