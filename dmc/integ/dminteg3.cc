/*
 * Finds what an integration from a source range into a target still has to bring, and which
 * revision serves best as merge base. A revision's state is a key of three bit sets, with one
 * position per revision that made content of its own, built from the keys of its inputs; a walk
 * therefore computes inputs first. IntegrateFile drives the work: ComputeDebit credits direct
 * edges, walks for a copy point and walks again for the debit, then FindBestBase walks once more
 * to rank bases. The walks share the cursor, the pool and marks stamped with walkId, so they run
 * strictly one after another.
 */
#include "dmc/integ/dminteg3.h"

#include "dmc/integ/dmintegmoves.h"

#include <cstring>
#include <vector>

#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Tracing() { return Tunables::Get(DT_DMC) >= 3; }

DmInteg3Rev *R3(DmIntegRev *r) { return static_cast<DmInteg3Rev *>(r); }

DmInteg3Rev *EndRev(const IntegEdge *e) { return R3(e->file->Rev(e->end)); }

// A revision without a key has no sets to read, so callers make sure of the key before using these
// three.
const RevBitSet &Content(const DmInteg3Rev *r) { return *r->key->key->content; }
const RevBitSet &Ignored(const DmInteg3Rev *r) { return *r->key->key->ignored; }
const RevBitSet &Deleted(const DmInteg3Rev *r) { return *r->key->key->deleted; }

RevBitSet Not(const RevBitSet &a) {
    RevBitSet r(a);
    r.Invert();
    return r;
}

RevBitSet Xor(const RevBitSet &a, const RevBitSet &b) {
    RevBitSet r(a);
    r.Xor(b);
    return r;
}

bool SameSets(const DmInteg3Rev *r, const RevBitSet &c, const RevBitSet &i, const RevBitSet &d) {
    return Content(r).Equal(c) && Ignored(r).Equal(i) && Deleted(r).Equal(d);
}

// Positions beyond the words of the set are dropped rather than written; a set of two words takes
// 0 to 63.
void SetBit(RevBitSet &s, int i) {
    if (i < s.Words() * 32) s.Set(i);
}

}   // namespace

// A new revision counts as making content until it is marked pure, so timelineSize is the number
// of positions the bit sets need.
DmInteg3Rev::DmInteg3Rev(DmIntegFile *f, int n, DmInteg3FileQ *q) : DmIntegRev(f, n), queue(q) {
    queue->timelineSize++;
}

// The pool that made the key may be gone already; only the handle is ours.
DmInteg3Rev::~DmInteg3Rev() { delete key; }

// The flag is tested before the base class changes it, so marking a revision twice takes one
// position off the count, not two. ClearPure mirrors this.
void DmInteg3Rev::MarkPure() {
    if (!(flags & RevPure)) queue->timelineSize--;
    DmIntegRev::MarkPure();
}

void DmInteg3Rev::ClearPure() {
    if (flags & RevPure) queue->timelineSize++;
    DmIntegRev::ClearPure();
}

// Undo revisions wait on this list while the revision they undo is not known to be moved. The list
// is swapped out first, because RedirectUndo can add to it again while the loop runs.
void DmInteg3Rev::MarkMoveTarget() {
    DmIntegRev::MarkMoveTarget();
    std::vector<DmInteg3Rev *> waiting;
    waiting.swap(undoList);
    for (DmInteg3Rev *w : waiting) w->RedirectUndo();
}

void DmInteg3Rev::MarkUndo() {
    DmIntegRev::MarkUndo();
    RedirectUndo();
}

// An undo is measured from the revision before the undone range. Undoing 4 to 6 gives an edge with
// start 3, so revision 4 is looked at; if it came by a move, the state before it lies in the old
// file, and its movedFrom becomes the start.
void DmInteg3Rev::RedirectUndo() {
    for (IntegEdge *e = edges; e; e = e->next) {
        if (e->kind != IntegEdge::Undid) continue;
        DmInteg3Rev *first = R3(e->file->GetRev(e->start + 1));
        if (!first) continue;
        if (!first->movedFrom) {
            bool listed = false;
            for (DmInteg3Rev *w : first->undoList) listed = listed || w == this;
            if (!listed) first->undoList.push_back(this);
            continue;
        }
        // A live revision before the range is kept as the start; a missing or deleted one gives
        // way to the source of the move.
        if (e->startRev && !e->startRev->Is(RevDeleted)) continue;
        DmInteg3Rev *old = R3(e->startRev), *now = R3(first->movedFrom);
        e->startRev = now;
        // The reader count moves with the start. Otherwise the old start's key would wait for a
        // read that does not come, and the new one's could be released too early.
        if (inOrder) {
            if (old) old->dependents--;
            now->dependents++;
        }
    }
}

// The range excludes start, so startRev is what the range is measured against, and null for a
// range from the beginning. For a revision already in the order the reader counts are raised here;
// for others MarkDependencies raises them when it reaches the edges.
IntegEdge *DmInteg3Rev::NewEdge(DmIntegFile *from, int start, int end) {
    IntegEdge *e = DmIntegRev::NewEdge(from, start, end);
    e->startRev = start > 0 ? from->GetRev(start) : nullptr;
    if (inOrder) {
        DmInteg3Rev *k = R3(from->GetRev(end));
        if (k) k->dependents++;
        if (e->startRev) R3(e->startRev)->dependents++;
        queue->MarkDependencies(k);
    }
    return e;
}

DmInteg3FileQ::DmInteg3FileQ(int asMerge, int asEdit, int single) : DmIntegFileQ(asMerge, asEdit, single) {}

DmInteg3FileQ::~DmInteg3FileQ() {
    ResetPair();
    pool.Reset(0);
}

// The list iterator kept in node stays valid when entries are spliced, so Schedule and ToFront can
// move a revision without searching for it.
void DmInteg3FileQ::Append(DmInteg3Rev *rev) {
    walkOrder.push_back(rev);
    rev->node = std::prev(walkOrder.end());
    rev->inOrder = true;
}

void DmInteg3FileQ::ToFront(DmInteg3Rev *rev) {
    if (rev && rev->inOrder) walkOrder.splice(walkOrder.begin(), walkOrder, rev->node);
}

// Adds a revision and, in turn, the revisions it is computed from; the loop reaches the entries it
// appends itself because the list grows ahead of the iterator. An input gets one count per mention
// even when already listed, since ReadInputs reads it once per mention. If the two disagreed, keys
// would go too early or stay too long.
void DmInteg3FileQ::MarkDependencies(DmInteg3Rev *rev) {
    if (!rev || rev->inOrder) return;
    Append(rev);
    auto input = [&](DmInteg3Rev *x) {
        if (!x) return;
        x->dependents++;
        if (!x->inOrder) Append(x);
    };
    for (auto it = rev->node; it != walkOrder.end(); ++it) {
        DmInteg3Rev *r = *it;
        for (IntegEdge *e = r->edges; e; e = e->next) {
            input(EndRev(e));
            input(R3(e->startRev));
        }
        input(r->Prev3());
    }
}

// Both heads and their inputs have to be listed before a walk starts, as a walk covers just what
// is in the order.
void DmInteg3FileQ::SetPair(int rangeStart, DmInteg3Rev *source, DmIntegFile *target) {
    debitStart = rangeStart;
    sourceRev = source;
    targetFile = target;
    targetHead = target ? R3(target->GetRev(target->revCount)) : nullptr;
    MarkDependencies(sourceRev);
    MarkDependencies(targetHead);
}

// Mode 1 looks for copy points, 2 collects the debit and 3 ranks bases. Raising walkId makes the
// computed and consumed marks of earlier walks stale without touching the revisions. The
// accumulated ignores and deletes are cleared in mode 2 alone, the one mode that collects them.
void DmInteg3FileQ::StartWalk(int mode) {
    walkMode = mode;
    pool.Reset(timelineSize);
    hasCursor = false;
    timeline.clear();
    divergent = RevBitSet(timelineSize);
    if (mode == 2) {
        accIgnores = RevBitSet(timelineSize);
        accDeletes = RevBitSet(timelineSize);
    }
    walkId++;
}

