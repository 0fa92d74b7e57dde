// Reports, checks, reorder and repair of a b-tree file.
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "db/btfile.h"
#include "db/btnode.h"
#include "db/btree.h"

namespace {

// Reorder thresholds by level: a run happens while fewer than the first
// of the leaves are followed by their successor page; it moves at most
// the second of the leaves (level 2 always runs and moves every leaf).
const double ReorderThresholds[3][2] = {{0.8, 0.083}, {0.5, 0.5}, {0.0, 1.0}};

// Writes one labelled number and a newline; the value goes out as int64_t.
void Line(StrBuf &out, const char *label, uint64_t v) {
    out << label;
    out.Append((int64_t)v);
    out << "\n";
}

}   // namespace

// Leaf pages in key order, read from the internal pages only.
static bool LeafOrder(BTree *t, uint32_t root, uint32_t levels, std::vector<uint32_t> &leaves, uint64_t &internal,
                      uint64_t &children, Error *e, BTNode *(*load)(BTree *, uint32_t, Error *)) {
    // The tree is read one level at a time. With levels 3 the loop runs twice, over the root and
    // then its children, and the page numbers gathered in the second pass are the leaves. The
    // leaves themselves are never loaded, except when a page expected to be internal turns out to
    // be one, which is reported as damage.
    leaves.clear();
    internal = children = 0;
    if (!root) return true;
    // A one-level tree is just its root leaf, so there are no internal pages to read and both
    // counters stay 0.
    if (levels == 1) {
        leaves.push_back(root);
        return true;
    }
    std::vector<uint32_t> level{root};
    for (uint32_t d = 0; d + 1 < levels; d++) {
        std::vector<uint32_t> nextLevel;
        for (uint32_t pg : level) {
            std::unique_ptr<BTNode> n(load(t, pg, e));
            if (!n) return false;
            if (n->leaf) {
                t->Damage(e, "tree level mismatch", pg);
                return false;
            }
            internal++;
            // A page with n keys has n + 1 children, numbered from -1 to n - 1; child -1 is the
            // one left of the first key.
            children += (uint64_t)n->Count() + 1;
            for (int i = -1; i < n->Count(); i++) nextLevel.push_back(n->Child(i));
        }
        level.swap(nextLevel);
    }
    leaves = level;
    return true;
}

BTNode *BTree::LoadCopy(BTree *t, uint32_t pgno, Error *e) {
    // A private copy: reports do not fill the cache. The open change's
    // pages may be newer on disk than in the cache, so dirty ones come
    // from the cache.
    if (const BTNode *n = t->cache.Find(pgno)) {
        // The copy belongs to the caller, which holds it in a unique_ptr here. Its links and list
        // number are cleared because they were copied from a node that sits in the cache.
        BTNode *c = new BTNode(*n);
        c->prev = c->next = nullptr;
        c->list = 0;
        return c;
    }
    bool stale = false;
    // Inside an open change, pages already written carry txnGen (see moveLeaf in Reorder), so that
    // generation is passed instead of the committed one.
    return t->LoadNode(pgno, t->inTxn ? t->txnGen : t->meta.gen, t->meta.endPage, stale, e, nullptr, true);
}

void BTree::Stats(StrBuf &out, bool histogram, Error *e) {
    if (!file) return;
    std::vector<uint32_t> leaves;
    uint64_t internal = 0, children = 0;
    // The walk finishes before anything is printed, so a read error leaves out untouched.
    if (!LeafOrder(this, meta.root, meta.levels, leaves, internal, children, e, &BTree::LoadCopy)) return;
    uint64_t buckets[9] = {};
    uint64_t ordered = 0;
    for (size_t i = 1; i < leaves.size(); i++) {
        // The distance is signed because a leaf may lie before its predecessor in the file. Leaves
        // 5, 6, 7, 20 give 1, 1 and 13: two in bucket 4 and one in bucket 6.
        int64_t dist = (int64_t)leaves[i] - (int64_t)leaves[i - 1];
        int b = dist < -1000   ? 0
                : dist < -100  ? 1
                : dist < -10   ? 2
                : dist < 0     ? 3
                : dist == 1    ? 4
                : dist <= 10   ? 5
                : dist <= 100  ? 6
                : dist <= 1000 ? 7
                               : 8;
        buckets[b]++;
        if (dist == 1) ordered++;
    }
    // Integer division rounds down: 2 ordered steps out of 3 print as 66. With fewer than two
    // leaves there are no steps, which counts as fully ordered.
    uint64_t pct = leaves.size() > 1 ? ordered * 100 / (leaves.size() - 1) : 100;
    out << "internal+leaf ";
    out.Append((int64_t)internal);
    out << "+";
    out.Append((int64_t)leaves.size());
    out << "\n";
    Line(out, "page size ", (uint64_t)pageSize);
    Line(out, "k ", leaves.empty() ? 0 : meta.rows / leaves.size());
    Line(out, "end page ", meta.endPage);
    Line(out, "generation ", meta.gen);
    Line(out, "levels ", meta.levels);
    Line(out, "fanout ", internal ? children / internal : 0);
    if (NeedsUpgrade()) out << "needsUpgrade\n";
    Line(out, "byteSwapped ", byteSwapped ? 1 : 0);
    Line(out, "BadUnlockCount ", meta.unlockCount);
    Line(out, "Checksum ", meta.checksum);
    out << "ordered leaves: ";
    out.Append((int64_t)pct);
    out << "%%\n";
    if (!histogram) return;
    static const char *labels[9] = {" .... : -1000", "-1000 :  -100", " -100 :   -10", "  -10 :    -1", "            1",
                                    "    1 :    10", "   10 :   100", "  100 :  1000", " 1000 :  ...."};
    for (int b = 0; b < 9; b++) {
        char num[32];
        snprintf(num, sizeof(num), "%10lu", (unsigned long)buckets[b]);
        out << "\t" << labels[b] << num << "\n";
    }
}

