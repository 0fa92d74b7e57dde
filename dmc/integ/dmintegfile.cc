/*
 * Builds an in-memory graph of integration history, in which a file is a list of revisions
 * numbered from 1 and a revision carries edges to revision ranges of the files it was integrated
 * with. Load reads rows from a pipe, adjusts their kind to the queue's options and hands the ones
 * it keeps to AddRecord, which grows both files as needed and sets marks and edges. The queue owns
 * the files, a file its revisions and a revision its edges, while the file pointer inside an edge
 * is only borrowed. The lineage and copy queries at the end walk those marks and edges, so their
 * answers cover only the rows loaded so far.
 */
#include "dmc/integ/dmintegfile.h"

#include "dmc/integ/dmhow.h"
#include "schema/dbpipe.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/tunables.h"

DmIntegRev::~DmIntegRev() {
    while (edges) {
        IntegEdge *n = edges->next;
        delete edges;
        edges = n;
    }
}

IntegEdge *DmIntegRev::NewEdge(DmIntegFile *from, int start, int end) {
    auto *e = new IntegEdge;
    e->file = from;
    e->start = start;
    e->end = end;
    return e;
}

// Files are compared by pointer, which works because FindOrAddFile keeps one object per name. An
// edge whose kind is notKind does not count as a match, so edges of two kinds can stand side by
// side over the same range.
IntegEdge *DmIntegRev::FindEdge(DmIntegFile *from, int start, int end, int notKind) const {
    for (IntegEdge *e = edges; e; e = e->next)
        if (e->file == from && e->start == start && e->end == end && e->kind != notKind) return e;
    return nullptr;
}

IntegEdge *DmIntegRev::Edge(DmIntegFile *from, int start, int end, int notKind) {
    if (IntegEdge *e = FindEdge(from, start, end, notKind)) return e;
    IntegEdge *e = NewEdge(from, start, end);
    // New edges go to the front, so a walk over the list meets the latest addition first.
    e->next = edges;
    edges = e;
    return e;
}

int DmIntegRev::EdgeCount() const {
    int n = 0;
    for (IntegEdge *e = edges; e; e = e->next) n++;
    return n;
}

// Needs room for five letters and the terminator. A revision marked only replaced and deleted
// gives "-cd--".
void DmIntegRev::Letters(char out[6]) const {
    out[0] = flags & RevPure ? 'p' : '-';
    out[1] = flags & RevReplaced ? 'c' : '-';
    out[2] = flags & RevDeleted ? 'd' : '-';
    out[3] = flags & RevMoveTarget ? 'm' : '-';
    out[4] = flags & RevUndo ? 'u' : '-';
    out[5] = 0;
}

DmIntegFile::~DmIntegFile() {
    for (int i = 0; i < revs.Count(); i++) delete static_cast<DmIntegRev *>(revs.Get(i));
}

// Fills every gap up to n, so revision numbers stay dense: with two revisions present, GetRev(5)
// creates 3, 4 and 5. Zero or a negative number gives null, which callers must expect when a row
// names no revision.
DmIntegRev *DmIntegFile::GetRev(int n) {
    if (n <= 0) return nullptr;
    while (revCount < n) {
        ++revCount;
        revs.Put(NewRev(revCount));
    }
    return Rev(n);
}

// The first call appends one revision after the last known one to stand for the opened file. Later
// calls return the last revision without growing the list, so several pending rows share it.
DmIntegRev *DmIntegFile::PendingRev() {
    if (!pendingRev) {
        GetRev(revCount + 1);
        pendingRev = 1;
    }
    return Rev(revCount);
}

// A null pipe asks whether either slot is taken, that is, whether some pipe has loaded the file.
bool DmIntegFile::IsLoadedBy(const DbPipe *pipe) const {
    if (!pipe) return loadedBy[0] || loadedBy[1];
    return loadedBy[0] == pipe || loadedBy[1] == pipe;
}

void DmIntegFile::MarkLoadedBy(const DbPipe *pipe) {
    if (!pipe || IsLoadedBy(pipe)) return;
    for (const DbPipe *&slot : loadedBy)
        if (!slot) {
            slot = pipe;
            return;
        }
}

