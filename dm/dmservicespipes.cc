// DmServices: the record pipes that read across depots and from the
// central authorization server.
#include <memory>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "dm/pipes/dmpipeswitch.h"
#include "dm/remote/dmremote.h"
#include "map/mappipes.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

enum { DK_LOCAL = 0, DK_REMOTE = 1, DK_SPEC = 2, DK_STREAM = 3 };

// The lines a remote server is sent of a restriction: the remote paths of
// the joined map's including lines.
std::vector<StrBuf> RemoteLines(ViewMap &joined) {
    // Excluding lines are left out, so the list can cover more paths than the map itself does.
    std::vector<StrBuf> lines;
    for (int i = 0; i < joined.Count(); i++) {
        ViewMapEntry *l = joined.GetEntry(i);
        if (l->Type() != MapExclude) lines.push_back(l->Half(RHS).Text());
    }
    return lines;
}

}   // namespace

// Builds one pipe over the revisions of all depots. Each depot gets a source at its own index, and
// the switch picks among them by matching REdfile against the depot map, so the order of sources
// must follow that map. When the local table alone can serve, no switch is made.
DbPipe *DmServices::RevPipeByDepot(DbLockSet &ls, DbPipe *local, int flags, int remoteRange, ViewMap *restrictMap) {
    DbArray *rows = Depots();
    ViewMap *depots = DepotMap();
    if (!rows || !depots || !rows->Count() || !local) return local;

    const int n = rows->Count();
    std::vector<DbPipe *> sources((size_t)n, nullptr);
    std::vector<std::unique_ptr<DbPipe>> dummies;
    bool special = false, localUsed = false, othersUseLocal = false;
    int remoteIndex = 0;
    for (int i = 0; i < n; i++) {
        const DmrDepot *d = (const DmrDepot *)rows->Get(i);
        const bool remote = d->DPtype == DK_REMOTE;
        // The number advances for remote depots that are then dropped as well, so it stays equal
        // to the position RemoteServerAt expects.
        const int nthRemote = remote ? remoteIndex++ : -1;
        StrBuf pattern;
        MakeDepotWild(pattern, d->DPname);
        // One matching bit is enough. Flag 0x80 drops spec depots and keeps remote ones, 0x1 drops
        // remote ones only, and 0x2 or 0x400 drops both.
        bool dropped = (remote && (flags & 0x403)) || (d->DPtype == DK_SPEC && (flags & 0x482));
        if (!dropped && restrictMap && !ViewMap::CoversPath(*restrictMap, LHS, pattern)) dropped = true;
        RemoteServer *server = remote && !dropped ? RemoteServerAt(nthRemote) : nullptr;
        if (remote && !server) dropped = true;   // no connection: nothing to read
        if (dropped) {
            // A dropped depot still needs a source in its place, or the later ones would move up
            // and answer for the wrong depot.
            dummies.push_back(std::make_unique<DbPipeDummy>(local->Layout()));
            sources[(size_t)i] = dummies.back().get();
        } else if (remote) {
            std::unique_ptr<std::vector<StrBuf>> lines;
            // A null lines pointer tells the remote pipe that there is no restriction, which
            // differs from an empty list.
            if (restrictMap) {
                ViewMap one;
                one.Insert(pattern, d->DPmap);
                std::unique_ptr<ViewMap> joined(ViewMap::Join(one, LHS, *restrictMap, LHS));
                lines = std::make_unique<std::vector<StrBuf>>(RemoteLines(*joined));
            }
            sources[(size_t)i] =
                new DmRemotePipe(server, remoteRange, (flags & 0x100) ? 1 : 0, lines.get(), dm->Env()->Desc(TBL_REV));
            special = true;
        } else if (d->DPtype == DK_SPEC) {
            sources[(size_t)i] = new DbPipeDb(&ls, TBL_REVSX, DbLockSet::ReadMode(flags & 0x200), 0);
            special = true;
        } else {
            sources[(size_t)i] = local;
            localUsed = true;
            if (d->DPtype != DK_LOCAL && d->DPtype != DK_STREAM) othersUseLocal = true;
        }
    }

    DbPipe *shared = local;
    if (othersUseLocal && (flags & 0x400)) {
        // Only the local and stream depots' rows come from the local pipe.
        shared = new DmPipeDepotScan(local, *LocalDepotsMap());
        for (DbPipe *&p : sources)
            if (p == local) p = shared;
    }
    // Sources other than the local pipe are dummies at this point, and they are freed with their
    // vector.
    if (!special) return shared;

    // The switch owns every source; the dummies pass to it too.
    for (auto &d : dummies) d.release();
    // With no depot reading the local pipe, the switch has no pointer to it and would not free it,
    // so it is freed here.
    if (!localUsed) {
        shared->Release();
        delete shared;
    }
    return new DbPipeSwitch(sources, "REdfile", *depots);
}

// Returns a pipe over the local table when no authorization server is set, otherwise over rows
// fetched in full beforehand. On failure the pipe is still not null, so callers must test e to
// tell an empty table from a failed fetch.
DbPipe *DmServices::FetchAuthTable(DbLockSet &ls, int table, Error *e) {
    if (config.authServer.IsEmpty()) return new DbPipeDb(&ls, table, DbLockSet::READ, 0);
    const DbTableDesc *desc = dm->Env()->Desc(table);
    auto rows = std::make_unique<DbArray>(*desc->layout);
    std::unique_ptr<RemoteServer> server(
        config.remoteMaker ? config.remoteMaker(StrRef("authServer"), config.authServer, config.unicode, settings, dm)
                           : nullptr);
    if (!server) {
        e->Set(MsgDmContent::NoRemoteServer) << "authServer";
    } else {
        // The fetch starts from the lowest possible key, so it begins at the front of the table.
        // The record is needed for the call alone and is freed after it.
        void *key = desc->layout->NewRecord();
        desc->layout->SetLowest(key);
        server->DbPipe(StrRef(desc->name), desc, 0, 0, nullptr, key, rows.get(), e);
        desc->layout->FreeRecord(key);
    }
    return new DbPipeArray(rows.release(), DbPipeArray::Owned);
}
