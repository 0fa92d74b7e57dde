/*
 * Finds unreferenced objects by reference counting over sorted runs. Collect writes each object id
 * with value 0 and each mention of an id with value 1, lets the sorter bring equal ids together,
 * and sums them: a sum of 0 is garbage. It then takes back the references held by garbage, which
 * can bring further ids to 0, and finally deletes the rows unless only reporting. ReportCounts and
 * NextGarbage read the results Collect leaves in the members, so they are of use after it.
 */
#include "dm/graph/graphcollect.h"

#include <cinttypes>
#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/msggraphcollect.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/hashmap.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// Goes where a garbage entry's object type would, for an id that has no row in the object table.
constexpr int32_t KindBlob = 4;
constexpr int GitlinkMode = 0160000;

// The entries of a tree body ("<octal mode> <name>\0<20-byte id>"), but
// the gitlinks: a submodule's commit is not ours to keep.
void TreeEntries(const StrPtr &body, std::vector<GraphSha> &out, Error *e) {
    // The mode is read as octal, so "160000" becomes 57344 and equals GitlinkMode. The id is taken
    // by length, as its own bytes may be zero. An empty body gives no ids and no error.
    const char *p = body.Text(), *end = body.End();
    while (p < end) {
        int mode = 0;
        while (p < end && *p >= '0' && *p <= '7') mode = mode * 8 + (*p++ - '0');
        const char *nul = p < end ? (const char *)memchr(p, 0, (size_t)(end - p)) : nullptr;
        if (p >= end || *p != ' ' || !nul || end - (nul + 1) < GraphSha::Size) {
            e->Set(MsgGraphCollect::BadTree);
            return;
        }
        GraphSha id;
        memcpy(id.bytes, nul + 1, GraphSha::Size);
        p = nul + 1 + GraphSha::Size;
        if (mode != GitlinkMode) out.push_back(id);
    }
}

}   // namespace

GraphCollector::GraphCollector(Dm *d, const StrPtr &dir) : dm(d), runsDir(dir) {}

GraphCollector::~GraphCollector() = default;

// Repeated ids are kept. A tree naming one blob twice adds 2 while counting and takes 2 away in
// the cascade, so both passes must list the same ids.
void GraphCollector::References(DmrObject &row, bool counting, std::vector<GraphSha> &out, Error *e) {
    out.clear();
    switch (row.OBtype) {
    case GOT_COMMIT: {
        GraphCommit commit(&row);
        // The self-reference keeps the sum above 0. With days 1 the age is 86400: a commit 86399
        // seconds old is kept by it, one of 86400 is not. An author time in the future counts as
        // within the age even for 0 days.
        if (counting && now - commit.AuthorTime(e) < age) {
            GraphSha self;
            self.Set(row.OBsha);
            out.push_back(self);
        }
        GraphSha tree;
        if (e->Test() || !commit.TreeId(tree, e)) return;
        out.push_back(tree);
        if (const std::vector<GraphSha> *parents = commit.Parents(e))
            out.insert(out.end(), parents->begin(), parents->end());
        return;
    }
    case GOT_TREE: TreeEntries(row.OBdata, out, e); return;
    default: {
        GraphTag tag(&row);
        GraphSha target;
        tag.TargetId(target, e);
        if (!e->Test()) out.push_back(target);
        return;
    }
    }
}