// Clears the start, the source and the target head but leaves targetFile. Callers that go on with
// the same pair save what they need first and call SetPair again.
void DmInteg3FileQ::ResetPair() {
    if (pool.Live()) {
        DebugPrintf("dmipipe3: %d stray bitsets:\n", pool.Live());
        for (DmInteg3Rev *r : walkOrder)
            if (r->key && r->computedWalk == walkId)
                DebugPrintf("   %s (%d/%d)\n", RevName(r), r->consumedWalk == walkId ? r->consumed : 0, r->dependents);
        if (sourceRev && targetFile) DebugPrintf("%s -> %s\n", sourceRev->file->name.Text(), targetFile->name.Text());
    }
    debitStart = 0;
    sourceRev = nullptr;
    targetHead = nullptr;
}

void DmInteg3FileQ::ReleaseKey(DmInteg3Rev *rev) { pool.Release(rev->key); }

// Counts one reader, starting from zero when consumedWalk is from an earlier walk. With three
// dependents the third call releases the key, so a caller takes what it needs from the sets before
// calling this.
void DmInteg3FileQ::Read(DmInteg3Rev *rev) {
    if (!rev) return;
    if (rev->consumedWalk != walkId) {
        rev->consumed = 0;
        rev->consumedWalk = walkId;
    }
    if (++rev->consumed >= rev->dependents && rev->key) ReleaseKey(rev);
}

RevBitSet *DmInteg3FileQ::Copy(const RevBitSet &from) {
    RevBitSet *s = pool.NewSet();
    s->Assign(from);
    return s;
}

void DmInteg3FileQ::Give(RevBitSet *&set) {
    pool.GiveSet(set);
    set = nullptr;
}

// The start itself is outside: with debitStart 4, revision 5 is in and 4 is not. There is no upper
// limit at the source head.
bool DmInteg3FileQ::SourceAfterStart(const DmInteg3Rev *rev) const {
    return sourceRev && rev->file == sourceRev->file && rev->rev > debitStart;
}

bool DmInteg3FileQ::TargetUpToHead(const DmInteg3Rev *rev) const {
    return targetHead && rev->file == targetFile && rev->rev <= targetHead->rev;
}

// The reader counts are taken back with the edges, so that inputs do not wait for reads that no
// longer happen. The edges are freed, so a caller must not use an edge pointer it still holds.
void DmInteg3FileQ::DropEdges(DmInteg3Rev *rev) {
    while (IntegEdge *e = rev->edges) {
        if (DmInteg3Rev *k = EndRev(e)) k->dependents--;
        if (e->startRev) R3(e->startRev)->dependents--;
        rev->edges = e->next;
        delete e;
    }
}

// Returns 1 when the cursor has moved to the input, which must then be examined in its turn. 0
// covers an input that is absent, already computed, not listed, or part of a cycle just broken.
int DmInteg3FileQ::Schedule(DmInteg3Rev *input) {
    if (!input || input->computedWalk == walkId) return 0;
    if (!input->inOrder) {
        if (Tracing())
            DebugPrintf("Ancestor rev %s%s missing from timeline!\n", input->file->name.Text(),
                        FmtRevSpec(input->rev).Text());
        return 0;
    }
    DmInteg3Rev *cur = *cursor;
    // The revision at the cursor and those pulled ahead of it in the same search bear this stamp,
    // so an uncomputed input with it is already waiting.
    if (input->order == orderCount) {
        // It waits for the revision being computed: a cycle. Dropping the
        // current revision's edges breaks it.
        StrBuf a(FmtRevSpec(cur->rev));
        DebugPrintf("dmipipe3: cyclic dependency %s%s<->%s%s\n", cur->file->name.Text(), a.Text(),
                    input->file->name.Text(), FmtRevSpec(input->rev).Text());
        DropEdges(cur);
        cycleBroken = true;
        return 0;
    }
    // Placed directly before the revision that waits, the input is computed first and Advance then
    // comes back to the one that needed it.
    walkOrder.splice(cursor, walkOrder, input->node);
    cursor = input->node;
    input->order = orderCount;
    return 1;
}

// Four scratch sets of one revision's edges: what they add and remove,
// and what they newly ignore and no longer ignore.
struct DmInteg3FileQ::EdgeSets {
    explicit EdgeSets(const RevBitSet &like) : added(like), removed(like), ignores(like), unignores(like) {
        for (RevBitSet *s : {&added, &removed, &ignores, &unignores}) s->Reset(0);
    }
    RevBitSet added, removed, ignores, unignores;
};

// Returns the next revision, whose key is null when an input had none, so callers test for that.
// The out sets may be null, and are written just for source revisions after the debit start.
DmInteg3Rev *DmInteg3FileQ::NextInTimeline(RevBitSet *addedOut, RevBitSet *removedOut, RevBitSet *ignoresOut) {
    if (!Advance()) return nullptr;
    ComputeInputsFirst();
    DmInteg3Rev *rev = *cursor;
    // A handle left from an earlier walk: its key is gone already.
    if (rev->key) {
        if (Tracing()) DebugPrintf("Likely BitKey leak on %s\n", RevName(rev));
        delete rev->key;
        rev->key = nullptr;
    }
    rev->computedWalk = walkId;
    if (InputsMissing(rev)) return rev;
    const bool pure = rev->Is(DmIntegRev::RevPure);
    const int pos = (int)timeline.size();
    if (!ShareCopySourceKey(rev)) {
        // KeyPlainEdit takes the position, counts the read of the previous revision and fills the
        // out sets itself, so this path returns early. AccumulateSides would add nothing, since a
        // plain edit inherits the ignored and deleted sets unchanged.
        if (IsPlainEdit(rev)) {
            KeyPlainEdit(rev, pos, addedOut, removedOut, ignoresOut);
            return rev;
        }
        KeyFromInputs(rev, pos);
    }
    // A position for content of its own; what a source revision changed.
    if (!pure) timeline.push_back(rev);
    // This and the next step compare with the previous revision's sets, so they come before
    // ReadInputs, which may release them.
    if (SourceAfterStart(rev)) SourceChange(rev, addedOut, removedOut, ignoresOut);
    if (walkMode == 2) AccumulateSides(rev);
    ReadInputs(rev);
    return rev;
}

// The cursor to the next entry; the last one's key goes when nobody will
// read it. False at the end of the order.
bool DmInteg3FileQ::Advance() {
    if (hasCursor) {
        if (cursor == walkOrder.end()) return false;
        DmInteg3Rev *last = *cursor;
        // A key without readers, such as that of a head with no dependents, goes as soon as the
        // walk steps on. Whoever needs its sets later has to copy them while the revision is
        // current, as NoteHeads does.
        if (last->key && (last->consumedWalk == walkId ? last->consumed : 0) >= last->dependents) ReleaseKey(last);
        ++cursor;
    } else {
        cursor = walkOrder.begin();
        hasCursor = true;
    }
    return cursor != walkOrder.end();
}

// Each input not yet computed is pulled in front of the cursor, until the
// cursor's revision has all its inputs.
void DmInteg3FileQ::ComputeInputsFirst() {
    (*cursor)->order = ++orderCount;
    // A pull changes the cursor, so the inputs are looked through afresh for whichever revision
    // now stands there. If A needs B and B needs C, the list becomes C, B, A and the loop ends at
    // C.
    for (;;) {
        DmInteg3Rev *c = *cursor;
        cycleBroken = false;
        if (Schedule(c->Prev3())) continue;
        bool again = false;
        // A broken cycle frees the edges: leave the loop before e->next.
        for (IntegEdge *e = c->edges; e; e = e->next) {
            again = Schedule(EndRev(e)) || cycleBroken;
            if (!again) again = Schedule(R3(e->startRev)) || cycleBroken;
            if (again) break;
        }
        if (!again) return;
    }
}

// A previous revision or first edge's revision without a key leaves this
// one without a key.
bool DmInteg3FileQ::InputsMissing(const DmInteg3Rev *rev) const {
    DmInteg3Rev *p = rev->Prev3();
    DmInteg3Rev *first = rev->edges ? EndRev(rev->edges) : nullptr;
    if ((!p || p->key) && (!first || first->key)) return false;
    if (Tracing())
        for (DmInteg3Rev *m : {p, first})
            if (m && !m->key) DebugPrintf("... missing %s%s\n", m->file->name.Text(), FmtRevSpec(m->rev).Text());
    return true;
}

