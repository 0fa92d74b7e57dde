/*
 * Walks commit ancestry from a queue ordered newest committer time first, listing included commits
 * and holding back whatever excluded ones reach. Next and Query run Walk, which locks, calls Start
 * once, then pops a commit, lets Visit record it and queue its parents, until Stopped gives a
 * reason. With sources added, the same walk also spreads origins, the starting commits each commit
 * was reached from, and FindBase reads merge bases out of them. Sources must therefore be added
 * before the first commit is visited. The tables in memory, the pending counts and the list are
 * shared by all these steps.
 */
#include "dm/graph/graphwalker.h"

#include <climits>
#include <cstring>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "schema/dmvtypes.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

// These structs are the raw rows of the tables in memory, so their fields must stand in the order
// of the PlaceField calls in the constructor. CheckSize compares the total: here 20 + 4 = 24
// bytes, for QueueRow 4 + 4 + 20 + 4 = 32.
struct GraphWalker::SeenRow {
    unsigned char sha[20];
    int32_t included;   // 0 excluded, 1 listed, 2 filtered out
};
// One waiting commit. Date, queue id and sha form the key; include is outside it, so a waiting row
// can turn from included to excluded without moving in the queue.
struct GraphWalker::QueueRow {
    int32_t date;
    int32_t queueId;
    unsigned char sha[20];
    int32_t include;
};
// Leads from a waiting commit's sha to its queue id, without which the queue row's key could not
// be rebuilt. Walk deletes the row when the commit leaves the queue.
struct GraphWalker::IndexRow {
    unsigned char sha[20];
    int32_t queueId;
};
// One row per pair of commit and origin. A commit reached from two starting points has two rows,
// next to each other in the table's order.
struct GraphWalker::OriginRow {
    unsigned char sha[20];
    unsigned char origin[20];
};
struct GraphWalker::ShaRow {
    unsigned char sha[20];
};
// A source and the base found for it; base means something only when found is 1. BaseCheck sets it
// to the first common commit met, and FindBase may replace that with a nearer one.
struct GraphWalker::BaseRow {
    unsigned char sha[20];
    int32_t found;
    unsigned char base[20];
};

namespace {

bool Debug(int level) { return Tunables::Get(DT_GRAPH) >= level; }

std::unique_ptr<DbRecordTree> Table(DbRecord &layout, const char *order) {
    auto t = std::make_unique<DbRecordTree>(layout);
    t->SetOrder(order);
    return t;
}

}   // namespace

GraphWalker::GraphWalker(Dm *d, DmCaller *c, DmCommitish *ci, int m, Error *e)
    : GraphWalker(d, c, ci, m, nullptr, false, e) {}

GraphWalker::GraphWalker(Dm *d, DmCaller *c, DmCommitish *ci, int m, const GraphWalkFilter *f, bool fp, Error *e)
    : dm(d), caller(c), commitish(ci), max(m), firstParent(fp) {
    // The filter is copied, so the caller's own need not outlive the constructor. Without one,
    // hasFilter keeps Passes from looking at any bound.
    if (f) {
        hasFilter = true;
        filter = *f;
    }
    const DbvType *sha = DmvTypeSHA1::Get(), *num = DmvTypeInt::Get();
    seenLayout.PlaceField(sha, "SNsha");
    seenLayout.PlaceField(num, "SNincluded");
    seenLayout.CheckSize(sizeof(SeenRow), "GraphWalkerSeen");
    queueLayout.PlaceField(DmvTypeDate::Get(), "CQdate");
    queueLayout.PlaceField(num, "CQqueueid");
    queueLayout.PlaceField(sha, "CQsha");
    queueLayout.PlaceField(num, "CQinclude");
    queueLayout.CheckSize(sizeof(QueueRow), "GraphWalkerQueue");
    indexLayout.PlaceField(sha, "QIsha");
    indexLayout.PlaceField(num, "QIqueueid");
    indexLayout.CheckSize(sizeof(IndexRow), "GraphWalkerIndex");
    originLayout.PlaceField(sha, "COsha");
    originLayout.PlaceField(sha, "COorigin");
    originLayout.CheckSize(sizeof(OriginRow), "GraphWalkerOrigins");
    shaLayout.PlaceField(sha, "SSsha");
    shaLayout.CheckSize(sizeof(ShaRow), "GraphWalkerStopSet");
    baseLayout.PlaceField(sha, "QBsha");
    baseLayout.PlaceField(num, "QBfound");
    baseLayout.PlaceField(sha, "QBbase");
    baseLayout.CheckSize(sizeof(BaseRow), "GraphWalkerBases");
    seen = Table(seenLayout, "SNsha");
    // Newest date first, then the order of queueing. Commits dated 100, 120 and 120 with queue ids
    // 1, 2 and 3 come out as 2, 3, 1.
    queue = Table(queueLayout, "CQdate=d,CQqueueid,CQsha");
    index = Table(indexLayout, "QIsha");
    origins = Table(originLayout, "COsha,COorigin");
    bases = Table(baseLayout, "QBsha");
    cache = dm->GetGraphCache(e);
}

