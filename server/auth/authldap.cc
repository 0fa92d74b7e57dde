/*
 * Answers login checks and user lookups from LDAP directories, each described by a configuration
 * row. One connection is kept in conn, with the settings it was opened for in connSettings, and
 * GetConn must run before anything that uses it. Check binds as the user and then applies the
 * group filter, and CheckAll tries the rows in turn until one accepts or refuses for good. Lookups
 * bind as the configured search identity or as the user, then fill attribute templates from the
 * entries found. Most failed connects and binds drop the connection, so that the next call starts
 * afresh.
 */
#include "server/auth/authldap.h"

#include <algorithm>

#include "server/auth/msgldap.h"
#include "server/auth/msglogin.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// A higher debug level includes the lower ones: level 3 shows what level 1 shows as well.
bool Debugging(int level) { return Tunables::Get(DT_LDAP) >= level; }

// The template with "%user%" replaced by the value as given.
void ExpandWith(const StrPtr &tmpl, const char *var, const StrPtr &value, StrBuf &out) {
    StrBufDict d;
    d.SetVar(var, value);
    out.Clear();
    StrOps::Expand(out, tmpl, d);
}

// A filter for the user: the name escaped as a filter value.
void UserFilter(const StrPtr &tmpl, const StrPtr &user, StrBuf &out) {
    StrBuf v;
    LdapEscapeFilter(user, v);
    ExpandWith(tmpl, "user", v, out);
}

// Like UserFilter, but escaped by the rules for distinguished names. Those differ from the filter
// rules, so the two helpers cannot stand in for each other.
void UserDn(const StrPtr &tmpl, const StrPtr &user, StrBuf &out) {
    StrBuf v;
    LdapEscapeDn(user, v);
    ExpandWith(tmpl, "user", v, out);
}

// Groups are looked for under their own base when the row has one, otherwise under the base used
// for users.
const StrPtr &GroupBase(const DmrLdap &c) { return c.LDgrpbasedn.IsEmpty() ? c.LDbasedn : c.LDgrpbasedn; }

// Fills an attribute template and trims it. With "%givenName% %sn%" and both values empty, the
// blank between them goes too, so callers can use IsEmpty to see that nothing was found.
void Expanded(const StrPtr &tmpl, StrBufDict &values, StrBuf &out) {
    out.Clear();
    StrOps::Expand(out, tmpl, values);
    out.TrimBlanks();
}

}   // namespace

LdapSettings::LdapSettings(const ServerSettings *s) {
    tls.level = s->Number(SN_LDAP_SSLLEVEL);
    tls.caFile.Set(s->Text(ST_LDAP_CAFILE));
    tls.ciphers.Set(s->Text(ST_LDAP_CIPHERS));
    timeout = s->Number(SN_LDAP_TIMEOUT);
    pageSize = s->Number(SN_LDAP_PAGESIZE);
}

// The numbers in the row are not those of the LDAP protocol, where one level is 1 and subtree is
// 2. Here 2 gives one level, and 1 or any unknown value gives the subtree.
int AuthLdap::LdapScope(int scope) {
    return scope == 0 ? LdapConn::BASE : scope == 2 ? LdapConn::ONELEVEL : LdapConn::SUBTREE;
}

// Takes the realm out of a user name: "CORP\ann" and "ann@CORP" both give ann and CORP. A
// backslash wins over an at sign. A name with neither leaves realm alone, which lets callers put
// the configured default there first.
void AuthLdap::SplitRealm(StrBuf &user, StrBuf &realm) {
    const char *t = user.Text();
    if (const char *b = (const char *)memchr(t, '\\', (size_t)user.Length())) {
        realm.Set(t, (int)(b - t));
        // The rest of the name lies inside user's own buffer, so it is copied out before user is
        // overwritten.
        StrBuf rest(b + 1, user.Length() - (int)(b - t) - 1);
        user.Set(rest);
    } else if (const char *a = (const char *)memchr(t, '@', (size_t)user.Length())) {
        realm.Set(a + 1, user.Length() - (int)(a - t) - 1);
        StrBuf name(t, (int)(a - t));
        user.Set(name);
    }
}