// A pure copy or branch shares its source's key, unless its previous
// revision disagrees with the source.
bool DmInteg3FileQ::ShareCopySourceKey(DmInteg3Rev *rev) {
    if (noCopyShortcut) return false;
    DmInteg3Rev *g = R3(CopySource(rev, 0));
    if (!g || !g->key) return false;
    if (DmInteg3Rev *p = rev->Prev3()) {
        // After a deletion the old content has to be recorded as deleted, which StartingSets does,
        // so the source's key does not fit.
        if (p->Is(DmIntegRev::RevDeleted)) return false;
        if ((Ignored(p).Any() || Deleted(p).Any()) && !(Ignored(p).Equal(Ignored(g)) && Deleted(p).Equal(Deleted(g))))
            return false;
    }
    // Sharing gives both revisions one BitKey. The marks that WalkCopyPoints leaves on it can then
    // show that source and target held the same state.
    rev->key = pool.Share(g->key);
    return true;
}

bool DmInteg3FileQ::IsPlainEdit(const DmInteg3Rev *rev) const {
    DmInteg3Rev *p = rev->Prev3();
    return p && !p->Is(DmIntegRev::RevDeleted) && !rev->Is(DmIntegRev::RevPure) && !rev->edges;
}

// A plain edit: its previous revision's sets (taken when this is their
// last reader) and its own bit.
void DmInteg3FileQ::KeyPlainEdit(DmInteg3Rev *rev, int pos, RevBitSet *addedOut, RevBitSet *removedOut,
                                 RevBitSet *ignoresOut) {
    DmInteg3Rev *p = rev->Prev3();
    RevBitSet *c, *i, *d;
    // The read is counted as in Read, but before the sets are used, because the last reader takes
    // them over instead of copying them.
    if (p->consumedWalk != walkId) {
        p->consumed = 0;
        p->consumedWalk = walkId;
    }
    if (++p->consumed >= p->dependents) {
        pool.TakeSets(c, i, d, p->key);
    } else {
        c = Copy(Content(p));
        i = Copy(Ignored(p));
        d = Copy(Deleted(p));
    }
    SetBit(*c, pos);
    if (SourceAfterStart(rev)) {
        if (addedOut) {
            *addedOut = RevBitSet(timelineSize);
            SetBit(*addedOut, pos);
        }
        if (removedOut) *removedOut = RevBitSet(timelineSize);
        if (ignoresOut) *ignoresOut = RevBitSet(timelineSize);
    }
    timeline.push_back(rev);
    rev->key = pool.NewKey(c, i, d);
}

// The sets of a revision with edges, a move or a deleted previous
// revision: started from its previous revision (or the one it moved
// from), each edge applied, then its own bit or a key shared with an
// input whose sets are equal.
void DmInteg3FileQ::KeyFromInputs(DmInteg3Rev *rev, int pos) {
    DmInteg3Rev *p = rev->Prev3();
    RevBitSet *content = pool.NewSet(), *ignored = pool.NewSet(), *deleted = pool.NewSet();
    StartingSets(rev, *content, *ignored, *deleted);
    EdgeSets es(*content);
    DmInteg3Rev *mf = R3(rev->movedFrom);
    for (IntegEdge *e = rev->edges; e; e = e->next) {
        DmInteg3Rev *k = EndRev(e);
        // StartingSets has already begun from this revision's sets, so its edge must not be
        // applied on top.
        if (e->kind == IntegEdge::Moved && k == mf) continue;
        if (!k || !k->key) continue;
        ApplyEdge(rev, e, *content, *deleted, es);
    }
    // Combine.
    es.added.Minus(*content);
    es.removed.And(*content);
    content->Or(es.added);
    content->Minus(es.removed);
    es.ignores.Minus(es.added);
    es.ignores.Minus(es.removed);
    ignored->Or(es.ignores);
    ignored->Minus(es.unignores);
    if (walkMode == 2 && TargetUpToHead(rev)) accIgnores.Or(es.ignores);
    // A position whose content differs from the previous revision's stops being ignored, unless an
    // edge ignored it just now. Without a previous revision, what the content holds stops being
    // ignored.
    ignored->Minus(p ? Xor(*content, Content(p)) - es.ignores : RevBitSet(*content));
    // Deleted gives way to the other two sets. Content and ignored may overlap each other, which
    // RevLine shows as I.
    deleted->Minus(*content);
    deleted->Minus(*ignored);

    const bool pure = rev->Is(DmIntegRev::RevPure);
    if (!pure) SetBit(*content, pos);
    DmInteg3Rev *same = nullptr;
    // A pure revision has no bit of its own, so its sets can equal an input's. Taking that input's
    // key, rather than a new equal one, lets copy point marks meet.
    if (pure && p && SameSets(p, *content, *ignored, *deleted)) same = p;
    if (!same && pure && rev->Is(DmIntegRev::RevReplaced))
        for (IntegEdge *e = rev->edges; e && !same; e = e->next) {
            DmInteg3Rev *k = EndRev(e);
            if (k && k->key && SameSets(k, *content, *ignored, *deleted)) same = k;
        }
    if (same) {
        rev->key = pool.Share(same->key);
        Give(content);
        Give(ignored);
        Give(deleted);
    } else {
        rev->key = pool.NewKey(content, ignored, deleted);
    }
}

// The previous revision's sets (all deleted after a deletion; no content
// of its own for a replacing copy), then the moved revision's content.
void DmInteg3FileQ::StartingSets(const DmInteg3Rev *rev, RevBitSet &content, RevBitSet &ignored,
                                 RevBitSet &deleted) const {
    DmInteg3Rev *p = rev->Prev3();
    for (RevBitSet *s : {&content, &ignored, &deleted}) s->Reset(0);
    // If the deleted revision held {1,2} and ignored {3}, the revision after it starts with
    // deleted {1,2,3} and the other two sets empty.
    if (p && p->Is(DmIntegRev::RevDeleted) && !rev->Is(DmIntegRev::RevDeleted)) {
        deleted.Assign(Content(p) | Ignored(p));
    } else if (p) {
        content.Assign(Content(p));
        ignored.Assign(Ignored(p));
        deleted.Assign(Deleted(p));
        // A replacing copy gets its content from its edges, so the old content is dropped while
        // the ignored and deleted sets carry on.
        if (rev->Is(DmIntegRev::RevReplaced) && !noCopyShortcut) content.Reset(0);
    }
    DmInteg3Rev *mf = R3(rev->movedFrom);
    if (mf && mf->key) {
        // Content and ignores of the moved revision replace those found under the new name, while
        // the deletions of both are joined.
        content.Assign(Content(mf));
        ignored.Assign(Ignored(mf));
        deleted.Or(Deleted(mf));
    }
}

// One edge: the difference between its end and start revisions, by its
// kind (an ignore, an undo, or an integration of content).
void DmInteg3FileQ::ApplyEdge(const DmInteg3Rev *rev, const IntegEdge *e, const RevBitSet &content, RevBitSet &deleted,
                              EdgeSets &es) {
    DmInteg3Rev *k = EndRev(e);
    DmInteg3Rev *j = R3(e->startRev);
    // A deleted start is no base to measure from, so the end revision then counts as a whole.
    if (j && j->Is(DmIntegRev::RevDeleted)) j = nullptr;
    if (j && j->key) {
        // Collects where the edge's start differs from the content this revision began with.
        // HistoryToLoad turns to these positions when it has found no other file to load.
        divergent.Or(Xor(Content(j), content));
    } else if (j) {
        DebugPrintf("%s missing bitset for %s (%x)\n", RevName(rev), RevName(j),
                    j->inOrder ? (unsigned)(j->order & 0xffffff) : 0u);
        j = nullptr;
    }
    const RevBitSet &kc = Content(k), &ki = Ignored(k), &kd = Deleted(k);
    if (e->kind == IntegEdge::Ignored) {
        if (j) {
            // Ignored are the range's additions that are absent here and its removals that are
            // still here. With start {1,4}, end {1,2} and content {1,4}, these are 2 and 4.
            // Ignores of the end carry over where both hold the same content.
            const RevBitSet &jc = Content(j), &ji = Ignored(j);
            es.ignores.Or(Not(content) & (kc - jc));
            es.ignores.Or(content & (jc - kc));
            es.ignores.Or(Not(Xor(content, kc)) & (ki - ji));
        } else {
            es.ignores.Or(kc - content);
            es.ignores.Or(Not(Xor(content, kc)) & ki);
            es.ignores.Or(kd & content);
        }
    } else if (e->kind == IntegEdge::Undid) {
        // An undo applies the range backwards: with start {1,2} and end {2,3} it removes 3 and
        // brings 1 back. Ignores are turned round the same way, and without a start the edge
        // changes nothing.
        if (j) {
            const RevBitSet &jc = Content(j), &ji = Ignored(j);
            es.removed.Or(kc - jc);
            es.added.Or(jc - kc);
            es.unignores.Or(ki - ji);
            es.ignores.Or(ji - ki);
        }
    } else if (j) {
        // The range's own changes are carried, not the whole content of its end: start {1,2} and
        // end {2,3} add 3 and remove 1. Ignores that the range gave up are taken out again, even
        // those an earlier edge put in.
        const RevBitSet &jc = Content(j), &ji = Ignored(j);
        es.added.Or(kc - jc);
        es.removed.Or(jc - kc);
        es.ignores.Or(Not(Xor(content, kc)) & (ki - ji));
        es.ignores.Minus(ji - ki);
    } else {
        // Without a start the whole end revision is brought. Its deletions go straight into the
        // set, and KeyFromInputs later takes out those that the content turns out to hold.
        es.added.Or(kc);
        deleted.Or(kd);
        es.ignores.Or(Not(Xor(content, kc)) & ki);
    }
}

