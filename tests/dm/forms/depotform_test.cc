// The depot and server form managers over a data manager: the Map rules,
// stream depths, the type and services table, saving and deleting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/forms/dmservermgr.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

TEST(DepotMap, WildcardAndRootRules) {
    struct Case {
        const char *map;
        bool wildcardOk, insideRoot;
    } cases[] = {
        // clang-format off
        {"depot/...", true, true},
        {"a/b\\...", true, true},
        {"depot", false, true},
        {"/...", true, false},
        {"d/*/...", false, true},
        {"d/.../...", false, true},
        {"d/%%1/...", false, true},
        {"/var/archives/...", true, false},
        {"\\\\host\\share\\...", true, false},
        {"C:/archives/...", true, false},
        {"../up/...", true, false},
        {"a/../../up/...", true, false},
        {"a/..b/...", true, true},
        {"a/./b/...", true, true},
        // clang-format on
    };
    for (const Case &k : cases) {
        EXPECT_EQ(DepotMgr::MapWildcardOk(StrRef(k.map)), k.wildcardOk) << k.map;
        EXPECT_EQ(DepotMgr::MapInsideRoot(StrRef(k.map)), k.insideRoot) << k.map;
    }
}

// Depth 0 adds no component at all. Depth 10 shows that the last component is written as a number
// with two digits.
TEST(DepotMap, StreamDepthPath) {
    struct Case {
        int depth;
        const char *path;
    } cases[] = {{0, "//s"}, {1, "//s/1"}, {3, "//s/1/2/3"}, {10, "//s/1/2/3/4/5/6/7/8/9/10"}};
    for (const Case &k : cases) {
        StrBuf out;
        DepotSpecData::FormatStreamDepth(StrRef("s"), k.depth, out);
        EXPECT_EQ(std::string(out.Text()), k.path);
    }
}

