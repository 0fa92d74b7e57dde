// The directory and change pipes of the history reports.
#include "dm/pipes/dmpipechanges.h"

#include <cstring>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmgroupsclosure.h"
#include "dm/pipes/dmpiperev.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeproject.h"
#include "schema/dbpipesort.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Turns revision rows into directories, change numbers and integration sources by stacking stages
// that pull: a Fetch on the top pipe draws rows through the stages below it, and 0 ends the rows.
// DmOpenChangesPipe starts from the access pipe, may send it through DmOpenIntegSourcesPipe, then
// keeps only the change numbers. That closure is a loop in which two joins go from revisions to
// integration rows to source revisions, and the revisions found go round again. The joins match on
// file paths alone, so their Fetch methods compare revision numbers themselves, reading the left
// row through FirstRow(). Columns of the left rows are looked up by name once, in the
// constructors, and read through small casting helpers.
int Int(const DbRecord *l, const void *row, int col) { return *(const int32_t *)l->Value(row, col); }
// The cast is unchecked: col has to be the position in l of a column that holds a DmAction.
DmAction ActionAt(const DbRecord *l, const void *row, int col) { return *(const DmAction *)l->Value(row, col); }

}   // namespace

// --- DmPipeDirs -------------------------------------------------------------------------

DmPipeDirs::DmPipeDirs(DbPipe *up, ViewMap *map, const char *fileColumn, const char *dirColumn)
    : DbPipeThru(new DbPipeMapTrans(up, fileColumn, map, LHS, dirColumn, nullptr, nullptr, false)) {
    fileCol = layout->FindField(fileColumn);
    dirCol = layout->FindField(dirColumn);
    // The positioning key is a whole record. All its columns start at their lowest value, and
    // Fetch later sets only the file column, so the key sorts ahead of any real row with that
    // path.
    scratch = layout->NewRecord();
    layout->SetLowest(scratch);
}

DmPipeDirs::~DmPipeDirs() { layout->FreeRecord(scratch); }

int DmPipeDirs::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(row, e)) return 0;
    StrBuf &dir = *(StrBuf *)layout->Value(row, dirCol);
    // The first "///" ends the directory: "//depot/a///f.c" is cut to "//depot/a".
    const char *cut = strstr(dir.Text(), "///");
    if (cut) {
        dir.SetLength((int)(cut - dir.Text()));
        // "0" follows "/": the next row is the first file past the
        // directory.
        StrBuf &pos = *(StrBuf *)layout->Value(scratch, fileCol);
        // For "//depot/a" the key is "//depot/a0". Paths under "//depot/a/" sort below it and are
        // skipped, while names such as "//depot/a.c" sort before "//depot/a/" and have already
        // gone by. This needs the cut directory to be in the same syntax as the file column.
        pos.Set(dir);
        pos << "0";
        upstream->Position(scratch);
    }
    ++rows;
    return 1;
}

// --- The integrated closure ------------------------------------------------------------

bool DmPipeChanges1::BringsContent(DmIntegHow how) { return DmIntegHowIsFrom(how); }

// The left input may be projected to a few columns, so its revision column is found by name and
// not through a row struct.
DmPipeChanges1::DmPipeChanges1(DbPipe *f, DbPipe *s, const char *spec, int k)
    : DbPipeJoin(f, s, spec, k), left(f->Layout()), leftRev(f->Layout()->FindField("RErev")) {}

int DmPipeChanges1::Fetch(void *row, Error *e) {
    while (DbPipeJoin::Fetch(row, e)) {
        const auto &in = *(const DmrInteged *)row;
        // The join has matched the target file only. For revision 5, a row ending at target
        // revision 5 is kept and one ending at 4 is passed over, since that one belongs to
        // revision 4.
        if (BringsContent(in.INhow) && in.INetrev == Int(left, FirstRow(), leftRev)) return 1;
    }
    return 0;
}

DmPipeChanges2::DmPipeChanges2(DbPipe *f, DbPipe *s, const char *spec, int k)
    : DbPipeJoin(f, s, spec, k),
      left(f->Layout()),
      leftStart(f->Layout()->FindField("INsfrev")),
      leftEnd(f->Layout()->FindField("INefrev")) {}

int DmPipeChanges2::Fetch(void *row, Error *e) {
    while (DbPipeJoin::Fetch(row, e)) {
        const int rev = ((const DmrRev *)row)->RErev;
        // The start is exclusive and the end inclusive: a range from 2 to 5 gives source revisions
        // 3, 4 and 5.
        if (Int(left, FirstRow(), leftStart) < rev && rev <= Int(left, FirstRow(), leftEnd)) return 1;
    }
    return 0;
}

