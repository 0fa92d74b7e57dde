// Graph archive records ("pk") replayed on a replica: an added file is
// scheduled in "rdb.lbr" as "rpl.archive.graph" says, and a removed one is
// deleted only inside its depot's archive directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmreplayhooks.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// Fixture that replays one graph archive record at a time against a database with a single depot,
// "repo", whose files live under repo/ in the root. The constructor stores the depot row, builds
// the services and installs the hook; Replay then journals and applies a record, and Scheduled
// reads back the transfers that resulted. Member order matters: dm is opened from r, the services
// use dm and the hook uses the services, so destruction in reverse order frees each user first.
struct GraphReplay {
    JRoot r;
    std::unique_ptr<Dm> dm = r.Open(false);
    std::unique_ptr<DmServices> services;
    std::unique_ptr<GraphHook> hook;

    GraphReplay() {
        DmrDepot d;
        d.DPname.Set("repo");
        d.DPtype = 10;
        d.DPmap.Set("repo/...");
        kit::PutRow(*dm, TBL_DEPOT, d);
        Error e;
        DmServicesConfig config;
        config.depotRoot.Set(r.Dir().c_str());
        services = std::make_unique<DmServices>(dm.get(), nullptr, config, &e);
        EXPECT_FALSE(e.Test());
        hook = std::make_unique<GraphHook>(services.get(), StrRef(r.Dir().c_str()));
        dm->Env()->SetGraphHook(hook.get());
    }
    // The body runs before the members are destroyed, so the environment lets go of the hook while
    // it still exists. The tunable is process-wide and would otherwise carry over to the next
    // fixture.
    ~GraphReplay() {
        dm->Env()->SetGraphHook(nullptr);
        Tunables::Unset(StrRef("rpl.archive.graph"));
    }
    void Replay(int action, const std::string &file) {
        DbJournalStrBufNoMX j;
        DbJournalArchiveNote n;
        n.name.Set("repo");
        n.rev.Set("r1.git");
        n.type = action;
        n.source.Set("graph-submit");
        n.file.Set(file.c_str());
        Error e;
        j.WriteGraphNote(n, &e);
        StrBuf text;
        j.GetText(text, &e);
        DbJournalStrPtr in(text);
        int64_t applied = 0, scanned = 0;
        dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr,
                          &e);
        EXPECT_FALSE(e.Test());
    }
    std::vector<std::string> Scheduled() {
        std::vector<std::string> out;
        StrBuf dir(r.Dir().c_str());
        LbrStatus st(0, &dir);
        LbrStatusEntry en;
        Error e;
        // The loop also stops on an error, which then shows up as a shorter list in the caller's
        // comparison.
        while (st.Next(en, &e) != LS_DONE && !e.Test())
            out.push_back(std::string(en.file.Text()) + " " + std::to_string(en.origin) + " " +
                          std::to_string(en.size));
        return out;
    }
};

}   // namespace

// Mode "0" schedules nothing, "1" takes action 1 but not 0x11, and "2" takes both.
TEST(ReplayGraphHook, AddedFilesScheduledAsTheTunableSays) {
    struct Case {
        const char *mode;
        int action;   // 1 added, 0x11 a large-file object added
        bool scheduled;
    } cases[] = {
        {"0", 1, false}, {"0", 0x11, false}, {"1", 1, true}, {"1", 0x11, false}, {"2", 0x11, true}, {"2", 1, true},
    };
    for (const Case &k : cases) {
        // A new fixture for each case, so that a transfer scheduled earlier cannot show up in a
        // later list.
        GraphReplay g;
        ASSERT_TRUE(Tunables::SetValue(TN_RPL_ARCHIVE_GRAPH, StrRef(k.mode)));
        const std::string file = g.r.Path("repo/r1.git/objects/ab/cdef");
        g.Replay(k.action, file);
        // The suffix is the origin, 5, and the size, -1, in the order Scheduled joins them.
        EXPECT_EQ(g.Scheduled(), k.scheduled ? std::vector<std::string>{file + " 5 -1"} : std::vector<std::string>{})
            << k.mode << " " << k.action;
    }
}

// Only a file under the depot's archive directory goes; a path out of it
// (up from it, absolute elsewhere) is refused and nothing there touched.
TEST(ReplayGraphHook, RemovedFilesOnlyInsideTheDepotsArchive) {
    GraphReplay g;
    ScratchDir elsewhere("q9graphout");
    elsewhere.Write("victim", "keep");
    g.r.Sh("mkdir -p repo/r1.git/objects/ab && echo x > repo/r1.git/objects/ab/cdef && echo y > outside");
    const std::string inside = g.r.Path("repo/r1.git/objects/ab/cdef");
    struct Case {
        std::string file;
        std::string kept;   // the file that must still be there
    } cases[] = {
        {g.r.Path("repo/../outside"), g.r.Path("outside")},
        {g.r.Path("repo/r1.git/../../outside"), g.r.Path("outside")},
        {elsewhere.Path("victim"), elsewhere.Path("victim")},
        {"../outside", g.r.Path("outside")},
    };
    for (const Case &k : cases) {
        // Action 2 is the removal. Replay also expects no error, so a refused path must not make
        // the replay fail.
        g.Replay(2, k.file);
        EXPECT_TRUE(PathExists(k.kept)) << k.file;
    }
    EXPECT_TRUE(PathExists(inside));
    // The same action on a file inside the archive does delete it, which shows that the cases
    // above were refused because of their paths.
    g.Replay(2, inside);
    EXPECT_FALSE(PathExists(inside));
}