// Accepts three ways of writing a template. "cn" becomes "%cn%", "givenName sn" becomes
// "%givenName% %sn%", and text with a percent sign is taken as a template already. names collects
// the attributes to ask for. An empty template adds no names and stays empty.
void AuthLdap::ParseAttributeTemplate(StrBuf &tmpl, StrBufDict &names) {
    tmpl.TrimBlanks();
    if (tmpl.IsEmpty()) return;
    StrBuf out;
    if (memchr(tmpl.Text(), '%', (size_t)tmpl.Length())) {
        StrBufDict none;
        StrOps::Expand(out, tmpl, none, &names);
    } else if (memchr(tmpl.Text(), ' ', (size_t)tmpl.Length())) {
        StrBuf buf;
        char *words[32];
        const int n = StrOps::Words(buf, tmpl, words, 32);
        for (int i = 0; i < n; i++) {
            if (i) out << " ";
            out << "%" << words[i] << "%";
            names.SetVar(words[i], StrRef(""));
        }
    } else {
        out << "%" << tmpl << "%";
        names.SetVar(tmpl, StrRef(""));
    }
    tmpl.Set(out);
}

// Appends the names used in tmpl and, as a side effect, rewrites tmpl into its percent form.
// GetUsers needs both results.
void AuthLdap::AttributeNames(StrBuf &tmpl, StrArray &names) {
    StrBufDict d;
    ParseAttributeTemplate(tmpl, d);
    for (int i = 0; i < d.GetCount(); i++) names.Put(d.NameAt(i));
}

// Builds an unbound connection for the row; binding is left to the caller. An object whose
// constructor reported an error is thrown away, so a null result is the sign of failure.
std::unique_ptr<LdapConn> AuthLdap::MakeConn(const DmrLdap &conf, Error *e) {
    const int enc = conf.LDssl == 1 || conf.LDssl == 2 ? conf.LDssl : 0;
    std::unique_ptr<LdapConn> c;
    if (conf.LDtype == LDB_SASL)
        c = std::make_unique<LdapConnSasl>(conf.LDhost, conf.LDport, enc, settings.timeout, settings.pageSize,
                                           settings.tls, e);
    else
        c = std::make_unique<LdapConnSimple>(conf.LDhost, conf.LDport, enc, settings.timeout, settings.pageSize,
                                             settings.tls, e);
    if (e->Test()) c.reset();
    return c;
}

// Returns the kept connection when it fits the row, otherwise replaces it. A replacement destroys
// the old object, so a pointer from an earlier call must not be used after this one.
LdapConn *AuthLdap::GetConn(const DmrLdap &conf, Error *e) {
    DmrLdap same(connSettings);
    // The new settings are laid over a copy of the old ones, so Differs sees just the fields that
    // CopySettings copies. Other fields of the row may change without costing a reconnect.
    DmrLdap::CopySettings(same, conf);
    if (conn && !DmrLdap::Differs(same, connSettings)) {
        if (Debugging(3)) DebugPrintf("AuthLdap::GetConn reusing connection\n");
        return conn.get();
    }
    conn.reset();
    // Recorded before the connect is known to work. That is harmless, because after a failure conn
    // is null and the reuse test above looks at conn first.
    connSettings = conf;
    if (Debugging(3)) DebugPrintf("AuthLdap::GetConn creating new connection\n");
    conn = MakeConn(conf, e);
    return conn.get();
}

void AuthLdap::DropConn() { conn.reset(); }

// Binds as the identity the row gives for searching, or does nothing when c is already bound as
// it. Zero means bound. For SASL the realm is set first, since the bind takes it from the
// connection.
int AuthLdap::BindSearchIdentity(LdapConn *c, const DmrLdap &conf, Error *e) {
    StrBuf identity(conf.LDbinddn);
    if (conf.LDtype == LDB_SASL) {
        c->realm.Set(conf.LDrealm);
        if (conf.LDoptions & LDO_REALM_IN_USER) SplitRealm(identity, c->realm);
    }
    StrBuf password;
    DmLdapUnscramblePassword(conf.LDname, conf.LDbindpass, password);
    if (c->BoundAs(identity, password)) {
        if (Debugging(3)) DebugPrintf("AuthLdap::BindCheck already bound as '%s'\n", identity.Text());
        return 0;
    }
    if (Debugging(3)) DebugPrintf("AuthLdap::BindCheck bind needed for '%s'\n", identity.Text());
    const int rc = c->Bind(identity, password, e);
    for (int i = 0; i < password.Length(); i++) password.Text()[i] = 0;
    if (Debugging(3)) DebugPrintf("AuthLdap::Bind2 %s (binddn)\n", rc ? "fail" : "success");
    return rc;
}