DbPipe *DmOpenIntegSourcesPipe(DbPipe *p, DbLockSet &ls, const char *columns, const void *peekKey, DbKeepAlive *ka,
                               ViewMap *taskPaths) {
    // The same projection is applied to the second join's output below, so that revisions going
    // round the loop have the layout of those that entered it. The columns must include REdfile
    // and RErev, which the join and the final order use.
    if (columns) p = new DbPipeProject(p, columns, nullptr, nullptr);
    auto *back = new DbPipeBack1(p);
    // A key that is not null also serves as the flag for peek reads of all the tables opened here.
    const DbLockSet::Mode mode = DbLockSet::ReadMode(peekKey);
    DbPipe *rev = new DbPipeDb(&ls, TBL_REV, mode, 0);
    DbPipe *integ = new DbPipeDb(&ls, TBL_INTEGED, mode, 0);
    if (taskPaths) {
        // Both inputs are positioned at each file and merged on (nearly) the
        // whole key, so that no row of one hides a row of the other.
        DbPipe *tx = new DbPipeMapScan(new DbPipeDb(&ls, TBL_REVTX, mode, 0), "REdfile", taskPaths, LHS);
        rev = new DbPipeMerge(rev, tx, "REdfile,RErev", 0);
        DbPipe *itx = new DbPipeMapScan(new DbPipeDb(&ls, TBL_INTEGTX, mode, 0), "INtfile", taskPaths, LHS);
        integ = new DbPipeMerge(integ, itx, "INtfile,INffile,INsfrev,INefrev,INstrev", 0);
    }
    if (peekKey) {
        if (Tunables::Get(DT_PEEK) > 2)
            DebugPrintf("Peek (restrict integed): %s\n", DmvFmtChange(((const DmrInteged *)peekKey)->INchange).Text());
        // Applied after the merge, so that the change limit covers the db.integtx rows as well.
        integ = new DmPipeRestrictCopy(integ, peekKey, "INchange=l");
    }
    DbPipe *c1 = new DmPipeChanges1(back, integ, "REdfile/INtfile", DbPipeJoin::JK_SUBST4);
    // The first join yields rows by target file, but the second looks up revisions by source file,
    // hence this sort.
    auto *sorted = new DbPipeSubSort(c1, "INffile,INefrev=d", ka);
    sorted->SetReload();
    DbPipe *c2 = new DmPipeChanges2(sorted, rev, "INffile/REdfile", DbPipeJoin::JK_SUBST4);
    if (columns) c2 = new DbPipeProject(c2, columns, nullptr, nullptr);
    // Closes the loop. If a#3 took b's range from 1 to 2, b#2 comes out of the second join and
    // goes back in, so that whatever was integrated into b#2 is found next.
    return new DbPipeBack2(c2, back, "REdfile,RErev=d", ka);
}

DbPipe *DmOpenChangesPipe(DbLockSet &ls, DmFileArgs &args, int withIntegrated, int noChangeView, const void *peekKey) {
    ViewMap *map = args.ClientSyntax() ? args.LimitMap() : args.LimitLHS();
    int flags = DMA_NO_REMOTE_SPEC;
    if (noChangeView) flags |= DMA_NO_CHANGEVIEW;
    // Here the key only switches flags on; its change number is used only in the integrated
    // closure.
    if (peekKey) flags |= DMA_PEEK | DMA_PEEK_HAVE;
    DbPipe *p = DmOpenAccessPipe(ls, args, args, map, flags, DMK_ALL);
    DbKeepAlive *ka = (DbKeepAlive *)args.Caller();
    if (withIntegrated)
        p = DmOpenIntegSourcesPipe(p, ls, "REdfile,RErev,REchange", peekKey, ka, args.GetDm()->RevtxMap());
    // Projecting first lets the sort carry a single number per row. The sort must precede the last
    // stage, which drops repeats that stand next to each other: 12, 9, 12 becomes 12, 12, 9 and
    // then 12, 9.
    p = new DbPipeProject(p, "REchange", nullptr, nullptr);
    p = new DbPipeSort(p, "REchange=d", ka);
    return new DbPipeUniq(p, "REchange");
}

// --- Interchanges -------------------------------------------------------------------