// Each row pairs a server type with a word of service bits. A type can accept more than one word:
// 0x4030 is 0x30 with one further bit, and type 2 takes both. The same word may suit one type and
// not another, as 0xa0 does for types 1 and 0.
TEST(ServerForm, TypeAgainstServices) {
    struct Case {
        int type;
        int64_t services;
        bool fits;
    } cases[] = {
        {0, 0x903, true},                          // server, standard
        {0, 0xa0, false},                          // server, proxy: no db-read
        {1, 0xa0, true},                           // proxy, proxy
        {1, 0x903, false},                         // proxy, standard
        {1, 0x30, false},                          // proxy with brokering
        {2, 0x30, true},                           // broker, broker
        {2, 0x4030, true},                         // broker, workspace-router
        {2, 0x903, false},                         // broker, standard
        {3, 0x20000, true},                        // identifier, cluster
        {3, 0x903, false},   {4, 0x80000, true},   // admin, vexa-server
        {5, 0x100000, true},                       // connector, hollowgate
        {5, 0xa0, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ServerMgr::TypeFitsServices(k.type, SvcMask::FromWord(k.services)), k.fits) << k.type;
}

// The manager is built on the fixture's data manager, so f is declared first and destroyed last.
// The one Error is shared by all steps: Save clears it after reading, but Delete doesn't, so tests
// clear it themselves before going on.
struct DepotMgrTest : ::testing::Test {
    DmFixture f;
    Error e;
    std::unique_ptr<DepotMgr> mgr;

    // May be called again within a test: the manager is replaced while the tables keep their rows.
    // Force for saving is fixed here, whereas Delete takes its own as an argument.
    void Make(bool force = false) {
        DepotMgrInputs in;
        in.force = force;
        mgr = std::make_unique<DepotMgr>(f.dm.get(), nullptr, nullptr, in, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Parses, validates and saves a form; its messages.
    std::string Save(const std::string &text, std::unique_ptr<SpecData> *keep = nullptr) {
        std::unique_ptr<SpecData> d(mgr->MakeSpecData(false, false, &e));
        mgr->GetSpec()->ParseForm(StrRef(text.c_str()), d.get(), &e, true);
        // Each step runs only if the one before left no error, so a form refused by the parser or
        // by Validate never reaches the tables.
        if (!e.Test()) mgr->Validate(d.get(), &e);
        if (!e.Test()) mgr->Save(d.get(), &e);
        // The text holds news of success as well as errors, which is why callers search it for
        // "saved" as well as for refusals.
        std::string msg = ErrorText(e);
        e.Clear();
        // Hands the parsed form to a caller that asks for it; otherwise it is freed on return.
        if (keep) *keep = std::move(d);
        return msg;
    }
    // Drops both the result and the error of the lookup, so a missing depot shows up as a record
    // with default fields.
    DmrDepot Row(const char *name) {
        DmrDepot d;
        Error ge;
        f.dm->GetDepot(StrRef(name), d, 0, &ge);
        return d;
    }
};

TEST_F(DepotMgrTest, StreamDepthByPathOrNumber) {
    Make();
    struct Case {
        const char *depth;
        // A path is reduced to its depth, so "//s/1/2/3" is stored as "3". A plain number is
        // stored as typed, which is why "0004" keeps its zeros.
        const char *stored;   // null: refused
        // clang-format off
    } cases[] = {{"//s/1/2/3", "3"}, {"4", "4"},        {"10", "10"},           {"0004", "0004"},
                 {"0", nullptr},      {"deep", nullptr}, {"11", nullptr}, {"99999999999", nullptr}};
    // clang-format on
    for (const Case &k : cases) {
        // All cases save the same depot, so the row of the last accepted depth stays while refused
        // ones run. Those are therefore judged by their message alone.
        std::string text = std::string("Depot: s\nType: stream\nStreamDepth: ") + k.depth + "\nMap: s/...\n";
        std::string msg = Save(text);
        if (!k.stored) {
            // One message serves for zero, text and numbers above 10. The longest number doesn't
            // fit in 32 bits and must be refused rather than wrap into the range.
            EXPECT_NE(msg.find("requires StreamDepth field between 1-10."), std::string::npos) << k.depth << msg;
            continue;
        }
        EXPECT_NE(msg.find("Depot s "), std::string::npos) << k.depth << msg;
        EXPECT_EQ(std::string(Row("s").DPextra.Text()), k.stored) << k.depth;
    }
}

TEST_F(DepotMgrTest, FieldsBeforeTypeAreJudgedByTheTypeSoFar) {
    Make();
    // Suffix ahead of Type is read while the type is still local.
    EXPECT_NE(Save("Depot: sp\nSuffix: .frm\nType: spec\nMap: sp/...\n").find("Depot sp saved."), std::string::npos);
    // The early Suffix is dropped without a message: the save succeeds, but nothing is stored.
    EXPECT_EQ(std::string(Row("sp").DPextra.Text()), "");
    EXPECT_NE(Save("Depot: sp\nType: spec\nSuffix: .frm\nMap: sp/...\n").find("Depot sp saved."), std::string::npos);
    EXPECT_EQ(std::string(Row("sp").DPextra.Text()), ".frm");
}

TEST_F(DepotMgrTest, SaveUnchangedAndDelete) {
    Make();
    // The Map names a directory this test never creates, so there are no archive files under it
    // when the depot is deleted.
    const std::string form = "Depot: d2\nOwner: ann\nType: local\nMap: d2-archive-that-is-not-there/...\n";
    EXPECT_NE(Save(form).find("Depot d2 saved."), std::string::npos);
    // Saving the same form twice must be recognised as no change, while the next save differs in
    // Owner alone and counts as one.
    EXPECT_NE(Save(form).find("Depot d2 not changed."), std::string::npos);
    EXPECT_NE(
        Save("Depot: d2\nOwner: bob\nType: local\nMap: d2-archive-that-is-not-there/...\n").find("Depot d2 saved."),
        std::string::npos);

    // A lock of any client under the depot keeps it.
    const StrRef d2("d2");
    {
        // The lock set lives only in this block, so its write lock is gone before Delete needs the
        // tables.
        DbLockSet ls(f.dm->Env());
        DbTable *t = ls.GetDb(f.dm->LocksTable(), DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DmrLocks l;
        l.LOdfile.Set("//d2/f");
        l.LOclient.Set("ws");
        t->Put(&l, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Force is given here and still doesn't help against a client's lock.
    EXPECT_EQ(mgr->Delete(&d2, true, &e), 0);
    EXPECT_NE(ErrorText(e).find("Depot d2 isn't empty."), std::string::npos) << ErrorText(e);
    e.Clear();
    DmrLocks l;
    l.LOdfile.Set("//d2/f");
    l.LOclient.Set("ws");
    kit::DeleteRow(*f.dm, f.dm->LocksTable(), l);
    // With the lock row gone, the same deletion works even without force.
    EXPECT_EQ(mgr->Delete(&d2, false, &e), 1) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("Depot d2 deleted."), std::string::npos);
    e.Clear();
    DmrDomain dom;
    // The depot's domain row and its depot row must both be gone; either one left behind would be
    // half a deletion.
    EXPECT_EQ(f.dm->GetDomain('d', StrRef("d2"), dom, 0, &e), 0);
    DmrDepot gone;
    EXPECT_EQ(f.dm->GetDepot(d2, gone, 0, &e), 0);
}

TEST_F(DepotMgrTest, GraphDepotOwnsItsPermission) {
    Make();
    ASSERT_NE(Save("Depot: gr\nOwner: ann\nType: graph\nMap: gr-none/...\n").find("Depot gr saved."),
              std::string::npos);
    // Takes a new lock set on each call, so the read lock ends with the call and can't stand in
    // the way of the next Save or Delete.
    auto perms = [&]() {
        std::vector<std::string> out;
        DbLockSet ls(f.dm->Env());
        DbTable *t = ls.GetDb(TBL_GRAPHPERM, DbLockSet::READ);
        Error le;
        EXPECT_TRUE(ls.Lock(&le));
        DbCursor cur(t);
        DmrGraphPerm p;
        while (cur.Next(&p, &le)) {
            out.push_back(std::string(p.GPname.Text()) + " " + p.GPrepo.Text() + " " + p.GPref.Text() + " " +
                          std::to_string(p.GPtype) + " " + p.GPuser.Text() + " " + std::to_string(p.GPperm));
            // A fresh record before each read keeps fields of the previous row out of the next
            // line.
            p = DmrGraphPerm();
        }
        return out;
    };
    const StrRef gr("gr");
    // The fields are name, repo, ref, type, user and permission. Saving the depot alone created
    // this row for its owner, over the whole depot and any ref.
    EXPECT_EQ(perms(), (std::vector<std::string>{"gr //gr/... * 4 ann 256"}));
    ASSERT_NE(Save("Depot: gr\nOwner: bob\nType: graph\nMap: gr-none/...\n").find("Depot gr saved."),
              std::string::npos);
    EXPECT_EQ(perms(), (std::vector<std::string>{"gr //gr/... * 4 bob 256"})) << "the owner's row is replaced";
    EXPECT_EQ(mgr->Delete(&gr, false, &e), 1) << ErrorText(e);
    e.Clear();
    EXPECT_TRUE(perms().empty());
}

TEST_F(DepotMgrTest, DeletionRefusalsByType) {
    Make();
    ASSERT_NE(Save("Depot: st\nType: stream\nStreamDepth: 1\nMap: st-none/...\n").find("saved"), std::string::npos);
    ASSERT_NE(Save("Depot: gd\nOwner: ann\nType: graph\nMap: gd-none/...\n").find("saved"), std::string::npos);
    ASSERT_NE(Save("Depot: un\nType: unload\nMap: un-none/...\n").find("saved"), std::string::npos);
    {
        // The rows are put straight into the tables, so their paths alone tie them to the depots:
        // "//st/main" lies under st and "//gd/proj.git" under gd.
        DbLockSet ls(f.dm->Env());
        DbTable *streams = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
        DbTable *repos = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DmrStream st;
        st.STstream.Set("//st/main");
        streams->Put(&st, &e);
        DmrRepo rp;
        rp.RPrepo.Set("//gd/proj.git");
        repos->Put(&rp, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // An unload depot on a commit server needs -f.
    DepotMgrInputs in;
    // Only this second manager is told it serves a commit server. The one from Make has default
    // inputs, and both work on the same tables.
    in.serverServices = SvcMask::FromWord(0x2f03);   // commit-server
    DepotMgr commit(f.dm.get(), nullptr, nullptr, in, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    struct Case {
        DepotMgr *m;
        const char *name;
        // True for the first two, to show that force doesn't override streams or repos. The unload
        // depot is tried without it, as there force does make the difference.
        bool force;
        const char *message;
    } cases[] = {
        // clang-format off
        {mgr.get(), "st", true, "Depot 'st' is the location of existing streams; cannot delete until they are removed."},
        {mgr.get(), "gd", true, "Depot gd isn't empty of repos."},
        {&commit, "un", false, "The Commit Server cannot tell whether unload depot un may still be in use"},
        // clang-format on
    };
    for (const Case &k : cases) {
        StrRef n(k.name);
        EXPECT_EQ(k.m->Delete(&n, k.force, &e), 0) << k.name;
        EXPECT_NE(ErrorText(e).find(k.message), std::string::npos) << ErrorText(e);
        e.Clear();
        DmrDepot d;
        // A refusal must also leave the depot row in place, not merely return 0.
        EXPECT_EQ(f.dm->GetDepot(n, d, 0, &e), 1) << k.name << " stays";
    }
    StrRef un("un");
    // The same manager and depot as in the last case; force alone turns the refusal into a
    // deletion.
    EXPECT_EQ(commit.Delete(&un, true, &e), 1) << ErrorText(e);
    e.Clear();
}

TEST_F(DepotMgrTest, ForcedTypeChangeNeedsAnEmptyDepot) {
    Make();
    ASSERT_NE(Save("Depot: st\nType: stream\nStreamDepth: 1\nMap: st-none/...\n").find("saved"), std::string::npos);
    ASSERT_NE(Save("Depot: tg\nType: tangent\nMap: tg-none/...\n").find("saved"), std::string::npos);
    ASSERT_NE(Save("Depot: gd\nType: graph\nMap: gd-none/...\n").find("saved"), std::string::npos);
    ASSERT_NE(Save("Depot: rm\nType: remote\nAddress: h:1\nMap: //depot/...\n").find("saved"), std::string::npos);
    {
        // Gives st a stream, tg a revision and gd a repo, one kind of content for each type's own
        // check. The remote depot rm gets nothing, so its type may change.
        DbLockSet ls(f.dm->Env());
        DbTable *streams = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
        DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        DbTable *repos = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DmrStream st;
        st.STstream.Set("//st/main");
        streams->Put(&st, &e);
        DmrRev r;
        r.REdfile.Set("//tg/f");
        r.RErev = 1;
        revs->Put(&r, &e);
        DmrRepo rp;
        rp.RPrepo.Set("//gd/proj.git");
        repos->Put(&rp, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Force is an input of the manager, so it has to be made anew. The depots and rows from above
    // stay, and the refusals below hold in spite of force.
    Make(true);
    struct Case {
        const char *form, *message;
    } cases[] = {
        // clang-format off
        {"Depot: st\nType: local\nMap: st-none/...\n", "Cannot update depot st type while it contains streams."},
        {"Depot: tg\nType: local\nMap: tg-none/...\n", "Cannot update depot tg type while it contains tangent content."},
        {"Depot: gd\nType: local\nMap: gd-none/...\n", "Cannot update depot gd type while it contains graph content."},
        // clang-format on
        {"Depot: st\nType: stream\nStreamDepth: 2\nMap: st-none/...\n",
         "Cannot change stream depth '1' when streams or depot archives already exist."},
        {"Depot: rm\nType: local\nMap: rm-none/...\n", "Depot rm saved."},
    };
    for (const Case &k : cases) EXPECT_NE(Save(k.form).find(k.message), std::string::npos) << k.form;
    // Neither refused form for st left a trace: it is still of type 3, the stream type, and its
    // depth is still 1 rather than 2.
    EXPECT_EQ(Row("st").DPtype, 3);
    EXPECT_EQ(std::string(Row("st").DPextra.Text()), "1");
    // The empty depot did change, its type now being 0 for local.
    EXPECT_EQ(Row("rm").DPtype, 0);
}

}   // namespace
