// A server root for the journal and checkpoint tests: rows written through
// a data manager with the root's live journal open (as a serving q9d
// would), and the real q9d run in its offline modes against it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/upgrade/dmckphist.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/strdict.h"
#include "tests/db/syncstate_helper.h"

namespace jnltest {

inline std::string Q9d() { return Q9_BINARY_DIR "/q9d"; }

inline std::string Quote(const std::string &s) { return "'" + s + "'"; }

struct Ran {
    int status = -1;
    std::string out;
};

class JRoot {
public:
    explicit JRoot(const char *tag = "q9jnl") : dir(tag) {}

    std::string Dir() const { return dir.Dir(); }
    std::string Path(const std::string &name) const { return dir.Path(name); }
    std::string Read(const std::string &name) const { return dir.Read(name); }
    bool Exists(const std::string &name) const { return PathExists(dir.Path(name)); }

    // q9d -r ROOT -J journal ARGS, run in the root; standard output and
    // error together unless split.
    Ran Q9(const std::string &args, bool withStderr = true) const {
        Ran r;
        std::string cmd = "cd " + Quote(Dir()) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(Dir()) + " -J journal " +
                          args + (withStderr ? " 2>&1" : " 2>/dev/null");
        r.status = RunShell(cmd, &r.out);
        return r;
    }
    // A shell command run in the root.
    Ran Sh(const std::string &cmd) const {
        Ran r;
        r.status = RunShell("cd " + Quote(Dir()) + " && " + cmd, &r.out);
        return r;
    }

    // A data manager over the root with its live journal open.
    std::unique_ptr<Dm> Open(bool journal = true) const {
        auto dm = std::make_unique<Dm>(GetTableList(), Dir().c_str(), nullptr, nullptr);
        if (journal) {
            Error e;
            dm->OpenJournal(Path("journal").c_str(), &e);
            EXPECT_FALSE(e.Test());
        }
        return dm;
    }

    void SetCounter(const char *name, const char *value) const {
        auto dm = Open();
        Error e;
        dm->SetCounter(StrRef(name), StrRef(value), nullptr, 0, 1, 0, &e);
        dm->JournalFlush(&e);
        ASSERT_FALSE(e.Test());
    }
    std::string Counter(const char *name) const {
        auto dm = Open(false);
        StrBuf v;
        Error e;
        dm->GetCounter(StrRef(name), v, 0, &e);
        return v.Text();
    }

    // Revisions of the depot files and have rows of client ws for them.
    void PutRevs(const std::vector<std::string> &files, int rev = 1) const {
        auto dm = Open();
        Error e;
        {
            DbLockSet ls(dm->Env());
            DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
            DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
            ASSERT_TRUE(ls.Lock(&e));
            for (const auto &f : files) {
                DmrRev r;
                r.REdfile.Set(f.c_str());
                r.RErev = rev;
                r.REchange = rev;
                r.REafile.Set(f.c_str());
                r.REarev.Set(("1." + std::to_string(rev)).c_str());
                revs->Put(&r, &e);
                DmrHave h = kit::HaveRow(("//ws/" + f.substr(2)).c_str(), f.c_str(), rev);
                have->Put(&h, &e);
            }
        }
        dm->JournalFlush(&e);
        ASSERT_FALSE(e.Test());
    }

    std::vector<DmrCkpHist> History() const {
        std::vector<DmrCkpHist> rows;
        StrBuf root(Dir().c_str());
        CkpHistReader r(&root);
        Error e;
        r.Open(&e);
        DmrCkpHist row;
        while (r.Next(row, &e)) rows.push_back(row);
        EXPECT_FALSE(e.Test());
        return rows;
    }

private:
    ScratchDir dir;
};

// The lines of a text that begin with a prefix.
inline std::vector<std::string> LinesWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// The rows of the root in dir (an offline dump), without the journal's
// own markers and counters, which a replay does not write alike.
inline std::string RootRows(const std::string &dir) {
    std::string out;
    RunShell(
        "cd " + Quote(dir) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(dir) + " -J journal.none -jd - 2>/dev/null",
        &out);
    std::string rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::string line = out.substr(at, end - at);
        at = end;
        if (line.rfind("@mx@", 0) == 0 || line.rfind("@ex@", 0) == 0 || line.rfind("@nx@ ", 0) == 0) continue;
        if (line.find("@db.ckphist@") != std::string::npos || line.rfind("@pv@ 1 @db.counters@ @journal@", 0) == 0)
            continue;
        rows += line;
    }
    return rows;
}

// The tables of the root in dir hold what a replay of its journal into a
// fresh root gives. Every process of the root has ended.
inline void ExpectRowsAsReplayed(const std::string &dir) {
    ScratchDir replayed("q9jnlre");
    std::string out;
    int rc = RunShell("cd " + Quote(replayed.Dir()) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(replayed.Dir()) +
                          " -J journal.none -jr " + Quote(dir + "/journal") + " 2>&1",
                      &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(RootRows(replayed.Dir()), RootRows(dir)) << "the tables differ from a replay of the journal";
}

}   // namespace jnltest