DmPipeChanges3::DmPipeChanges3(DmFileArgs &a, DbPipe *f, DbPipe *s, DbPipe *pr, const char *spec, StrBuf *buf)
    // The engine may split one file's range into runs, so a file can come
    // again after its revisions were read: the join goes on past the end
    // of the revisions and positions them again for the next row.
    : DbPipeJoin(f, s, spec, JK_SUBST2), args(a), probe(pr), stream(buf), left(f->Layout()) {
    leftStart = left->FindField("RSsfrev");
    leftEnd = left->FindField("RSefrev");
    leftAction = left->FindField("REaction");
    leftTarget = left->FindField("RStfile");
    probeRow = probe ? probe->Layout()->NewRecord() : nullptr;
}

DmPipeChanges3::~DmPipeChanges3() {
    // The probe is borrowed and so not deleted, but it must still exist here because its layout
    // frees the row.
    if (probeRow) probe->Layout()->FreeRecord(probeRow);
}

int DmPipeChanges3::Fetch(void *row, Error *e) {
    while (DbPipeJoin::Fetch(row, e)) {
        const void *l = FirstRow();
        const int rev = ((const DmrRev *)row)->RErev;
        const int start = Int(left, l, leftStart), end = Int(left, l, leftEnd);
        if (rev <= start || rev > end) continue;
        // The end revision decides for its whole range and so has to arrive before the lower ones.
        // The decision is a member because it must last across calls. With range 2 to 5, a delete
        // at 5 and no live target, revisions 5, 4 and 3 are all dropped.
        if (rev == end) skip = false;
        if (skip) continue;
        if (rev == end && DmActionDeletes(ActionAt(left, l, leftAction))) {
            // The end of the range deletes: it brings something only to a
            // target that is live at head.
            bool live = false;
            if (probe) {
                // The first row the probe gives for the target is taken as its head. No probe or
                // no row counts as not live.
                probe->Probe(l);
                live = probe->Fetch(probeRow, e) && !DmActionDeletes(((const DmrRev *)probeRow)->REaction);
                // Tested before the result is used, because a failed read would otherwise pass for
                // a missing target.
                if (e->Test()) return 0;
            }
            if (!live) {
                skip = true;
                continue;
            }
        }
        // Only an empty buffer is filled, so the first returned row that yields a stream settles
        // it for the caller.
        if (stream && stream->IsEmpty() && args.Services()) {
            const StrBuf &target = *(const StrBuf *)left->Value(l, leftTarget);
            if (args.Services()->DepotType(target) == 3) args.Services()->StreamFromPath(target, *stream);
        }
        return 1;
    }
    return 0;
}

// --- Changes through a view -------------------------------------------------------------

DmPipeChanges4::DmPipeChanges4(DbPipe *changes, DbPipe *revcx, ViewMap *m, ViewMap *changeView)
    : DbPipeThru(changes), map(m) {
    // The stages are built once and reused: for each change the probe moves to that change's file
    // rows, and the stages above it filter them.
    probe = new DbPipeProbe(*changes->Layout(), revcx, "CHchange/RXchange=d");
    scan = new DbPipeMapScan(probe, "RXdfile", map, LHS);
    files = new DbPipeMapCheck(scan, "RXdfile", map, LHS);
    if (changeView) files = new DmPipeChangeMap(files, "RXdfile", "RXchange", changeView, nullptr, nullptr, nullptr, 1);
    fileRow = files->Layout()->NewRecord();
}

DmPipeChanges4::~DmPipeChanges4() {
    // The row goes first, since the layout that frees it belongs to files. The probe and the scan
    // are stages beneath files and are not deleted separately.
    files->Layout()->FreeRecord(fileRow);
    delete files;
}

int DmPipeChanges4::Fetch(void *row, Error *e) {
    while (!e->Test()) {
        if (!upstream->Fetch(row, e)) return 0;
        const auto &c = *(const DmrChange *)row;
        // A change without a root is passed over, and without a map so is every change, which
        // drains the input and returns 0.
        if (c.CHroot.IsEmpty() || !map) continue;
        // Comparing the root with the map costs no table read, so changes wholly outside the view
        // are dropped before their files are looked up.
        if (!ViewMap::CoversPath(*map, LHS, c.CHroot)) continue;
        // One scan serves all changes, so its map is set again and the probe moved before any file
        // row is read.
        scan->SetMap(map);
        probe->Probe(row);
        // One file is enough, and the rest of the change's files are not read. On an error the
        // loop condition ends the search and the result is 0.
        if (files->Fetch(fileRow, e)) {
            ++rows;
            return 1;
        }
    }
    return 0;
}