// What a source revision after the debit start added, removed and newly
// ignored over its previous revision.
void DmInteg3FileQ::SourceChange(const DmInteg3Rev *rev, RevBitSet *addedOut, RevBitSet *removedOut,
                                 RevBitSet *ignoresOut) const {
    DmInteg3Rev *p = rev->Prev3();
    const RevBitSet &c = Content(rev), &i = Ignored(rev);
    if (addedOut) *addedOut = p ? c - Content(p) : c;
    if (removedOut) *removedOut = p ? Content(p) - c : RevBitSet(timelineSize);
    if (ignoresOut) *ignoresOut = p ? i - Ignored(p) : i;
}

// In the debit walk: the ignores and deletes either side made.
void DmInteg3FileQ::AccumulateSides(const DmInteg3Rev *rev) {
    if (!((sourceRev && rev->file == sourceRev->file) || TargetUpToHead(rev))) return;
    DmInteg3Rev *p = rev->Prev3();
    const RevBitSet &i = Ignored(rev), &d = Deleted(rev);
    if (p) {
        // An ignore that is given up later is taken off again, so the set follows the current
        // state rather than adding up the past. Deletes work the same way.
        accIgnores.Or(i - Ignored(p));
        accIgnores.Minus(Ignored(p) - i);
        accDeletes.Or(d - Deleted(p));
        accDeletes.Minus(Deleted(p) - d);
    } else {
        accIgnores.Or(i);
        accDeletes.Or(d);
    }
}

// The inputs have been read.
void DmInteg3FileQ::ReadInputs(DmInteg3Rev *rev) {
    // One read for the previous revision and one per edge start and end, matching the counts that
    // MarkDependencies and NewEdge made.
    Read(rev->Prev3());
    for (IntegEdge *e = rev->edges; e; e = e->next) {
        Read(R3(e->startRev));
        Read(EndRev(e));
    }
}

std::string DmInteg3FileQ::Bits(const char *legend, const RevBitSet *a, const RevBitSet *b, const RevBitSet *c) {
    const int n = a ? a->Words() * 32 : 0;
    const size_t len = strlen(legend);
    std::string out;
    for (int i = 0; i < n; i++) {
        const int ha = a->Test(i), hb = b && b->Test(i), hc = c && c->Test(i);
        // The three tests make a number from 0 to 7 that picks the letter. With the legend .1iI0,
        // content and ignored together give 3, an I, and deleted alone gives 4, a 0. Numbers past
        // the legend show as a question mark.
        const size_t index = (size_t)((ha ? 1 : 0) + (hb ? 2 : 0) + (hc ? 4 : 0));
        out += index < len ? legend[index] : '?';
    }
    return out;
}

std::string DmInteg3FileQ::RevLine(DmInteg3Rev *rev, char mark) {
    std::string line =
        rev->key ? Bits(".1iI0", &Content(rev), &Ignored(rev), &Deleted(rev)) : "           (no value)           ";
    char letters[6];
    rev->Letters(letters);
    line += " ";
    line += letters;
    line += mark;
    line += " ";
    line += RevName(rev);
    line += "\n";
    return line;
}

// The sets are copied, because the keys of the heads may be released as the walk moves on.
void DmInteg3FileQ::NoteHeads(const DmInteg3Rev *r) {
    if (r == sourceRev) {
        theirs = Content(r);
        sourceIgnored = Ignored(r);
    }
    if (r == targetHead) {
        yours = Content(r);
        yoursIgnored = Ignored(r);
        yoursDeleted = Deleted(r);
    }
}

void DmInteg3FileQ::TraceSet(const char *legend, const RevBitSet *a, const RevBitSet *b, const RevBitSet *c,
                             const char *what) {
    DebugPrintf("%s%s", Bits(legend, a, b, c).c_str(), what);
}

void DmInteg3FileQ::LoadFile(DbPipe *historyPipe, DbPipe *pendingPipe, DmIntegFile *file, Error *e, int force) {
    // Without a pipe, or with a history this pipe has already loaded, there is nothing more to do
    // unless force asks for the steps below.
    if (historyPipe && !file->IsLoadedBy(historyPipe)) LoadHistory(historyPipe, file, e);
    else if (!force) return;
    if (e->GetSeverity() > E_WARN) return;
    if (file->revCount) {
        DmInteg3Rev *head = R3(file->Rev(file->revCount));
        MarkDependencies(head);
        // The head and its inputs enter the order now, so that the next walk reaches them.
        ToFront(head);
    }
    if (pendingPipe && viewMap) {
        StrBuf client;
        viewMap->Translate(LHS, file->name, client);
        if (client.Length() && LoadPending(pendingPipe, file, client, e) > 0) pendingExists = 1;
    }
}

// Settles what direct edges between the two files can settle, without computing keys. Source
// revisions after start are marked owed, credits from both directions clear the marks, and the
// result is the new exclusive start. Returning the source's own number means that nothing is left.
int DmInteg3FileQ::ApplyCredit(int start, DmInteg3Rev *source, DmIntegFile *target) {
    const bool trace = Tracing();
    DmInteg3Rev *head = target->revCount ? R3(target->Rev(target->revCount)) : nullptr;
    undone.assign((size_t)target->revCount + 1, 0);
    if (undo)
        for (DmIntegRev *r = head; r; r = target->Prev(r)) {
            // Going from the newest down, an undo that was itself undone is known before its turn.
            // If 6 undid 5 and 5 undid 3 and 4, revision 5 is skipped and 3 and 4 stay in force.
            if (!r->Is(DmIntegRev::RevUndo) || Undone(r)) continue;
            for (IntegEdge *e = r->edges; e; e = e->next)
                if (e->kind == IntegEdge::Undid && e->file == target)
                    for (int n = e->end; n > e->start && n > 0; n--)
                        if (n < (int)undone.size()) undone[(size_t)n] = 1;
        }
    // The source head is a pure copy of a target revision.
    DmIntegRev *g = CopySource(source, 0);
    if (g && g->file == target) {
        Copied();
        // The source head came from the target, so there is nothing to bring; upToDateRev keeps
        // the target revision that shows it.
        upToDateType = 2;
        for (IntegEdge *e = source->edges; e; e = e->next)
            if (e->file == target) {
                upToDateRev = e->end;
                if (trace)
                    DebugPrintf("copied from target to source head %s%s\n", target->name.Text(),
                                RevName(target->GetRev(e->end)));
                break;
            }
        return source->rev;
    }
    if (!head) return start;
    sourceRev = source;
    for (int force : {0, 1})
        if (CopySource(head, force) == source && !Undone(head)) {
            Copied();
            if (!force) {
                upToDateType = 1;
                upToDateRev = target->revCount;
            }
            if (trace) DebugPrintf("copied from source head to target head\n");
            return source->rev;
        }

    DmIntegFile *sf = source->file;
    const int ss = LineageStart(source), ts = LineageStart(head);
    const bool known = sf->IsLoadedBy(nullptr) && target->IsLoadedBy(nullptr);
    // Revisions up to start are gone through as well, because their edges still tell how the files
    // are related; they stay not owed.
    for (int n = ss; n <= source->rev; n++) {
        DmInteg3Rev *c = R3(sf->GetRev(n));
        c->owed = 0;
        int fromTarget = 0;
        IntegEdge *only = nullptr;
        for (IntegEdge *e = c->edges; e; e = e->next) {
            if (e->file != target) continue;
            fromTarget++;
            only = e;
            if (e->end < ts || !known) continue;
            // An ignore raises the relation to 1, a replacing copy taken from the first revision
            // on to 8, and other edges to 2.
            Raise(e->kind == IntegEdge::Ignored ? 1 : e->start < 1 && c->Is(DmIntegRev::RevReplaced) ? 8 : 2);
        }
        if (undo && c->Is(DmIntegRev::RevUndo)) {
            if (trace) DebugPrintf("...excluding undo rev %s from debit\n", RevName(c));
            continue;
        }
        if (n <= start) continue;
        c->owed = 1;
        const int edgeCount = c->EdgeCount();
        // A pure revision whose single edge comes from the target brings nothing new, provided the
        // edge ends after the known copy point. fullDebit switches this credit off.
        if (c->Is(DmIntegRev::RevPure) && edgeCount == 1 && fromTarget == 1 && only->end > copyTargetRev &&
            !fullDebit) {
            c->owed = 0;
            if (trace) DebugPrintf("...applied reverse credit to %s%s\n", sf->name.Text(), FmtRevSpec(n).Text());
        }
    }
    // Edges into target revisions before the last deletion earn no credit, and a deleted head
    // leaves none to look at. singleLineage looks past deletions, and the copy point is a lower
    // limit in both cases.
    int from = head->Is(DmIntegRev::RevDeleted) ? head->rev + 1 : PrevDeletion(head) + 1;
    if (singleLineage) from = 1;
    if (from < copyTargetRev) from = copyTargetRev;
    for (int n = from < 1 ? 1 : from; n <= head->rev; n++) {
        DmIntegRev *t = target->GetRev(n);
        if (Undone(t)) {
            if (trace) DebugPrintf("...excluding undone rev %s from target\n", RevName(t));
            continue;
        }
        for (IntegEdge *e = t->edges; e; e = e->next) {
            if (e->file != sf || e->end < ss) continue;
            if (known) Raise(e->kind == IntegEdge::Ignored ? 4 : 8);
            for (int k = e->start + 1; k <= e->end && k <= source->rev; k++) {
                DmInteg3Rev *c = R3(sf->Rev(k));
                if (!c || !c->owed || fullDebit) continue;
                c->owed = 0;
                if (trace) DebugPrintf("...applied forward credit to %s%s\n", sf->name.Text(), FmtRevSpec(k).Text());
            }
        }
    }
    // Just the leading run of credited revisions can be cut off. From start 2, with 3 and 5
    // credited but 4 owed, the result is 3 and revision 5 stays inside the range.
    int s = start;
    while (s < source->rev && !R3(sf->GetRev(s + 1))->owed) s++;
    if (s == source->rev) {
        if (trace) DebugPrintf("===%s%s directly credited into target===\n", sf->name.Text(), FmtRevSpec(s).Text());
        done = 1;
    }
    return s;
}