// Callers must have called GetConn. They test for nonzero, so a missing connection and a failed
// bind look the same to them.
int AuthLdap::Bind2(const DmrLdap &conf, Error *e) {
    if (!conn) return -1;
    return BindSearchIdentity(conn.get(), conf, e);
}

// Returns 1 when the connection or the search bind failed. When the search ran but found nobody it
// still returns 0, with dn empty and e set, so callers have to test dn as well.
int AuthLdap::SearchDN(const DmrLdap &conf, const StrPtr &filter, StrBuf &dn, Error *e) {
    // A connection of its own, so that the current one keeps its identity.
    dn.Clear();
    std::unique_ptr<LdapConn> fresh = MakeConn(conf, e);
    if (!fresh || BindSearchIdentity(fresh.get(), conf, e)) return 1;
    if (!fresh->GetDN(conf.LDbasedn, filter, LdapScope(conf.LDscope), dn, e) && !e->Test())
        e->Set(MsgLdap::UserNotFound) << filter << conf.LDbasedn;
    return 0;
}

// Proves the password by binding as the user. SOFT lets CheckAll try the next directory and HARD
// makes it stop. GetUserAttributes relies on OK being zero.
int AuthLdap::Bind(const DmrLdap &conf, const StrPtr &user, const StrPtr &password, Error *e) {
    LdapConn *c = conn.get();
    if (!c) return SOFT;
    // Many directory servers answer a simple bind with a name and an empty password by granting an
    // anonymous session. Passed on, that would look like a correct password.
    if (password.IsEmpty()) {
        e->Set(MsgLogin::LdapEmptyPassword);
        return SOFT;
    }
    int result = SOFT;
    switch (conf.LDtype) {
    case LDB_SIMPLE: {
        StrBuf dn;
        UserDn(conf.LDpattern, user, dn);
        // BoundAs spares a second bind when the connection already holds this very identity and
        // password.
        result = c->BoundAs(dn, password) || !c->Bind(dn, password, e) ? OK : SOFT;
        break;
    }
    case LDB_SEARCH: {
        StrBuf filter, dn;
        UserFilter(conf.LDfilter, user, filter);
        if (SearchDN(conf, filter, dn, e)) {
            if (Debugging(3)) DebugPrintf("AuthLdap::Bind soft fail (binddn)\n");
            return SOFT;
        }
        if (dn.IsEmpty()) {
            if (Debugging(3)) DebugPrintf("AuthLdap::Bind soft fail (getdn)\n");
            return SOFT;
        }
        // The search has shown that the user exists in this directory, so a refused password is
        // final. In the other two types a failed bind stays SOFT.
        if (!c->BoundAs(dn, password) && c->Bind(dn, password, e)) {
            if (Debugging(3)) DebugPrintf("AuthLdap::Bind hard fail for '%s'\n", user.Text());
            return HARD;
        }
        result = OK;
        break;
    }
    case LDB_SASL: {
        // A copy, because SplitRealm may shorten the name and user has to stay as the caller gave
        // it.
        StrBuf identity(user);
        c->realm.Set(conf.LDrealm);
        if (conf.LDoptions & LDO_REALM_IN_USER) SplitRealm(identity, c->realm);
        result = c->BoundAs(identity, password) || !c->Bind(identity, password, e) ? OK : SOFT;
        break;
    }
    default: return SOFT;
    }
    if (Debugging(3)) DebugPrintf("AuthLdap::Bind %s for '%s'\n", result == OK ? "success" : "soft fail", user.Text());
    return result;
}

int AuthLdap::Check(const DmrLdap &conf, const StrPtr &user, const StrPtr *password, Error *e) {
    // A null password asks whether the user exists, which takes a search and therefore a filter.
    // It is not the same as an empty password, which Bind refuses.
    if (!password && conf.LDfilter.IsEmpty()) {
        e->Set(MsgLdap::SearchDetailsMissing);
        return SOFT;
    }
    LdapConn *c = GetConn(conf, e);
    if (!c) {
        DropConn();
        return SOFT;
    }
    if (password) {
        const int r = Bind(conf, user, *password, e);
        if (r != OK) {
            DropConn();
            return r;
        }
    } else {
        StrBuf filter, dn;
        UserFilter(conf.LDfilter, user, filter);
        if (SearchDN(conf, filter, dn, e) || dn.IsEmpty()) return SOFT;
    }
    if (!conf.LDgrpfilter.IsEmpty()) {
        StrBuf filter;
        // The group filter gets the login name and not the DN found by the search. One matching
        // group is enough; no match, or a failed search, is HARD even though the password was
        // right.
        UserFilter(conf.LDgrpfilter, user, filter);
        const int n = conn->CountSearch(GroupBase(conf), filter, LdapScope(conf.LDgrpscope), e);
        if (e->Test()) return HARD;
        if (!n) {
            e->Set(MsgLdap::GroupSearchEmpty) << filter << GroupBase(conf);
            return HARD;
        }
    }
    return OK;
}

