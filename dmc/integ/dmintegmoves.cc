/*
 * Walks the integration graph to find where a file came from and where it went, so that an
 * integration reaches the right file after moves. FindMatch drives the search: it compares source
 * and target with CommonAncestor, steps back over the source's moves with FindMoveInto, then
 * follows the target forward with FindMoveAway. Translate carries a move found on one side over to
 * a name on the other. CommonAncestor overwrites the shared path1 and path2 on each call. Failures
 * go to the Error given to the constructor, so a null result can mean no match or a failed load.
 */
#include "dmc/integ/dmintegmoves.h"

#include <cstdlib>

#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Tracing() { return Tunables::Get(DT_DMC) >= 3; }

// The last edge from the beginning of a file of one of the kinds.
IntegEdge *LastEdge(const DmIntegRev *r, std::initializer_list<int> kinds) {
    // Edges are linked newest first and the loop does not stop at a hit, so the oldest match wins.
    IntegEdge *found = nullptr;
    for (IntegEdge *e = r->edges; e; e = e->next)
        if (e->start <= 0)
            for (int k : kinds)
                if (e->kind == k) found = e;
    return found;
}

}   // namespace

// The tails point into the files' own name buffers, so a pair is usable only while both files live
// and keep their names. For far //d/a/x.c and near //d/b/x.c the shared start is 4 characters,
// leaving a/x.c and b/x.c.
MovePair::MovePair(DmIntegRev *farRev, DmIntegRev *nearRev) : far(farRev), near(nearRev) {
    const StrPtr &a = far->file->name, &b = near->file->name;
    int n = 0;
    while (n < a.Length() && n < b.Length() && StrPtr::SEqual((unsigned char)a.Text()[n], (unsigned char)b.Text()[n]))
        n++;
    commonLen = n;
    farTail = StrRef(a.Text() + n, a.Length() - n);
    nearTail = StrRef(b.Text() + n, b.Length() - n);
    if (Tracing()) {
        StrBuf line("    ... moved ");
        line.Append(a.Text(), n);
        line << "[" << farTail << "->" << nearTail << "]\n";
        DebugPrintf("%s", line.Text());
    }
}

MoveSearch::MoveSearch(DmIntegFileQ &q, DbPipe *history, DbPipe *moveHistory, Error *e)
    : queue(q), err(e), historyPipe(history), moveHistoryPipe(moveHistory ? moveHistory : history) {}

MoveSearch::~MoveSearch() = default;

// Warnings do not stop a search; an error already in the caller's Error does.
bool MoveSearch::Failed() const { return err->GetSeverity() > E_WARN; }

void MoveSearch::Load(DbPipe *pipe, DmIntegFile *f) {
    if (pipe && f) queue.LoadHistory(pipe, f, err);
}

// Pairs are held by pointer, so those handed out stay valid when the vector grows and live as long
// as the search.
MovePair *MoveSearch::NewPair(DmIntegRev *far, DmIntegRev *near) {
    pairs.push_back(std::make_unique<MovePair>(far, near));
    return pairs.back().get();
}

MovePair *MoveSearch::PairFromNewest(int i) const {
    return i >= 0 && i < (int)pairs.size() ? pairs[pairs.size() - 1 - (size_t)i].get() : nullptr;
}

// Jumps to the start of the revision's lineage, then across the edge that began it, until a start
// has no such edge. path gets the starts, nearest first and root last. moves is added to, not
// reset, so callers zero it first.
DmIntegRev *MoveSearch::BranchRoot(DmIntegRev *rev, int &moves, std::vector<DmIntegRev *> &path) {
    path.clear();
    if (!rev) return nullptr;
    const bool trace = Tracing();
    StrBuf line("      branch history ");
    if (trace) line << queue.RevName(rev);
    DmIntegRev *r = rev, *root = rev;
    for (int step = 0; step < MaxSteps; step++) {
        // Loading can add edges and so change the lineage start, which is why it is worked out
        // again after the load.
        if (historyPipe && r->rev != queue.LineageStart(r)) {
            Load(historyPipe, r->file);
            if (Failed()) return r;
        }
        DmIntegRev *start = r->file->GetRev(queue.LineageStart(r));
        if (trace) line << " <- " << queue.RevName(start);
        path.push_back(start);
        root = start;
        IntegEdge *e = LastEdge(start, {IntegEdge::Branch, IntegEdge::Add});
        if (!e) {
            e = LastEdge(start, {IntegEdge::Moved});
            if (!e) break;
            moves++;
        }
        r = e->file->GetRev(e->end);
        if (!r) break;
    }
    if (trace) DebugPrintf("%s\n", line.Text());
    return root;
}

