// The fault-injecting FileSys double: each planned fault shows up where
// callers would meet it, and a crash keeps only what was synced.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "sys/faultfilesys.h"

namespace {

class FaultTest : public ::testing::Test {
protected:
    void TearDown() override { FaultFileSys::Install(nullptr); }
    std::string P(const std::string &n) const { return dir + "/" + n; }
    static std::string Slurp(const std::string &path) {
        std::string s;
        return ReadFileBytes(path, &s) ? s : "<missing>";
    }
    ScratchDir scratch{"q9faulttest"};
    std::string dir = scratch.Dir();
};

TEST_F(FaultTest, PlannedFaultsFailTheNthCall) {
    FaultPlan plan;
    plan.failWriteAt = 3;
    plan.failRenameAt = 1;
    FaultFileSys::Install(&plan);
    std::string path = P("f");
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));   // through the hook
    ASSERT_NE(dynamic_cast<FaultFileSys *>(f.get()), nullptr);
    f->Set(StrRef(path.c_str()));
    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write("a", 1, &e);
    f->Write("b", 1, &e);
    EXPECT_FALSE(e.Test());
    f->Write("c", 1, &e);
    EXPECT_EQ(ErrorText(e), "write: " + path + ": No space left on device");
    Error ce;
    f->Close(&ce);
    EXPECT_EQ(Slurp(path), "ab");

    std::unique_ptr<FileSys> to(FileSys::Create(FST_BINARY));
    to->Set(StrRef(P("g").c_str()));
    Error re;
    f->Rename(to.get(), &re);
    EXPECT_EQ(ErrorText(re), "rename: " + path + ": Input/output error");
    Error re2;
    f->Rename(to.get(), &re2);   // only the first one fails
    EXPECT_FALSE(re2.Test());
    EXPECT_EQ(Slurp(P("g")), "ab");

    // Short reads still deliver every byte to a caller that loops.
    plan.maxRead = 1;
    std::unique_ptr<FileSys> r(FileSys::Create(FST_BINARY));
    r->Set(StrRef(P("g").c_str()));
    Error rd;
    r->Open(FOM_READ, &rd);
    char buf[8];
    EXPECT_EQ(r->Read(buf, 8, &rd), 1);
    StrBuf all;
    r->Close(&rd);
    r->ReadFile(&all, &rd);
    EXPECT_EQ(std::string(all.Text()), "ab");
}

