// Integration engine 2: for each candidate (a target, a source and a range
// of source revisions) it walks the integration history breadth-first,
// from file to file, to find which source revisions the target already
// holds, narrows the candidate to what is still owed and, when asked,
// chooses the merge base by the chain of records that reaches furthest.
#pragma once

#include <memory>
#include <vector>

#include "dmc/integ/dmintegbits.h"
#include "dmc/integ/dmintegpipe.h"
#include "schema/vocabactions.h"

class DmIntegPipe2 : public DmIntegPipe {
public:
    DmIntegPipe2(DbPipe *upstream, DbPipe *history, DbPipe *resolves, int indirect, int findBase, int changeLimit);
    ~DmIntegPipe2() override;

    int IntegratePair(void *row, Error *e) override;

    // A credit row: the resolve layout (history rows fill its first eight
    // fields), then where it came from.
    struct Credit {
        DmrResolve r;
        int32_t rowIndex = 0;
        int32_t ownNode = 0;      // whose history it was read as
        int32_t sourceNode = 0;   // the node of its source file
        int32_t used = 0;
    };

    // One step of a chain of records, also a queued edge of a walk.
    struct Link {
        Link *parent = nullptr;
        int row = -1;      // index in the credit rows; -1 for a root edge
        int origin = -1;   // the first row of its chain
        DmIntegHow how = HowEditInto, reverseHow = HowEditInto;
        int stopped = 0;
        int node = 0;   // whose history the edge reads; -1 once assigned
        int first = 0, end = 0;
        int kind = 0;   // 1 credit rows, 2 expand to further files, 4 pending records
    };

    struct Context {
        CreditRanges ranges;
        std::vector<Link *> edges;
        size_t next = 0;
        int mode = 0;   // 2: ignore-type credit is not applied
        // Only a chain of copies from the needed revision itself counts:
        // the target then holds a revision equal to it.
        bool sameAs = false;
        int target = 0, own = 0, minRev = 0;
    };

    struct Node {
        StrBuf name;
        int loaded = 0;
        int first = 0, end = 0;
        Context towardSource, towardTarget;
    };

private:
    int FindOrAddFile(const StrPtr &name);
    void LoadEdge(Link *edge, int own, Error *e);
    int LinkRow(Link *l, Link *parent, int row);
    int CreditPass(Context &c, int need, std::vector<Link *> *chain, Error *e);
    // When the newest source revision in the row's range that is a copy
    // of another file's revision equals a revision of the target (a chain
    // of copies joins them), that revision: what came before it the copy
    // replaced. Else the row's start.
    int CopyPoint(const DmrResolve &x, int s, int c, Error *e);
    // Whether the chain ending in l makes its first file's revision a copy
    // of revision need of the file l's row came from.
    bool SameAs(const Link *l, int need) const;
    void BaseSearch(std::vector<Link *> &chain, DmrResolve &x, int *birthRev, int target, Error *e);
    void DumpChain(const Link *l);

    Credit &Row(int i) const { return *static_cast<Credit *>(credits->Get(i)); }
    Link *NewLink();
    Link *RootEdge(int node, int kind);
    void Start(Context &c, int target, int own, int mode, int minRev);
    void Clear();

    std::vector<std::unique_ptr<Node>> files;
    std::vector<Link *> chain;
    std::vector<std::unique_ptr<Link>> links;   // every link of the pair
    DbRecord creditLayout;
    std::unique_ptr<DbArray> credits;
    DmrResolve probeKey;
};
