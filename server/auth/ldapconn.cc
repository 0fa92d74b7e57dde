/*
 * Opens an OpenLDAP handle, sets its TLS and timeout options, binds it, and runs searches whose
 * entries are handed to small callbacks. The handle ld is the shared state: it is null when it
 * could not be created, and binds and searches then give up at once. A bind must succeed before
 * Bound records who is logged in, and each new bind forgets the previous identity first. The
 * search methods all go through Walk, which hides paging and owns the result messages, so
 * callbacks copy what they want to keep. Failures during a search are told through the Error
 * object, since the search methods ignore Walk's own return value.
 */
#include "server/auth/ldapconn.h"

#include <sasl/sasl.h>
#include <sys/time.h>

#include <cstring>

#include <ldap.h>

#include "server/auth/msgldap.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

bool Debugging(int level) { return Tunables::Get(DT_LDAP) >= level; }

// The length is compared first, so a mere prefix never matches: "mail" against "mailbox" fails at
// 4 against 7. It also keeps strncasecmp within both texts.
bool SameIgnoringCase(const char *a, const StrPtr &b) {
    return strlen(a) == (size_t)b.Length() && !strncasecmp(a, b.Text(), (size_t)b.Length());
}

// A digest of a password, so that the connection keeps no password.
void PasswordDigest(const StrPtr &password, StrBuf &out) {
    // The fixed prefix makes the result differ from a plain SHA-256 of the password. Equal
    // passwords give equal hex text, which is what BoundAs relies on.
    Sha256 d;
    d.Update(StrRef("ldap-bind:"));
    d.Update(password);
    unsigned char bytes[Sha256::Size];
    d.Final(bytes);
    out.Clear();
    Sha256::FmtHex(bytes, out);
}

// The owned text of a library result, freed with the library's allocator.
struct LdapText {
    char *p = nullptr;
    ~LdapText() {
        if (p) ldap_memfree(p);
    }
};

// The answers SaslInteract gives. The pointers are borrowed from the text buffers of
// LdapConnSasl::Bind and must stay valid until the library's bind call returns; realm may be null.
struct SaslDefaults {
    const char *user;
    const char *password;
    const char *realm;
};

// Called back by the library during a SASL bind with a list of questions ended by
// SASL_CB_LIST_END. Each gets an answer in place; nobody is prompted. Questions without a case of
// their own keep the default the library offered.
int SaslInteract(LDAP *, unsigned, void *defaults, void *list) {
    if (!defaults) return LDAP_PARAM_ERROR;
    const SaslDefaults *d = (const SaslDefaults *)defaults;
    for (sasl_interact_t *in = (sasl_interact_t *)list; in->id != SASL_CB_LIST_END; ++in) {
        const char *answer = (const char *)in->defresult;
        switch (in->id) {
        case SASL_CB_AUTHNAME: answer = d->user; break;
        case SASL_CB_PASS: answer = d->password; break;
        case SASL_CB_GETREALM: answer = d->realm; break;
        case SASL_CB_USER:
        case SASL_CB_ECHOPROMPT:
        case SASL_CB_NOECHOPROMPT: break;
        default:
            if (Debugging(2)) DebugPrintf("LdapConn::LdapSaslInteract: Unknown interaction: 0x%lX\n", in->id);
        }
        // A null answer, such as an unset realm, becomes empty text, because strlen below cannot
        // take null.
        if (!answer) answer = "";
        in->result = answer;
        in->len = (unsigned)strlen(answer);
    }
    return 0;
}

}   // namespace

const char *LdapTlsPackage() {
    // The library is asked once, by the first caller, and later calls return the same pointer. The
    // name lives in a static buffer, so it stays valid after the library's text is freed. If the
    // option can't be read the result is an empty text, not null.
    static const char *package = [] {
        char *p = nullptr;
        static char name[32] = "";
        if (ldap_get_option(nullptr, LDAP_OPT_X_TLS_PACKAGE, &p) == LDAP_OPT_SUCCESS && p) {
            snprintf(name, sizeof(name), "%s", p);
            ldap_memfree(p);
        }
        return (const char *)name;
    }();
    return package;
}