void BTree::FreeStats(StrBuf &out, bool histogram, Error *e) {
    if (!file) {
        out << "Can not read meta page\n";
        return;
    }
    uint64_t pages = meta.endPage;
    uint64_t nfree = meta.freeCount;
    out.Append((int64_t)pages);
    if (!nfree) {
        out << " pages, none free\n";
    } else {
        out << " pages, ";
        out.Append((int64_t)nfree);
        out << " free, ";
        out.Append((int64_t)llround((double)nfree * 100.0 / (double)pages));
        out << "%% of file\n";
    }
    if (!histogram) return;
    // Fullness bands of the tree's pages and their share of the free space.
    uint64_t count[10] = {}, freeBytes[10] = {}, total = 0;
    std::vector<uint32_t> stack;
    if (meta.root) stack.push_back(meta.root);
    uint64_t visited = 0;
    // The visit count is bounded by the page count, so a damaged tree whose child pointers form a
    // loop still ends.
    while (!stack.empty() && visited++ <= meta.endPage) {
        uint32_t pg = stack.back();
        stack.pop_back();
        std::unique_ptr<BTNode> n(LoadCopy(this, pg, e));
        // An unreadable page ends the report here, with only the summary line written.
        if (!n) return;
        if (!n->leaf)
            for (int i = -1; i < n->Count(); i++) stack.push_back(n->Child(i));
        double cap = (double)n->npages * pageSize;
        // Bands are tenths of the node's whole size, over all its pages. With 700 of 1024 bytes
        // used, 6.8 gives band 6 and 324 bytes count as free. A completely full node would give
        // 10, so it is clamped into band 9.
        int band = std::min(9, (int)((double)n->bytes * 10.0 / cap));
        count[band]++;
        uint64_t fb = (uint64_t)cap - n->bytes;
        freeBytes[band] += fb;
        total += fb;
    }
    for (int j = 0; j < 10; j++) {
        out.Append((int64_t)(j * 10));
        out << "%% through ";
        out.Append((int64_t)(j * 10 + 10));
        out << "%% ";
        out.Append((int64_t)count[j]);
        out << " pages ";
        out.Append((int64_t)(total ? freeBytes[j] * 100 / total : 0));
        out << " pct free\n";
    }
}