void GraphCollector::Collect(bool reportOnly, bool blobArchive, int days, Error *e) {
    now = DateTime::Now();
    age = (int64_t)days * 86400;
    // Both tables are locked together, and the deletions happen under the same lock set as the
    // counting.
    const DbLockSet::Mode mode = reportOnly ? DbLockSet::READ : DbLockSet::WRITE;
    DbLockSet ls(dm->Env());
    DbTable *objects = ls.GetDb(TBL_OBJECT, mode);
    DbTable *refs = ls.GetDb(TBL_REF, mode);
    if (!ls.Lock(e)) return;

    std::unique_ptr<ShaRunReader> final;
    {
        ShaRunSorter sorter(runsDir, e);
        if (e->Test()) return;
        DbCursor rc(refs);
        DmrReference ref;
        while (!e->Test() && rc.Next(&ref, e)) {
            ++refsRead;
            GraphSha id;
            id.Set(ref.RFref);
            sorter.Add(id, 1, e);
        }
        DbCursor oc(objects);
        DmrObject row;
        std::vector<GraphSha> named;
        while (!e->Test() && oc.Next(&row, e)) {
            ++objectsRead;
            GraphSha id;
            id.Set(row.OBsha);
            if (Tunables::Get(DT_GRAPH) >= 6) {
                StrBuf hex;
                id.Fmt(hex);
                DebugPrintf(DT_GRAPH, "%s (raw object)\n", hex.Text());
            }
            // The 0 adds no reference, but it puts the id into the merged stream, where an object
            // nobody names would otherwise not appear.
            sorter.Add(id, 0, e);
            References(row, true, named, e);
            for (size_t i = 0; i < named.size() && !e->Test(); ++i) sorter.Add(named[i], 1, e);
        }
        if (e->Test()) return;
        if (Tunables::Get(DT_GRAPH) >= 2)
            DebugPrintf(DT_GRAPH, "graph-collect: There are %d runs to merge\n", sorter.CountFiles(e) + 1);
        final = sorter.Finish(e);
        tempRecs = sorter.TempRecs();
        mergeCount = sorter.MergeCount();
        if (Tunables::Get(DT_GRAPH) >= 2)
            DebugPrintf(DT_GRAPH, "graph-collect: final run had %" PRId64 " objects\n", mergeCount);
        if (e->Test()) return;

        // Counting: what nothing refers to is garbage, the rest counted.
        HashMap counts(mergeCount > 1048575 ? 1048576 : 262144);
        // counts stores pointers to these entries, and a deque does not move its elements when it
        // grows at the end.
        std::deque<ShaRunEntry> counted;
        garbage.clear();
        cursor = 0;
        listed = true;
        for (const ShaRunEntry *en = final->Next(e); en && !e->Test();) {
            // Copied because the inner loop moves en on. It stops at the first entry of the next
            // id, so the outer loop needs no step of its own.
            ShaRunEntry sum = *en;
            while ((en = final->Next(e)) && en->id == sum.id) sum.value += en->value;
            if (!sum.value) {
                garbage.push_back(sum);
                continue;
            }
            // An id the map refuses keeps no count: it never becomes garbage.
            counted.push_back(sum);
            if (!counts.Insert(sum.id.bytes, &counted.back())) counted.pop_back();
        }
        final.reset();
        if (e->Test()) return;

        // Cascade: what only garbage referred to is garbage too.
        for (size_t i = 0; i < garbage.size() && !e->Test(); ++i) {
            // garbage grows during this loop, so it is walked by index and new entries get their
            // turn later.
            DmrObject obj;
            memcpy(obj.OBsha, garbage[i].id.bytes, GraphSha::Size);
            if (!objects->Get(&obj, e)) {
                garbage[i].value = KindBlob;
                continue;
            }
            // From here value holds the type and no longer a count.
            garbage[i].value = obj.OBtype;
            References(obj, false, named, e);
            for (const GraphSha &id : named) {
                auto *c = (ShaRunEntry *)counts.Get(id.bytes);
                if (!c || c->value <= 0) continue;
                // If garbage commit A alone names tree T, T drops from 1 to 0 and joins the list.
                // If a kept commit names T too, it drops from 2 to 1 and stays.
                if (--c->value == 0) {
                    ShaRunEntry next;
                    next.id = id;
                    garbage.push_back(next);
                }
            }
        }
        if (e->Test()) return;
    }
    if (reportOnly) return;
    for (const ShaRunEntry &g : garbage) {
        DmrObject obj;
        memcpy(obj.OBsha, g.id.bytes, GraphSha::Size);
        // Blob ids in the list have no row and are skipped; e tells that case from a failed read.
        if (!objects->Get(&obj, e)) {
            if (e->Test()) return;
            continue;
        }
        objects->Delete(&obj, e);
        if (e->Test()) return;
    }
    if (blobArchive) e->Set(MsgGraphCollect::BlobArchiveNotDone);
}

void GraphCollector::ReportCounts(StrDict *out) const {
    out->SetVar("objectsRead", objectsRead);
    out->SetVar("refsRead", refsRead);
    out->SetVar("tempRecs", tempRecs);
    out->SetVar("mergeCount", mergeCount);
    // Includes ids without a row, so it can exceed the number of rows deleted.
    if (listed) out->SetVar("garbageCount", (int64_t)garbage.size());
}

bool GraphCollector::NextGarbage(StrDict *out) {
    if (cursor >= garbage.size()) return false;
    const ShaRunEntry &g = garbage[cursor++];
    StrBuf hex;
    g.id.Fmt(hex);
    out->SetVar("sha", hex);
    out->SetVar("type", g.KindName());
    return true;
}
