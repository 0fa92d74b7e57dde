#include "tests/db/bt_helper.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

TempDir::TempDir() {
    char tmpl[] = "/tmp/q9db.XXXXXX";
    char *d = mkdtemp(tmpl);
    if (d) dir = d;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

#include <cstring>
#include <new>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "support/strdict.h"
#include "tests/db/record_kinds_helper.h"

namespace {

int Sign(int v) { return v < 0 ? -1 : v > 0; }

class KCaseKey final : public DbvType {
public:
    KCaseKey() : DbvType(sizeof(StrBuf)) {}
    const char *Name() const override { return "key"; }
    void SetMin(void *v) const override { ((StrBuf *)v)->Clear(); }
    void SetMax(void *v) const override { ((StrBuf *)v)->Set("\xff", 1); }
    void Construct(void *v) const override { new (v) StrBuf; }
    void Destruct(void *v) const override { ((StrBuf *)v)->~StrBuf(); }
    void Marshal(StrBuf &b, const void *v) const override { b.PutString(*(const StrBuf *)v); }
    void Unmarshal(StrRef &, void *) const override {}
    void Copy(void *t, const void *f) const override { *(StrBuf *)t = *(const StrBuf *)f; }
    int AlignMask() const override { return alignof(StrBuf) - 1; }
    StrBuf *GetStrBuf(void *v) const override { return (StrBuf *)v; }
    int Unpack(const char *p, void *v) const override {
        int n = (int)strlen(p);
        ((StrBuf *)v)->Set(p, n);
        return n + 1;
    }
    void Pack(const void *v, StrBuf &b) const override {
        const StrBuf *s = (const StrBuf *)v;
        b.Append(s->Text(), (int)strnlen(s->Text(), (size_t)s->Length()));
        b.Extend('\0');
    }
    int Compare(const void *a, const void *b) const override {
        return Sign(StrPtr::SCompare(((const StrBuf *)a)->Text(), ((const StrBuf *)b)->Text()));
    }
    int PackedSize(const char *p) const override { return (int)strlen(p) + 1; }
    int ComparePacked(const char *a, const char *b) const override { return Sign(StrPtr::SCompare(a, b)); }
    void SetFromStr(const StrPtr &s, void *v) const override { ((StrBuf *)v)->Set(s); }
    void PutVar(const void *v, StrDict &d, const StrPtr &n) const override { d.SetVar(n, *(const StrBuf *)v); }
    void JournalPut(const void *v, DbJournal &w) const override { w.WriteString(*(const StrBuf *)v); }
    int JournalGet(DbJournal &r, void *v, Error *e) const override { return r.ReadString(*(StrBuf *)v, e); }
    const char *FmtKind() const override { return "string"; }
    int IsString() const override { return 1; }
};

const DbColumnDecl mixedCols[] = {{"MXname", CaseKeyKind(), 1}, {"MXnum", testkind::Int(), -1}, {"MXval", testkind::Text(), 1}};
const DbColumnDecl plainCols[] = {{"PLkey", testkind::Text(), 1}, {"PLval", testkind::Text(), 1}};

}  // namespace

const DbvType *CaseKeyKind() {
    static KCaseKey k;
    return &k;
}

TestTables::TestTables()
    : mixed(3, mixedCols, 3, 1), plain(2, plainCols, 1, 1),
      mixedKey(mixed, (int)sizeof(MixedRow), "MXname,MXnum"), plainKey(plain, (int)sizeof(PlainRow), "PLkey") {
    list[0] = DbTableDesc{"mixed", &mixedKey, &mixed};
    list[1] = DbTableDesc{"plain", &plainKey, &plain};
    list[2] = DbTableDesc{nullptr, nullptr, nullptr};
}

std::map<std::string, std::string> ReadPlain(DbEnv &env, int table) {
    std::map<std::string, std::string> out;
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e, 2)) return out;
    DbCursor c(t);
    c.Position(nullptr);
    PlainRow r;
    while (c.Next(&r, &e)) out[std::string(r.key.View())] = std::string(r.val.View());
    return out;
}
