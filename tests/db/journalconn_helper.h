// Connections of a server as the journal fault tests see them: each has
// its own environment and its own live journal object on one root's
// journal, and commits the crash tests' lock sets.
#pragma once

#include <string>

#include "db/env.h"
#include "db/journalfile.h"
#include "tests/db/bt_helper.h"

struct JournalConn {
    JournalConn(const TestTables &tt, const std::string &root) : env(tt.list, root.c_str()) {
        j.SetName(StrRef((root + "/journal").c_str()));
        j.Open(1, &opened);
        env.SetJournal(&j);
    }
    ~JournalConn() { env.SetJournal(nullptr); }
    DbJournalFile j{DbJournalFile::Append};
    Error opened;
    DbEnv env;
};

// Applies lock set k of the crash sets (seed) in one write lock set,
// stopping at the first failure as a command does; what the lock set
// reported, or the environment's kept failure ("" for none). wanted, when
// given, gets each change applied. early: the first table's rows go first
// and its lock is released before the second table's (an early release
// ends a transaction of its own).
std::string CommitSet(DbEnv &env, unsigned seed, int k, Model *wanted, bool early = false);

// The rows a replay of root's journal into an empty root gives.
void ReplayedJournal(const TestTables &tt, const std::string &root, Model *out);

inline bool SameModels(const Model *a, const Model *b) { return a[0] == b[0] && a[1] == b[1]; }