TEST_F(FaultTest, CrashKeepsOnlySyncedBytesAndTornWritesLandHalf) {
    FaultPlan plan;
    std::string synced = P("synced"), unsynced = P("unsynced"), torn = P("torn");
    Error e;
    FaultFileSys a(FST_BINARY, &plan), b(FST_BINARY | FST_M_SYNC, &plan), c(FST_BINARY, &plan);
    a.Set(StrRef(unsynced.c_str()));
    a.Open(FOM_WRITE, &e);
    a.Write("lost", 4, &e);
    a.Close(&e);
    b.Set(StrRef(synced.c_str()));
    b.Open(FOM_WRITE, &e);
    b.Write("kept", 4, &e);
    b.Close(&e);   // the sync modifier makes it durable
    c.Set(StrRef(torn.c_str()));
    c.Open(FOM_WRITE, &e);
    c.Write("durable.", 8, &e);
    c.Fsync(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    plan.tearWriteAt = plan.writes.load() + 1;
    c.Write("12345678", 8, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Slurp(torn), "durable.1234");

    plan.Crash();
    EXPECT_EQ(Slurp(unsynced), "");
    EXPECT_EQ(Slurp(synced), "kept");
    EXPECT_EQ(Slurp(torn), "durable.");

    // A failed fsync at close is reported, and nothing becomes durable.
    plan.failFsyncAt = plan.fsyncs.load() + 1;
    FaultFileSys d(FST_BINARY | FST_M_SYNC, &plan);
    d.Set(StrRef(P("d").c_str()));
    Error de;
    d.Open(FOM_WRITE, &de);
    d.Write("x", 1, &de);
    d.Close(&de);
    EXPECT_EQ(ErrorText(de), "fsync: " + P("d") + ": Input/output error");
    plan.Crash();
    EXPECT_EQ(Slurp(P("d")), "");
}

// An append-locked file (the live journal) torn by a full disk keeps no
// part of the torn block: the next writer appends right after the last
// whole one, whichever object it writes through.
TEST_F(FaultTest, TornAppendLeavesNoPartOfTheBlock) {
    FaultPlan plan;
    std::string path = P("journal");
    FaultFileSys a(FST_ATEXT, &plan), b(FST_ATEXT, &plan);
    a.Set(StrRef(path.c_str()));
    b.Set(StrRef(path.c_str()));
    Error e;
    a.Open(FOM_APPEND, &e);
    b.Open(FOM_APPEND, &e);
    a.Write("whole one\n", 10, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    plan.tearWriteAt = plan.writes.load() + 1;
    a.Write("torn block\n", 11, &e);
    EXPECT_EQ(ErrorText(e), "write: " + path + ": No space left on device");
    EXPECT_EQ(Slurp(path), "whole one\n");
    Error be;
    b.Write("next one\n", 9, &be);
    a.Write("and on\n", 7, &be);
    EXPECT_FALSE(be.Test()) << ErrorText(be);
    EXPECT_EQ(Slurp(path), "whole one\nnext one\nand on\n");
    a.Close(&be);
    b.Close(&be);
}

TEST_F(FaultTest, TemporaryNamesGivenToTheDoubleStillVanish) {
    FaultPlan plan;
    setenv("TEMP", dir.c_str(), 1);
    std::string name;
    {
        FaultFileSys t(FST_BINARY, &plan);
        t.MakeGlobalTemp();
        name = t.Path()->Text();
        Error e;
        t.Open(FOM_WRITE, &e);
        t.Write("x", 1, &e);
        t.Close(&e);
        EXPECT_EQ(Slurp(name), "x");
    }
    EXPECT_EQ(Slurp(name), "<missing>");
    unsetenv("TEMP");
}

// Names need their directory synced: a crash undoes a rename no sync made
// durable (the source is back) and takes a file made in a directory never
// synced. A directory made by MkDir is durable in its parent, so a file
// synced into it survives; one made by hand and never synced does not.
TEST_F(FaultTest, CrashUndoesNamesNoDirectorySyncMadeDurable) {
    ASSERT_EQ(mkdir(P("other").c_str(), 0777), 0);
    FaultPlan plan;
    plan.namesNeedSync = plan.madeNamesNeedSync = true;
    FaultFileSys::Install(&plan);
    auto put = [&](const std::string &path, bool syncName) {
        std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
        f->Set(StrRef(path.c_str()));
        Error e;
        f->Open(FOM_WRITE, &e);
        f->Write("data", 4, &e);
        f->Fsync(&e);
        f->Close(&e);
        if (syncName) f->SyncDirectory(&e);
        EXPECT_FALSE(e.Test()) << path;
    };
    put(P("kept"), true);
    put(P("other/from"), true);
    put(P("other/made"), false);
    {
        std::unique_ptr<FileSys> a = FileSys::Create(FST_BINARY), b = FileSys::Create(FST_BINARY);
        a->Set(StrRef(P("other/from").c_str()));
        b->Set(StrRef(P("other/to").c_str()));
        Error e;
        a->Rename(b.get(), &e);
        ASSERT_FALSE(e.Test());
    }
    {
        std::unique_ptr<FileSys> d = FileSys::Create(FST_BINARY);
        Error e;
        d->MkDir(StrRef(P("new/deeper/file").c_str()), &e);
        ASSERT_FALSE(e.Test());
    }
    put(P("new/deeper/file"), true);
    ASSERT_EQ(mkdir(P("byhand").c_str(), 0777), 0);
    plan.Making(P("byhand"), true);
    put(P("byhand/file"), true);
    plan.Crash();
    FaultFileSys::Install(nullptr);
    EXPECT_EQ(Slurp(P("kept")), "data");
    EXPECT_EQ(Slurp(P("other/made")), "<missing>");
    EXPECT_EQ(Slurp(P("other/from")), "data");
    EXPECT_EQ(Slurp(P("other/to")), "<missing>");
    EXPECT_EQ(Slurp(P("new/deeper/file")), "data");
    EXPECT_EQ(Slurp(P("byhand/file")), "<missing>");
}

// A crash undoes only the renames the system made. One that failed (its
// target's directory missing) or was refused (its target there) leaves
// nothing to undo: a file another process then puts under the target's
// name stays, and the source keeps its text. The old doubles recorded the
// failed rename before they made it, and the crash moved the other
// process's file back over the source. A refusing rename that went
// through and was never synced is undone as any rename is.
TEST_F(FaultTest, CrashUndoesNoRenameThatDidNotHappen) {
    struct Case {
        const char *name;
        bool refusing;
        const char *to;
        bool made;   // the rename went through
    };
    const Case cases[] = {
        {"a rename into a missing directory", false, "gone/to", false},
        {"a refusing rename into a missing directory", true, "gone/to", false},
        {"a refusing rename onto a file", true, "there", false},
        {"a refusing rename onto nothing", true, "free", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScratchDir root("q9faultrename");
        auto at = [&](const std::string &n) { return root.Dir() + "/" + n; };
        root.Write("there", "theirs");
        FaultPlan plan;
        plan.namesNeedSync = true;
        FaultFileSys::Install(&plan);
        {
            std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
            f->Set(StrRef(at("from").c_str()));
            Error e;
            f->Open(FOM_WRITE, &e);
            f->Write("ours", 4, &e);
            f->Fsync(&e);
            f->Close(&e);
            f->SyncDirectory(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        std::unique_ptr<FileSys> a = FileSys::Create(FST_BINARY), b = FileSys::Create(FST_BINARY);
        a->Set(StrRef(at("from").c_str()));
        b->Set(StrRef(at(k.to).c_str()));
        Error e;
        bool done = false;
        if (k.refusing) done = a->RenameNoReplace(b.get(), &e);
        else a->Rename(b.get(), &e);
        if (!k.refusing) done = !e.Test();
        ASSERT_EQ(done, k.made) << ErrorText(e);
        EXPECT_EQ(e.Test(), std::string(k.to) == "gone/to") << ErrorText(e);
        if (std::string(k.to) == "gone/to") {
            // Another process makes the target afterwards, by hand.
            ASSERT_EQ(mkdir(at("gone").c_str(), 0777), 0);
            root.Write("gone/to", "theirs");
        }
        plan.Crash();
        FaultFileSys::Install(nullptr);
        EXPECT_EQ(Slurp(at("from")), "ours");
        EXPECT_EQ(Slurp(at(k.to)), k.made ? "<missing>" : "theirs");
    }
}

}   // namespace