GraphWalker::~GraphWalker() { Reset(); }

void GraphWalker::Reset() {
    listed.clear();
    listedRows.clear();
    queue->Clear();
    seen->Clear();
    index->Clear();
    origins->Clear();
    bases->Clear();
    pending.clear();
    querying = false;
    // -1 means that no query has stopped the walk. For sourcesLeft it means that no source was
    // ever added, which differs from 0, where every source has a base and the walk may end once
    // settled.
    stopIndex = -1;
    sourcesLeft = -1;
    cursor = excludeCursor = 0;
}

// True for any visited commit, also one that is excluded or filtered out; a commit still waiting
// in the queue does not count.
bool GraphWalker::Seen(const GraphSha &id) const {
    ShaRow key;
    memcpy(key.sha, id.bytes, 20);
    // SNsha leads the seen row, so a bare id is its key.
    return seen->Find(&key) != nullptr;
}

// Gathers the origins from the run of adjacent rows that share the commit's sha. The result is a
// copy, so callers may add origin rows while they loop over it.
GraphWalker::Origins GraphWalker::OriginsOf(const GraphSha &id) const {
    Origins out;
    OriginRow key;
    memcpy(key.sha, id.bytes, 20);
    memset(key.origin, 0, 20);
    // The zero origin sorts before every real one, so the key points at the start of the commit's
    // run. With rows (A,x) and (B,y), a search for (B,0) may land on (A,x); the step forward then
    // reaches (B,y).
    DbRecordTree::Node *n = origins->Seek(&key);
    // No row has a zero origin: Seek lands next to the key, on either side.
    if (n && memcmp(((OriginRow *)n->row)->sha, id.bytes, 20) < 0) n = origins->NextNode(n);
    for (; n; n = origins->NextNode(n)) {
        const OriginRow *r = (const OriginRow *)n->row;
        if (memcmp(r->sha, id.bytes, 20)) break;
        GraphSha o;
        o.Set(r->origin);
        out.push_back(o);
    }
    return out;
}

// Keeps, for each origin, how many included commits wait in the queue on its behalf. An origin
// that falls to zero is erased, so an empty list means that no include walk has work left: a count
// of 2 goes to 1, then disappears. Taking from an origin that is not listed does nothing.
void GraphWalker::CountPending(const GraphSha &origin, int delta) {
    for (size_t i = 0; i < pending.size(); ++i) {
        if (!(pending[i].origin == origin)) continue;
        pending[i].count += delta;
        if (pending[i].count <= 0) pending.erase(pending.begin() + (long)i);
        return;
    }
    if (delta > 0) pending.push_back({origin, delta});
}

bool GraphWalker::Start(Error *e) {
    started = true;
    listed.clear();
    listedRows.clear();
    if (!cache) return false;
    for (int i = 0; i < commitish->IncludeCount(); ++i) AppendShaNode(*commitish->GetInclude(i), true, nullptr, e);
    // A search for bases leaves the excludes out: an excluded commit would cut off history that
    // the target and a source may share.
    if (!sourcesAdded)
        for (int i = 0; i < commitish->ExcludeCount(); ++i) AppendShaNode(*commitish->GetExclude(i), false, nullptr, e);
    return !queue->Empty();
}

