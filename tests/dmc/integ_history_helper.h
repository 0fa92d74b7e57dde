// Integration histories for the engine tests: integration records written
// straight into db.integed (both sides of each integration, as submit
// records them), pending resolve records into db.resolve, and an engine
// run over one candidate through pipes over those tables.
//
// IntegHistoryGen makes seeded random histories of two to five files and
// keeps the ground truth beside them: which source changes each revision
// holds and which it ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dmc/integ/dmintegfile.h"
#include "dmc/integ/dmintegpipe2.h"
#include "dmc/integ/dmintegpipe3.h"
#include "map/viewmap.h"
#include "support/debug.h"
#include "tests/dm/dm_helper.h"

// One history row stored under target, added to the queue's graph as the
// loaders add it; with both, the reverse row under the source too.
void AddIntegRow(DmIntegFileQ &q, const char *target, const char *source, int sfrev, int efrev, int strev, int etrev,
                 DmIntegHow how, bool both = false);

// The debug output written while it lives, with "dmc" at the level.
class IntegTraces {
public:
    explicit IntegTraces(int dmcLevel = 3);
    ~IntegTraces();
    IntegTraces(const IntegTraces &) = delete;
    IntegTraces &operator=(const IntegTraces &) = delete;
    std::string text;

private:
    Q9DebugConfig cfg;
};

struct IntegHistoryFixture : DmFixture {
    // Target revisions (strev, etrev] took source revisions (sfrev,
    // efrev] by how (a from-kind); the reverse record goes under source.
    void Integ(const std::string &target, const std::string &source, int sfrev, int efrev, int strev, int etrev,
               DmIntegHow how, int change = 1);
    // A pending integration of the target's client file; state 2: its
    // content is resolved, 1: still to resolve.
    void Pending(const std::string &clientFile, const std::string &source, int sfrev, int efrev, DmIntegHow how,
                 int state = 2);
    void Rev(const std::string &file, int rev, DmAction action, int change);
    // Rows are queued and written at the next engine run or Flush.
    void Flush();

    struct Candidate {
        std::string target, source;
        int sfrev = 0, efrev = 0;
        int birthRev = 0;
        std::string debitFile;   // empty: no pending records are read
    };
    struct Result {
        bool returned = false;
        DmpIntegDebit row;
        std::string reason;   // the engine's end reason when nothing came
        std::string trace;    // the debug output at dmcLevel
    };
    Result Engine2(const Candidate &c, int indirect, int findBase, int dmcLevel = 0);

    struct Engine3Run {
        DmAction action = ActEdit;   // the source revision's
        int contentMatch = 0, targetRev = 0, noMoveAdd = 0;
        int deleteFlags = 0, integFlags = 0, copy = 0, tweaks = 0, indirect = 1;
        ViewMap *view = nullptr;    // target paths into client syntax
        ViewMap *check = nullptr;   // whether a moved target's old path is mapped
    };
    struct Result3 {
        std::vector<DmpIntegDebit> rows;
        std::string reason, trace;
    };
    Result3 Engine3(const Candidate &c, const Engine3Run &how, int dmcLevel = 3);

    std::vector<DmrInteged> integs;
    std::vector<DmrResolve> pendingRows;
    std::vector<DmrRev> revs;
};

// A random history and its ground truth. An edit, add or delete is a
// change of its own; an integration holds nothing of its own but brings in
// what each source revision in its range added (held, or for an ignore,
// ignored); a branch or copy takes the source revision's content. A source revision is
// owed when some change it added is neither held nor ignored by the
// target head (with the target's pending integration, when it has one):
// what the revision holds or ignored anew (an ignore the source head has
// since taken as content does not count). A deletion stands for what it
// ended: its revision still holds it, and the re-added file has it (with
// what every earlier deletion ended) as deleted, which is not owed.
class IntegHistoryGen {
public:
    // Beyond edits, branches, merges, ignores, cherry-picks and pending
    // integrations, which without BothWays only flow from the file a file
    // was branched from into it.
    enum Ops { Copies = 1, Deletes = 2, BothWays = 4 };

    // Two to five files (two without intermediates) under prefix; f0 is
    // added first, the others are branched from existing files.
    IntegHistoryGen(uint32_t seed, const std::string &prefix, int steps, bool intermediates, int ops);

    // Writes the revisions, both sides of every integration record and the
    // pending integration into the fixture's tables.
    void Write(IntegHistoryFixture &f) const;

    int Files() const { return (int)files.size(); }
    const std::string &Name(int i) const { return files[(size_t)i].name; }
    std::string ClientName(int i) const;
    int Head(int i) const { return (int)files[(size_t)i].revs.size(); }
    std::vector<int> Owed(int t, int s) const;
    // Whether s is t's parent, its parent's parent ...
    bool Ancestor(int s, int t) const;
    // One line per operation.
    const std::vector<std::string> &Log() const { return log; }

private:
    struct FileRev {
        std::set<int> held, ignored;             // what its content holds and ignored
        std::set<int> deleted;                   // what a deletion of its lineage dropped
        std::set<int> addedHeld, addedIgnored;   // what this revision brought in
        DmAction action = ActAdd;
        int change = 0;
    };
    struct File {
        std::string name;
        std::vector<FileRev> revs;
        int parent;   // the file it was branched from (-1 for the first)
    };
    struct Record {
        int target, source, sfrev, efrev, strev, etrev;
        DmIntegHow how;
        int change;
    };

    uint32_t Next();
    int Pick(int n) { return n > 0 ? (int)(Next() % (uint32_t)n) : 0; }
    FileRev &NewRev(int f, DmAction action);
    void Integrate(int t, int s, int sfrev, int efrev, DmIntegHow how, bool pend = false);

    uint32_t state;
    int changes = 0;
    std::vector<File> files;
    std::vector<Record> records;
    // The pending integration of one target, when there is one.
    int pendingTarget = -1;
    Record pendingRow{};
    FileRev pendingRev;
    std::vector<std::string> log;
};

// Checks seeds 1..seeds of generated histories (steps operations each,
// every third without intermediate files) with disagreement, which names
// the first disagreement of one history or gives "". The first three that
// disagree are reported with their shortest disagreeing prefix.
void CheckGeneratedHistories(IntegHistoryFixture &f, const std::string &prefix, int seeds, int steps, int ops,
                             const std::function<std::string(const IntegHistoryGen &)> &disagreement);