// Also stops at replaced content: with a lineage start of 1 and a latest replacement at 5, the
// walk crosses from revision 5. It loads nothing, so it sees only edges already in the graph.
DmIntegRev *MoveSearch::CopyRoot(DmIntegRev *rev, int &moves, std::vector<DmIntegRev *> &path) {
    path.clear();
    if (!rev) return nullptr;
    const bool trace = Tracing();
    StrBuf line("      copy history ");
    if (trace) line << queue.RevName(rev);
    DmIntegRev *r = rev, *root = rev;
    for (int step = 0; step < MaxSteps && r; step++) {
        const int replaced = queue.LatestReplacement(r), start = queue.LineageStart(r);
        DmIntegRev *at = r->file->GetRev(replaced > start ? replaced : start);
        if (trace) line << " <- " << queue.RevName(at);
        path.push_back(at);
        root = at;
        IntegEdge *e = LastEdge(at, {IntegEdge::Branch, IntegEdge::Copy, IntegEdge::Add});
        if (!e) {
            e = LastEdge(at, {IntegEdge::Moved});
            if (!e) break;
            moves++;
        }
        r = e->file->GetRev(e->end);
    }
    if (trace) DebugPrintf("%s\n", line.Text());
    return root;
}

// Returns 1 when both revisions reach the same root, with disparity the difference in moves along
// the two ways. Branch ancestry is tried before copy ancestry. Read disparity only after a 1,
// since it can also be written before a 0.
int MoveSearch::CommonAncestor(DmIntegRev *a, DmIntegRev *b, int &disparity) {
    const bool trace = Tracing();
    if (trace) DebugPrintf("    testing branch ancestry of %s and %s\n", queue.RevName(a), queue.RevName(b));
    int ma = 0, mb = 0;
    DmIntegRev *ra = BranchRoot(a, ma, path1), *rb = BranchRoot(b, mb, path2);
    int d1 = 0, d2 = 0;
    if (ra && ra == rb) {
        d1 = abs(ma - mb);
        if (trace) DebugPrintf("    common ancestor: %s (move diff %d)\n", queue.RevName(ra), d1);
        if (!d1) {
            disparity = 0;
            return 1;
        }
    }
    ma = mb = 0;
    DmIntegRev *ca = CopyRoot(a, ma, path1), *cb = CopyRoot(b, mb, path2);
    if (ca && ca == cb) {
        d2 = abs(ma - mb);
        if (trace) DebugPrintf("    common ancestor: %s (move diff %d)\n", queue.RevName(ca), d2);
        if (!d2) {
            disparity = 0;
            return 1;
        }
    }
    // The smaller nonzero difference counts: 3 and 1 give 1, 0 and 2 give 2. A zero here means
    // that walk found no shared root, as an exact match has already returned.
    if (d1 || d2) disparity = !d1 ? d2 : !d2 ? d1 : d1 < d2 ? d1 : d2;
    if (!historyPipe) {
        if (trace) DebugPrintf("    no common ancestor (not exploring)\n");
        return 0;
    }
    bool explored = false;
    // Loading a root's file can reveal edges that lead further back, so the walks are repeated
    // after each round of loads until they meet or both root files are loaded.
    while (ra && rb && !(ra->file->IsLoadedBy(historyPipe) && rb->file->IsLoadedBy(historyPipe))) {
        explored = true;
        Load(historyPipe, ra->file);
        if (Failed()) return 0;
        Load(historyPipe, rb->file);
        if (Failed()) return 0;
        ma = mb = 0;
        ra = BranchRoot(a, ma, path1);
        rb = BranchRoot(b, mb, path2);
        DmIntegRev *common = ra && ra == rb ? ra : nullptr;
        if (!common) {
            ma = mb = 0;
            DmIntegRev *xa = CopyRoot(a, ma, path1), *xb = CopyRoot(b, mb, path2);
            if (xa && xa == xb) common = xa;
        }
        if (common) {
            if (trace) DebugPrintf("    common ancestor: %s\n", queue.RevName(common));
            disparity = abs(ma - mb);
            if (disparity && trace) DebugPrintf("    (move disparity: %d)\n", disparity);
            return 1;
        }
    }
    // Roots that agreed across moves with nothing left to load still share
    // an ancestor; the disparity ranks the match.
    if (!explored && (d1 || d2)) {
        if (trace) DebugPrintf("    (move disparity: %d)\n", disparity);
        return 1;
    }
    if (trace) DebugPrintf("    no common branch/copy ancestor\n");
    return 0;
}