// The credit search's state across its rounds: the copy point (a source
// and a target revision with equal triples), the last deletions before
// the heads and the content the walk met on each side.
struct DmInteg3FileQ::CreditSearch {
    // A copy keeps the deletions of the revision it replaced, so its
    // triple may differ from the one it copied: a copy whose content and
    // ignores equal a target revision's is a copy point too.
    struct Sets {
        int rev;
        RevBitSet content, ignored;
        bool Same(const DmInteg3Rev *r) const { return content.Equal(Content(r)) && ignored.Equal(Ignored(r)); }
    };

    int copyS = 0, copyT = 0;
    int sd = 0, td = 0;
    RevBitSet sourceAll, sourceLineage, targetLineage;
    bool sawSource = false, sawTarget = false;
    std::vector<Sets> copies, targets;

    // The latest source revision wins: the debit is what came after it,
    // and the target's own changes since are its own.
    void Point(int low, int high) {
        // After (4,2), the pair (3,9) is passed over for its older source revision, while (4,5)
        // takes over for its later target revision.
        if (low > copyS || (low == copyS && high > copyT)) copyS = low, copyT = high;
    }
};

// The debit walk's working sets: the range's base as the walk passes it,
// the target's previous content and what came before the range.
struct DmInteg3FileQ::DebitWalk {
    explicit DebitWalk(int n)
        : size(n),
          empty(n),
          rangeBase(n),
          rangeBaseIgnored(n),
          previousTarget(n),
          beforeRange(n),
          debitedBy((size_t)n),
          undebitedBy((size_t)n),
          removedAt((size_t)n),
          addedAt((size_t)n) {}

    int size;
    const RevBitSet empty;
    RevBitSet rangeBase, rangeBaseIgnored, previousTarget, beforeRange;
    // The walk meets revisions no input orders in either order: a target
    // revision cancels only what a source revision of an older change
    // debited or took away (the change that did it is kept per position;
    // 0 where it is not known).
    std::vector<int> debitedBy, undebitedBy;
    // Met the other way round, a target revision's removal or addition
    // stands against a source revision of an older change (the target's
    // change per position, 0 where none or not known).
    std::vector<int> removedAt, addedAt;

    void Note(const RevBitSet &now, const RevBitSet &was, std::vector<int> &by, int change) const {
        for (int i = 0; i < size; i++)
            if (now.Test(i) && !was.Test(i)) by[(size_t)i] = change;
    }
    // A position is taken out when this change is newer than the one that set it, or when either
    // is not known. One debited by change 120 is cancelled by a target change 150 but not by 110.
    void Cancel(RevBitSet &set, const RevBitSet &mask, const std::vector<int> &by, int change) const {
        RevBitSet gone(empty);
        for (int i = 0; i < size; i++)
            if (mask.Test(i) && set.Test(i) && (!change || !by[(size_t)i] || by[(size_t)i] < change)) gone.Set(i);
        set.Minus(gone);
    }
};

void DmInteg3FileQ::ComputeDebit(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe,
                                 DbPipe *pendingPipe, Error *e) {
    const bool trace = Tracing();
    if (trace) DebugPrintf("===searching for credit into %s===\n", target->name.Text());
    ResetPair();
    // IntegrateFile looks for a base once needsBase is cleared, so a return before the pair is
    // settled leaves it set.
    needsBase = 1;
    done = 0;
    relation = 0;
    upToDateType = 0;
    // A cheap first try on the history already loaded. The start it returns is not used, as it is
    // worked out again below with more history; what counts here is whether done was set.
    ApplyCredit(start, source, target);
    if (done && !copyMode) return;
    LoadFile(historyPipe, pendingPipe, target, e, 0);
    if (!target->revCount || e->GetSeverity() > E_WARN) return;

    CreditSearch cs;
    cs.copyS = copySourceRev;
    cs.copyT = copyTargetRev;
    if (!SearchCopyPoint(start, source, target, historyPipe, cs, e)) return;

    DmIntegFile *sf = source->file;
    if (trace)
        DebugPrintf("===debit calculation for %s%s===\n", sf->name.Text(), FmtRevRangeSpec(start, source->rev).Text());
    // The start asked for is kept for the walk. Judged by the trimmed one, revisions skipped by
    // the copy point would look as if they came before the range.
    const int requested = start;
    if (cs.copyS > start) {
        start = cs.copyS;
        Raise(8);
        if (trace)
            DebugPrintf("===trimming debit to %s%s via copy===\n", sf->name.Text(),
                        FmtRevRangeSpec(start, source->rev).Text());
    }
    start = ApplyCredit(start, source, target);
    if (done || !Related(cs)) return;
    needsBase = 0;
    SettleDebit(WalkDebit(start, requested, source, target, cs.copyT));
}