// Returns the row that accepted the user; it belongs to list, so list must outlive the result. A
// null result has two forms: after a HARD refusal e holds the reason, and after SOFT failures
// alone e is clear.
const DmrLdap *AuthLdap::CheckAll(DmLdapList &list, const StrPtr &user, const StrPtr *password, const FailureFn &failed,
                                  Error *e) {
    for (int i = 0; i < list.Count(); i++) {
        const DmrLdap &conf = *list.Get(i);
        const int r = Check(conf, user, password, e);
        if (Debugging(1)) {
            Error m;
            if (e->GetSeverity() >= E_WARN) m.Set(MsgLdap::CheckFailed) << user << conf.LDname;
            else m.Set(MsgLdap::CheckSucceeded) << user << conf.LDname;
            StrBuf line, why;
            m.Fmt(line, 0);
            DebugPrintf("AuthLdap::CheckAll %s\n", line.Text());
            if (r != OK) {
                e->Fmt(why, Error::EF_NEWLINE | Error::EF_INDENT);
                DebugPrintf("%s", why.Text());
            }
        }
        if (r == OK) return &conf;
        // Called before e is cleared, as this is the last chance to see why a directory said no.
        if (failed) failed(conf, *e);
        if (r == HARD) return nullptr;
        e->Clear();
    }
    return nullptr;
}

// Searches as the configured identity, not as a user. A return of 0 can mean no members or a
// failure, so e has to be tested.
int AuthLdap::GroupMembers(const DmrLdap &conf, StrArray &values, const StrPtr &filter, const StrPtr &attr, Error *e) {
    if (!GetConn(conf, e) || Bind2(conf, e)) {
        DropConn();
        return 0;
    }
    return conn->GroupMemberSearch(values, GroupBase(conf), filter, LdapScope(conf.LDgrpscope), attr, e);
}

int AuthLdap::GetUsers(const DmrLdap &conf, StrBufDict &results, Error *e) {
    if (!GetConn(conf, e) || Bind2(conf, e)) {
        DropConn();
        return 0;
    }
    StrBuf filter;
    // The star goes in unescaped, which is why UserFilter is not used: here it must act as a
    // wildcard that matches every user.
    ExpandWith(conf.LDfilter, "user", StrRef("*"), filter);
    if (filter.IsEmpty() || conf.LDbasedn.IsEmpty()) {
        e->Set(MsgLdap::SearchDetailsMissing);
        return 0;
    }
    StrBuf uid(conf.LDattruid), name(conf.LDattrname), email(conf.LDattremail);
    StrArray names;
    AttributeNames(uid, names);
    AttributeNames(name, names);
    AttributeNames(email, names);
    names.Sort(false);
    StrArray unique;
    // The three templates may share attributes. Sorting puts equal names side by side, so
    // comparing each with the one before it is enough to ask for each once.
    for (int i = 0; i < names.Count(); i++)
        if (!i || *names.Get(i) != *names.Get(i - 1)) unique.Put(*names.Get(i));
    if (uid.IsEmpty()) {
        e->Set(MsgLdap::AttributesMissing);
        return 0;
    }
    StrBufDict found;
    const int n = conn->UsersSearch(found, conf.LDbasedn, filter, LdapScope(conf.LDscope), unique, e);
    if (e->Test()) return 0;
    int k = 0;
    for (int i = 0; i < n; i++) {
        StrBufDict values;
        for (int j = 0; j < unique.Count(); j++) {
            StrBuf var;
            // Results come back in one flat dictionary, keyed by attribute name and entry number:
            // mail of entry 3 is under "mail3". An attribute the entry lacks is filled in as
            // empty.
            var << *unique.Get(j) << i;
            const StrPtr *v = found.GetVar(var);
            values.SetVar(*unique.Get(j), v ? *v : StrRef(""));
        }
        StrBuf user;
        Expanded(uid, values, user);
        if (conf.LDoptions & LDO_DOWNCASE) StrOps::Lower(user);
        // An entry without a user name is passed over. k advances for kept users alone, so if the
        // second of three is dropped the results are numbered 0 and 1 without a gap.
        if (user.IsEmpty()) continue;
        if (!conf.LDgrpfilter.IsEmpty()) {
            StrBuf gf;
            UserFilter(conf.LDgrpfilter, user, gf);
            // This is one more search for every user found, so a group filter makes large listings
            // slower.
            if (!conn->CountSearch(GroupBase(conf), gf, LdapScope(conf.LDgrpscope), e)) {
                if (e->Test()) return 0;
                continue;
            }
        }
        StrBuf full, mail;
        Expanded(name, values, full);
        Expanded(email, values, mail);
        results.SetVar("user", k, user);
        // Name and email are optional: for a user without them the variable is not set at all.
        if (!full.IsEmpty()) results.SetVar("name", k, full);
        if (!mail.IsEmpty()) results.SetVar("email", k, mail);
        ++k;
    }
    return k;
}

