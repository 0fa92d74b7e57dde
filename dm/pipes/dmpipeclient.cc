// The current argument's have, opened-file and resolve rows, and the
// stages that reshape resolve and integration rows.
#include "dm/pipes/dmpipeclient.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

namespace {

// The client-table core: the rows the argument can reach, checked as the
// mode says, with the opener's message.
DbPipe *LimitClientRows(DbPipe *p, DmFileArgs &args, int mode, const ErrorId *reason, const char *clientColumn,
                        const char *depotColumn) {
    // The syntax decides which side does the exact test: the client path here for client syntax,
    // the depot path further down for depot syntax.
    const bool clientSyntax = args.ClientSyntax() != 0;
    if (clientSyntax) {
        // The scan moves through the table by the map, and the check then tests the single rows
        // against the same map and side.
        p = new DbPipeMapScan(p, clientColumn, args.PathRHS(), RHS);
        p = new DbPipeMapCheck(p, clientColumn, args.PathRHS(), RHS);
    } else {
        // For depot syntax this only narrows the read by the have maps; whether a row belongs to
        // the argument is settled by the depot column below.
        p = new DbPipeMapScan(p, clientColumn, args.HaveMaps(), RHS);
    }
    // Without a depot column, as for resolve rows, the mode has no effect.
    if (depotColumn) {
        bool sync = false, limit = false, access = false;
        switch (mode) {
        case 0:
            limit = !clientSyntax;
            access = true;
            break;
        // In depot syntax a row whose depot path is outside the argument can still be kept through
        // its client path. In client syntax the client path has been tested already, so only the
        // depot limit is added.
        case 1:
            sync = !clientSyntax;
            limit = clientSyntax;
            break;
        default: limit = true; break;
        }
        if (sync)
            p = new DbPipeSelect(
                p, new DmPipeSync(*p->Layout(), depotColumn, clientColumn, args.LimitLHS(), args.LimitMap()));
        if (limit) p = new DbPipeMapCheck(p, depotColumn, args.LimitLHS(), LHS);
        if (access) p = new DbPipeMapCheck(p, depotColumn, args.AccessMap(), LHS);
    }
    // Set on the outermost stage, so that it speaks for what is left after all the checks.
    if (reason) p->SetEmptyReason(reason);
    return p;
}

}   // namespace

DbPipe *DmOpenHavePipe(DbLockSet &ls, DmFileArgs &args, int mode, int peek) {
    // Only peek 1 selects the peek lock; other values read the ordinary way.
    DbPipe *p = new DbPipeDb(&ls, args.GetDm()->HaveTable(), DbLockSet::ReadMode(peek == 1), 0);
    return LimitClientRows(p, args, mode, &MsgDmPipe::NotOnClient, "HAcfile", "HAdfile");
}

DbPipe *DmOpenWorkingPipe(DbLockSet &ls, DmFileArgs &args, int mode, int peek, int table) {
    // The ordinary rows' table: a graph workspace's db.workingg has a
    // layout of its own, which only the graph readers name.
    if (table < 0) table = TBL_WORKING;
    DbPipe *p = new DbPipeDb(&ls, table, DbLockSet::ReadMode(peek == 1), 0);
    return LimitClientRows(p, args, mode, &MsgDmPipe::NotOpened, "WOcfile", "WOdfile");
}

DbPipe *DmOpenResolvePipe(DbLockSet &ls, DmFileArgs &args, int peek, int table) {
    if (table < 0) table = args.GetDm()->ResolveTable();
    DbPipe *p = new DbPipeDb(&ls, table, DbLockSet::ReadMode(peek == 1), 0);
    // Passes no reason, so an empty result sets no message here, unlike the have and opened-file
    // openers.
    return LimitClientRows(p, args, 2, nullptr, "RStfile", nullptr);
}

DbPipe *DmOpenTablePipe(DbLockSet &ls, int table, const char *order, int peek) {
    // The array is borrowed, so it must outlive the pipe. The order is used only here; the table
    // scan below ignores it.
    if (DbArray *rows = ls.Capture(table)) return new DbPipeArray(rows, DbPipeArray::Borrowed, order);
    return new DbPipeDb(&ls, table, DbLockSet::ReadMode(peek == 1), 0);
}

// --- DmPipeSync -------------------------------------------------------------------