// With far tail a/x.c and near tail b/x.c, //r/b/x.c keeps its first 4 characters and becomes
// //r/a/x.c. A path with another ending is refused before out is touched.
bool MoveSearch::Translate(const MovePair &pair, StrBuf &out, const StrPtr &path) {
    const int tail = pair.nearTail.Length(), keep = path.Length() - tail;
    if (keep < 0) return false;
    if (StrPtr::SCompare(StrRef(path.Text() + keep, tail), pair.nearTail)) return false;
    StrBuf text;
    text.Append(path.Text(), keep);
    text << pair.farTail;
    // A bad escape fails the translation, not the caller.
    Error local;
    DmvSetEscapedFileName(out, text, &local);
    return local.GetSeverity() <= E_WARN;
}

MovePair *MoveSearch::FindMoveAway(DmIntegRev *rev, int load) {
    if (Tracing()) DebugPrintf("    checking %s for move...\n", queue.RevName(rev));
    if (!rev) return nullptr;
    if (rev->Is(DmIntegRev::RevMovedAway)) rev = rev->file->Prev(rev);
    if (!rev) return nullptr;
    DmIntegFile *f = rev->file;
    if (load) {
        Load(moveHistoryPipe, f);
        if (Failed()) return nullptr;
    }
    for (DmIntegRev *r = rev; r;) {
        if (r->movedTo) return NewPair(r->movedTo, r);
        if (r->rev >= f->revCount) return nullptr;
        if (!r->Is(DmIntegRev::RevDeleted)) {
            r = f->Next(r);
            continue;
        }
        // Past a deletion only through a revision restored from the
        // lineage it ended.
        const int from = queue.LineageStart(r);
        // Example: a lineage begun at 1 is deleted at 4. Revision 5 with an edge from this same
        // file ending at 3 qualifies, as 3 is at least 1 and below 4, and the walk resumes at 5.
        DmIntegRev *restored = nullptr;
        for (DmIntegRev *x = f->Next(r); x && !restored; x = f->Next(x))
            for (IntegEdge *e = x->edges; e; e = e->next)
                if (e->file == f && e->end >= from && e->end < r->rev) {
                    restored = x;
                    break;
                }
        r = restored;
    }
    return nullptr;
}

MovePair *MoveSearch::FindMoveInto(DmIntegRev *rev, int load) {
    const bool trace = Tracing();
    if (trace) DebugPrintf("    checking %s for move...\n", queue.RevName(rev));
    if (!rev) return nullptr;
    if (load) Load(moveHistoryPipe, rev->file);
    DmIntegRev *r = rev;
    for (int step = 0; step < MaxSteps && !Failed(); step++) {
        DmIntegRev *start = r->file->GetRev(queue.LineageStart(r));
        if (start->Is(DmIntegRev::RevMoveTarget)) {
            IntegEdge *moved = nullptr;
            for (IntegEdge *e = start->edges; e && !moved; e = e->next)
                if (e->kind == IntegEdge::Moved) moved = e;
            DmIntegRev *far = moved ? moved->file->Rev(moved->end) : nullptr;
            return far ? NewPair(far, start) : nullptr;
        }
        IntegEdge *from = nullptr;
        // Unlike LastEdge, this takes the newest edge from the beginning, whatever its kind.
        for (IntegEdge *e = start->edges; e && !from; e = e->next)
            if (e->start <= 0) from = e;
        if (!from || !(r = from->file->GetRev(from->end))) return nullptr;
        if (trace) DebugPrintf("    checking %s for move...\n", queue.RevName(r));
        if (load) Load(moveHistoryPipe, r->file);
    }
    return nullptr;
}