// Records the origins in give that the commit does not have yet and returns just those, so an
// empty result tells the caller that nothing new needs to be passed on to the parents. countUp is
// for a commit that waits, or is about to wait, in the queue as included.
GraphWalker::Origins GraphWalker::MergeOrigins(const GraphSha &id, const Origins &give, bool countUp) {
    // Only origins the commit lacks are news; passing on the ones it has
    // would re-walk its ancestry for nothing.
    const Origins have = OriginsOf(id);
    Origins added;
    for (const GraphSha &o : give) {
        bool known = false;
        for (const GraphSha &h : have) known = known || h == o;
        if (Debug(8)) {
            DebugPrintf("GraphWalker walk-merge: %s vs %s (%d) - %s\n", ShaHex(o).Text(), "", -1,
                        known ? "Origin already present" : "Adding left origin and requeuing");
        }
        if (known) continue;
        added.push_back(o);
        OriginRow r;
        memcpy(r.sha, id.bytes, 20);
        memcpy(r.origin, o.bytes, 20);
        Error ignored;
        origins->Put(&r, &ignored);
        if (countUp) CountPending(o, 1);
    }
    return added;
}

// Once a commit is known to be reached from the target, the first include, it becomes the base of
// each source among its origins that has none yet. The found flag makes sourcesLeft drop once per
// source, however many common commits follow.
void GraphWalker::BaseCheck(const GraphSha &id) {
    const Origins have = OriginsOf(id);
    if (Debug(8)) {
        StrBuf list;
        for (const GraphSha &o : have) list << (list.Length() ? " " : "") << ShaHex(o);
        DebugPrintf("GraphWalker base-search: %s now has origins: %s\n", ShaHex(id).Text(), list.Text());
    }
    const GraphSha *target = commitish->FirstInclude();
    bool onTarget = false;
    for (const GraphSha &o : have) onTarget = onTarget || (target && o == *target);
    if (!onTarget) return;
    if (Debug(8)) DebugPrintf("GraphWalker base-search: %s is on target walk\n", ShaHex(id).Text());
    for (const GraphSha &o : have) {
        BaseRow key;
        memcpy(key.sha, o.bytes, 20);
        BaseRow *b = (BaseRow *)bases->Find(&key);
        if (!b || b->found) continue;
        // The row is changed in place, which is sound because the table is ordered by the source's
        // sha alone.
        b->found = 1;
        memcpy(b->base, id.bytes, 20);
        --sourcesLeft;
        CountPending(o, -1);
        if (Debug(8))
            DebugPrintf("GraphWalker base-search: %s base for source %s\n", ShaHex(id).Text(), ShaHex(o).Text());
    }
}