DmPipeSync::DmPipeSync(const DbRecord &l, const char *depotColumn, const char *clientColumn, ViewMap *lhs, ViewMap *lm)
    : layout(l),
      depotCol(l.FindField(depotColumn)),
      clientCol(l.FindField(clientColumn)),
      limitLHS(lhs),
      limitMap(lm) {}

int DmPipeSync::Select(const void *row) {
    const StrBuf &depot = *(const StrBuf *)layout.Value(row, depotCol);
    // A null map matches nothing instead of everything, so with both maps null no row is kept.
    if (limitLHS && limitLHS->Check(LHS, depot)) return 1;
    const StrBuf &client = *(const StrBuf *)layout.Value(row, clientCol);
    return limitMap && limitMap->Check(RHS, client) ? 1 : 0;
}

// --- DmPipeResolveAct ----------------------------------------------------------------

DmPipeResolveAct::DmPipeResolveAct(DbPipe *up) : DbPipeThru(up) {
    // Rows are read and written through the structs, so the layouts must match them in size and
    // order. The two added columns therefore follow the upstream ones, as in DmpResolveAct.
    up->Layout()->CheckSize((int)sizeof(DmrResolve), "DmrResolve");
    own.Append(*up->Layout());
    own.PlaceField(DmvTypeInt::Get(), "RSAtype");
    own.PlaceField(DmvTypeInt::Get(), "RSAres");
    own.SetTrace("DmpResolveAct");
    own.CheckSize((int)sizeof(DmpResolveAct), "DmpResolveAct");
    // Replaces the inherited layout, so that callers allocate rows with room for the two added
    // columns.
    layout = &own;
}

DmPipeResolveAct::~DmPipeResolveAct() = default;

int DmPipeResolveAct::Fetch(void *row, Error *e) {
    auto *out = (DmpResolveAct *)row;
    for (;;) {
        layout->SetLowest(row);
        for (; next < ActionTypes; ++next) {
            // Each type owns two bits of RSstate, and either one yields a row. State 9 is 1 + 8:
            // type 0 has its low bit, giving RSAres 0, and type 1 its high bit, giving RSAres 1.
            // With both bits set the result is 1.
            const int low = 1 << (2 * next), high = 1 << (2 * next + 1);
            if (!(current.RSstate & (low | high))) continue;
            upstream->Layout()->CopyRecord(row, &current);
            out->RSAtype = next;
            out->RSAres = (current.RSstate & high) ? 1 : 0;
            // Moves on before returning, so that the next call resumes with the following type of
            // the same resolve row.
            ++next;
            ++rows;
            return 1;
        }
        // Reached once the types are used up. A row with none of the bits set yields nothing, and
        // the loop fetches another.
        if (!upstream->Fetch(&current, e)) return 0;
        next = 0;
    }
}

// --- DmPipeResolveHow -----------------------------------------------------------------

DmPipeResolveHow::DmPipeResolveHow(DbPipe *up) : DbPipeThru(up) {
    // The same stage takes integration or resolve rows: INhow is tried first, and a negative
    // result means the rows must have RShow.
    howCol = layout->LookupField(StrRef("INhow"));
    if (howCol < 0) howCol = layout->FindField("RShow");
}

DmPipeResolveHow::~DmPipeResolveHow() {
    if (spare) layout->FreeRecord(spare);
}

int DmPipeResolveHow::Fetch(void *row, Error *e) {
    // The second half of a split row goes out before anything new is fetched, which keeps the two
    // halves adjacent.
    if (pending) {
        layout->CopyRecord(row, spare);
        pending = false;
        ++rows;
        return 1;
    }
    if (!upstream->Fetch(row, e)) return 0;
    auto *how = (DmIntegHow *)layout->Value(row, howCol);
    if (*how == HowMovedFromUndid || *how == HowMovedIntoUndone) {
        // Allocated at the first combined row and then reused, so input without such rows never
        // needs it.
        if (!spare) spare = layout->NewRecord();
        layout->CopyRecord(spare, row);
        // Remembered because the kind is overwritten next, while the choice is needed again for
        // the spare row. A 24 leaves here as 14, and the spare carries 22.
        const bool from = *how == HowMovedFromUndid;
        *how = from ? HowMovedFrom : HowMovedInto;
        *(DmIntegHow *)layout->Value(spare, howCol) = from ? HowUndid : HowUndoneBy;
        pending = true;
    }
    ++rows;
    return 1;
}