DmIntegFile *MoveSearch::FindMatch(const StrPtr &sourceName, const StrPtr &targetName, int &sourceRev) {
    const bool trace = Tracing();
    DmIntegFile *source = queue.FindOrAddFile(sourceName), *target = queue.FindOrAddFile(targetName);
    if (trace) {
        StrBuf s(queue.FileSuffix(source)), t(queue.FileSuffix(target));
        DebugPrintf("Checking for match between %s%s and %s%s:\n", s.Text(), FmtRevSpec(source->revCount).Text(),
                    t.Text(), FmtRevSpec(target->revCount).Text());
    }
    for (DmIntegFile *f : {source, target})
        if (historyPipe && !f->revCount) Load(historyPipe, f);
    if (!source->revCount || Failed()) return nullptr;
    const int load = historyPipe != nullptr;

    DmIntegRev *a = source->GetRev(sourceRev > 0 ? sourceRev : source->revCount);
    DmIntegRev *b = target->revCount ? target->Rev(target->revCount) : nullptr;
    DmIntegRev *bestA = nullptr, *bestB = nullptr, *closest = nullptr;
    int best = -1, failed = 0;
    // Each pass tests one target revision or, when those have run out, steps the source back over
    // a move and renames the target to match. If //s/new.c came from //s/old.c, target //t/new.c
    // becomes //t/old.c. When the name cannot be translated, b stays null and the next pass tries
    // a still earlier move.
    for (;;) {
        if (b) {
            int disparity = 0;
            if (CommonAncestor(a, b, disparity) && (best < 0 || disparity < best)) {
                bestA = a;
                bestB = b;
                best = disparity;
                // Both paths end at the root, so equal entries are peeled off from the back and
                // the last equal one is the closest ancestor: x, m, r and y, m, r give m.
                size_t i = path1.size(), j = path2.size();
                closest = nullptr;
                while (i && j && path1[i - 1] == path2[j - 1]) closest = path1[--i], --j;
                if (!best) break;
            }
            b = b->file->Prev(b);
            while (b && !b->Is(DmIntegRev::RevMovedAway)) b = b->file->Prev(b);
            continue;
        }
        if (++failed > MaxSteps || Failed()) return nullptr;
        MovePair *pair = FindMoveInto(a, load);
        if (!pair) {
            // The best match found across moves stands when none is left.
            if (bestB) break;
            if (trace) DebugPrintf("No more moves -- no match.\n");
            return nullptr;
        }
        a = pair->far;
        StrBuf moved;
        if (Translate(*pair, moved, target->name)) {
            pair->oldFile = target;
            target = pair->file = queue.FindOrAddFile(moved);
            Load(historyPipe, target);
            b = target->revCount ? target->Rev(target->revCount) : nullptr;
        }
    }
    if (closest && trace) DebugPrintf("CCA: %s\n", queue.RevName(closest));
    if (!bestB) {
        if (trace) DebugPrintf("No match.\n");
        return nullptr;
    }
    // The number belongs to bestA's file, which may be one the source was moved from rather than
    // sourceName.
    sourceRev = bestA->rev;

    // Follow the target forward through its moves, carrying the source's name.
    StrBuf carried(bestA->file->name);
    for (DmIntegRev *cur = bestB;;) {
        // Pairs from earlier searches on this object count too. The limit also ends a walk round a
        // ring of moves.
        if ((int)pairs.size() > MaxPairs || Failed()) return nullptr;
        MovePair *pair = FindMoveAway(cur, load);
        if (!pair) return cur->file;
        StrBuf moved;
        if (!Translate(*pair, moved, carried)) return cur->file;
        carried.Set(moved);
        cur = pair->far;
    }
}
