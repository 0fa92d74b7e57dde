#include "dmc/integ/dminteg3.h"

#include <cstring>

#include "schema/dmvwords.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Tracing() { return Tunables::Get(DT_DMC) >= 3; }

DmInteg3Rev *R3(DmIntegRev *r) { return static_cast<DmInteg3Rev *>(r); }

DmInteg3Rev *EndRev(const IntegEdge *e) { return R3(e->file->Rev(e->end)); }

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

void SetBit(RevBitSet &s, int i) {
    if (i < s.Words() * 32) s.Set(i);
}

}   // namespace

DmInteg3Rev::DmInteg3Rev(DmIntegFile *f, int n, DmInteg3FileQ *q) : DmIntegRev(f, n), queue(q) {
    queue->timelineSize++;
}

// The pool that made the key may be gone already; only the handle is ours.
DmInteg3Rev::~DmInteg3Rev() { delete key; }

void DmInteg3Rev::MarkPure() {
    if (!(flags & RevPure)) queue->timelineSize--;
    DmIntegRev::MarkPure();
}

void DmInteg3Rev::ClearPure() {
    if (flags & RevPure) queue->timelineSize++;
    DmIntegRev::ClearPure();
}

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
        if (e->startRev && !e->startRev->Is(RevDeleted)) continue;
        DmInteg3Rev *old = R3(e->startRev), *now = R3(first->movedFrom);
        e->startRev = now;
        if (inOrder) {
            if (old) old->dependents--;
            now->dependents++;
        }
    }
}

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

void DmInteg3FileQ::Append(DmInteg3Rev *rev) {
    walkOrder.push_back(rev);
    rev->node = std::prev(walkOrder.end());
    rev->inOrder = true;
}

void DmInteg3FileQ::ToFront(DmInteg3Rev *rev) {
    if (rev && rev->inOrder) walkOrder.splice(walkOrder.begin(), walkOrder, rev->node);
}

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

void DmInteg3FileQ::SetPair(int rangeStart, DmInteg3Rev *source, DmIntegFile *target) {
    debitStart = rangeStart;
    sourceRev = source;
    targetFile = target;
    targetHead = target ? R3(target->GetRev(target->revCount)) : nullptr;
    MarkDependencies(sourceRev);
    MarkDependencies(targetHead);
}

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

bool DmInteg3FileQ::SourceAfterStart(const DmInteg3Rev *rev) const {
    return sourceRev && rev->file == sourceRev->file && rev->rev > debitStart;
}

bool DmInteg3FileQ::TargetUpToHead(const DmInteg3Rev *rev) const {
    return targetHead && rev->file == targetFile && rev->rev <= targetHead->rev;
}

void DmInteg3FileQ::DropEdges(DmInteg3Rev *rev) {
    while (IntegEdge *e = rev->edges) {
        if (DmInteg3Rev *k = EndRev(e)) k->dependents--;
        if (e->startRev) R3(e->startRev)->dependents--;
        rev->edges = e->next;
        delete e;
    }
}

int DmInteg3FileQ::Schedule(DmInteg3Rev *input) {
    if (!input || input->computedWalk == walkId) return 0;
    if (!input->inOrder) {
        if (Tracing())
            DebugPrintf("Ancestor rev %s%s missing from timeline!\n", input->file->name.Text(),
                        FmtRevSpec(input->rev).Text());
        return 0;
    }
    DmInteg3Rev *cur = *cursor;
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
    walkOrder.splice(cursor, walkOrder, input->node);
    cursor = input->node;
    input->order = orderCount;
    return 1;
}

