// LdapConn: one connection to one directory server for one LDAP
// configuration, over OpenLDAP's client library and Cyrus SASL: open it
// with the server's TLS policy, bind as a DN (simple) or as a user name
// (SASL), and run the searches authentication and synchronisation need,
// each as one synchronous search or as a walk over pages (RFC 2696).
//
// TLS options are set on the connection's own handle with a context of its
// own, so connections made for different settings, or on other threads,
// never see each other's options.
#pragma once

#include <memory>

#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"
#include "support/strdict.h"

struct ldap;

struct LdapTlsOptions {
    // 0: no certificate check; 1: check, go on when it fails; 2: a valid
    // certificate is required.
    int level = 2;
    StrBuf caFile;
    StrBuf ciphers;
};

class LdapConn {
public:
    enum Encryption { NONE = 0, SSL = 1, TLS = 2 };
    // Library scopes.
    enum Scope { BASE = 0, ONELEVEL = 1, SUBTREE = 2 };

    // Failures are in e; such an object is only good for destruction.
    LdapConn(const StrPtr &host, int port, int encryption, int timeout, int pageSize, const LdapTlsOptions &tls,
             Error *e);
    virtual ~LdapConn();
    LdapConn(const LdapConn &) = delete;
    LdapConn &operator=(const LdapConn &) = delete;

    // 0 on success, else the LDAP result code (and a message in e).
    virtual int Bind(const StrPtr &identity, const StrPtr &password, Error *e) = 0;

    // Whether the last successful bind was as this identity with this
    // password (the password compared by digest).
    bool BoundAs(const StrPtr &identity, const StrPtr &password) const;
    const StrPtr &BoundIdentity() const { return boundIdentity; }

    // The DN of the single entry found over all pages, or false (no error)
    // when none or several match.
    bool GetDN(const StrPtr &base, const StrPtr &filter, int scope, StrBuf &dn, Error *e);
    int CountSearch(const StrPtr &base, const StrPtr &filter, int scope, Error *e);
    // Appends every value of the attribute (name ignoring ASCII case) of
    // every entry found; the count of values afterwards.
    int GroupMemberSearch(StrArray &values, const StrPtr &base, const StrPtr &filter, int scope, const StrPtr &attr,
                          Error *e);
    // Fills each variable of attrs (its name is an attribute name) with the
    // first value of that attribute of the entry dn; how many it filled.
    int GetAttributes(const StrPtr &dn, StrBufDict &attrs, Error *e);
    // For every entry with at least one wanted attribute, numbered from 0:
    // results[name + number] = the first value. The count numbered.
    int UsersSearch(StrBufDict &results, const StrPtr &base, const StrPtr &filter, int scope, const StrArray &names,
                    Error *e);

    // The realm of the next SASL bind (empty: none).
    StrBuf realm;
    // Search requests sent so far (paged: one per page).
    int Requests() const { return requests; }

protected:
    void Bound(const StrPtr &identity, const StrPtr &password);
    void Unbound();

    ldap *ld = nullptr;

private:
    struct Page;
    // Walks every entry of a search (one request, or one per page); visit
    // returns false to stop. False when a request failed (reported in e).
    template <class Visit>
    bool Walk(const char *what, const StrPtr &base, const StrPtr &filter, int scope, Visit visit, Error *e);

    int timeout = 0;
    int pageSize = 0;
    int requests = 0;
    StrBuf boundIdentity;
    StrBuf boundDigest;
};

class LdapConnSimple : public LdapConn {
public:
    using LdapConn::LdapConn;
    int Bind(const StrPtr &dn, const StrPtr &password, Error *e) override;
};

class LdapConnSasl : public LdapConn {
public:
    using LdapConn::LdapConn;
    int Bind(const StrPtr &user, const StrPtr &password, Error *e) override;
};

// The directory's TLS implementation ("GnuTLS", "OpenSSL", ...).
const char *LdapTlsPackage();
// The cipher setting handed to the library: the configured suites or the
// package's default, with OpenSSL's exclusions of weak suites.
void LdapCipherString(const char *package, const StrPtr &configured, StrBuf &out);

// RFC 4515: "*", "(", ")", "\" and NUL as "\xx".
void LdapEscapeFilter(const StrPtr &value, StrBuf &out);
// RFC 4514: the DN specials, a leading "#" or blank, a trailing blank.
void LdapEscapeDn(const StrPtr &value, StrBuf &out);
