// The data-manager operations that file arguments need: domain lookup of
// any type, view rows as maps, an autoreload label's contents, and the
// graph services that are not built yet (they answer none).
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/graph/dmcommitish.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

// Names as the domain lookups read them.
constexpr int DomainNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

MapType ViewLineType(int mapflag) {
    return mapflag >= MapInclude && mapflag <= MapDitto ? (MapType)mapflag : MapInclude;
}

}   // namespace

int Dm::FindDomain(const StrPtr &name, DmrDomain &row, Error *e) {
    if (e->Test()) return 0;
    row.DOname.Set(name);
    Error check;
    DmvValidateName(row.DOname, DomainNameOpts, &check);
    if (check.Test()) return 0;
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    return t->Get(&row, e) ? 1 : 0;
}

ViewMap *Dm::ReadViewRows(const StrPtr &name, int table, Error *e, ViewMap *changeMap) {
    DbArray rows(*GetSchemas().view), changes(*GetSchemas().view);
    ViewRows(name, table, rows, e, changeMap ? &changes : nullptr);
    if (e->Test()) return nullptr;
    auto m = std::make_unique<ViewMap>();
    for (int i = 0; i < rows.Count(); i++) {
        const DmrView &r = *(const DmrView *)rows.Get(i);
        m->Insert(r.VIdfile, r.VIvfile, ViewLineType(r.VImapflag));
    }
    for (int i = 0; changeMap && i < changes.Count(); i++) {
        const DmrView &r = *(const DmrView *)changes.Get(i);
        changeMap->Insert(r.VIdfile, r.VIvfile, MapInclude);
    }
    return m.release();
}

ViewMap *Dm::GetView(const StrPtr &name, Error *e, ViewMap *changeMap) {
    return ReadViewRows(name, ViewTable(), e, changeMap);
}

ViewMap *Dm::GetView(const StrPtr &name, Error *e) { return ReadViewRows(name, ViewTable(), e, nullptr); }
