// A client's have map: "$" lines from the files it has and has opened,
// stored after its view rows when the view changes, so that the next sync
// still reaches the files synced under the old view; dropped once that
// sync has delivered the new view.
#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"

namespace {

const StrRef kClientEntity("clientEntity");

}   // namespace

void Dm::BuildHaveMap(ViewMap &clientMap, const StrPtr *client, ViewMap &out, Error *e) {
    // Under the client's entity lock its file rows cannot change, so they
    // are read with peek locks.
    EntityLocks *locks = client ? serverLocks : nullptr;
    if (locks) {
        locks->Lock(kClientEntity, *client, 0, e);
        if (e->Test()) return;
    }
    {
        const DbLockSet::Mode mode = DbLockSet::ReadMode(locks != nullptr);
        DbLockSet ls(env);
        DbPipeMapCheck haves(new DbPipeMapScan(new DbPipeDb(&ls, haveTable, mode, 0), "HAcfile", &clientMap, RHS),
                             "HAcfile", &clientMap, RHS);
        DbPipeMapCheck opened(new DbPipeMapScan(new DbPipeDb(&ls, workingTable, mode, 0), "WOcfile", &clientMap, RHS),
                              "WOcfile", &clientMap, RHS);
        if (ls.Lock(e)) {
            DmrHave h;
            while (haves.Fetch(&h, e)) out.InsertPathPair(h.HAdfile, h.HAcfile, MapHave);
            DmrWorking w;
            while (!e->Test() && opened.Fetch(&w, e)) out.InsertPathPair(w.WOdfile, w.WOcfile, MapHave);
        }
    }
    if (locks) {
        Error ue;
        locks->Unlock(kClientEntity, *client, 0, &ue);
    }
}

namespace {

// The sequence of the client's first have line (-1: none) and a digest of
// its have lines, read through the cursor of a lock set the caller holds.
int ReadHaveLines(DbTable *t, const StrPtr &name, StrBuf &digest, Error *e) {
    DmrView r;
    r.VIname.Set(name);
    r.VIseq = 0;
    DbCursor c(t);
    c.Position(&r);
    MD5 md5;
    int first = -1;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.VIname, name)) break;
        if (r.VImapflag != MapHave) continue;
        if (first < 0) first = r.VIseq;
        StrBuf line;
        line << r.VIdfile << "\n" << r.VIvfile << "\n";
        md5.Update(line.Text(), line.Length());
    }
    md5.Final(digest);
    return e->Test() ? -1 : first;
}

}   // namespace

StrBuf Dm::HaveLinesDigest(const StrPtr &name, Error *e) {
    StrBuf digest;
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(viewTable, DbLockSet::READ);
    if (ls.Lock(e)) ReadHaveLines(t, name, digest, e);
    return digest;
}

void Dm::DropHaveLines(const StrPtr &name, Error *e) { DropHaveLines(name, nullptr, e); }

void Dm::DropHaveLines(const StrPtr &name, const StrPtr *digest, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(viewTable, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    StrBuf stored;
    const int first = ReadHaveLines(t, name, stored, e);
    if (first < 0 || (digest && stored != *digest)) return;
    for (int seq = first; !e->Test(); ++seq) {
        DmrView d;
        d.VIname.Set(name);
        d.VIseq = seq;
        if (!t->Delete(&d, e)) break;
    }
}