DmInteg3Rev *DmInteg3FileQ::NextInTimeline(RevBitSet *addedOut, RevBitSet *removedOut, RevBitSet *ignoresOut) {
    const bool trace = Tracing();
    // 1. The next entry; the last one's key goes when nobody will read it.
    if (hasCursor) {
        if (cursor == walkOrder.end()) return nullptr;
        DmInteg3Rev *last = *cursor;
        if (last->key && (last->consumedWalk == walkId ? last->consumed : 0) >= last->dependents) ReleaseKey(last);
        ++cursor;
    } else {
        cursor = walkOrder.begin();
        hasCursor = true;
    }
    if (cursor == walkOrder.end()) return nullptr;

    // 2. Inputs first: each one not yet computed is pulled in front.
    (*cursor)->order = ++orderCount;
    for (;;) {
        DmInteg3Rev *c = *cursor;
        cycleBroken = false;
        if (Schedule(c->Prev3())) continue;
        bool again = false;
        for (IntegEdge *e = c->edges; e && !again; e = e->next) {
            again = Schedule(EndRev(e)) || cycleBroken;
            if (!again) again = Schedule(R3(e->startRev)) || cycleBroken;
        }
        if (!again) break;
    }
    DmInteg3Rev *rev = *cursor;

    // 3. A handle left from an earlier walk: its key is gone already.
    if (rev->key) {
        if (trace) DebugPrintf("Likely BitKey leak on %s\n", RevName(rev));
        delete rev->key;
        rev->key = nullptr;
    }
    rev->computedWalk = walkId;

    // 4. Missing inputs: no key.
    DmInteg3Rev *p = rev->Prev3();
    DmInteg3Rev *first = rev->edges ? EndRev(rev->edges) : nullptr;
    if ((p && !p->key) || (first && !first->key)) {
        if (trace)
            for (DmInteg3Rev *m : {p, first})
                if (m && !m->key) DebugPrintf("... missing %s%s\n", m->file->name.Text(), FmtRevSpec(m->rev).Text());
        return rev;
    }
    const bool pure = rev->Is(DmIntegRev::RevPure);
    const int pos = (int)timeline.size();

    // 5. A pure copy or branch shares its source's key.
    bool shortcut = false;
    if (!noCopyShortcut) {
        DmInteg3Rev *g = R3(CopySource(rev, 0));
        if (g && g->key) {
            bool agrees = true;
            if (p) {
                agrees = !p->Is(DmIntegRev::RevDeleted);
                if (agrees && (Ignored(p).Any() || Deleted(p).Any()))
                    agrees = Ignored(p).Equal(Ignored(g)) && Deleted(p).Equal(Deleted(g));
            }
            if (agrees) {
                rev->key = pool.Share(g->key);
                shortcut = true;
            }
        }
    }

    if (!shortcut) {
        // 6. A plain edit: its previous revision's sets and its own bit.
        if (p && !p->Is(DmIntegRev::RevDeleted) && !pure && !rev->edges) {
            RevBitSet *c, *i, *d;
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
            return rev;
        }

        // 7. The starting sets.
        RevBitSet *content = pool.NewSet(), *ignored = pool.NewSet(), *deleted = pool.NewSet();
        for (RevBitSet *s : {content, ignored, deleted}) s->Reset(0);
        if (p && p->Is(DmIntegRev::RevDeleted) && !rev->Is(DmIntegRev::RevDeleted)) {
            deleted->Assign(Content(p) | Ignored(p));
        } else if (p) {
            content->Assign(Content(p));
            ignored->Assign(Ignored(p));
            deleted->Assign(Deleted(p));
            if (rev->Is(DmIntegRev::RevReplaced) && !noCopyShortcut) content->Reset(0);
        }
        // 8. A move brings the moved revision's content.
        DmInteg3Rev *mf = R3(rev->movedFrom);
        if (mf && mf->key) {
            content->Assign(Content(mf));
            ignored->Assign(Ignored(mf));
            deleted->Or(Deleted(mf));
        }
        // 9. Each edge.
        RevBitSet added(*content), removed(*content), ignores(*content), unignores(*content);
        for (RevBitSet *s : {&added, &removed, &ignores, &unignores}) s->Reset(0);
        for (IntegEdge *e = rev->edges; e; e = e->next) {
            DmInteg3Rev *k = EndRev(e);
            if (e->kind == IntegEdge::Moved && k == mf) continue;
            if (!k || !k->key) continue;
            DmInteg3Rev *j = R3(e->startRev);
            if (j && j->Is(DmIntegRev::RevDeleted)) j = nullptr;
            if (j && j->key) {
                divergent.Or(Xor(Content(j), *content));
            } else if (j) {
                DebugPrintf("%s missing bitset for %s (%x)\n", RevName(rev), RevName(j),
                            j->inOrder ? (unsigned)(j->order & 0xffffff) : 0u);
                j = nullptr;
            }
            const RevBitSet &kc = Content(k), &ki = Ignored(k), &kd = Deleted(k);
            if (e->kind == IntegEdge::Ignored) {
                if (j) {
                    const RevBitSet &jc = Content(j), &ji = Ignored(j);
                    ignores.Or(Not(*content) & (kc - jc));
                    ignores.Or(*content & (jc - kc));
                    ignores.Or(Not(Xor(*content, kc)) & (ki - ji));
                } else {
                    ignores.Or(kc - *content);
                    ignores.Or(Not(Xor(*content, kc)) & ki);
                    ignores.Or(kd & *content);
                }
            } else if (e->kind == IntegEdge::Undid) {
                if (j) {
                    const RevBitSet &jc = Content(j), &ji = Ignored(j);
                    removed.Or(kc - jc);
                    added.Or(jc - kc);
                    unignores.Or(ki - ji);
                    ignores.Or(ji - ki);
                }
            } else if (j) {
                const RevBitSet &jc = Content(j), &ji = Ignored(j);
                added.Or(kc - jc);
                removed.Or(jc - kc);
                ignores.Or(Not(Xor(*content, kc)) & (ki - ji));
                ignores.Minus(ji - ki);
            } else {
                added.Or(kc);
                deleted->Or(kd);
                ignores.Or(Not(Xor(*content, kc)) & ki);
            }
        }
        // 10. Combine.
        added.Minus(*content);
        removed.And(*content);
        content->Or(added);
        content->Minus(removed);
        ignores.Minus(added);
        ignores.Minus(removed);
        ignored->Or(ignores);
        ignored->Minus(unignores);
        if (walkMode == 2 && TargetUpToHead(rev)) accIgnores.Or(ignores);
        ignored->Minus(p ? Xor(*content, Content(p)) - ignores : RevBitSet(*content));
        deleted->Minus(*content);
        deleted->Minus(*ignored);
        // 11. Its own bit, or a key shared with an input whose sets are equal.
        if (!pure) SetBit(*content, pos);
        DmInteg3Rev *same = nullptr;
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

    // 12. A position for content of its own; what a source revision changed.
    if (!pure) timeline.push_back(rev);
    if (SourceAfterStart(rev)) {
        const RevBitSet &c = Content(rev), &i = Ignored(rev);
        if (addedOut) *addedOut = p ? c - Content(p) : c;
        if (removedOut) *removedOut = p ? Content(p) - c : RevBitSet(timelineSize);
        if (ignoresOut) *ignoresOut = p ? i - Ignored(p) : i;
    }
    // 13. Ignores and deletes on either side.
    if (walkMode == 2 && ((sourceRev && rev->file == sourceRev->file) || TargetUpToHead(rev))) {
        const RevBitSet &i = Ignored(rev), &d = Deleted(rev);
        if (p) {
            accIgnores.Or(i - Ignored(p));
            accIgnores.Minus(Ignored(p) - i);
            accDeletes.Or(d - Deleted(p));
            accDeletes.Minus(Deleted(p) - d);
        } else {
            accIgnores.Or(i);
            accDeletes.Or(d);
        }
    }
    // 14. The inputs have been read.
    Read(p);
    for (IntegEdge *e = rev->edges; e; e = e->next) {
        Read(R3(e->startRev));
        Read(EndRev(e));
    }
    return rev;
}

std::string DmInteg3FileQ::Bits(const char *legend, const RevBitSet *a, const RevBitSet *b, const RevBitSet *c) {
    const int n = a ? a->Words() * 32 : 0;
    const size_t len = strlen(legend);
    std::string out;
    for (int i = 0; i < n; i++) {
        const int ha = a->Test(i), hb = b && b->Test(i), hc = c && c->Test(i);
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