// Walks the pair until no history is left worth loading; false when that
// already decided the pair (an identical copy, a head not reached, an
// error).
bool DmInteg3FileQ::SearchCopyPoint(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe,
                                    CreditSearch &cs, Error *e) {
    const bool trace = Tracing();
    DmIntegFile *sf = source->file;
    // A round may load the history of one more file. That can add revisions and so shift
    // positions, which is why the pair is set and walked anew. The copy point carries over between
    // rounds because it is kept as revision numbers.
    for (int round = 0;; round++) {
        SetPair(start, source, target);
        if (!singleLineage) {
            cs.sd = PrevDeletion(sourceRev);
            cs.td = PrevDeletion(targetHead);
            // A state from before the last deletion no longer describes the file, so both halves
            // of the copy point are dropped together.
            if (cs.copyS < cs.sd || cs.copyT < cs.td) cs.copyS = cs.copyT = 0;
        }
        StartWalk(1);
        WalkCopyPoints(start, source, target, cs);
        if (timelineSize < (int)timeline.size()) {
            DebugPrintf("edit count is off (%d vs %d)\n", timelineSize, (int)timeline.size());
            DebugPrintf("%s %s\n", sf->name.Text(), target->name.Text());
        }
        // The copy point has reached the source head, so no source revision is left to debit.
        if (cs.copyT && cs.copyS >= sourceRev->rev && !copyMode) {
            if (trace) {
                StrBuf s(FmtRevSpec(cs.copyS));
                DebugPrintf("%s%s identical to %s%s\n", sf->name.Text(), s.Text(), target->name.Text(),
                            FmtRevSpec(cs.copyT).Text());
            }
            needsBase = 0;
            done = 1;
            Raise(8);
            return false;
        }
        if (!cs.sawSource || !cs.sawTarget) {
            if (trace) DebugPrintf("Didn't find source and/or target!\n");
            return false;
        }
        DmIntegFile *pick = HistoryToLoad(cs.sourceAll, historyPipe);
        if (!pick || round > 10000) return true;
        ResetPair();
        LoadFile(historyPipe, nullptr, pick, e, 0);
        if (e->GetSeverity() > E_WARN) return false;
    }
}

// One walk in mode 1: the heads' sets, each side's content, and the copy
// point of the revisions met.
void DmInteg3FileQ::WalkCopyPoints(int start, DmInteg3Rev *source, DmIntegFile *target, CreditSearch &cs) {
    const bool trace = Tracing();
    DmIntegFile *sf = source->file;
    cs.sourceAll = cs.sourceLineage = cs.targetLineage = RevBitSet(timelineSize);
    cs.sawSource = cs.sawTarget = false;
    cs.copies.clear();
    cs.targets.clear();
    const int ss = LineageStart(sourceRev), ts = LineageStart(targetHead);
    while (DmInteg3Rev *r = NextInTimeline(nullptr, nullptr, nullptr)) {
        if (trace) DebugPrintf("%s", RevLine(r, '-').c_str());
        if (!r->key) continue;
        cs.sawSource = cs.sawSource || r == sourceRev;
        cs.sawTarget = cs.sawTarget || r == targetHead;
        NoteHeads(r);
        if (r->file == sf) {
            // The set over the whole source file steers HistoryToLoad; the two lineage sets,
            // limited to revisions since the lineage start, serve Related.
            cs.sourceAll.Or(Content(r));
            if (r->rev >= ss) cs.sourceLineage.Or(Content(r));
        }
        if (r->file == target && r->rev >= ts) cs.targetLineage.Or(Content(r));
        BitKey *k = r->key->key;
        // The latest source revision of a key is the copy point: an
        // earlier one that a copy from the target brought back again
        // would owe the revisions the copy replaced. Revisions of one
        // file come in order, so the last noted is the latest.
        if (r->file == sf && r->rev >= start && r->rev > cs.sd) {
            k->lowMark = r->rev;
            if (r->Is(DmIntegRev::RevReplaced)) {
                for (const CreditSearch::Sets &t : cs.targets)
                    if (t.Same(r)) cs.Point(r->rev, t.rev);
                cs.copies.push_back({r->rev, Content(r), Ignored(r)});
            }
        } else if (r->file == target && r->rev > cs.td && r->rev <= targetHead->rev) {
            k->NoteHigh(r->rev);
            for (const CreditSearch::Sets &c : cs.copies)
                if (c.Same(r)) cs.Point(c.rev, r->rev);
            cs.targets.push_back({r->rev, Content(r), Ignored(r)});
        }
        // Both marks on one key mean that a source and a target revision have the same three sets.
        if (k->lowMark && k->highMark) cs.Point(k->lowMark, k->highMark);
    }
}

// The file whose history is most wanted: the one holding most of the
// revisions the target lacks, else of the divergent ones; null when none.
DmIntegFile *DmInteg3FileQ::HistoryToLoad(RevBitSet &sourceAll, DbPipe *historyPipe) {
    // Leaves the positions that one side holds and the other does not, overwriting the caller's
    // set; the next round builds it afresh.
    sourceAll.Xor(yours);
    for (int i = 0; i < (int)timeline.size(); i++) {
        if (!sourceAll.Test(i)) continue;
        DmInteg3Rev *t = timeline[(size_t)i];
        // A position whose file is not loaded by this pipe votes for that file. If it is loaded,
        // the files its edges lead to get the vote instead.
        if (!historyPipe || !t->file->IsLoadedBy(historyPipe)) t->file->weight++;
        else
            for (IntegEdge *g = t->edges; g; g = g->next) g->file->weight++;
    }
    DmIntegFile *pick = historyPipe ? PickFileToLoad(historyPipe) : nullptr;
    if (historyPipe && !pick && divergent.Any()) {
        for (int i = 0; i < (int)timeline.size(); i++)
            if (divergent.Test(i) && !timeline[(size_t)i]->file->IsLoadedBy(historyPipe))
                timeline[(size_t)i]->file->weight++;
        pick = PickFileToLoad(historyPipe);
    }
    return pick;
}

// How the two files are related; false when they share nothing, which
// ends the calculation (done when the target deleted all the source holds).
bool DmInteg3FileQ::Related(const CreditSearch &cs) {
    // The evidence is tried from strong to weak: a copy point or common content in the current
    // lineages, then an overlap that includes ignores, then what ApplyCredit noted from direct
    // edges.
    if ((cs.copyS && cs.copyT) || (cs.sourceLineage & cs.targetLineage).Any()) {
        Raise(2);
        return true;
    }
    if (((yours | yoursIgnored) & (theirs | sourceIgnored)).Any()) {
        Raise(1);
        return true;
    }
    if (relation) return true;
    // Target deletions that cover the whole source content settle the pair as done, yet the answer
    // is still false, so no debit is walked.
    if ((yoursDeleted & theirs).Equal(theirs)) {
        done = 1;
        if (Tracing()) DebugPrintf("===all source deleted in target===\n");
    } else if (Tracing()) {
        DebugPrintf("===no content commonality===\n");
    }
    return false;
}

// The walk in mode 2: what the source range debits and undebits, net of
// what the target did since the copy point. Returns what came before the
// range.
RevBitSet DmInteg3FileQ::WalkDebit(int start, int requested, DmInteg3Rev *source, DmIntegFile *target, int copyT) {
    const bool trace = Tracing();
    ResetPair();
    SetPair(start, source, target);
    StartWalk(2);
    DebitWalk dw(timelineSize);
    debit = undebit = newIgnores = dw.empty;
    while (DmInteg3Rev *r = NextInTimeline(nullptr, nullptr, nullptr)) {
        if (trace) DebugPrintf("%s", RevLine(r, '-').c_str());
        if (!r->key) continue;
        NoteHeads(r);
        // The heads are noted before this test, so an undo revision that is a head still supplies
        // its sets.
        if (undo && r->Is(DmIntegRev::RevUndo)) continue;
        std::vector<RevBitSet> before;
        if (trace) before = {debit, newIgnores, undebit, accIgnores, accDeletes};
        if (TargetUpToHead(r)) DebitTargetRev(dw, r, copyT);
        else if (r->file != source->file || !DebitSourceRev(dw, r, start, requested)) continue;
        if (!trace) continue;
        if (debit.NotEqual(before[0]) || newIgnores.NotEqual(before[1]) || undebit.NotEqual(before[2]))
            TraceSet(" +i?-", &debit, &newIgnores, &undebit, " ----- accumulated debits\n");
        if (accIgnores.NotEqual(before[3]))
            TraceSet(" i", &accIgnores, nullptr, nullptr, " ----- accumulated ignores\n");
        if (accDeletes.NotEqual(before[4]))
            TraceSet(" 0", &accDeletes, nullptr, nullptr, " ----- accumulated deletes\n");
    }
    return dw.beforeRange;
}

// A target revision after the copy point takes back what the source
// debited or undebited before its change.
void DmInteg3FileQ::DebitTargetRev(DebitWalk &dw, const DmInteg3Rev *r, int copyT) {
    const RevBitSet &c = Content(r);
    // Up to the copy point the target just supplies the content to compare with. With copyT 5,
    // revision 5 sets the baseline and 6 is the first that can cancel something.
    if (r->rev > copyT) {
        dw.Cancel(debit, dw.previousTarget - c, dw.debitedBy, r->change);
        dw.Cancel(undebit, c - dw.previousTarget, dw.undebitedBy, r->change);
        const RevBitSet removed(dw.previousTarget - c), added(c - dw.previousTarget);
        for (int i = 0; i < dw.size; i++) {
            if (removed.Test(i)) dw.removedAt[(size_t)i] = r->change, dw.addedAt[(size_t)i] = 0;
            if (added.Test(i)) dw.addedAt[(size_t)i] = r->change, dw.removedAt[(size_t)i] = 0;
        }
    }
    dw.previousTarget = c;
}

