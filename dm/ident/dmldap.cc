#include "dm/ident/dmldap.h"

#include <algorithm>
#include <map>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/spec.h"
#include "sys/filesys.h"

namespace {

// Mixed into the key of every scrambled bind password.
const char PasswordKeySalt[4] = {'\x51', '\x39', '\xa7', '\x1c'};

void PasswordKey(const StrPtr &name, StrBuf &key) {
    MD5 md5;
    md5.Update(name);
    md5.Update(StrRef(PasswordKeySalt, 4));
    key.Clear();
    md5.Final(key);
}

}   // namespace

void DmLdapValidateName(StrBuf &name, Error *e) { DmvValidateName(name, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH, e); }

bool DmGetLdap(Dm *dm, const StrPtr &name, DmrLdap &row, Error *e) {
    row = DmrLdap();
    row.LDname.Set(name);
    DmLdapValidateName(row.LDname, e);
    if (e->Test()) return false;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_LDAP, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    return t->Get(&row, e) == 1;
}

bool DmPutLdap(Dm *dm, const DmrLdap &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_LDAP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    DmrLdap stored;
    stored.LDname.Set(row.LDname);
    const int found = t->Get(&stored, e);
    if (e->Test()) return false;
    if (found && !DmrLdap::Differs(stored, row)) return false;
    t->Put(&row, e);
    return !e->Test();
}

void DmDelLdap(Dm *dm, const StrPtr &name, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_LDAP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrLdap row;
    row.LDname.Set(name);
    const int found = t->Get(&row, e);
    if (e->Test()) return;
    if (!found) {
        e->Set(MsgDmLdap::NoSuchLdap) << name;
        return;
    }
    t->Delete(&row, e);
}

void DmLdapScramblePassword(const StrPtr &name, const StrPtr &clear, StrBuf &out, Error *e) {
    StrBuf key, text;
    PasswordKey(name, key);
    text << clear << name;
    Mangle m;
    out.Clear();
    m.ScrambleText(text, key, out, e);
    for (int i = 0; i < text.Length(); i++) text.Text()[i] = 0;
}

bool DmLdapUnscramblePassword(const StrPtr &name, const StrPtr &stored, StrBuf &out) {
    out.Clear();
    if (stored.IsEmpty()) return false;
    StrBuf key, text;
    PasswordKey(name, key);
    Mangle m;
    Error e;
    m.UnscrambleText(stored, key, text, &e);
    const bool ok = !e.Test() && text.Length() >= name.Length() && text.EndsWith(name.Text(), name.Length());
    if (ok) out.Set(text.Text(), text.Length() - name.Length());
    for (int i = 0; i < text.Length(); i++) text.Text()[i] = 0;
    return ok;
}

namespace {

// The old files' form: no codes, fields known by their position.
const char ConfDefinition[] =
    "Name;len:32;;Host;len:128;;Port;len:5;;Encryption;len:10;val:none/ssl/tls;;BindMethod;len:10;"
    "val:simple/search/sasl;;SimplePattern;type:line;len:128;;SearchBaseDN;type:line;len:128;;SearchFilter;"
    "type:line;len:128;;SearchScope;len:10;val:baseonly/subtree/children;;SearchBindDN;type:line;len:128;;"
    "SearchPasswd;type:line;len:128;;SearchPasswdCrypt;type:line;len:128;;SaslRealm;len:128;;GroupBaseDN;"
    "type:line;len:128;;GroupSearchFilter;type:line;len:128;;GroupSearchScope;len:10;"
    "val:baseonly/subtree/children;;";

class LdapConfSpecData : public SpecData {
public:
    explicit LdapConfSpecData(DmrLdap &r) : row(r) {}
    bool GetValue(SpecElem *, int, StrArray &, StrBuf &) override { return false; }
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override {
        if (x > 0) return;
        const StrPtr *w = words.Get(0);
        StrRef v(w ? StrRef(*w) : StrRef(""));
        switch (sd->index) {
        case 0: row.LDname.Set(v); break;
        case 1: row.LDhost.Set(v); break;
        case 2: DmvParseLdapPort(row.LDport, v, e); break;
        case 3: DmvParseLdapEncrypt(row.LDssl, v, e); break;
        case 4: DmvParseLdapBind(row.LDtype, v, e); break;
        case 5: row.LDpattern.Set(v); break;
        case 6: row.LDbasedn.Set(v); break;
        case 7: row.LDfilter.Set(v); break;
        case 8: DmvParseLdapScope(row.LDscope, v, e); break;
        case 9: row.LDbinddn.Set(v); break;
        case 10: clear.Set(v); break;
        case 11: crypt.Set(v); break;
        case 12: row.LDrealm.Set(v); break;
        case 13: row.LDgrpbasedn.Set(v); break;
        case 14: row.LDgrpfilter.Set(v); break;
        case 15: DmvParseLdapScope(row.LDgrpscope, v, e); break;
        default: break;
        }
    }
    ~LdapConfSpecData() override {
        for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
    }

