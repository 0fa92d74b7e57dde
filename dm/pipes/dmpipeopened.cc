// The rows of every client or label for a set of files, and other tables'
// rows as opened-file rows.
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmworkrows.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "map/pipejoin.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeproject.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipesort.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/tunables.h"

namespace {

bool IsOpenedTable(int t) { return t == TBL_WORKING || t == TBL_WORKINGG || t == TBL_WORKINGX; }

// The domain rows of one type, as a read-ahead pipe ordered by name.
DbPipe *DomainsOfType(DbLockSet &ls, char type, int quick) {
    // A local key is enough, because DmPipeRestrictCopy copies the DOtype column into storage of
    // its own.
    DmrDomain key;
    key.DOtype = (uint8_t)type;
    DbPipe *p = new DmPipeRestrictCopy(new DbPipeDb(&ls, TBL_DOMAIN, DbLockSet::READ, 0), &key, "DOtype");
    if (quick) p = new DbPipeQuickDb(p, "DOname", quick);
    return p;
}

// TBL_WORKINGG has its own row layout and every other table value gets the plain one.
// PutWorkingRow casts by the same test, so the two must change together.
const DbRecord &WorkingLayout(int table) {
    return table == TBL_WORKINGG ? (const DbRecord &)*GetSchemas().workingG : (const DbRecord &)*GetSchemas().working;
}

// Writes a DmrWorking into an output row of either opened-file layout.
void PutWorkingRow(void *row, int table, const DmrWorking &w) {
    if (table == TBL_WORKINGG) DmCopyWorkingColumns(*(DmrWorkingG *)row, w);
    else *(DmrWorking *)row = w;
}

// The current client's have rows beside the head revisions of their files.
DbPipe *HaveWithHeads(DbLockSet &ls, DmFileArgs &args) {
    // Pairs each have row with one revision row of its file. The revision pipe is opened without
    // limits, so DbPipeUniq is what reduces it to one row per file. Protections are switched off
    // here, so a caller that needs them must apply them itself.
    DbPipe *have = new DbPipeSort(DmOpenHavePipe(ls, args, 0, 0), "HAdfile", ls.KeepAlive());
    DbPipe *heads = DmOpenAccessPipe(ls, args, args, nullptr, DMA_NO_REMOTE_SPEC | DMA_NO_PROTECT, DMK_NOLIMITS);
    heads = new DbPipeUniq(heads, "REdfile");
    return new DbPipeJoin(have, heads, "HAdfile/REdfile", DbPipeJoin::JK_PROBE);
}

}   // namespace

// --- DmPipeAllClients -----------------------------------------------------------------

DmPipeAllClients::DmPipeAllClients(DbLockSet &ls, DmFileArgs &args, int clientTable, ViewMap *fm, int onlyLocked)
    : DbPipeThru(new DbPipeDb(&ls, clientTable, DbLockSet::READ, 0)), dm(args.GetDm()), fileMap(fm) {
    fileMap->EnsureTree(LHS);
    // The views are read while this set holds the client table: their
    // table must be in the set already, so that it is taken first.
    ls.GetDb(dm->ViewTable(), DbLockSet::READ);
    clients = DomainsOfType(ls, 'c', Tunables::Get(TN_DM_QUICK_CLIENTS));

    // For opened-file tables the lock rows decide which clients are worth visiting: locks on
    // matching files are cut down to their client names and joined with the client domains. Lock
    // rows of ws1, ws2 and ws1 give two clients, ws1 and ws2. Other tables go through every
    // client.
    const bool opened = IsOpenedTable(clientTable);
    if (opened) {
        const int locksTable = clientTable == TBL_WORKINGG ? TBL_LOCKSG : TBL_LOCKS;
        DbPipe *l = new DbPipeDb(&ls, locksTable, DbLockSet::READ, 0);
        l = new DbPipeMapScan(l, "LOdfile", fileMap, LHS);
        l = new DbPipeMapCheck(l, "LOdfile", fileMap, LHS);
        if (onlyLocked) {
            DmrLocks unlocked;
            l = new DmPipeRestrictCopy(l, &unlocked, "LOislocked=!");
        }
        l = new DbPipeProject(l, "LOclient", nullptr, nullptr);
        // Sorting brings the rows of one client together so that DbPipeUniq can fold them, and
        // puts them in the name order of the domain rows they are joined with.
        l = new DbPipeSort(l, "LOclient", ls.KeepAlive());
        l = new DbPipeUniq(l, "LOclient");
        clients = new DbPipeJoin(l, clients, "LOclient/DOname", DbPipeJoin::JK_SUBST);
    }

    const char *column = opened ? "WOcfile" : "HAcfile";
    // No map is known yet. Fetch sets one for each client, and its started flag keeps it from
    // reading through these stages before that.
    scan = new DbPipeMapScan(upstream, column, nullptr, RHS);
    check = new DbPipeMapCheck(scan, column, nullptr, RHS);
    upstream = check;
    layout = check->Layout();
}

