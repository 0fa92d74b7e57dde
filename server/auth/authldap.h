// AuthLdap: checks users against the server's LDAP configurations and
// reads user and group data out of the directories. It owns at most one
// connection, reused while the configuration's settings stay the same.
//
// User names reach directories only escaped: as RFC 4515 values in
// filters and as RFC 4514 values in DNs. A user bind with an empty
// password is never sent.
#pragma once

#include <functional>
#include <memory>

#include "dm/ident/dmldap.h"
#include "schema/dmrrows.h"
#include "server/auth/ldapconn.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class ServerSettings;

// The server settings a directory connection takes.
struct LdapSettings {
    LdapTlsOptions tls;
    int timeout = 30;
    int pageSize = 0;
    explicit LdapSettings(const ServerSettings *s);
    LdapSettings() = default;
};

class AuthLdap {
public:
    // Results of Check and Bind.
    enum { OK = 0, SOFT = 1, HARD = 2 };

    explicit AuthLdap(const LdapSettings &s) : settings(s) {}

    // The connection for the configuration, made anew when its settings
    // differ from the current one's (null on failure, reported in e).
    LdapConn *GetConn(const DmrLdap &conf, Error *e);
    void DropConn();
    LdapConn *Conn() { return conn.get(); }

    // Binds the current connection as the search identity; 0 on success.
    int Bind2(const DmrLdap &conf, Error *e);
    // The user's own bind: OK, SOFT (try the next configuration) or HARD.
    int Bind(const DmrLdap &conf, const StrPtr &user, const StrPtr &password, Error *e);
    // One configuration; without a password only authorization.
    int Check(const DmrLdap &conf, const StrPtr &user, const StrPtr *password, Error *e);
    // Each configuration in order; the one that accepted the user, or null.
    // Every failed configuration is told to the event function.
    using FailureFn = std::function<void(const DmrLdap &conf, const Error &why)>;
    const DmrLdap *CheckAll(DmLdapList &list, const StrPtr &user, const StrPtr *password, const FailureFn &failed,
                            Error *e);

    // Directory data.
    int GroupMembers(const DmrLdap &conf, StrArray &values, const StrPtr &filter, const StrPtr &attr, Error *e);
    // results: "user", "name", "email" followed by the number from 0.
    int GetUsers(const DmrLdap &conf, StrBufDict &results, Error *e);
    // The template expanded over the attributes of the entry dn.
    int GetDNAttribute(const DmrLdap &conf, const StrPtr &dn, StrBuf &tmpl, Error *e);
    // After a successful check: the user's full name and e-mail address
    // (each left empty when the directory gives none).
    int GetUserAttributes(const DmrLdap &conf, const StrPtr &user, const StrPtr &password, StrBuf &name, StrBuf &email,
                          Error *e);

    // A configuration's scope as the library's.
    static int LdapScope(int scope);
    // "realm\user" or "user@realm" split; unchanged otherwise.
    static void SplitRealm(StrBuf &user, StrBuf &realm);
    // Normalises an attribute template ("a b" is "%a% %b%", "a" is "%a%")
    // and collects the attribute names it uses.
    static void ParseAttributeTemplate(StrBuf &tmpl, StrBufDict &names);
    static void AttributeNames(StrBuf &tmpl, StrArray &names);

private:
    std::unique_ptr<LdapConn> MakeConn(const DmrLdap &conf, Error *e);
    int BindSearchIdentity(LdapConn *c, const DmrLdap &conf, Error *e);
    // 0 when the search ran (dn empty when not exactly one entry matched),
    // 1 when its bind failed.
    int SearchDN(const DmrLdap &conf, const StrPtr &filter, StrBuf &dn, Error *e);

    LdapSettings settings;
    std::unique_ptr<LdapConn> conn;
    DmrLdap connSettings;
};

// The number of active configurations ("auth.ldap.order.N" naming rows).
class Dm;
int AuthLdapCountActive(Dm *dm, const ServerSettings *s, Error *e);
