#include "dm/forms/dmldapmgr.h"

#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmldap.h"
#include "schema/vocaboptions.h"
#include "schema/vocabusers.h"
#include "support/strarray.h"

namespace {

const StrRef TypeName("LDAP configuration");

}   // namespace

bool LdapSpecData::GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &) {
    if (x > 0) return false;
    auto one = [&](const StrPtr &v) {
        if (v.IsEmpty()) return false;
        words.Put(v);
        return true;
    };
    StrBuf opts;
    switch (sd->code) {
    case 801: return one(ldap.LDname);
    case 802: return one(ldap.LDhost);
    case 803: return one(DmvFmtLdapPort(ldap.LDport));
    case 804: return one(DmvFmtLdapEncrypt(ldap.LDssl));
    case 805: return one(DmvFmtLdapBind(ldap.LDtype));
    case 816: DmvFmtLdapOptions(opts, ldap.LDoptions); return one(opts);
    case 806: return one(ldap.LDpattern);
    case 807: return one(ldap.LDbasedn);
    case 808: return one(ldap.LDfilter);
    case 809: return one(DmvFmtLdapScope(ldap.LDscope));
    case 810: return one(ldap.LDbinddn);
    // The stored password itself is never shown.
    case 811: return ldap.LDbindpass.IsEmpty() ? false : one(StrRef(Mask));
    case 812: return one(ldap.LDrealm);
    case 813: return one(ldap.LDgrpbasedn);
    case 814: return one(ldap.LDgrpfilter);
    case 815: return one(DmvFmtLdapScope(ldap.LDgrpscope));
    case 817: return one(ldap.LDattruid);
    case 818: return one(ldap.LDattrname);
    case 819: return one(ldap.LDattremail);
    default: return false;
    }
}

void LdapSpecData::SetValue(SpecElem *sd, int, const StrArray &words, Error *e) {
    const StrPtr *w = words.Get(0);
    StrRef v(w ? StrRef(*w) : StrRef(""));
    switch (sd->code) {
    case 801:
        ldap.LDname.Set(v);
        DmLdapValidateName(ldap.LDname, e);
        break;
    case 802: ldap.LDhost.Set(v); break;
    case 803: DmvParseLdapPort(ldap.LDport, v, e); break;
    case 804: DmvParseLdapEncrypt(ldap.LDssl, v, e); break;
    case 805: DmvParseLdapBind(ldap.LDtype, v, e); break;
    case 816: DmvParseLdapOptions(ldap.LDoptions, v, e); break;
    case 806: ldap.LDpattern.Set(v); break;
    case 807: ldap.LDbasedn.Set(v); break;
    case 808: ldap.LDfilter.Set(v); break;
    case 809: DmvParseLdapScope(ldap.LDscope, v, e); break;
    case 810: ldap.LDbinddn.Set(v); break;
    case 811: entered.Set(v); break;
    case 812: ldap.LDrealm.Set(v); break;
    case 813: ldap.LDgrpbasedn.Set(v); break;
    case 814: ldap.LDgrpfilter.Set(v); break;
    case 815: DmvParseLdapScope(ldap.LDgrpscope, v, e); break;
    case 817: ldap.LDattruid.Set(v); break;
    case 818: ldap.LDattrname.Set(v); break;
    case 819: ldap.LDattremail.Set(v); break;
    default: break;
    }
}

LdapMgr::LdapMgr(Dm *d, DmCaller *c, DmSpecMsg *msg, Error *e) : DmSpecMgr(d, c, msg, SPK_LDAP, e) {}

SpecData *LdapMgr::MakeSpecData(bool, bool, Error *) {
    auto *d = new LdapSpecData;
    d->ldap.LDhost.Set("localhost");
    d->ldap.LDport = 389;
    d->ldap.LDssl = 2;
    d->ldap.LDtype = LDB_SIMPLE;
    d->ldap.LDscope = 1;
    d->ldap.LDgrpscope = 1;
    return d;
}

void LdapMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    LdapSpecData *d = static_cast<LdapSpecData *>(data);
    const StrRef n(formName ? StrRef(*formName) : StrRef(""));
    DmrLdap stored;
    if (DmGetLdap(dm, n, stored, e)) {
        d->ldap = stored;
        return;
    }
    if (e->Test()) return;
    d->ldap.LDname.Set(n);
    DmLdapValidateName(d->ldap.LDname, e);
}

void LdapMgr::Validate(SpecData *data, Error *e) {
    LdapSpecData *d = static_cast<LdapSpecData *>(data);
    DmrLdap &r = d->ldap;
    const bool masked = d->entered == LdapSpecData::Mask;
    StrBuf scrambled;
    if (!masked && !d->entered.IsEmpty()) {
        StrBuf clear(d->entered);
        if (clear.Length() >= 2 && clear[0] == '"' && clear[clear.Length() - 1] == '"') {
            StrBuf inner(clear.Text() + 1, clear.Length() - 2);
            clear.Set(inner);
        }
        DmLdapScramblePassword(r.LDname, clear, scrambled, e);
        for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
        if (e->Test()) return;
    }
    DmrLdap stored;
    const bool exists = DmGetLdap(dm, r.LDname, stored, e);
    if (e->Test()) return;
    if (masked) r.LDbindpass.Set(exists ? StrRef(stored.LDbindpass) : StrRef(""));
    else r.LDbindpass.Set(scrambled);

    if (r.LDtype == LDB_SIMPLE && r.LDpattern.IsEmpty()) e->Set(MsgDmLdap::SimpleNeedsPattern);
    if (r.LDtype == LDB_SEARCH && r.LDbasedn.IsEmpty()) e->Set(MsgDmLdap::SearchNeedsBase);
    else if (r.LDtype == LDB_SEARCH && r.LDfilter.IsEmpty()) e->Set(MsgDmLdap::SearchNeedsFilter);
    if (!r.LDgrpfilter.IsEmpty() && r.LDbasedn.IsEmpty() && r.LDgrpbasedn.IsEmpty())
        e->Set(MsgDmLdap::GroupFilterNeedsBase);
    if (!e->Test()) name.Set(r.LDname);
}

int LdapMgr::Save(SpecData *data, Error *e) {
    LdapSpecData *d = static_cast<LdapSpecData *>(data);
    const bool written = DmPutLdap(dm, d->ldap, e);
    if (e->Test()) return 0;
    e->Set(written ? MsgDomainMgr::Saved : MsgDomainMgr::NotChanged) << TypeName << d->ldap.LDname;
    return written ? 1 : 0;
}

int LdapMgr::Delete(const StrPtr *formName, bool, Error *e) {
    StrBuf n(formName ? StrRef(*formName) : StrRef(""));
    DmLdapValidateName(n, e);
    if (e->Test()) return 0;
    DmDelLdap(dm, n, e);
    if (e->Test()) return 0;
    e->Set(MsgDomainMgr::Deleted) << TypeName << n;
    return 1;
}