DmIntegFileQ::DmIntegFileQ(int asMerge, int asEdit, int single)
    : copyAsMerge(asMerge), ignoreAsEdit(asEdit), singleLineage(single) {}

DmIntegFileQ::~DmIntegFileQ() {
    for (int i = 0; i < files.Count(); i++) delete File(i);
}

DmIntegFile *DmIntegFileQ::FindOrAddFile(const StrPtr &name) {
    for (int i = 0; i < files.Count(); i++) {
        DmIntegFile *f = File(i);
        if (f->name.Length() == name.Length() && !StrPtr::SCompare(f->name, name)) return f;
    }
    return static_cast<DmIntegFile *>(files.Put(NewFile(name)));
}

// t is the file the row was read for and f the other side. Start revisions are exclusive: sfrev 2
// with efrev 5 covers #3 to #5, which is why the trace adds 1.
void DmIntegFileQ::AddRecord(DmIntegFile *t, const DmrInteged &row, DmIntegFile *f, int change, int pending) {
    const int sfrev = row.INsfrev, efrev = row.INefrev;
    const DmIntegHow how = row.INhow;
    int strev = row.INstrev, etrev = row.INetrev;
    if (efrev <= 0) return;
    const bool trace = Tunables::Get(DT_DMC) >= 3;
    if (pending) {
        // When a file is integrated from itself, its source revisions must exist before the
        // pending one is appended. With three revisions known and efrev 5, the pending revision
        // would otherwise become 4 and then be overtaken by 5.
        if (t == f) f->GetRev(efrev);
        t->PendingRev();
        // A pending row has no submitted target range yet, so it gets the pending revision alone:
        // with that at 5, strev is 4 and etrev 5.
        strev = t->revCount - 1;
        etrev = t->revCount;
        if (trace) DebugPrintf("pending ");
    }
    if (trace) {
        DebugPrintf("credit %s#%d,%d", f->name.Text(), sfrev + 1, efrev);
        DebugPrintf("%s", DmHow::IsInto(how) ? " <- " : " -> ");
        DebugPrintf("%s#%d,%d (%s)\n", t->name.Text(), strev + 1, etrev, DmvFmtIntegHow(how, 999).Text());
    }
    DmIntegRev *rF = f->GetRev(efrev), *rT = t->GetRev(etrev);
    // A row without a target revision names nothing to hang an edge on.
    if (!rT) return;
    // The change is stored on the side that received the integration: rF for an "into" row, rT
    // otherwise.
    if (!pending) (DmHow::IsInto(how) ? rF : rT)->change = change;

    using R = DmIntegRev;
    // A branch, add or move that creates revision n implies the file was absent just before it, so
    // n - 1 is marked deleted. LineageStart depends on this: a branch into #4 marks #3, and the
    // lineage then starts at 4. Revision 1 has no predecessor to mark.
    auto markPrev = [](DmIntegFile *file, int n) {
        if (n > 1) file->GetRev(n - 1)->Mark(R::RevDeleted);
    };
    // The replacing edge of a branch, copy, add or move into rT.
    auto replaced = [&](int kind, int notKind) {
        rT->Mark(R::RevReplaced);
        rT->Edge(f, 0, efrev, notKind)->kind = kind;
    };
    // The same seen from the source's side, on rF.
    auto replacedInto = [&](int kind) {
        rF->Edge(t, 0, etrev)->kind = kind;
        rF->Mark(R::RevReplaced);
        markPrev(f, efrev);
    };
    switch (how) {
    case HowMergeFrom:
    case HowEditFrom: rT->Edge(f, sfrev, efrev); break;
    case HowMergeInto:
        rF->MarkPure();
        rF->Edge(t, strev, etrev);
        break;
    case HowBranchFrom:
        markPrev(t, etrev);
        replaced(IntegEdge::Branch, -1);
        break;
    case HowCopyFrom:
    case HowAddFrom: replaced(how == HowCopyFrom ? IntegEdge::Copy : IntegEdge::Add, -1); break;
    case HowMovedFrom:
    case HowMovedFromUndid: {
        rT->movedFrom = rF;
        rF->movedTo = rT;
        // The source disappears in the revision after the one moved. Moving a#3 to b#1 marks a#4
        // as deleted and moved away; for a pending move that mark goes on the source's own pending
        // revision.
        R *away = pending ? f->PendingRev() : f->GetRev(efrev + 1);
        away->Mark(R::RevDeleted | R::RevMovedAway);
        rT->MarkMoveTarget();
        markPrev(t, etrev);
        // Passing Undid keeps an undo edge over the same range from being found and overwritten
        // with Moved. The undo cases pass Moved for the same reason.
        replaced(IntegEdge::Moved, IntegEdge::Undid);
        break;
    }
    case HowBranchInto:
        rF->MarkPure();
        replacedInto(IntegEdge::Branch);
        break;
    case HowAddInto: replacedInto(IntegEdge::Add); break;
    // Unlike a branch into rF, a copy leaves the revision before it unmarked, so the lineage of f
    // continues through it.
    case HowCopyInto:
        rF->Edge(t, 0, etrev)->kind = IntegEdge::Copy;
        rF->Mark(R::RevReplaced);
        rF->MarkPure();
        break;
    case HowIgnoredOther: rF->Mark(R::RevDeleted); [[fallthrough]];
    case HowIgnored: rT->Edge(f, sfrev, efrev)->kind = IntegEdge::Ignored; break;
    case HowIgnoredByOther: rT->Mark(R::RevDeleted); [[fallthrough]];
    case HowIgnoredBy:
        rF->Edge(t, strev, etrev)->kind = IntegEdge::Ignored;
        rF->MarkPure();
        break;
    case HowDeleteFrom:
        rF->Mark(R::RevDeleted);
        rT->Mark(R::RevDeleted);
        rT->MarkPure();
        rT->Mark(R::RevReplaced);
        rT->Edge(f, 0, efrev);
        break;
    case HowDeleteInto:
        rT->Mark(R::RevDeleted);
        rF->Mark(R::RevReplaced | R::RevDeleted);
        rF->MarkPure();
        rF->Edge(t, 0, etrev);
        break;
    // The mirror of the moved-from case: here rF is the move's target, and t is the old name that
    // goes away at etrev + 1.
    case HowMovedInto:
    case HowMovedIntoUndone:
        rF->Mark(R::RevReplaced);
        rT->movedTo = rF;
        rF->movedFrom = rT;
        rF->MarkMoveTarget();
        rF->Edge(t, 0, etrev, IntegEdge::Undid)->kind = IntegEdge::Moved;
        t->GetRev(etrev + 1)->Mark(R::RevDeleted | R::RevMovedAway);
        markPrev(f, efrev);
        break;
    case HowIgnoredDelete:
        rT->MarkPure();
        rT->Mark(R::RevDeleted);
        rT->Edge(f, 0, efrev)->kind = IntegEdge::Ignored;
        break;
    case HowIgnoredByDelete:
        rF->MarkPure();
        rF->Mark(R::RevDeleted);
        rF->Edge(t, 0, etrev)->kind = IntegEdge::Ignored;
        break;
    case HowBranchFrom2:
        rT->Mark(R::RevDeleted);
        rT->Edge(f, 0, efrev);
        break;
    case HowDeleteInto2:
        rF->Mark(R::RevDeleted);
        rF->Edge(t, 0, etrev);
        break;
    case HowUndid:
        rT->Edge(f, sfrev, efrev, IntegEdge::Moved)->kind = IntegEdge::Undid;
        rT->MarkUndo();
        break;
    case HowUndoneBy:
        rF->MarkPure();
        rF->Edge(t, strev, etrev, IntegEdge::Moved)->kind = IntegEdge::Undid;
        rF->MarkUndo();
        break;
    default:   // 10 "edit into", and values outside the domain
        break;
    }
}