// The clients pipe is a separate input, not part of the upstream chain, so it is deleted here.
DmPipeAllClients::~DmPipeAllClients() { delete clients; }

int DmPipeAllClients::InMemory(Error *e) { return clients->InMemory(e) && upstream->InMemory(e) ? 1 : 0; }

// Works as a nested loop: the inner pipe returns the current client's rows, and when it runs dry
// the next client is read and its map installed. A client without matching rows just causes
// another turn. The pipe ends when the clients run out.
int DmPipeAllClients::Fetch(void *row, Error *e) {
    while (!started || !check->Fetch(row, e)) {
        // A zero from the inner Fetch means either the end of this client's rows or a failure;
        // only e tells them apart.
        if (e->Test()) return 0;
        if (!clients->Fetch(&current, e)) return 0;
        std::unique_ptr<ViewMap> view(dm->GetView(current.DOname, e));
        if (e->Test()) return 0;
        ViewMap none;
        // The client's view and the file map meet on their left sides, and the result is matched
        // by its right side against the client-path column. A null view is replaced by an empty
        // map.
        joined.reset(ViewMap::Join(view ? *view : none, LHS, *fileMap, LHS));
        // The reset above has destroyed the previous client's map, so both stages must get the new
        // pointer before anything is fetched again.
        scan->SetMap(joined.get());
        check->SetMap(joined.get());
        started = true;
        ++visited;
    }
    ++rows;
    return 1;
}

// --- DmPipeAllLabels -------------------------------------------------------------------

DmPipeAllLabels::DmPipeAllLabels(DbLockSet &ls, Dm *, ViewMap *fm)
    : DbPipeThru(new DbPipeDb(&ls, TBL_LABEL, DbLockSet::READ, 0)), fileMap(fm) {
    ls.GetDb(TBL_VIEW, DbLockSet::READ);
    labels = DomainsOfType(ls, 'l', 0);
    // Ties the label table to one domain row at a time: DOname of the probed row selects the rows
    // with the same LAname.
    probe = new DbPipeProbe(*GetSchemas().domain, upstream, "DOname/LAname");
    scan = new DbPipeMapScan(probe, "LAfile", nullptr, LHS);
    upstream = new DbPipeMapCheck(scan, "LAfile", nullptr, LHS);
    layout = upstream->Layout();
}

DmPipeAllLabels::~DmPipeAllLabels() { delete labels; }

int DmPipeAllLabels::InMemory(Error *e) { return labels->InMemory(e) && upstream->InMemory(e) ? 1 : 0; }

int DmPipeAllLabels::Fetch(void *row, Error *e) {
    // The cast holds because the constructor puts a DbPipeMapCheck at the top of the upstream
    // chain. Inserting a stage above it would break this line.
    auto *check = (DbPipeMapCheck *)upstream;
    while (!started || !check->Fetch(row, e)) {
        if (e->Test()) return 0;
        if (!labels->Fetch(&current, e)) return 0;
        // Unlike the client pipe, the map is the same for every label; what changes from turn to
        // turn is the probe key. The probe is moved first, then the map is set on both stages.
        probe->Probe(&current);
        scan->SetMap(fileMap);
        check->SetMap(fileMap);
        started = true;
    }
    ++rows;
    return 1;
}

// --- DmPipeLocksWorking ------------------------------------------------------------------