// Queues a commit, either as a starting point (origin null) or as the parent of the commit origin
// names. A commit already seen or waiting gets no second place: it is excluded, given new origins
// or left as it is. A commit the cache does not give is passed over, and the walk goes on unless e
// is set.
void GraphWalker::AppendShaNode(const GraphSha &id, bool include, const GraphSha *origin, Error *e) {
    GraphCommit *c = cache->GetCommit(id, e);
    if (!c || e->Test()) return;
    const int32_t date = c->CommitterTime(e);
    if (e->Test()) return;
    // A parent inherits all origins of its child, not just the child's id. A starting commit has
    // no rows yet and becomes its own origin, which is how BaseCheck and Nearest can compare
    // origins with the target and the sources.
    Origins give = OriginsOf(origin ? *origin : id);
    if (give.empty()) give.push_back(origin ? *origin : id);

    bool requeued = false;
    SeenRow key;
    memcpy(key.sha, id.bytes, 20);
    if (SeenRow *s = (SeenRow *)seen->Find(&key)) {
        // An exclude walk has run into history that was already visited as included, so the
        // exclusion has to be carried down through it now; the queue would not lead there again.
        if (!include && s->included) {
            Exclude(id, e);
            return;
        }
        // Origins go on spreading after a base is found, until settled.
        if (!sourcesAdded) return;
        if (Debug(7)) DebugPrintf("GraphWalker base-search: %s already visited\n", ShaHex(id).Text());
        const Origins added = MergeOrigins(id, give, true);
        if (added.empty()) return;
        BaseCheck(id);
        // The commit goes through the queue once more so that its parents receive the new origins.
        // Visit finds it in the seen table and does not list it a second time.
        requeued = true;
    }

    IndexRow ikey;
    memcpy(ikey.sha, id.bytes, 20);
    IndexRow *ix = (IndexRow *)index->Find(&ikey);
    QueueRow q;
    q.date = date;
    // A commit that still waits keeps its queue id. With a fresh one the key would differ, the
    // search below would miss the waiting row, and the commit would stand in the queue twice.
    q.queueId = ix ? ix->queueId : queueIds++;
    memcpy(q.sha, id.bytes, 20);
    q.include = include ? 1 : 0;

    QueueRow *waiting = (QueueRow *)queue->Find(&q);
    if (waiting) {
        // The waiting row already covers this request: an include changes nothing, nor does an
        // exclude on a row that is excluded. Only an exclude meeting an included row goes on to
        // requeue it.
        if (include || !waiting->include) {
            if (sourcesAdded) {
                if (Debug(7)) DebugPrintf("GraphWalker base-search: %s already queued\n", ShaHex(id).Text());
                if (Debug(8)) {
                    StrBuf has, needs;
                    for (const GraphSha &o : OriginsOf(id)) has << (has.Length() ? " " : "") << ShaHex(o);
                    for (const GraphSha &o : give) needs << (needs.Length() ? " " : "") << ShaHex(o);
                    DebugPrintf("GraphWalker base-search: %s has origins: %s\n", ShaHex(id).Text(), has.Text());
                    DebugPrintf("GraphWalker base-search: %s needs origins: %s\n", ShaHex(id).Text(), needs.Text());
                }
                if (!MergeOrigins(id, give, include).empty()) BaseCheck(id);
                // This check is needed even when no origin was added. If the target is itself a
                // source, AddSource has queued it under its own id and Start brings no new origin,
                // yet here it must be recognized as its own base.
                BaseCheck(id);
            }
            return;
        }
        // The row stops being an included one, so it no longer counts as pending work for its
        // origins.
        for (const GraphSha &o : OriginsOf(id)) CountPending(o, -1);
    }
    if (Debug(7)) {
        DebugPrintf("GraphWalker %squeued: %012d %c%s\n", waiting || requeued ? "re-" : "", (int)date,
                    include ? '+' : '-', ShaHex(id).Text());
    }
    queue->Put(&q, e);
    if (!ix) {
        ikey.queueId = q.queueId;
        index->Put(&ikey, e);
    }
    // A commit that was waiting or requeued has its origin rows and counts already; counting again
    // would keep an origin pending after its walk had ended.
    if (waiting || requeued) return;
    for (const GraphSha &o : give) {
        OriginRow r;
        memcpy(r.sha, id.bytes, 20);
        memcpy(r.origin, o.bytes, 20);
        origins->Put(&r, e);
        if (include) CountPending(o, 1);
    }
}

// Tests a commit against the bounds that are set: a zero time, an empty author and a negative
// parent count each mean no bound. With minParents 2 only merges pass; with maxParents 1 merges
// are dropped. A commit without a parent list counts as having none.
bool GraphWalker::Passes(GraphCommit *c, Error *e) {
    if (!hasFilter) return true;
    StrBuf v;
    if (filter.after) {
        v.Clear();
        v << (int64_t)filter.after;
        if (!c->Matches(0, v, e)) return false;
    }
    if (filter.before) {
        v.Clear();
        v << (int64_t)filter.before;
        if (!c->Matches(1, v, e)) return false;
    }
    if (filter.author.Length() && !c->Matches(2, filter.author, e)) return false;
    const std::vector<GraphSha> *parents = c->Parents(e);
    const int n = parents ? (int)parents->size() : 0;
    if (filter.minParents >= 0 && n < filter.minParents) return false;
    if (filter.maxParents >= 0 && n > filter.maxParents) return false;
    return true;
}