// With OpenSSL a configured "HIGH" becomes "HIGH:!MEDIUM:!LOW:..." and an empty setting
// "DEFAULT:!MEDIUM:!LOW:...". Any other package name, an empty one included, gets the configured
// text unchanged, or "NORMAL".
void LdapCipherString(const char *package, const StrPtr &configured, StrBuf &out) {
    out.Clear();
    if (!strcmp(package, "OpenSSL")) {
        // OpenSSL's cipher lists: the weak suites excluded whatever was asked.
        out << (configured.IsEmpty() ? StrRef("DEFAULT") : StrRef(configured))
            << ":!MEDIUM:!LOW:!EXPORT:!SEED:!aNULL:!eNULL:!NULL:!RC4";
        return;
    }
    // GnuTLS takes priority strings, whose "NORMAL" already leaves the weak
    // suites out; OpenSSL's syntax would fail every handshake.
    out << (configured.IsEmpty() ? StrRef("NORMAL") : StrRef(configured));
}

// Appends to out without clearing it, so a filter can be built up in pieces. For example "a*(b"
// adds "a\2a\28b": "*" is 0x2a, giving the digits 2 and a.
void LdapEscapeFilter(const StrPtr &value, StrBuf &out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < value.Length(); i++) {
        // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7f and indexes the hex
        // table correctly.
        const unsigned char c = value[i];
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            char esc[3] = {'\\', hex[c >> 4], hex[c & 15]};
            out.Append(esc, 3);
        } else {
            out.Append((const char *)&c, 1);
        }
    }
}

void LdapEscapeDn(const StrPtr &value, StrBuf &out) {
    for (int i = 0; i < value.Length(); i++) {
        const unsigned char c = value[i];
        // NUL has to be dealt with before strchr, which would find it as the terminator of the
        // list of specials and let a raw NUL through after the backslash.
        if (c == 0) {
            out << "\\00";
            continue;
        }
        // One combined test, so a value that is a single blank, both first and last, is escaped
        // once only.
        const bool special = strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == '#' || c == ' ')) ||
                             (i == value.Length() - 1 && c == ' ');
        if (special) out << "\\";
        out.Append((const char *)&c, 1);
    }
}

// Paging state of one Walk. It owns the cookie for the next request and frees it on every way out;
// more starts true so that the first request is sent.
struct LdapConn::Page {
    berval *cookie = nullptr;
    bool more = true;
    ~Page() {
        if (cookie) ber_bvfree(cookie);
    }
};

// A timeout of 0 is kept as -1, which the library takes as no limit. An option that fails ends the
// setup early with ld still set; the destructor then releases it.
LdapConn::LdapConn(const StrPtr &host, int port, int encryption, int t, int pages, const LdapTlsOptions &tls, Error *e)
    : timeout(t ? t : -1), pageSize(pages) {
    LDAPURLDesc url;
    memset(&url, 0, sizeof(url));
    StrBuf hostText(host);
    // TLS uses the plain "ldap" scheme as well, since it is upgraded by StartTLS at the end; only
    // SSL encrypts from the first byte.
    url.lud_scheme = const_cast<char *>(encryption == SSL ? "ldaps" : "ldap");
    url.lud_host = hostText.Text();
    url.lud_port = port;
    // The zero left by memset would mean base scope; the default value keeps a scope out of the
    // URL.
    url.lud_scope = LDAP_SCOPE_DEFAULT;
    char *text = ldap_url_desc2str(&url);
    const int rc = text ? ldap_initialize(&ld, text) : LDAP_NO_MEMORY;
    if (text) ldap_memfree(text);
    if (rc != LDAP_SUCCESS || !ld) {
        ld = nullptr;
        e->Set(MsgLdap::InitFailed) << host << port;
        return;
    }

    auto option = [&](int opt, const void *value, const char *name) {
        const int r = ldap_set_option(ld, opt, value);
        if (r != LDAP_OPT_SUCCESS) e->Set(MsgLdap::SetOption) << name << ldap_err2string(r);
        return r == LDAP_OPT_SUCCESS;
    };
    const int version = LDAP_VERSION3;
    if (!option(LDAP_OPT_PROTOCOL_VERSION, &version, "LDAP_OPT_PROTOCOL_VERSION")) return;

    // This handle's own TLS context, made from its own options.
    const int check = tls.level == 0   ? LDAP_OPT_X_TLS_NEVER
                      : tls.level == 1 ? LDAP_OPT_X_TLS_ALLOW
                                       : LDAP_OPT_X_TLS_HARD;
    StrBuf ciphers;
    LdapCipherString(LdapTlsPackage(), tls.ciphers, ciphers);
    if (Debugging(2))
        DebugPrintf("LdapConn::SetSSLOptions: Setting LDAP Client's TLS cipher suites: %s\n", ciphers.Text());
    if (!option(LDAP_OPT_X_TLS_REQUIRE_CERT, &check, "LDAP_OPT_X_TLS_REQUIRE_CERT")) return;
    // GnuTLS's own default is already "NORMAL"; setting it again would
    // leave the library's first priority cache behind with every context.
    const bool libraryDefault = tls.ciphers.IsEmpty() && strcmp(LdapTlsPackage(), "OpenSSL");
    // With OpenSSL the suites are set even when none are configured, because the exclusions must
    // still be applied.
    if (!libraryDefault && !option(LDAP_OPT_X_TLS_CIPHER_SUITE, ciphers.Text(), "LDAP_OPT_X_TLS_CIPHER_SUITE")) return;
    if (!tls.caFile.IsEmpty() && !option(LDAP_OPT_X_TLS_CACERTFILE, tls.caFile.Text(), "LDAP_OPT_X_TLS_CACERTFILE"))
        return;
    const int client = 0;
    // Builds the TLS context from the options set so far, so it must follow the certificate,
    // cipher and CA settings; 0 asks for a client context.
    if (!option(LDAP_OPT_X_TLS_NEWCTX, &client, "LDAP_OPT_X_TLS_NEWCTX")) return;

    // Set before StartTLS, so that its connect and its reply are already bound by these limits.
    struct timeval tv = {timeout, 0};
    if (!option(LDAP_OPT_TIMEOUT, &tv, "LDAP_OPT_TIMEOUT")) return;
    if (!option(LDAP_OPT_NETWORK_TIMEOUT, &tv, "LDAP_OPT_NETWORK_TIMEOUT")) return;
    // Keeps the library from following referrals to other servers by itself.
    if (!option(LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "LDAP_OPT_REFERRALS")) return;

    // This step contacts the server, so an unreachable host or a rejected certificate shows up
    // here. The handle's diagnostic text is preferred, as it is usually more precise than the
    // result code's.
    if (encryption == TLS) {
        const int r = ldap_start_tls_s(ld, nullptr, nullptr);
        if (r != LDAP_SUCCESS) {
            char *diag = nullptr;
            ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
            e->Set(MsgLdap::TlsInit) << (diag && *diag ? diag : ldap_err2string(r));
            if (diag) ldap_memfree(diag);
        }
    }
}

