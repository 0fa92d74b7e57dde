/*
 * Builds a chain of pipes for one file argument and draws revision rows from it through Read,
 * which filters and counts them for streaming, kept rows and totals alike. The constructor picks
 * the tables, takes the locks once the pipes stand, and then either leaves the chain open for Next
 * or drains it on the spot. Finish gives the locks back but leaves the chain alive, because NoRows
 * still asks it why nothing came.
 */
#include "dmc/reports/dmfiles.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/schemas.h"
#include "support/strops.h"

DmFilesData::DmFilesData(DmFileArgs &args, const DmFilesQuery &q, Error *e) : query(q) {
    if (q.casePattern) {
        casePattern = std::make_unique<ViewMap>();
        casePattern->Insert(*q.casePattern, *q.casePattern);
    }
    ViewMap *map = q.clientView ? args.LimitMap() : args.ArgLimit();
    // With no usable map no chain is built and streaming stays false, so Next finds the empty rows
    // vector and returns null at once; NoRows then gives the map's reason if it had one.
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    int kind = q.all ? DMK_ALL : (q.summary || q.existing) ? DMK_LIVEHEAD : DMK_HEAD;
    int flags = q.ignoreChangeView ? DMA_NO_CHANGEVIEW : 0;
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    if (q.shelved || q.source != DmFilesQuery::REVISIONS) {
        // Shelved, archived or unloaded revisions: their table under the
        // argument and the user's protections; archived ones then through
        // the argument's revision limits.
        const int table = q.shelved ? TBL_REVSH : q.source == DmFilesQuery::ARCHIVED ? TBL_REVBX : TBL_REVUX;
        DbPipe *scan = new DbPipeMapCheck(
            new DbPipeMapScan(new DbPipeDb(ls.get(), table, DbLockSet::READ, 1), "REdfile", map, LHS), "REdfile", map,
            LHS);
        if (ViewMap *access = args.AccessMap()) scan = new DbPipeMapCheck(scan, "REdfile", access, LHS);
        if (!q.shelved && q.source == DmFilesQuery::ARCHIVED)
            scan = DmOpenRevPipe(scan, *ls, args, args.Limits(), map, 0, q.all ? DMK_ALL : DMK_HEAD, DmAccessColumns());
        chain.reset(scan);
    } else {
        chain.reset(DmOpenAccessPipe(*ls, args, args, map, flags, kind));
    }
    if (q.shelvedPrint && !q.summary) {
        const DbRecord &rl = *GetSchemas().rev;
        DbPipe *rev = new DbPipeDb(ls.get(), TBL_REV, DbLockSet::READ, 0);
        DbPipe *revtx = new DbPipeDb(ls.get(), TBL_REVTX, DbLockSet::READ, 0);
        lookup.reset(new DbPipeProbe(
            rl,
            new DbPipeSparse(new DbPipeProbe(rl, rev, "REdfile,RErev"), new DbPipeProbe(rl, revtx, "REdfile,RErev"), 1),
            "REdfile,RErev"));
    }
    // The lookup pipes are built on the same set ahead of this one Lock, so Read can probe them
    // between rows.
    if (!chain || !ls->Lock(e)) {
        Finish();
        return;
    }
    if (!q.summary && !q.print) {
        streaming = true;
        return;
    }
    DmrRev r;
    while (Read(&r, e)) {
        if (q.summary) {
            // A size of -1 must stay out: cast to unsigned it would add a huge number to the
            // total. Blocks round up per revision, so with 1024-byte blocks 1025 bytes count as 2
            // and 0 bytes as 0.
            if (!(q.omitLazy && (r.REalazy & 1)) && r.REsize != -1) {
                totalBytes += (uint64_t)r.REsize;
                if (q.blockSize > 0) totalBlocks += (uint64_t)((r.REsize + q.blockSize - 1) / q.blockSize);
            }
        } else {
            rows.push_back(std::move(r));
        }
        // The row may have been moved from; a new one keeps old values out of the next fetch.
        r = DmrRev();
        if (e->GetSeverity() > E_WARN) break;
    }
    Finish();
}

DmFilesData::~DmFilesData() = default;

bool DmFilesData::Read(DmrRev *r, Error *e) {
    while (chain->Fetch(r, e)) {
        if ((query.sizes || query.existing) && DmActionDeletes(r->REaction)) {
            *r = DmrRev();
            continue;
        }
        if (casePattern) {
            StrBuf folded(r->REdfile);
            StrOps::Lower(folded);
            if (!ViewMap::CoversPath(*casePattern, 0, folded)) {
                *r = DmrRev();
                continue;
            }
        }
        // -m counts files: the rows of one file follow each other.
        bool newFile = !fileCount || StrPtr::SCompare(lastFile, r->REdfile) != 0;
        // The row that opens one file too many ends the read. With max 2, the rows a#2, a#1 and
        // b#1 pass and c#1 stops it.
        if (newFile && query.max > 0 && fileCount >= query.max) return false;
        if (newFile) {
            fileCount++;
            lastFile.Set(r->REdfile);
        }
        if (lookup && (r->REtype & 0x30) && !DmActionAdds(r->REaction)) {
            // The keywords of a shelved edit expand as its submitted
            // revision's.
            lookup->Probe(r);
            DmrRev submitted;
            if (lookup->Fetch(&submitted, e)) {
                r->REchange = submitted.REchange;
                r->REdate = submitted.REdate;
            }
        }
        return true;
    }
    return false;
}

void DmFilesData::Finish() {
    done = true;
    if (ls) ls->UnlockAll();
}

const DmrRev *DmFilesData::Next(Error *e) {
    if (!streaming) {
        if (next >= rows.size()) return nullptr;
        given++;
        return &rows[next++];
    }
    if (done) return nullptr;
    row = DmrRev();
    if (!Read(&row, e)) {
        Finish();
        return nullptr;
    }
    // A failure with the row: the row still goes, then the rows end.
    if (e->GetSeverity() > E_WARN) Finish();
    given++;
    return &row;
}

void DmFilesData::NoRows(const StrPtr *arg, Error *e) {
    // A summary hands out no rows, so fileCount tells that some were found.
    if (given || fileCount) return;
    StrRef empty("");
    const StrPtr *a = arg ? arg : &empty;
    if (mapEmpty) {
        e->Set(*mapEmpty) << *a;
        return;
    }
    DmNoRowsError(e, chain.get(), 0, MsgDmPipe::NoSuchFile, a, nullptr);
}