// Handles one commit taken from the queue: settles its pending counts, records it as seen, lists
// it if it passes, and queues its parents. Returns true when the walk should pause, at the queried
// commit or once all bases are settled.
bool GraphWalker::Visit(const QueueRow &q, Error *e) {
    GraphSha id;
    id.Set(q.sha);
    GraphCommit *c = cache->GetCommit(id, e);
    if (!c || e->Test()) return false;
    DmrObject *row = cache->GetAnyRecord(id, e);
    if (q.include) {
        // The commit has left the queue, so each of its origins has one less waiting. Parents
        // queued below add their own counts again.
        for (const GraphSha &o : OriginsOf(id)) {
            if (Debug(8)) DebugPrintf("GraphWalker reducing queue for: %s\n", ShaHex(o).Text());
            CountPending(o, -1);
        }
    }
    SeenRow s;
    memcpy(s.sha, q.sha, 20);
    if (!seen->Find(&s)) {
        // A filtered commit is marked 2 and not listed, but its parents are still queued: the
        // filter hides commits and does not end the walk, so older ones behind it can still match.
        s.included = !q.include ? 0 : Passes(c, e) ? 1 : 2;
        if (e->Test()) return false;
        seen->Put(&s, e);
        if (s.included == 1) {
            listed.push_back(c);
            listedRows.push_back(row);
            lastListedTime = q.date;
            ++listedCount;
            if (caller && listedRows.size() % 10 == 0) caller->CheckLimit(1, (int64_t)listedRows.size(), e);
        }
    }
    if (const std::vector<GraphSha> *parents = c->Parents(e)) {
        const std::vector<GraphSha> ps = *parents;   // queueing may parse other commits
        for (const GraphSha &p : ps) {
            if (e->Test()) break;
            AppendShaNode(p, q.include != 0, &id, e);
            // An exclude walk follows every parent: whatever a first
            // parent's history shares with an excluded commit stays out.
            if (firstParent && q.include) break;
        }
    }
    // Tested only after the parents are queued, so a later call can take up the walk from here
    // without losing any ancestry.
    if (querying && query == id) {
        if (Debug(7)) DebugPrintf("GraphWalker stopping at: %s\n", ShaHex(id).Text());
        querying = false;
        stopIndex = listedCount - 1;
        return true;
    }
    // The cheap count is tested first, as Settled goes through the whole queue.
    if (sourcesLeft == 0 && Settled()) {
        if (Debug(7)) DebugPrintf("GraphWalker all sources satisfied\n");
        return true;
    }
    return false;
}

// Carries an exclusion down through commits already visited, over an explicit stack so that long
// histories do not use up the thread's. Visited commits are marked and their parents pushed; a
// waiting one is only switched to excluded, since Visit will pass that on to its parents. Commits
// already excluded end their branch, so shared ancestry is not gone over again.
void GraphWalker::Exclude(const GraphSha &start, Error *e) {
    std::vector<GraphSha> stack{start};
    while (!stack.empty() && !e->Test()) {
        const GraphSha id = stack.back();
        stack.pop_back();
        SeenRow key;
        memcpy(key.sha, id.bytes, 20);
        if (SeenRow *s = (SeenRow *)seen->Find(&key)) {
            if (!s->included) {
                if (Debug(7)) DebugPrintf("GraphWalker already excluding: %s\n", ShaHex(id).Text());
                continue;
            }
            if (Debug(7)) DebugPrintf("GraphWalker excluding: %s\n", ShaHex(id).Text());
            // Only listed commits were counted, so a filtered one must not lower the count. The
            // commit stays in the list itself, and Next skips it by its seen row.
            if (s->included == 1) --listedCount;
            s->included = 0;
            GraphCommit *c = cache->GetCommit(id, e);
            if (const std::vector<GraphSha> *ps = c ? c->Parents(e) : nullptr)
                for (const GraphSha &p : *ps) stack.push_back(p);
            continue;
        }
        IndexRow ikey;
        memcpy(ikey.sha, id.bytes, 20);
        const IndexRow *ix = (const IndexRow *)index->Find(&ikey);
        if (!ix) continue;
        GraphCommit *c = cache->GetCommit(id, e);
        if (!c) continue;
        QueueRow q;
        q.date = c->CommitterTime(e);
        q.queueId = ix->queueId;
        memcpy(q.sha, id.bytes, 20);
        QueueRow *w = (QueueRow *)queue->Find(&q);
        if (!w || !w->include) continue;
        for (const GraphSha &o : OriginsOf(id)) CountPending(o, -1);
        // Changing the row in place keeps its position, as include is not part of the queue's key.
        w->include = 0;
        if (Debug(7)) DebugPrintf("GraphWalker re-queued: %012d %c%s\n", (int)q.date, '-', ShaHex(id).Text());
    }
}