DmPipeLocksWorking::DmPipeLocksWorking(DbPipe *up, int workingTable) : DbPipeThru(up), table(workingTable) {
    // The input has the lock layout and the output an opened-file layout, so upstream can't fill
    // the caller's row directly. Each row is read into this buffer and converted.
    spare = up->Layout()->NewRecord();
    layout = &WorkingLayout(workingTable);
}

DmPipeLocksWorking::~DmPipeLocksWorking() { upstream->Layout()->FreeRecord(spare); }

int DmPipeLocksWorking::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(spare, e)) return 0;
    const auto &l = *(const DmrLocks *)spare;
    // Gives every output column a defined value first. In the TBL_WORKINGG layout, columns that
    // PutWorkingRow doesn't copy keep it.
    layout->SetLowest(row);
    DmrWorking w;
    w.WOdfile = l.LOdfile;
    w.WOclient = l.LOclient;
    w.WOuser = l.LOuser;
    w.WOaction = l.LOaction;
    w.WOislocked = l.LOislocked;
    w.WOchange = l.LOchange;
    PutWorkingRow(row, table, w);
    ++rows;
    return 1;
}

// --- DmPipeHaveRevWorking ---------------------------------------------------------------

DmPipeHaveRevWorking::DmPipeHaveRevWorking(DbLockSet &ls, DmFileArgs &a) : DbPipeThru(HaveWithHeads(ls, a)), args(a) {
    // Fetch reads joined rows by column index, whereas the probe below looks up the exact revision
    // the client has when the head beside it is a different one.
    const DbRecord *joined = upstream->Layout();
    spare = joined->NewRecord();

    const DbRecord &haveLayout = *GetSchemas().have;
    const DbRecord &revLayout = *GetSchemas().rev;
    DbPipe *revs = new DbPipeDb(&ls, TBL_REV, DbLockSet::READ, 0);
    // When some paths keep revisions in db.revtx, the lookup has to cover both tables, each probed
    // by the same file and revision key.
    if (args.GetDm()->RevtxMap()) {
        revs = new DbPipeSparse(
            new DbPipeProbe(revLayout, revs, "REdfile,RErev=d"),
            new DbPipeProbe(revLayout, new DbPipeDb(&ls, TBL_REVTX, DbLockSet::READ, 0), "REdfile,RErev=d"), 0);
    }
    revProbe = new DbPipeProbe(haveLayout, revs, "HAdfile/REdfile,HArev/RErev=d");
    probeRow = revLayout.NewRecord();

    // Columns of the joined rows: the have row's, then the head's.
    haveFile = joined->FindField("HAdfile");
    haveCfile = joined->FindField("HAcfile");
    haveRev = joined->FindField("HArev");
    haveType = joined->FindField("HAtype");
    headFile = joined->FindField("REdfile");
    headRev = joined->FindField("RErev");
    headTraits = joined->FindField("REtraitlot");
    headLazy = joined->FindField("REalazy");
    layout = GetSchemas().working;
}

DmPipeHaveRevWorking::~DmPipeHaveRevWorking() {
    // Each buffer goes back through the layout that made it, and the upstream layout is still
    // alive at this point.
    upstream->Layout()->FreeRecord(spare);
    GetSchemas().rev->FreeRecord(probeRow);
    delete revProbe;
}