// A source revision in the range debits what it added over the range's
// base and undebits what it took away; false for one outside the range.
bool DmInteg3FileQ::DebitSourceRev(DebitWalk &dw, const DmInteg3Rev *r, int start, int requested) {
    const RevBitSet &c = Content(r);
    // This goes by the requested start and comes before the range test, so that revisions outside
    // the trimmed range still count.
    if (r->rev <= requested) dw.beforeRange.Or(c);
    if (r->rev < start || r->rev > sourceRev->rev) return false;
    // The start revision is the state the range is measured from, so it debits nothing; a deleted
    // start goes through the steps below instead. With pureIsBase, pure revisions in the range
    // also just move the base.
    if ((r->rev == start && !r->Is(DmIntegRev::RevDeleted)) || (pureIsBase && r->Is(DmIntegRev::RevPure))) {
        dw.rangeBase = c;
        dw.rangeBaseIgnored = Ignored(r);
        return true;
    }
    const RevBitSet wasDebit(debit), wasUndebit(undebit);
    // The order of these steps lets the latest change of a position win. From base {1,2} to {1,3},
    // 3 is debited and 2 undebited; if the next revision is {1,2} again, 3 ends in the undebit and
    // 2 in the debit.
    debit.Or(c - dw.rangeBase);
    undebit.Minus(debit);
    undebit.Or(dw.rangeBase - c);
    debit.Minus(undebit);
    // The walk may have met a target revision of a newer change first. Where that change took away
    // what is now debited, or added what is now undebited, the target's choice stands: a removal
    // by change 150 holds against a source change 120.
    if (r->change) {
        RevBitSet stands(dw.empty);
        for (int i = 0; i < dw.size; i++)
            if ((debit.Test(i) && !wasDebit.Test(i) && dw.removedAt[(size_t)i] > r->change) ||
                (undebit.Test(i) && !wasUndebit.Test(i) && dw.addedAt[(size_t)i] > r->change))
                stands.Set(i);
        debit.Minus(stands);
        undebit.Minus(stands);
    }
    dw.Note(debit, wasDebit, dw.debitedBy, r->change);
    dw.Note(undebit, wasUndebit, dw.undebitedBy, r->change);
    newIgnores.Or(Ignored(r) - dw.rangeBaseIgnored);
    newIgnores.Minus(debit);
    newIgnores.Minus(undebit);
    // The base moves along, so a later revision is measured against the one before it and not
    // against the start of the range.
    dw.rangeBase = c;
    dw.rangeBaseIgnored = Ignored(r);
    return true;
}

// The result: the target's content less what is undebited, with the
// debit, leaving out what both sides ignored or deleted; done when that
// changes nothing.
void DmInteg3FileQ::SettleDebit(RevBitSet beforeRange) {
    const bool trace = Tracing();
    // What came before the range and is not moved by it is handled like something both sides
    // ignored, and so stays out of the debit.
    beforeRange.Minus(debit);
    beforeRange.Minus(undebit);
    accIgnores.And(yoursIgnored);
    accIgnores.Or(beforeRange);
    accDeletes.And(yoursDeleted);
    debit.Minus(accIgnores);
    debit.Minus(accDeletes);
    undebit.Minus(accIgnores);
    // With yours {1,2,4}, a debit of {3} and an undebit of {2}, the result is {1,3,4}.
    result = yours - undebit;
    result.Or(debit);
    newIgnores.Minus(result);
    newIgnores.Minus(accIgnores);
    if (fullDebit) {
        result = yours | theirs;
        if (trace) DebugPrintf("===result set to source+target===\n");
    }
    if (trace) {
        TraceSet(".1", &theirs, nullptr, nullptr, " ----- source\n");
        TraceSet(" +iI-", &debit, &newIgnores, &undebit, " ----- debit\n");
        TraceSet(" i", &accIgnores, nullptr, nullptr, " ----- ignored (source+target)\n");
        TraceSet(" 0", &accDeletes, nullptr, nullptr, " ----- deleted (source+target)\n");
        TraceSet(".1iI0", &yours, &yoursIgnored, &yoursDeleted, " ----- target\n");
        TraceSet(".1", &result, nullptr, nullptr, " ----- result\n");
    }
    // An unchanged result is not enough: while new ignores are left, the pair is not done.
    if ((result.Equal(yours) || theirs.Equal(yours)) && !newIgnores.Any()) done = 1;
}

bool DmInteg3FileQ::IsBetterBase(const DmInteg3Rev *l, const DmInteg3Rev *best) {
    if (l->distance < 0) return false;
    if (!best || best->distance < 0) {
        // The mark goes to a revision at least as good as the best so far, even one that then
        // loses the tie below. IntegrateFile reads it to pass over credited revisions and moves.
        const_cast<DmInteg3Rev *>(l)->rankMark = walkId;
        return true;
    }
    // Fewer missing ignored positions count before a smaller distance, so 0 missing at distance 5
    // beats 1 missing at distance 2.
    if (l->ignoredMissing > best->ignoredMissing ||
        (l->ignoredMissing == best->ignoredMissing && l->distance > best->distance))
        return false;
    const_cast<DmInteg3Rev *>(l)->rankMark = walkId;
    if (l->ignoredMissing < best->ignoredMissing || l->distance < best->distance) return true;
    // A full tie.
    DmIntegFile *sf = sourceRev ? sourceRev->file : nullptr;
    // Within one file a tie goes to the revision directly after the best. Source revisions up to
    // the debit start need not follow directly, but do not replace a best from after the start.
    // Between files the source file is preferred, then the target file.
    if (l->file == best->file) {
        if (l->file == sf && l->rev <= debitStart) return best->rev <= debitStart && l->rev > best->rev;
        return l->rev == best->rev + 1;
    }
    if (l->file == sf) return true;
    return best->file != sf && l->file == targetFile;
}

void DmInteg3FileQ::FindBestBase() {
    if (!sourceRev || !targetHead) return;
    const bool trace = Tracing();
    const RevBitSet toInsert = result - yours, toRemove = yours - result;
    // A three-way merge inserts what theirs has over the base and removes what theirs lacks of it,
    // so the ideal base is theirs without the insertions and with the removals. For yours {1,2}
    // and theirs and result both {1,3}, 3 is inserted and 2 removed, which makes {1,2} ideal.
    const RevBitSet ideal = Xor(theirs, toInsert) | toRemove;
    const RevBitSet ignoredBoth(accIgnores), reach = theirs | yours;
    if (trace) {
        DebugPrintf("===begin base search===\n");
        TraceSet(".1", &theirs, nullptr, nullptr, " ----- theirs\n");
        TraceSet(".1iI0", &yours, &yoursIgnored, &yoursDeleted, " ----- yours\n");
        TraceSet(".1", &result, nullptr, nullptr, " ----- result\n");
        TraceSet(" +-", &toInsert, &toRemove, nullptr, " ----- to insert/remove\n");
        TraceSet(".1", &ideal, nullptr, nullptr, " ----- ideal base\n");
    }
    DmInteg3Rev *source = sourceRev;
    DmIntegFile *target = targetHead->file;
    const int start = debitStart;
    ResetPair();
    SetPair(start, source, target);
    // The revisions must get the same positions as in the debit walk, because the sets kept from
    // it are compared bit by bit with those of the candidates.
    StartWalk(3);
    walkId += 2;   // the base search's marks stand apart from the walk before
    bestBase = nullptr;
    RevBitSet added, removed, addedIgnores;
    while (DmInteg3Rev *l = NextInTimeline(&added, &removed, &addedIgnores)) {
        if (!l->key) continue;
        const RevBitSet &c = Content(l);
        if (SourceAfterStart(l)) {
            // Marks a source revision whose additions were without exception ignored already;
            // IntegrateFile may cut it off the end of the range. One that adds nothing gets no
            // mark.
            if (added.Any() && !(added - ignoredBoth).Any()) l->ignoredOnlyMark = walkId;
            if ((added & toInsert).Any() || (removed & toRemove).Any() || (addedIgnores & newIgnores).Any())
                l->contributesMark = walkId;
        }
        // A candidate that already ignores something the integration newly ignores is ruled out
        // below.
        const int n = (Ignored(l) & newIgnores).Count();
        bool rejected = false;
        if ((c.Equal(ideal) || (l->Is(DmIntegRev::RevDeleted) && !ideal.Any())) && !n) {
            l->distance = l->ignoredMissing = 0;
            l->baseMark = walkId;
        } else {
            const RevBitSet extra = c - ideal;
            // Extra content rules a candidate out when either head holds it, and so does the lack
            // of something that has to be removed. Extra content that neither head holds just adds
            // to the distance.
            if ((extra & reach).Any() || (toRemove - c).Any() || n) {
                l->distance = l->ignoredMissing = -1;
                rejected = true;
            } else {
                l->baseMark = walkId;
                const RevBitSet missing = ideal - c;
                // For an ideal of {1,2,3} and a candidate {1,2,9}, with 9 held by neither head,
                // one missing and one extra position make a distance of 2.
                l->distance = missing.Count() + extra.Count();
                l->ignoredMissing = (missing & ignoredBoth).Count();
            }
        }
        const bool better = !rejected && IsBetterBase(l, bestBase);
        if (better) bestBase = l;
        if (trace) DebugPrintf("%s", RevLine(l, rejected ? '-' : better ? 'B' : 'b').c_str());
    }
}

