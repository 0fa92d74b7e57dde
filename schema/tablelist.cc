#include <cstring>
#include <vector>

#include "schema/dmvtypes.h"
#include "schema/schemas.h"

SchemaKey::SchemaKey(const DbSchema &rows, int rowSize, const char *keyColumns) {
    // A comparison order holds at most five columns; a stored key may hold
    // more (db.refhist has seven), so the rest are placed here.
    std::vector<StrBuf> cols;
    for (const char *p = keyColumns; *p;) {
        const char *q = strchr(p, ',');
        if (!q) q = p + strlen(p);
        cols.emplace_back(p, (int)(q - p));
        p = *q ? q + 1 : q;
    }
    StrBuf first;
    for (size_t i = 0; i < cols.size() && i < (size_t)MaxKeys; ++i) {
        if (i) first.Extend(',');
        first.Append(cols[i]);
    }
    Init(rows, rowSize, first.Text());
    for (size_t i = MaxKeys; i < cols.size(); ++i) fields.push_back(rows.Field(rows.FindField(cols[i])));
    Recompute();
}

namespace {

struct Extra {
    DbTableDesc tiny, pdb, rdb;
};

const Extra &Extras() {
    static const Extra *x = [] {
        Extra *e = new Extra;
        const DbColumnDecl tiny[] = {
            {"DBkey", DmvTypeKey::Get(), 1},
            {"DBvalue", DbvTypeOctets::Get(), 1},
        };
        DbSchema *t = new DbSchema(2, tiny, 0, 0);
        t->SetTrace("tiny.db");
        e->tiny = DbTableDesc{"tiny.db", new SchemaKey(*t, 0, "DBkey"), t};

        // Archive-transfer status rows: version 2 (level 35); version 1
        // (level 32) has the first 14 columns, version 0 (level 30) 11.
        const DbColumnDecl ls[] = {
            // clang-format off
            {"LSfile", DmvTypeFile::Get(), 1},
            {"LSrev", DmvTypeLbrRev::Get(), 1},
            {"LStype", DmvTypeFileType::Get(), 1},
            {"LSstatus", DmvTypeInt::Get(), 1},
            {"LSwho", DmvTypeInt::Get(), 1},
            {"LSwhen", DmvTypeInt::Get(), 1},
            {"LSaction", DmvTypeAction::Get(), 1},
            {"LSdigest", DmvTypeDigest::Get(), 1},
            {"LSsize", DmvTypeFileSize::Get(), 1},
            {"LSretries", DmvTypeInt::Get(), 1},
            {"LSerrmsg", DmvTypeErrorValue::Get(), 1},
            {"LSchange", DmvTypeChange::Get(), 1},
            {"LSdate", DmvTypeDate::Get(), 1},
            {"LSmodtime", DmvTypeDate::Get(), 1},
            {"LSorigin", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *l2 = new DbSchema(15, ls, 2, 35);
        DbSchema *l1 = new DbSchema(14, ls, 1, 32, l2);
        DbSchema *l0 = new DbSchema(11, ls, 0, 30, l2);
        l2->SetTrace("rdb.lbr");
        l1->SetTrace("rdb.lbr");
        l0->SetTrace("rdb.lbr");
        l2->SetOlder(l1);
        l1->SetOlder(l0);
        const SchemaKey *lk = new SchemaKey(*l2, 0, "LSfile,LSrev");
        const int flags = DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne;
        e->pdb = DbTableDesc{"pdb.lbr", lk, l2, 0, 0, flags};
        e->rdb = DbTableDesc{"rdb.lbr", lk, l2, 0, 0, flags};
        return e;
    }();
    return *x;
}

// Builds the schemas, key records and the list before main, while the
// program has one thread.
const bool built = [] {
    GetTableList();
    Extras();
    return true;
}();

}   // namespace

const DbTableDesc *GetTinyDesc() { return &Extras().tiny; }
const DbTableDesc *GetPdbLbrDesc() { return &Extras().pdb; }
const DbTableDesc *GetRdbLbrDesc() { return &Extras().rdb; }