// Committer times say nothing certain about ancestry: a commit reached
// from both sides first need not be the nearest common one. The search
// is over only when every waiting commit is reached from the target and
// every source; what they lead to is then common to all, so no nearer
// base can appear.
bool GraphWalker::Settled() const {
    const GraphSha *target = commitish->FirstInclude();
    for (DbRecordTree::Node *n = queue->First(); n; n = queue->NextNode(n)) {
        GraphSha id;
        id.Set(((const QueueRow *)n->row)->sha);
        const Origins have = OriginsOf(id);
        // Tells whether the waiting commit carries the given origin. The target and every source
        // must pass for each waiting commit; an empty queue counts as settled.
        auto holds = [&](const unsigned char *o) {
            for (const GraphSha &h : have)
                if (!memcmp(h.bytes, o, 20)) return true;
            return false;
        };
        if (!target || !holds(target->bytes)) return false;
        for (DbRecordTree::Node *b = bases->First(); b; b = bases->NextNode(b))
            if (!holds(((const BaseRow *)b->row)->sha)) return false;
    }
    return true;
}

// The nearest common commit of the target and the source: one reached from
// both with no child reached from both; the first one met when it is one.
void GraphWalker::Nearest(const GraphSha &source, GraphSha &base, Error *e) {
    const GraphSha *target = commitish->FirstInclude();
    if (!target) return;
    std::vector<GraphSha> common;
    GraphSha cur;
    bool hasTarget = false, hasSource = false, first = true;
    // Ends the group of rows for one commit and keeps that commit if both the target and the
    // source were among its origins. Rows come sorted by sha, so a change of sha marks a new
    // group; the last group is closed after the loop.
    auto close = [&]() {
        if (!first && hasTarget && hasSource) common.push_back(cur);
    };
    for (DbRecordTree::Node *n = origins->First(); n; n = origins->NextNode(n)) {
        const OriginRow *r = (const OriginRow *)n->row;
        if (first || memcmp(cur.bytes, r->sha, 20)) {
            close();
            cur.Set(r->sha);
            hasTarget = hasSource = first = false;
        }
        hasTarget = hasTarget || !memcmp(r->origin, target->bytes, 20);
        hasSource = hasSource || !memcmp(r->origin, source.bytes, 20);
    }
    close();
    // Holds the parents of all common commits. Say A and its parent B are both common: B lands
    // here and A does not, so A is the nearer base even if B was met first.
    DbRecordTree farther(shaLayout);
    farther.SetOrder("SSsha");
    for (const GraphSha &c : common) {
        GraphCommit *gc = cache->GetCommit(c, e);
        const std::vector<GraphSha> *ps = gc ? gc->Parents(e) : nullptr;
        if (!ps) continue;
        for (const GraphSha &p : *ps) {
            ShaRow r;
            memcpy(r.sha, p.bytes, 20);
            farther.Put(&r, e);
        }
    }
    ShaRow key;
    memcpy(key.sha, base.bytes, 20);
    if (!farther.Find(&key)) return;
    int32_t newest = INT32_MIN;
    for (const GraphSha &c : common) {
        memcpy(key.sha, c.bytes, 20);
        if (farther.Find(&key)) continue;
        GraphCommit *gc = cache->GetCommit(c, e);
        const int32_t t = gc ? gc->CommitterTime(e) : INT32_MIN;
        // Of several nearest commits the newest by committer time wins, and on equal times the
        // later one in sha order, so the choice does not depend on the order of the walk.
        if (gc && t >= newest) {
            newest = t;
            base = c;
        }
    }
}