int DmPipeHaveRevWorking::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(spare, e)) return 0;
    const DbRecord *in = upstream->Layout();
    auto text = [&](int c) -> const StrBuf & { return *(const StrBuf *)in->Value(spare, c); };
    auto num = [&](int c) { return *(const int32_t *)in->Value(spare, c); };
    constexpr int32_t kStatusBits = 0x7f000000;

    layout->SetLowest(row);
    auto &w = *(DmrWorking *)row;
    w.WOcfile = text(haveCfile);
    w.WOdfile = text(haveFile);
    // Without a caller, the client and user columns keep the values from SetLowest.
    if (DmCaller *c = args.Caller()) {
        w.WOclient = c->client.DOname;
        w.WOuser = c->user.USuser;
    }
    w.WOhrev = w.WOwrev = num(haveRev);
    w.WOvirtual = 0;
    w.WOtype = w.WOctype = num(haveType);
    w.WOaction = ActEdit;
    w.WOmodtime = 0;
    w.WOislocked = 0;
    for (unsigned char &b : w.WOdigest) b = 0;
    w.WOsize = -1;
    w.WOtampered = 0;

    // A have row without a head beside it carries whatever row the join
    // looked at last: only a head of the same file counts.
    const bool headHere = !StrPtr::SCompare(text(headFile), text(haveFile));
    // If the client has revision 7 and the head is 7, the joined row already holds the traits and
    // no further read is needed. With revision 5 against head 7, the branch below looks up
    // revision 5.
    if (headHere && num(headRev) == num(haveRev)) {
        w.WOtraitlot = num(headTraits);
        w.WOstatus = num(headLazy) & kStatusBits;
    } else {
        w.WOtraitlot = 0;
        // The joined row can serve as the probe key although the probe was made for the have
        // layout, because the have columns come first in it.
        revProbe->Probe(spare);
        if (revProbe->Fetch(probeRow, e)) {
            const auto &r = *(const DmrRev *)probeRow;
            w.WOtraitlot = r.REtraitlot;
            w.WOstatus = r.REalazy & kStatusBits;
        }
        // A revision that isn't found is no error and the row is still returned with traits 0;
        // only a real failure ends the pipe.
        if (e->Test()) return 0;
    }
    ++rows;
    return 1;
}

// --- DmPipeExclWorking ---------------------------------------------------------------------

DmPipeExclWorking::DmPipeExclWorking(DbLockSet &ls, DbPipe *up, const StrPtr &id, int local, int workingTable)
    : DbPipeThru(up), localWithoutId(local), serverId(id), table(workingTable) {
    spare = up->Layout()->NewRecord();
    const DbRecord &excl = *GetSchemas().excl;
    // Both probes take their key straight from the exclusive-open row held in spare, so they must
    // be probed before the next upstream Fetch replaces it.
    domainProbe = new DbPipeProbe(excl, new DbPipeDb(&ls, TBL_DOMAIN, DbLockSet::READ, 0), "EXclient/DOname");
    lockProbe =
        new DbPipeProbe(excl, new DbPipeDb(&ls, TBL_LOCKS, DbLockSet::READ, 0), "EXdfile/LOdfile,EXclient/LOclient");
    layout = &WorkingLayout(workingTable);
}

DmPipeExclWorking::~DmPipeExclWorking() {
    upstream->Layout()->FreeRecord(spare);
    delete domainProbe;
    delete lockProbe;
}

// Starts from the assumption that the file is locked by a client elsewhere, and corrects that once
// the client's domain row is known. Only a client that belongs to this server has its lock state
// checked.
int DmPipeExclWorking::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(spare, e)) return 0;
    const auto &x = *(const DmrExcl *)spare;
    layout->SetLowest(row);
    DmrWorking w;
    w.WOdfile = x.EXdfile;
    w.WOclient = x.EXclient;
    w.WOuser = x.EXuser;
    w.WOislocked = 1;
    w.WOvirtual = 1;

    domainProbe->Probe(spare);
    if (!domainProbe->Fetch(&domain, e)) {
        if (e->Test()) return 0;
        // With no domain row the owner can't be told, so the row stays virtual and locked.
        w.WOcfile.Set("<unknown>");
    } else if (StrPtr::SCompare(domain.DOserverid, serverId) && !(domain.DOserverid.IsEmpty() && localWithoutId)) {
        // The client belongs to another server, whose id takes the place of the client path. With
        // serverId "edge1", a domain with "edge2" lands here. One with an empty id does so only if
        // localWithoutId is 0.
        w.WOcfile = domain.DOserverid;
    } else {
        // A local client's lock can be looked up by file and client, so the assumed lock is
        // withdrawn if there is no such row.
        w.WOvirtual = 0;
        lockProbe->Probe(spare);
        if (!lockProbe->Fetch(&lock, e)) {
            if (e->Test()) return 0;
            w.WOislocked = 0;
        }
    }
    PutWorkingRow(row, table, w);
    ++rows;
    return 1;
}