int DmIntegFileQ::Load(DbPipe *pipe, DmIntegFile *file, const StrPtr &key, Mode mode, const StrPtr *otherName,
                       Error *e) {
    // Tracking runs only when the other name differs from the file's own. The two results are
    // reset here, so they describe the latest tracked load, and stay 0 if no row qualifies.
    const bool track = mode == HistoryAs && otherName && StrPtr::SCompare(*otherName, file->name);
    if (track) copySourceRev = copyTargetRev = 0;
    DmrResolve probe;
    probe.RStfile.Set(key);
    // A pipe probed by both files finds the rows between the two.
    if (otherName) probe.RSffile.Set(*otherName);
    pipe->Probe(&probe);
    int used = 0;
    // History rows are a prefix of resolve rows (the change where the
    // resolve state stands), so one row serves both.
    DmrResolve r;
    while (pipe->Fetch(&r, e)) {
        const bool pending = mode == Pending;
        DmIntegHow how = r.RShow;
        // One lineage treats the file as never having been deleted and recreated, so branch,
        // delete, add and move rows are reduced to kinds that set no deletion marks.
        if (singleLineage) {
            switch (how) {
            case HowBranchFrom:
            case HowDeleteFrom:
            case HowAddFrom:
            case HowMovedFrom:
            case HowMovedFromUndid: how = HowCopyFrom; break;
            case HowBranchInto:
            case HowDeleteInto: how = HowCopyInto; break;
            // AddRecord has no case for this kind, so such a row adds its revisions and change but
            // no edge.
            case HowAddInto:
            case HowMovedInto:
            case HowMovedIntoUndone: how = HowEditInto; break;
            case HowIgnoredDelete:
            case HowIgnoredOther: how = HowIgnored; break;
            case HowIgnoredByDelete:
            case HowIgnoredByOther: how = HowIgnoredBy; break;
            default: break;
            }
        }
        // Runs after the lineage mapping, so with both options on a branch-from row becomes a copy
        // and then a merge. It also comes before tracking, which therefore no longer sees that row
        // as a copy.
        if (copyAsMerge) {
            if (how == HowCopyFrom) how = HowMergeFrom;
            else if (how == HowCopyInto) how = HowMergeInto;
        }
        // RSstate is a set of bits in a pending row but the change number in a history row, so it
        // is tested only together with pending.
        if (ignoreAsEdit || (pending && (r.RSstate & 1))) {
            if (how == HowIgnored || how == HowIgnoredDelete || how == HowIgnoredOther) how = HowEditFrom;
            else if (how == HowIgnoredBy || how == HowIgnoredByDelete || how == HowIgnoredByOther) how = HowEditInto;
        }
        // A pending row with neither of the two low state bits set contributes nothing. The row is
        // blanked before moving on, as at the end of the loop, so each fetch starts from defaults.
        if (pending && !(r.RSstate & 3)) {
            r = DmrResolve();
            continue;
        }
        if (track &&
            (how == HowBranchFrom || how == HowBranchInto || how == HowCopyFrom || how == HowCopyInto ||
             how == HowAddFrom) &&
            r.RSetrev > copyTargetRev) {
            // Keeps the pair from the row with the highest target revision, whatever the row
            // order: source 2 into target 3 and source 5 into target 7 leave 5 and 7. On a tie the
            // earlier row stays.
            copySourceRev = r.RSefrev;
            copyTargetRev = r.RSetrev;
        }
        DmrInteged row;
        row.INsfrev = r.RSsfrev;
        row.INefrev = r.RSefrev;
        row.INstrev = r.RSstrev;
        row.INetrev = r.RSetrev;
        row.INhow = how;
        AddRecord(file, row, FindOrAddFile(r.RSffile), pending ? 0 : r.RSstate, pending);
        used++;
        r = DmrResolve();
    }
    return used;
}