// Settles the debit for the named target, follows moves to another file where that applies, ranks
// bases and trims the range. Afterwards done says that nothing is left; otherwise debitStart,
// sourceRev, bestBase if one was found, and the move base describe the work.
void DmInteg3FileQ::IntegrateFile(int start, DmInteg3Rev *source, DmIntegFile *target, DbPipe *historyPipe,
                                  DbPipe *moveHistoryPipe, DbPipe *pendingPipe, Error *e) {
    const bool trace = Tracing();
    DmIntegFile *sf = source->file;
    if (trace)
        DebugPrintf("==integ %s%s -> %s==\n", sf->name.Text(), FmtRevRangeSpec(start, source->rev).Text(),
                    target->name.Text());
    targetFile = target;
    ComputeDebit(start, source, target, historyPipe, pendingPipe, e);
    if (e->GetSeverity() > E_WARN) return;
    if (done && !copyMode) {
        if (targetHead) targetFile = targetHead->file;
        return;
    }
    if (!handleMoves && trace) DebugPrintf("===not handling moves===\n");
    MoveSearch moves(*this, historyPipe, moveHistoryPipe, e);
    auto moveBase = [&] {
        for (int i = 0; MovePair *p = moves.PairFromNewest(i); i++)
            if (p->file) {
                moveBaseFile = p->file;
                moveBaseChange = p->near->change;
                return true;
            }
        return false;
    };
    // Moves are looked into while a debit is left and the relation is below a full copy's 8, when
    // the target head was moved away, or in copyMode.
    if (handleMoves &&
        ((!done && relation != 8) || (targetHead && targetHead->Is(DmIntegRev::RevMovedAway)) || copyMode)) {
        int rev = source->rev;
        const int sizeBefore = timelineSize;
        const size_t orderBefore = walkOrder.size();
        DmIntegFile *found = moves.FindMatch(sf->name, target->name, rev);
        // Histories the search loaded can renumber the timeline; the base
        // search needs the debit in the numbering it walks.
        const bool renumbered = timelineSize != sizeBefore || walkOrder.size() != orderBefore;
        if (renumbered && !done && (!found || found == target)) {
            ComputeDebit(start, source, target, historyPipe, pendingPipe, e);
            if (e->GetSeverity() > E_WARN) return;
        }
        if (found && found != target) {
            if (!moveBase()) {
                moveBaseFile = target;
                moveBaseChange = 0;
            }
            // A copy point is a pair of revision numbers that holds for one target, so it must not
            // be carried over to another file.
            copySourceRev = copyTargetRev = 0;
            targetFile = found;
            // Forced, because the move search may have loaded this history already, and the order
            // and the pending revisions still have to be seen to.
            LoadFile(historyPipe, pendingPipe, found, e, 1);
            ComputeDebit(start, source, found, historyPipe, pendingPipe, e);
            if (e->GetSeverity() > E_WARN) return;
        } else if (!found && copyMode) {
            moveBase();
        }
    }
    if (!needsBase && !done) {
        DmIntegFile *matched = targetFile;
        FindBestBase();
        if (bestBase) {
            if (trace) DebugPrintf("best base: %s%s\n", bestBase->file->name.Text(), FmtRevSpec(bestBase->rev).Text());
            DmIntegRev *last = nullptr;
            if (moveBaseFile) {
                if (trace) {
                    DebugPrintf("move base is %s\n", moveBaseFile->name.Text());
                    DebugPrintf("looking for latest credited move/add...\n");
                }
                for (int i = 0; MovePair *p = moves.PairFromNewest(i); i++) {
                    if (!p->file) continue;
                    moveBaseChange = p->near->change;
                    last = p->far;
                    // The pairs are tried from the newest back. A move that the base search did
                    // not rank is not credited yet, so its file is the move base and the search
                    // ends. A ranked one moves the base to the old name, and the next older pair
                    // is tried.
                    if (R3(p->near)->rankMark != walkId) {
                        moveBaseFile = p->file;
                        break;
                    }
                    moveBaseChange = 0;
                    last = p->near;
                    moveBaseFile = p->oldFile;
                    if (trace) {
                        DebugPrintf("move/add %s%s already credited\n", p->near->file->name.Text(),
                                    FmtRevSpec(p->near->rev).Text());
                        DebugPrintf("incrementing base to %s\n", RevName(last));
                    }
                }
            }
            // A deleted and moved file integrated over the re-add of the move.
            DmIntegRev *after = last ? last->file->Next(last) : nullptr;
            // The source deleted the file, and the revision after the chosen move point is a
            // deletion too. If its position is already among the target's deletions, nothing is
            // left to do.
            if (sourceRev && sourceRev->Is(DmIntegRev::RevDeleted) && after && after->Is(DmIntegRev::RevDeleted)) {
                for (size_t i = 0; i < timeline.size(); i++)
                    if (timeline[i] == after && (int)i < yoursDeleted.Words() * 32 && yoursDeleted.Test((int)i)) {
                        if (trace) {
                            DebugPrintf("special case detected:\n");
                            DebugPrintf("  deleted and moved file ");
                            DebugPrintf("integrated over readd of move\n");
                        }
                        done = 1;
                        return;
                    }
            }
            // Drop trailing source revisions that only bring what both sides ignored.
            DmInteg3Rev *src = sourceRev;
            const int ds = debitStart;
            // With start 4 and source head 8, if 7 and 8 bring just ignored content, the source is
            // taken to end at 6. copyMode and fullDebit keep the whole range.
            while (ds < src->rev && src->ignoredOnlyMark == walkId && src->Prev3() && !copyMode && !fullDebit)
                src = src->Prev3();
            if (src != sourceRev && trace)
                DebugPrintf("===reduced debit to %s%s===\n", sf->name.Text(), FmtRevRangeSpec(ds, src->rev).Text());
            if (ds == src->rev) {
                done = 1;
            } else {
                if (src != sourceRev) {
                    // The sets so far include the dropped revisions, so the debit and the base are
                    // worked out again for the shorter range.
                    ComputeDebit(ds, src, matched, historyPipe, pendingPipe, e);
                    if (e->GetSeverity() > E_WARN) return;
                    if (!done) FindBestBase();
                }
                DmInteg3Rev *head = targetHead;
                ResetPair();
                sourceRev = src;
                // Leading source revisions that were ranked as bases are left out: from start 4,
                // with 5 and 6 marked, the range begins after 6.
                int s = ds;
                while (s < src->rev && R3(sf->GetRev(s + 1))->rankMark == walkId) s++;
                debitStart = s;
                // The head becomes the newest target revision that could serve as a base, or stays
                // null when the walk back finds none.
                targetHead = nullptr;
                for (DmIntegRev *t = head; t; t = t->file->Prev(t))
                    if (R3(t)->baseMark == walkId) {
                        targetHead = R3(t);
                        break;
                    }
                if (trace)
                    DebugPrintf("===final debit %s%s===\n", sf->name.Text(),
                                FmtRevRangeSpec(debitStart, src->rev).Text());
                if (debitStart >= src->rev) done = 1;
            }
        }
    }
    if (done && !copyMode && targetHead) targetFile = targetHead->file;
}
