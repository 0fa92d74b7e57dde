// A graph depot "repo" (with its domain row) written into a fresh root
// before its q9d starts, for the graph benchmarks.
#pragma once

#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace bench {

inline bool PutGraphDepot(const std::string &root) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    DmrDepot d;
    d.DPname.Set("repo");
    d.DPtype = 7;
    d.DPmap.Set("repo/...");
    dm.PutDepot(d, &e);
    DmrDomain dom;
    dom.DOname.Set("repo");
    dom.DOtype = 'd';
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    if (e.Test() || !ls.Lock(&e)) return false;
    t->Put(&dom, &e);
    return !e.Test();
}

}   // namespace bench