LdapConn::~LdapConn() {
    // The SASL library stays as it is: other connections of the process
    // may be using it.
    if (ld) ldap_unbind_ext(ld, nullptr, nullptr);
    for (int i = 0; i < boundDigest.Length(); i++) boundDigest.Text()[i] = 0;
}

bool LdapConn::BoundAs(const StrPtr &identity, const StrPtr &password) const {
    // An empty identity never counts as bound, so an anonymous bind is not recognised for reuse.
    if (boundIdentity.IsEmpty() || boundIdentity != identity) return false;
    StrBuf d;
    PasswordDigest(password, d);
    return d == boundDigest;
}

// Called only after the library reported success. It takes the caller's password, as the working
// copies have been zeroed by then.
void LdapConn::Bound(const StrPtr &identity, const StrPtr &password) {
    boundIdentity.Set(identity);
    PasswordDigest(password, boundDigest);
}

void LdapConn::Unbound() {
    boundIdentity.Clear();
    boundDigest.Clear();
}

int LdapConnSimple::Bind(const StrPtr &dn, const StrPtr &password, Error *e) {
    // Comes before every early return, so a failed or refused bind can't leave the former identity
    // looking valid.
    Unbound();
    if (!ld) return LDAP_SERVER_DOWN;
    // A DN with an empty password is an unauthenticated bind, which some
    // servers answer with success: never sent.
    if (!dn.IsEmpty() && password.IsEmpty()) {
        e->Set(MsgLdap::BindFailed) << dn << ldap_err2string(LDAP_INVALID_CREDENTIALS);
        return LDAP_INVALID_CREDENTIALS;
    }
    StrBuf dnText(dn), copy(password);
    berval cred;
    cred.bv_val = copy.Text();
    cred.bv_len = (ber_len_t)copy.Length();
    const int rc = ldap_sasl_bind_s(ld, dnText.Text(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    // Zeroed before the result is looked at, so success and failure both pass through it.
    for (int i = 0; i < copy.Length(); i++) copy.Text()[i] = 0;
    if (rc != LDAP_SUCCESS) {
        e->Set(MsgLdap::BindFailed) << dn << ldap_err2string(rc);
        return rc;
    }
    Bound(dn, password);
    return 0;
}

int LdapConnSasl::Bind(const StrPtr &user, const StrPtr &password, Error *e) {
    Unbound();
    if (!ld) return LDAP_SERVER_DOWN;
    StrBuf u(user), p(password);
    // The realm is read now, so it has to be set before Bind. The buffers u and p must not change
    // until the call below returns, as SaslInteract hands out pointers into them.
    SaslDefaults d = {u.Text(), p.Text(), realm.IsEmpty() ? nullptr : realm.Text()};
    const int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5 CRAM-MD5 NTLM LOGIN PLAIN", nullptr, nullptr,
                                                LDAP_SASL_QUIET, SaslInteract, &d);
    for (int i = 0; i < p.Length(); i++) p.Text()[i] = 0;
    if (rc != LDAP_SUCCESS) {
        if (!realm.IsEmpty()) e->Set(MsgLdap::BindFailedRealm) << user << realm << ldap_err2string(rc);
        else e->Set(MsgLdap::BindFailed) << user << ldap_err2string(rc);
        return rc;
    }
    Bound(user, password);
    return 0;
}

template <class Visit>
bool LdapConn::Walk(const char *what, const StrPtr &base, const StrPtr &filter, int scope, Visit visit, Error *e) {
    // Returns false without a message; the constructor has already reported why there is no
    // handle.
    if (!ld) return false;
    StrBuf b(base), f(filter);
    struct timeval tv = {timeout, 0};
    struct timeval *limit = timeout > 0 ? &tv : nullptr;
    Page page;
    for (int n = 1; page.more; ++n) {
        LDAPMessage *res = nullptr;
        LDAPControl *pageControl = nullptr;
        int rc;
        if (pageSize) {
            // The 1 marks the control as critical: a server that can't page must refuse the search
            // rather than ignore the control. The first request carries a null cookie, later ones
            // the cookie of the page before.
            rc = ldap_create_page_control(ld, (ber_int_t)pageSize, page.cookie, 1, &pageControl);
            if (rc != LDAP_SUCCESS) {
                e->Set(MsgLdap::SearchFailed) << ldap_err2string(rc);
                return false;
            }
            LDAPControl *controls[] = {pageControl, nullptr};
            ++requests;
            rc = ldap_search_ext_s(ld, b.Text(), scope, f.Text(), nullptr, 0, controls, nullptr, limit, LDAP_NO_LIMIT,
                                   &res);
            ldap_control_free(pageControl);
            // The walk ends unless a new cookie is found below, so a reply without the paging
            // control or with an empty cookie can't cause an endless loop.
            page.more = false;
            if (rc == LDAP_SUCCESS || rc == LDAP_PARTIAL_RESULTS) {
                int code = 0;
                LDAPControl **returned = nullptr;
                // The last argument, 0, keeps res alive, because its entries are visited further
                // down. The server's own result code then replaces the parse result.
                rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &returned, 0);
                if (rc == LDAP_SUCCESS) rc = code;
                // The old cookie was needed until the request had been sent. It is set to null
                // after freeing so that Page does not free it again.
                if (page.cookie) ber_bvfree(page.cookie);
                page.cookie = nullptr;
                if (rc == LDAP_SUCCESS || rc == LDAP_PARTIAL_RESULTS) {
                    LDAPControl *c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
                    ber_int_t estimate = 0;
                    berval cookie = {0, nullptr};
                    if (c && ldap_parse_pageresponse_control(ld, c, &estimate, &cookie) == LDAP_SUCCESS) {
                        // An empty cookie ends the pages.
                        if (cookie.bv_len > 0) {
                            page.cookie = ber_bvdup(&cookie);
                            page.more = page.cookie != nullptr;
                        }
                        ber_memfree(cookie.bv_val);
                    }
                }
                if (returned) ldap_controls_free(returned);
            }
            if (Debugging(3)) DebugPrintf("LdapConn::%s page %d\n", what, n);
        } else {
            ++requests;
            // The null attribute list asks for all user attributes, so the callbacks pick out the
            // wanted ones by name.
            rc = ldap_search_ext_s(ld, b.Text(), scope, f.Text(), nullptr, 0, nullptr, nullptr, limit, LDAP_NO_LIMIT,
                                   &res);
            page.more = false;
        }
        // On a later page this comes after earlier entries were visited, so callers may hold
        // partial results; e tells them apart from complete ones.
        if (rc != LDAP_SUCCESS && rc != LDAP_PARTIAL_RESULTS) {
            if (res) ldap_msgfree(res);
            e->Set(MsgLdap::SearchFailed) << ldap_err2string(rc);
            return false;
        }
        bool go = true;
        for (LDAPMessage *m = ldap_first_entry(ld, res); m && go; m = ldap_next_entry(ld, m)) go = visit(m);
        ldap_msgfree(res);
        // A visitor that stops is no failure. The remaining pages are not requested.
        if (!go) return true;
    }
    return true;
}