int BTree::Reorder(int level, int pageLimit, Error *e) {
    if (!file || !meta.root) return 0;
    if (level < 0 || level > 2) level = 0;
    if (!WritableCheck(e)) return 0;
    std::vector<uint32_t> leaves;
    uint64_t internal = 0, children = 0;
    if (!LeafOrder(this, meta.root, meta.levels, leaves, internal, children, e, &BTree::LoadCopy)) return 0;
    uint64_t ordered = 0;
    for (size_t i = 1; i < leaves.size(); i++) ordered += leaves[i] == leaves[i - 1] + 1;
    // Leaves 5, 6, 7, 20 give 2 / 3: below 0.8, so level 0 runs, but not below 0.5, so level 1
    // returns 0.
    double frac = leaves.size() > 1 ? (double)ordered / (double)(leaves.size() - 1) : 1.0;
    if (level < 2 && frac >= ReorderThresholds[level][0]) return 0;
    // Rounding up means even a small tree moves at least one leaf: 4 leaves at level 0 give 0.332,
    // so 1. A pageLimit of 0 or less sets no further cap.
    uint64_t budget = (uint64_t)ceil(ReorderThresholds[level][1] * (double)leaves.size());
    if (pageLimit > 0) budget = std::min<uint64_t>(budget, (uint64_t)pageLimit);
    // Reached only when pages will really change; the early returns above leave modCount alone.
    // Nothing here commits, so the new root and endPage stay part of the open change.
    modCount++;
    int moved = 0;
    // Copy every internal page; move leaves, in key order, onto new pages
    // at the end of the file.
    struct Frame {
        BTNode *n;
        // Next child to visit, starting at -1 for the leftmost.
        int i;
    };
    BTNode *root = Touch(Fetch(meta.root, e));
    if (!root) return 0;
    meta.root = root->pgno;
    auto moveLeaf = [&](BTNode *leaf) {
        uint32_t old = leaf->pgno;
        cache.Take(old);
        // Must come before fresh and gen are overwritten below, since it is given the values that
        // belong to the old page.
        FreePages(old, leaf->npages, leaf->fresh, leaf->gen);
        leaf->pgno = meta.endPage;
        meta.endPage += leaf->npages;
        leaf->fresh = leaf->dirty = true;
        leaf->gen = txnGen;
        // The cache is keyed by page number, so the leaf was taken out under its old number and
        // goes back under the new one.
        cache.Set(leaf->pgno, leaf);
        // A page of the change: a row put into it later is written at
        // commit, and the commit ends its freshness.
        touched.push_back(leaf->pgno);
        WriteNode(leaf, e);
        // Saved first because leaf must not be used after Evict.
        uint32_t p = leaf->pgno;
        Evict(leaf);
        return p;
    };
    if (root->leaf) {
        if (budget) {
            meta.root = moveLeaf(root);
            moved++;
        }
        counters.reorderLeaf += (uint64_t)moved;
        return moved;
    }
    // Starts at 1 for the root, which was touched above.
    uint64_t copied = 1;
    std::vector<Frame> stack{{root, -1}};
    while (!stack.empty() && !e->Test()) {
        Frame &f = stack.back();
        if (f.i >= f.n->Count()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before the push at the end of the loop, because push_back may
        // reallocate the stack and leave f dangling. Don't use f after that push.
        int ci = f.i++;
        BTNode *c = Fetch(f.n->Child(ci), e);
        if (!c) break;
        if (c->leaf) {
            // Children are visited in key order, so the leftmost leaves take the budget and land
            // next to each other at the end of the file. Once it is spent, later leaves stay in
            // place but the walk goes on copying internal pages.
            if ((uint64_t)moved < budget) {
                f.n->SetChild(ci, moveLeaf(c));
                moved++;
            }
            continue;
        }
        c = Touch(c);
        copied++;
        // The parent must point to the copy; it was itself copied before its frame was pushed, so
        // it can be changed.
        f.n->SetChild(ci, c->pgno);
        stack.push_back({c, -1});
    }
    counters.reorderIntl += copied;
    counters.reorderLeaf += (uint64_t)moved;
    return moved;
}

int BTree::Verify(StrBuf &report, Error *e) {
    if (!file) return 0;
    int problems = 0;
    auto problem = [&](uint32_t pg, const char *what) {
        problems++;
        report << "page ";
        report.Append((int64_t)pg);
        report << ": " << what << "\n";
    };
    std::unordered_set<uint32_t> used;
    uint64_t rows = 0, sum = 0;
    struct Item {
        uint32_t pg;
        uint32_t depth;
        // Key bounds inherited from the separators of all pages above.
        BTKeyRange range;
    };
    std::vector<Item> stack;
    if (meta.root) stack.push_back({meta.root, 0, BTKeyRange()});
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        if (used.count(it.pg)) {
            problem(it.pg, "page reached twice");
            continue;
        }
        // A local error turns an unreadable page into a report line and lets the walk go on. Rows
        // below that page are not counted, so the totals checked at the end may differ too.
        Error pe;
        std::unique_ptr<BTNode> n(LoadCopy(this, it.pg, &pe));
        if (!n) {
            StrBuf msg;
            pe.Fmt(msg, Error::EF_PLAIN);
            msg.TruncateEol();
            problem(it.pg, msg.Text());
            continue;
        }
        // All pages of a multi-page node are marked, so a child pointer into its middle is also
        // caught as reached twice.
        for (uint32_t i = 0; i < n->npages; i++) used.insert(it.pg + i);
        bool wantLeaf = it.depth + 1 == meta.levels;
        if (n->leaf != wantLeaf) {
            problem(it.pg, "wrong tree level");
            continue;
        }
        for (int i = 0; i < n->Count(); i++) {
            StrRef k = n->Key(i);
            if (i && Compare(n->Key(i - 1), k) >= 0) problem(it.pg, "keys out of order");
            // The lower bound is inclusive and the upper exclusive: a key equal to lo passes, one
            // equal to hi is reported.
            if (it.range.hasLo && Compare(k, StrRef(it.range.lo)) < 0) problem(it.pg, "key below its separator");
            if (it.range.hasHi && Compare(k, StrRef(it.range.hi)) >= 0) problem(it.pg, "key above its separator");
            if (n->leaf) {
                rows++;
                // XOR does not depend on order, so it doesn't matter that the stack visits the
                // last child first.
                sum ^= RowHash(k, n->Data(i));
            }
        }
        if (!n->leaf) {
            if (n->npages == 0) continue;
            for (int i = -1; i < n->Count(); i++) {
                stack.push_back({n->Child(i), it.depth + 1, it.range.Child(n.get(), i)});
            }
        } else if (n->Count() == 0 && meta.levels > 1) {
            // An empty leaf is accepted only as the root of a one-level tree.
            problem(it.pg, "empty leaf");
        }
    }
    if (rows != meta.rows) problem(meta.root, "row count differs from the header");
    if (sum != meta.checksum) problem(meta.root, "checksum differs from the header");
    // The committed free list: readable, inside the file, not in the tree.
    if (meta.freePage && !inTxn) {
        uint32_t fp = meta.freePage;
        std::vector<uint32_t> own, listed;
        uint32_t cnt = 0;
        if (!ReadFreeList(fp, own, listed, cnt) || cnt != meta.freeCount) {
            problem(fp, "unreadable free list");
        } else {
            // Runs after the tree walk, when used holds the tree's pages. own are the pages that
            // store the list and listed the pages it names; inserting both into the same set also
            // finds a page listed twice.
            for (uint32_t p : own)
                if (!used.insert(p).second) problem(fp, "free list page in use");
            for (uint32_t p : listed) {
                if (p < 2 || p >= meta.endPage) problem(p, "free page outside the file");
                else if (!used.insert(p).second) problem(p, "free page in use");
            }
        }
    }
    (void)e;
    return problems;
}