    DmrLdap &row;
    StrBuf clear, crypt;
};

}   // namespace

bool DmLdapConfLoad(const StrPtr &path, const StrPtr &name, DmrLdap &row, Error *e) {
    row = DmrLdap();
    row.LDname.Set(name);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(path);
    StrBuf text;
    f->ReadFile(&text, e);
    if (e->Test()) return false;
    Spec spec(ConfDefinition, nullptr, e);
    if (e->Test()) return false;
    LdapConfSpecData data(row);
    spec.ParseForm(text, &data, e, true);
    if (e->Test()) return false;
    // A scrambled password that does not end with the name was not made
    // for this configuration: the clear one (usually none) stands.
    StrBuf recovered;
    if (!data.crypt.IsEmpty() && DmLdapUnscramblePassword(row.LDname, data.crypt, recovered)) data.clear.Set(recovered);
    for (int i = 0; i < recovered.Length(); i++) recovered.Text()[i] = 0;
    if (!data.clear.IsEmpty()) DmLdapScramblePassword(row.LDname, data.clear, row.LDbindpass, e);
    else row.LDbindpass.Clear();
    return !e->Test();
}

DmLdapList::DmLdapList(Dm *dm, const StrBufDict *order, bool activeOnly, Error *e) {
    // N ascending; a name listed under two numbers is tried twice.
    std::multimap<int, StrBuf> byNumber;
    if (order) {
        for (int i = 0; i < order->GetCount(); ++i) byNumber.emplace(order->NameAt(i).Atoi(), order->ValueAt(i));
    }
    for (auto &p : byNumber) active.push_back(p.second);

    std::vector<DmrLdap> all;
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_LDAP, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DbCursor c(t);
        DmrLdap r;
        while (c.Next(&r, e)) all.push_back(r);
        if (e->Test()) return;
    }
    if (!activeOnly) {
        rows = std::move(all);
        return;
    }
    for (const StrBuf &name : active)
        for (const DmrLdap &r : all)
            if (r.LDname == name) {
                rows.push_back(r);
                break;
            }
}

DmLdapList::DmLdapList(std::vector<DmrLdap> list) : rows(std::move(list)) {
    for (const DmrLdap &r : rows) active.push_back(r.LDname);
}

DmrLdap *DmLdapList::Find(const StrPtr &name) {
    for (DmrLdap &r : rows)
        if (!StrPtr::SCompare(r.LDname, name)) return &r;
    return nullptr;
}

bool DmLdapList::IsActive(const DmrLdap &row) const {
    return std::any_of(active.begin(), active.end(), [&](const StrBuf &n) { return n == row.LDname; });
}

void DmLdapList::Describe(const DmrLdap &row, Error *e) const {
    e->Set(MsgDmLdapList::Line) << row.LDname << row.LDhost << row.LDport << DmvFmtLdapBind(row.LDtype)
                                << (IsActive(row) ? "enabled" : "disabled");
}