// tmpl is the template on entry and the filled-in text on return. It is replaced only by a value
// that is not empty, so a return of 0 with tmpl unchanged means that the attributes were there but
// blank.
int AuthLdap::GetDNAttribute(const DmrLdap &conf, const StrPtr &dn, StrBuf &tmpl, Error *e) {
    StrBuf t(tmpl);
    StrBufDict names;
    ParseAttributeTemplate(t, names);
    if (!GetConn(conf, e) || Bind2(conf, e)) {
        DropConn();
        return 1;
    }
    if (!conn->GetAttributes(dn, names, e)) {
        if (!e->Test()) e->Set(MsgLdapUnnumbered::NoAttributesFound);
        return 1;
    }
    StrBuf v;
    Expanded(t, names, v);
    if (!v.IsEmpty()) tmpl.Set(v);
    return 0;
}

int AuthLdap::GetUserAttributes(const DmrLdap &conf, const StrPtr &user, const StrPtr &password, StrBuf &name,
                                StrBuf &email, Error *e) {
    name.Clear();
    email.Clear();
    // A SASL identity is not a DN, so the entry has to be searched for, and that needs a filter
    // and a base.
    if (conf.LDtype == LDB_SASL && (conf.LDfilter.IsEmpty() || conf.LDbasedn.IsEmpty())) {
        e->Set(MsgLdap::SearchDetailsMissing);
        return 1;
    }
    StrBuf nameT(conf.LDattrname), emailT(conf.LDattremail);
    // Both templates collect into one dictionary, so a single request fetches everything.
    // GetAttributes then puts the values under the same names, and the two expansions below read
    // them from there.
    StrBufDict names;
    ParseAttributeTemplate(nameT, names);
    ParseAttributeTemplate(emailT, names);
    if (!names.GetCount()) {
        e->Set(MsgLdap::AttributesMissing);
        return 1;
    }
    if (!GetConn(conf, e)) {
        DropConn();
        return 1;
    }
    if (const int r = Bind(conf, user, password, e)) {
        DropConn();
        return r;
    }
    // For the other types the identity just bound is the user's DN, so no search is needed. SASL
    // replaces it with the DN found below.
    StrBuf dn(conn->BoundIdentity());
    if (conf.LDtype == LDB_SASL) {
        StrBuf filter;
        UserFilter(conf.LDfilter, user, filter);
        if (!conn->GetDN(conf.LDbasedn, filter, LdapScope(conf.LDscope), dn, e)) {
            if (!e->Test()) e->Set(MsgLdap::UserNotFound) << filter << conf.LDbasedn;
            return 1;
        }
    }
    if (!conn->GetAttributes(dn, names, e)) {
        if (!e->Test()) e->Set(MsgLdapUnnumbered::NoAttributesFound);
        return 1;
    }
    Expanded(nameT, names, name);
    Expanded(emailT, names, email);
    return 0;
}

// Builds the list in the configured order just to count it. The list is local, so no row of it
// outlives the call.
int AuthLdapCountActive(Dm *dm, const ServerSettings *s, Error *e) {
    DmLdapList list(dm, &s->LdapOrder(), true, e);
    return list.Count();
}
