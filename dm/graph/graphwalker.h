// GraphWalker: the commit graph of one repository walked newest first
// (committer time, then first-queued order) from a commitish's includes,
// stopping at its excludes, with an optional filter, a first-parent mode
// and a maximum count. Every commit reached remembers its origins, the
// starting points it was reached from; the merge-base search builds on
// them: a source's base is the first commit reached from both the target
// (the commitish's first include) and that source.
//
// Tables are sorted in-memory trees; the walk holds a peek lock on
// db.object only while a walk step runs. One command's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbrecord.h"
#include "db/dbrecordtree.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmCommitish;
class GraphCache;
class GraphCommit;

struct GraphWalkFilter {
    int32_t after = 0;    // kept when committed later (0: not used)
    int32_t before = 0;   // kept when committed earlier (0: not used)
    StrBuf author;        // kept when the author line holds it
    int minParents = -1;
    int maxParents = -1;
};

class GraphWalker {
public:
    // The commitish stays the caller's; max 0 lists every commit.
    GraphWalker(Dm *dm, DmCaller *caller, DmCommitish *commitish, int max, const GraphWalkFilter *filter,
                bool firstParent, Error *e);
    GraphWalker(Dm *dm, DmCaller *caller, DmCommitish *commitish, int max, Error *e);
    ~GraphWalker();
    GraphWalker(const GraphWalker &) = delete;
    GraphWalker &operator=(const GraphWalker &) = delete;

    // The next listed commit, or null at the end.
    GraphCommit *Next(Error *e);
    // Whether the walk reaches the commit (included, excluded or filtered).
    bool Query(const GraphSha &id, Error *e);
    // The commitish's excludes, one per call, then null.
    const GraphSha *NextExclude();
    // Whether the walk must not go on (the reason as a debug line).
    bool Stopped();

    // Merge-base search: sources are added before the walk starts.
    void AddSource(const GraphSha &id, Error *e);
    // The source's base; with a row, the base's stored row goes there.
    GraphCommit *FindBase(const GraphSha &source, DmrObject *row, Error *e);
    // Whether the target is reachable from the commit.
    bool ContainsTarget(const GraphSha &id, Error *e);

    int ListedCount() const { return listedCount; }
    // Not started, and will list every commit the includes reach that no
    // exclude reaches (no maximum, filter, first-parent mode or sources).
    bool ListsAll() const { return !started && !max && !hasFilter && !firstParent && !sourcesAdded; }

private:
    struct SeenRow;
    struct QueueRow;
    struct IndexRow;
    struct OriginRow;
    struct ShaRow;
    struct BaseRow;
    using Origins = std::vector<GraphSha>;

    void Reset();
    bool Start(Error *e);
    void AppendShaNode(const GraphSha &id, bool include, const GraphSha *origin, Error *e);
    bool Walk(Error *e);
    bool Visit(const QueueRow &q, Error *e);
    void Exclude(const GraphSha &id, Error *e);
    Origins OriginsOf(const GraphSha &id) const;
    void CountPending(const GraphSha &origin, int delta);
    bool DateCheck();
    bool Passes(GraphCommit *c, Error *e);
    bool ExcludesWaiting() const;
    // Origins of give that the commit lacks, now also its own.
    Origins MergeOrigins(const GraphSha &id, const Origins &give, bool countUp);
    void BaseCheck(const GraphSha &id);
    bool Seen(const GraphSha &id) const;
    bool Settled() const;
    void Nearest(const GraphSha &source, GraphSha &base, Error *e);

    Dm *dm;
    DmCaller *caller;
    DmCommitish *commitish;
    GraphCache *cache = nullptr;
    int max;
    bool hasFilter = false;
    GraphWalkFilter filter;
    bool firstParent;

    DbRecord seenLayout, queueLayout, indexLayout, originLayout, shaLayout, baseLayout;
    std::unique_ptr<DbRecordTree> seen, queue, index, origins, bases;

    std::vector<GraphCommit *> listed;
    std::vector<DmrObject *> listedRows;
    struct Pending {
        GraphSha origin;
        int count;
    };
    std::vector<Pending> pending;

    bool started = false;
    bool sourcesAdded = false;
    int sourcesLeft = -1;
    bool querying = false;
    GraphSha query;
    int stopIndex = -1;
    int cursor = 0, excludeCursor = 0, listedCount = 0, visits = 0;
    int32_t queueIds = 0;
    int32_t lastListedTime = 0;
};