// Returns 0 both when this pipe was already read for the file and when it held no rows, so the
// result does not tell the two apart.
int DmIntegFileQ::LoadHistory(DbPipe *pipe, DmIntegFile *file, Error *e) {
    if (file->IsLoadedBy(pipe)) return 0;
    file->MarkLoadedBy(pipe);
    return Load(pipe, file, file->name, History, nullptr, e);
}

// Neither checks nor sets the loaded mark, so a later LoadHistory on the same pipe still reads the
// file's full history.
int DmIntegFileQ::LoadHistoryAs(DbPipe *pipe, DmIntegFile *file, const StrPtr &otherName, Error *e) {
    return Load(pipe, file, file->name, HistoryAs, &otherName, e);
}

// Pending rows are keyed by the client file, while their edges attach to the file object passed
// in.
int DmIntegFileQ::LoadPending(DbPipe *pipe, DmIntegFile *file, const StrPtr &clientName, Error *e) {
    return Load(pipe, file, clientName, Pending, nullptr, e);
}

// Takes the heaviest file this pipe has not loaded yet. Files of zero or negative weight are
// passed over, a tie goes to the file added first, and null means nothing is left to load.
DmIntegFile *DmIntegFileQ::PickFileToLoad(const DbPipe *pipe) const {
    DmIntegFile *best = nullptr;
    for (int i = 0; i < files.Count(); i++) {
        DmIntegFile *f = File(i);
        if (f->weight > 0 && !f->IsLoadedBy(pipe) && (!best || f->weight > best->weight)) best = f;
    }
    return best;
}

