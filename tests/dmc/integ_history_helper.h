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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dmc/integ/dmintegpipe2.h"
#include "tests/dm/dm_helper.h"

struct IntegHistoryFixture : DmFixture {
    // Target revisions (strev, etrev] took source revisions (sfrev,
    // efrev] by how (a from-kind); the reverse record goes under source.
    void Integ(const std::string &target, const std::string &source, int sfrev, int efrev, int strev, int etrev,
               int how, int change = 1);
    // A pending integration of the target's client file; state 2: its
    // content is resolved, 1: still to resolve.
    void Pending(const std::string &clientFile, const std::string &source, int sfrev, int efrev, int how,
                 int state = 2);
    void Rev(const std::string &file, int rev, int action, int change);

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
};

// A random history and its ground truth.
class IntegHistoryGen {
public:
    struct Op {
        std::string text;   // for the report of a failing history
    };
    // Files f0..f(n-1) under prefix; f0 is made first and the others are
    // branched from earlier files, then random operations follow.
    IntegHistoryGen(uint32_t seed, const std::string &prefix, int steps, bool intermediates);

    // Writes every record into the fixture's tables.
    void Write(IntegHistoryFixture &f) const;

    int Files() const { return (int)files.size(); }
    const std::string &Name(int i) const { return files[(size_t)i].name; }
    int Head(int i) const { return (int)files[(size_t)i].revs.size(); }
    // Source revisions of s the head of t still owes: those whose own
    // change t neither holds nor ignored.
    std::vector<int> Owed(int t, int s) const;
    // Whether history has ever linked t and s other than directly.
    bool Indirect(int t, int s) const;
    const std::vector<std::string> &Log() const { return log; }

private:
    struct FileRev {
        std::set<int> held;      // changes whose content it holds
        std::set<int> ignored;   // changes it ignored
        int own = 0;             // the change this revision made of its own (0: none)
        int deleted = 0;
    };
    struct File {
        std::string name;
        std::vector<FileRev> revs;
        std::set<int> partners;   // files it took from directly
    };
    struct Record {
        int target, source, sfrev, efrev, strev, etrev, how;
    };
    struct PendingRow {
        int target, source, sfrev, efrev, how;
    };

    uint32_t Next();
    int Pick(int n) { return (int)(Next() % (uint32_t)n); }
    void Edit(int f);
    void Take(int t, int s, int sfrev, int efrev, int how);

    uint32_t state;
    int changes = 0;
    std::vector<File> files;
    std::vector<Record> records;
    std::vector<PendingRow> pending;
    std::vector<std::string> log;
};