// True when the next waiting commit is as new as the last listed one or newer, as happens when a
// parent's clock ran ahead of its child's. With 100 listed last and 120 waiting, Stopped lets the
// walk go on instead of ending it for a query or for finished includes.
bool GraphWalker::DateCheck() {
    if (listed.empty() || queue->Empty()) return false;
    if (((const QueueRow *)queue->First()->row)->date < lastListedTime) return false;
    if (Debug(8))
        DebugPrintf("GraphWalker date check: top of queue has same or future date as last processed commit\n");
    return true;
}

// Meant to be asked when pending is empty, so that whatever still waits is an exclude walk. With
// nothing listed there is nothing it could take away, and the walk may end.
bool GraphWalker::ExcludesWaiting() const { return !queue->Empty() && listedCount > 0; }

// Gives the first reason to end the walk, or false. It is worked out anew on each call, and
// listedCount can fall when Exclude takes commits back, so a limit once reached may be open again.
// A max of 0 sets no limit.
bool GraphWalker::Stopped() {
    if (!started) return false;
    const char *reason = nullptr;
    if (stopIndex >= 0 && !DateCheck()) reason = "Stpped Early";
    else if (queue->Empty()) reason = "Queue empty";
    // Committer times say nothing certain about ancestry: an exclude walk
    // still queued may reach listed commits, however old its top is.
    else if (pending.empty() && !DateCheck() && !ExcludesWaiting()) reason = "All include walks complete";
    else if (max && listedCount >= max) reason = "Max commits resturned";
    else if (sourcesLeft == 0 && Settled()) reason = "All walks merged";
    if (!reason) return false;
    if (Debug(7)) DebugPrintf("GraphWalker stopped: %s\n", reason);
    return true;
}

// Runs the walk until a reason to stop, a pause from Visit or an error. It returns false if it
// could not begin; true does not rule out an error, so callers test e as well.
bool GraphWalker::Walk(Error *e) {
    if (!cache) return false;
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_OBJECT, DbLockSet::PEEK);
    // The lock comes before Start, because queueing the first commits already asks the cache for
    // them.
    if (!ls.Lock(e)) return false;
    if (!started && !Start(e)) return false;
    if (caller) caller->CheckLimit(5, Tunables::Get(TN_DM_ISALIVE), e);
    while (!e->Test()) {
        if (Stopped()) break;
        QueueRow q;
        if (!queue->PopFirst(&q)) return false;
        IndexRow ikey;
        memcpy(ikey.sha, q.sha, 20);
        // The index covers waiting commits only. If the commit is queued again later, it gets a
        // new queue id.
        index->Delete(&ikey);
        if (Debug(7)) DebugPrintf("GraphWalker visiting: %c%s\n", q.include ? '+' : '-', ShaHex(q.sha).Text());
        if (caller && visits % 10 == 0) caller->CheckLimit(5, visits, e);
        const bool stop = Visit(q, e);
        ++visits;
        if (Debug(8)) {
            for (const Pending &p : pending)
                DebugPrintf("GraphWalker still waiting for: %s %d\n", ShaHex(p.origin).Text(), p.count);
            if (pending.empty()) DebugPrintf("GraphWalker include queue empty\n");
        }
        if (stop) break;
    }
    return true;
}