// The result is cached against the file count and recomputed after files are added. "//d/a/x" and
// "//d/b/x" share "//d/", giving 4; a single file shares its whole name, so its suffix is empty.
int DmIntegFileQ::PrefixLen() {
    if (prefixFiles == files.Count()) return prefixLen;
    prefixFiles = files.Count();
    prefixLen = 0;
    if (!prefixFiles) return 0;
    const StrPtr &first = File(0)->name;
    int len = first.Length();
    for (int i = 1; i < prefixFiles; i++) {
        const StrPtr &n = File(i)->name;
        if (!n.Length()) continue;
        if (n.Length() < len) len = n.Length();
        int k = 0;
        while (k < len && n.Text()[k] == first.Text()[k]) k++;
        len = k;
    }
    prefixLen = len;
    return prefixLen;
}

StrRef DmIntegFileQ::FileSuffix(const DmIntegFile *file) {
    const int p = PrefixLen();
    // Empty names are skipped when the prefix is measured and can be shorter than it, hence the
    // clamp.
    const int n = file->name.Length() < p ? file->name.Length() : p;
    return StrRef(file->name.Text() + n, file->name.Length() - n);
}

// Hands out six buffers in turn so that one trace line can hold several names. The seventh call
// overwrites the first, so callers must not keep the pointer.
const char *DmIntegFileQ::RevName(const DmIntegRev *rev) {
    StrBuf &out = names[nameNext];
    nameNext = (nameNext + 1) % 6;
    if (!rev) {
        out.Set("(null)");
        return out.Text();
    }
    out.Set(FileSuffix(rev->file));
    out.Append(&FmtRevSpec(rev->rev));
    return out.Text();
}

// Skips deleted revisions at rev itself first, then walks back to the deletion before them. With
// #3 and #6 deleted, asking from #6 passes over it, stops at #3 and returns 4; with no earlier
// deletion the answer is 1.
int DmIntegFileQ::LineageStart(const DmIntegRev *rev) const {
    if (singleLineage || !rev) return 1;
    const DmIntegFile *f = rev->file;
    const DmIntegRev *r = rev;
    while (r && r->Is(DmIntegRev::RevDeleted)) r = f->Prev(r);
    while (r && !r->Is(DmIntegRev::RevDeleted)) r = f->Prev(r);
    return r ? r->rev + 1 : 1;
}

// The search includes rev itself, while PrevDeletion starts one revision earlier. Both return 0
// when nothing is found, which is no valid revision number.
int DmIntegFileQ::LatestReplacement(const DmIntegRev *rev) const {
    for (const DmIntegRev *r = rev; r; r = r->file->Prev(r))
        if (r->Is(DmIntegRev::RevReplaced)) return r->rev;
    return 0;
}

int DmIntegFileQ::PrevDeletion(const DmIntegRev *rev) const {
    if (!rev) return 0;
    for (const DmIntegRev *r = rev->file->Prev(rev); r; r = r->file->Prev(r))
        if (r->Is(DmIntegRev::RevDeleted)) return r->rev;
    return 0;
}

// Yields the source revision whose content rev took over, or null. Without force, rev must also be
// marked pure. Of several copy or branch edges the most recently added wins, because new edges sit
// at the front.
DmIntegRev *DmIntegFileQ::CopySource(const DmIntegRev *rev, int force) const {
    if (!rev || !rev->Is(DmIntegRev::RevReplaced) || !rev->edges) return nullptr;
    if (!rev->Is(DmIntegRev::RevPure) && !force) return nullptr;
    for (IntegEdge *e = rev->edges; e; e = e->next)
        if (e->kind == IntegEdge::Copy || e->kind == IntegEdge::Branch) return e->file->GetRev(e->end);
    return nullptr;
}