bool LdapConn::GetDN(const StrPtr &base, const StrPtr &filter, int scope, StrBuf &dn, Error *e) {
    int found = 0;
    dn.Clear();
    Walk(
        "GetDN", base, filter, scope,
        [&](LDAPMessage *m) {
            // Counting goes on across pages and stops at the second entry, which is enough to know
            // the match is not unique. One entry on each of two pages gives found = 2, and the DN
            // is cleared.
            if (++found == 1) {
                LdapText t;
                t.p = ldap_get_dn(ld, m);
                if (t.p) dn.Set(t.p);
            }
            return found < 2;
        },
        e);
    if (found != 1 || e->Test()) {
        dn.Clear();
        return false;
    }
    return !dn.IsEmpty();
}

int LdapConn::CountSearch(const StrPtr &base, const StrPtr &filter, int scope, Error *e) {
    int n = 0;
    Walk(
        "CountSearch", base, filter, scope, [&](LDAPMessage *) { return ++n, true; }, e);
    return n;
}

namespace {

// Calls take(name, values) for each attribute of the entry until it
// returns false.
template <class Take>
void EachAttribute(LDAP *ld, LDAPMessage *m, Take take) {
    // The library's cursor over the entry's attributes. Names and values are freed right after
    // each call of take, which may also be given null values.
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, m, &ber); a; a = ldap_next_attribute(ld, m, ber)) {
        berval **values = ldap_get_values_len(ld, m, a);
        const bool go = take(a, values);
        if (values) ldap_value_free_len(values);
        ldap_memfree(a);
        if (!go) break;
    }
    // The 0 frees only the cursor, not the buffer, which belongs to the message.
    if (ber) ber_free(ber, 0);
}

}   // namespace

