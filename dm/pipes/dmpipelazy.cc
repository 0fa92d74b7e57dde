/*
 * Answers "who uses this archive revision" by joining the positioned archive file with the
 * lazy-copy map and scanning db.rev only where the resulting candidate map can match. Position
 * merely records the key; the first Fetch for a new archive file builds the map. Fetch then serves
 * buffered rows before it reads on from db.rev, with pos tracking the state of both steps.
 */
#include "dm/pipes/dmpipelazy.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

DmPipeLazy::DmPipeLazy(DbLockSet &ls, Dm *dm, int peek, Error *e)
    : DbPipeThru(new DbPipeDb(&ls, TBL_REV, DbLockSet::ReadMode(peek), 0)) {
    lazyMap.reset(dm->GetArchMap(peek, e));
    // A map must exist even after a failure, since the lines below insert into it; the failed flag
    // keeps Fetch from using it.
    if (!lazyMap || e->Test()) {
        failed = true;
        lazyMap = std::make_unique<ViewMap>();
    }
    lazyMap->Insert(StrRef("..."), StrRef("..."));
    lazyMap->EnsureTree(RHS);
    scan = new DbPipeMapScan(upstream, "REdfile", nullptr, RHS);
    check = new DbPipeMapCheck(scan, "REdfile", nullptr, RHS);
    upstream = check;
    waiting = std::make_unique<DbArray>(*layout);
}

DmPipeLazy::~DmPipeLazy() = default;

void DmPipeLazy::Position(const void *key) {
    const auto &k = *(const DmrRev *)key;
    arev.Set(k.REarev);
    // The same archive file keeps its map and buffer, and only the buffer search restarts.
    if (pos >= 0 && !StrPtr::SCompare(k.REafile, afile)) {
        pos = 0;
        return;
    }
    afile.Set(k.REafile);
    pos = -1;
}

int DmPipeLazy::Fetch(void *row, Error *e) {
    if (failed || e->Test()) return 0;
    if (pos < 0) {
        // The depot files that may share the archive file's revisions:
        // the archive file against the lazy-copy map's archive side.
        ViewMap one;
        one.Insert(afile, StrRef(""));
        current.reset(ViewMap::Join2(one, LHS, *lazyMap, LHS));
        scan->SetMap(current.get());
        check->SetMap(current.get());
        waiting->Clear();
        pos = 0;
        ++mapsBuilt;
        if (Tunables::Get(DT_DMC) > 2) DebugPrintf("%s counts %d\n", afile.Text(), current->Count());
    }
    while (pos < waiting->Count()) {
        const auto *r = (const DmrRev *)waiting->Get(pos++);
        if (r->REarev == arev) {
            layout->CopyRecord(row, r);
            ++rows;
            return 1;
        }
    }
    while (upstream->Fetch(row, e)) {
        const auto &r = *(const DmrRev *)row;
        // A candidate path can match while this revision's content lives under another archive
        // file.
        if (StrPtr::SCompare(r.REafile, afile)) continue;
        if (r.REarev == arev) {
            ++rows;
            return 1;
        }
        // Another revision of the archive file: kept for a later Position.
        if (!waiting->Put(row, e)) return 0;
        // Steps past the row just stored, which was already compared.
        pos = waiting->Count();
    }
    return 0;
}