GraphCommit *GraphWalker::Next(Error *e) {
    if (e->Test()) return nullptr;
    if (cursor >= seen->Count() && !Stopped()) Walk(e);
    if (e->Test()) return nullptr;
    while (cursor < (int)listed.size()) {
        GraphCommit *c = listed[(size_t)cursor++];
        SeenRow key;
        memcpy(key.sha, c->Id().bytes, 20);
        const SeenRow *s = (const SeenRow *)seen->Find(&key);
        // A commit listed earlier may have been excluded since, when an exclude walk reached it
        // later; its seen row holds the final word.
        if (s && s->included == 1) return c;
    }
    return nullptr;
}

// Walks just far enough to tell whether the commit is reached. True also covers a commit that was
// visited but excluded or filtered out.
bool GraphWalker::Query(const GraphSha &id, Error *e) {
    if (Debug(7)) DebugPrintf("GraphWalker query: %s\n", ShaHex(id).Text());
    if (e->Test()) return false;
    if (Seen(id)) return true;
    if (Stopped()) return false;
    query = id;
    querying = true;
    while (!Seen(id) && !e->Test()) {
        if (started && Stopped()) break;
        if (!Walk(e)) break;
    }
    querying = false;
    // Clears the pause made for this query, so that a later Next or Query can continue the same
    // walk.
    stopIndex = -1;
    return Seen(id);
}

const GraphSha *GraphWalker::NextExclude() { return commitish->GetExclude(excludeCursor++); }

void GraphWalker::AddSource(const GraphSha &id, Error *e) {
    if (!seen->Empty()) {
        e->Set(MsgGraphData::SetupAfterWalk);
        return;
    }
    sourcesAdded = true;
    BaseRow b;
    memcpy(b.sha, id.bytes, 20);
    // A source given twice is counted once; otherwise sourcesLeft could not come down to 0.
    if (bases->Find(&b)) return;
    b.found = 0;
    memset(b.base, 0, 20);
    bases->Put(&b, e);
    sourcesLeft = sourcesLeft < 0 ? 1 : sourcesLeft + 1;
    if (cache) AppendShaNode(id, true, nullptr, e);
}

// Finds the nearest common commit of the target and a source that AddSource has registered; any
// other id is an error. The walk serves all sources together, so a call for a second source may
// find its answer ready.
GraphCommit *GraphWalker::FindBase(const GraphSha &source, DmrObject *row, Error *e) {
    // The row is reset first, so that after a failure the caller does not find an earlier result
    // in it.
    if (row) {
        memset(row->OBsha, 0, 20);
        row->OBtype = 3;
        row->OBdata.Clear();
    }
    BaseRow key;
    memcpy(key.sha, source.bytes, 20);
    const BaseRow *b = (const BaseRow *)bases->Find(&key);
    if (!b) {
        e->Set(MsgGraphData::InvalidSource);
        return nullptr;
    }
    while (!e->Test()) {
        if (Stopped()) break;
        if (!Walk(e)) break;
    }
    b = (const BaseRow *)bases->Find(&key);
    if (!e->Test() && b->found) {
        GraphSha base;
        base.Set(b->base);
        Nearest(source, base, e);
        memcpy(((BaseRow *)b)->base, base.bytes, 20);
        if (row) {
            if (const DmrObject *r = cache->GetAnyRecord(base, e)) {
                memcpy(row->OBsha, r->OBsha, 20);
                row->OBtype = r->OBtype;
                row->OBdata.Set(r->OBdata);
            }
        }
        return dm->GetCommit(&base, e);
    }
    // Having no common commit is an error only for a caller that passes a row. ContainsTarget
    // passes null and relies on a plain null result to mean no.
    if (row && !e->Test()) e->Set(MsgGraphData::NoCommonAncestor);
    return nullptr;
}

// The target lies in the history of id, or is id, exactly when their nearest common commit is the
// target itself. As FindBase requires, id must have been added as a source.
bool GraphWalker::ContainsTarget(const GraphSha &id, Error *e) {
    GraphCommit *target = commitish->GetCommit(e);
    if (!target || e->Test()) return false;
    GraphCommit *base = FindBase(id, nullptr, e);
    return base && base->Id() == target->Id();
}