int LdapConn::GroupMemberSearch(StrArray &values, const StrPtr &base, const StrPtr &filter, int scope,
                                const StrPtr &attr, Error *e) {
    Walk(
        "GroupMemberSearch", base, filter, scope,
        [&](LDAPMessage *m) {
            EachAttribute(ld, m, [&](const char *a, berval **v) {
                if (!SameIgnoringCase(a, attr)) return true;
                for (int i = 0; v && v[i]; i++) values.Put(StrRef(v[i]->bv_val, (int)v[i]->bv_len));
                // Ends only this entry's attributes; the outer callback returns true, so the next
                // group is still read.
                return false;
            });
            return true;
        },
        e);
    // Includes what the array held before: 1 old value plus groups with 3 and 2 members gives 6.
    return values.Count();
}

int LdapConn::GetAttributes(const StrPtr &dn, StrBufDict &attrs, Error *e) {
    int filled = 0;
    // Base scope with a filter that any entry satisfies reads exactly the entry dn.
    Walk(
        "GetAttributes", dn, StrRef("(objectclass=*)"), BASE,
        [&](LDAPMessage *m) {
            EachAttribute(ld, m, [&](const char *a, berval **v) {
                // Stops once as many attributes matched as there are variables, so the rest of the
                // entry is skipped.
                if (filled >= attrs.GetCount()) return false;
                for (int i = 0; i < attrs.GetCount(); i++) {
                    if (!SameIgnoringCase(a, attrs.NameAt(i)) || !v) continue;
                    if (v[0]) attrs.ReplaceVar(StrBuf(attrs.NameAt(i)), StrRef(v[0]->bv_val, (int)v[0]->bv_len));
                    ++filled;
                    break;
                }
                return true;
            });
            return true;
        },
        e);
    return filled;
}

int LdapConn::UsersSearch(StrBufDict &results, const StrPtr &base, const StrPtr &filter, int scope,
                          const StrArray &names, Error *e) {
    // With the names "uid" and "cn", an entry having both fills uid0 and cn0, an entry having
    // neither is passed over, and one with only a uid fills uid1. The result is 2, and cn1 does
    // not exist, so readers must allow for gaps.
    int numbered = 0;
    Walk(
        "UsersSearch", base, filter, scope,
        [&](LDAPMessage *m) {
            int taken = 0;
            EachAttribute(ld, m, [&](const char *a, berval **v) {
                if (taken >= names.Count()) return false;
                for (int i = 0; i < names.Count(); i++) {
                    const StrBuf &name = *names.Get(i);
                    if (!SameIgnoringCase(a, name) || !v || !v[0]) continue;
                    StrBuf var;
                    var << name << numbered;
                    results.ReplaceVar(var, StrRef(v[0]->bv_val, (int)v[0]->bv_len));
                    ++taken;
                    break;
                }
                return true;
            });
            // Advances only after a value was stored, which keeps the numbers consecutive across
            // entries and pages.
            if (taken) ++numbered;
            return true;
        },
        e);
    return numbered;
}