int64_t BTree::Repair(StrBuf &report, Error *e) {
    if (!WritableCheck(e)) return 0;
    // Open changes are committed first so that the rows gathered below include them; if that
    // fails, nothing has been dropped yet.
    Commit(e);
    if (e->Test()) return 0;
    // Every row reachable through readable pages, in key order.
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    std::unordered_set<uint32_t> seen;
    if (meta.root) stack.push_back({meta.root, 0});
    while (!stack.empty()) {
        auto [pg, depth] = stack.back();
        stack.pop_back();
        // Each page is read once, so loops and shared children in a damaged tree neither hang the
        // walk nor repeat rows.
        if (!seen.insert(pg).second) continue;
        Error pe;
        std::unique_ptr<BTNode> n(LoadCopy(this, pg, &pe));
        // A page at the wrong depth is dropped like an unreadable one, and everything reachable
        // only through it is lost with it.
        if (!n || n->leaf != (depth + 1 == meta.levels)) {
            report << "page ";
            report.Append((int64_t)pg);
            report << ": dropped\n";
            continue;
        }
        if (n->leaf) {
            // Keys and data are copied into strings because the node is freed at the end of this
            // pass. The whole table is held in memory.
            for (int i = 0; i < n->Count(); i++) rows.emplace_back(n->Key(i).View(), n->Data(i).View());
        } else {
            // Pushed last to first so the leftmost child is popped first: with 2 keys the pushes
            // are 1, 0, -1.
            for (int i = n->Count() - 1; i >= -1; i--) stack.push_back({n->Child(i), depth + 1});
        }
    }
    // Needed because a damaged tree may hold keys out of order, and it brings equal keys together
    // for the duplicate check below. The sort is not stable, so which of several equal keys comes
    // first is not defined.
    std::sort(rows.begin(), rows.end(),
              [&](const auto &a, const auto &b) { return Compare(StrRef(a.first), StrRef(b.first)) < 0; });
    // A new tree beside the old one; every old page is free afterwards.
    if (!WritableCheck(e)) return 0;
    // Every old page is given back at once: this commit syncs.
    forceSync = true;
    uint32_t oldEnd = meta.endPage;
    DropCache();
    // The old lists are emptied before the refill below, otherwise a page could be listed as free
    // twice.
    freeAvail.clear();
    pendingFree.clear();
    held.clear();
    for (uint32_t p = 2; p < oldEnd; p++) pendingFree.push_back(p);
    // With no root and zero totals the tree is empty, and the Put calls below build the rows and
    // checksum up again.
    meta.root = meta.levels = 0;
    meta.rows = 0;
    meta.checksum = 0;
    int64_t kept = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        // Of a run of equal keys only the first is kept.
        if (i && !Compare(StrRef(rows[i - 1].first), StrRef(rows[i].first))) continue;
        Put(StrRef(rows[i].first), StrRef(rows[i].second), e);
        // A failed Put returns before the final Commit, with the number of rows put so far.
        if (e->Test()) return kept;
        kept++;
    }
    meta.unlockCount = 1;   // commit lowers it to 0
    Commit(e);
    return kept;
}
