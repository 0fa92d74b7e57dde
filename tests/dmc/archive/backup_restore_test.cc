// Client backup and restore on roots the real q9d built: a backup writes
// the rows an unload writes, in its order, and records nothing unless
// asked; the selection leaves out what must not be backed up; a restore
// onto another server's root puts the rows back over what is there, and
// the remapping rebinds only the old server's clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dmc/archive/dmbackup.h"
#include "dmc/archive/dmrestoreclient.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// One server root: its depots, a q9d for its commands, and a data manager
// with services over it for the objects under test.
struct Root {
    ScratchDir root{"q9bk"};
    ScratchDir ws{"q9bkws"};
    kit::TestClient c;

    void Start(const std::string &serverId) {
        root.Write("server.id", serverId + "\n");
        WithDm([](Dm &dm) {
            kit::PutDepot(dm, "depot", 0);
            kit::PutDepot(dm, "unload", 5);
        });
        ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, root.Path("stderr")));
        c.SetWorkspace(ws.Dir());
        // The server brings a new database up at its start (have maps
        // built from the have rows among others): answered once, it is
        // done, and rows written behind its back stay as written.
        ASSERT_TRUE(c.Run("user-counters").Released());
    }
    void WithDm(const std::function<void(Dm &)> &f) {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        f(dm);
        Error e;
        dm.JournalFlush(&e);
    }
    void WithServices(const std::function<void(Dm &, DmServices &)> &f) {
        WithDm([&](Dm &dm) {
            Error e;
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            DmServices services(&dm, nullptr, config, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            f(dm, services);
        });
    }
    void Client(const std::string &name, const std::string &serverId, int options = 0) {
        c.SetVar("client", name);
        c.QueueForm("Client: " + name + "\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //" + name +
                    "/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
        SetDomain(name, [&](DmrDomain &d) {
            d.DOserverid.Set(serverId.c_str());
            d.DOoptions |= options;
        });
    }
    DmrDomain Domain(const std::string &name) {
        DmrDomain out;
        WithDm([&](Dm &dm) {
            for (const DmrDomain &d : kit::TableRows<DmrDomain>(dm, TBL_DOMAIN))
                if (S(d.DOname) == name) out = d;
        });
        return out;
    }
    void SetDomain(const std::string &name, const std::function<void(DmrDomain &)> &f) {
        DmrDomain d = Domain(name);
        f(d);
        WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_DOMAIN, d); });
    }
    template <class Row>
    void Put(int table, const Row &row) {
        WithDm([&](Dm &dm) { kit::PutRow(dm, table, row); });
    }
    // The rows of the tables that mention the client, one line each.
    std::string Dump(const std::string &client) {
        std::string out;
        WithDm([&](Dm &dm) {
            for (int table : {TBL_DOMAIN, TBL_VIEW, TBL_HAVE, TBL_WORKING, TBL_LOCKS, TBL_RESOLVE, TBL_TEMPLATEWX,
                              TBL_BODRESOLVE, TBL_BODTEXTWX})
                out += kit::TableText(dm, table, [&](const std::string &text) {
                    return text.find("@" + client + "@") != std::string::npos ||
                           text.find("@//" + client + "/") != std::string::npos;
                });
        });
        return out;
    }
    std::string Archive(const std::string &client) {
        return root.Path("unload/client/" + Bucket(client) + ",d/" + client + ".ckp,d/1.0.gz");
    }
    static std::string Bucket(const std::string &name) {
        int sum = 0;
        for (char ch : name) sum += (signed char)ch;
        return std::to_string(sum % 99);
    }
};

// The "pv" lines of an unload file's text.
std::string Rows(const std::string &text) {
    std::string pv;
    for (size_t at = 0; (at = text.find("@pv@", at)) != std::string::npos; at = text.find('\n', at))
        pv += text.substr(at, text.find('\n', at) - at) + "\n";
    return pv;
}

struct BackupTest : ::testing::Test {
    Root old;

    void SetUp() override {
        old.Start("ws1");
        if (HasFatalFailure()) return;
        old.Client("c1", "ws1");
        RunShell("mkdir -p " + old.ws.Path("a"));
        WriteFileBytes(old.ws.Path("a/f"), "one\n");
        WriteFileBytes(old.ws.Path("a/g"), "two\n");
        ASSERT_TRUE(old.c.Run("user-add", {}, {"a/f", "a/g"}).Released());
        ASSERT_TRUE(old.c.Run("user-submit", {}, {"-d", "first"}).HasMessage("submitted."));
        ASSERT_TRUE(old.c.Run("user-edit", {}, {"a/f"}).Released());
        ASSERT_TRUE(old.c.Run("user-lock", {}, {"a/f"}).Released());
        DmrResolve rs;
        rs.RStfile.Set("//c1/a/f");
        rs.RSffile.Set("//depot/b/f");
        rs.RSefrev = 1;
        rs.RSbfile.Set("//depot/b/f");
        old.Put(TBL_RESOLVE, rs);
    }
    void Backup(const std::string &name, int mode, Error *e) {
        old.WithServices([&](Dm &dm, DmServices &services) {
            DmBackupData b(&dm, &services, nullptr, nullptr, old.Domain(name), StrRef("ws1"), mode, e);
            if (!e->Test()) b.BackupClient(e);
        });
    }
};

TEST_F(BackupTest, TheFileHoldsWhatAnUnloadWritesAndRecordsOnlyInUnloadMode) {
    Error e;
    Backup("c1", 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string path = old.Archive("c1");
    ASSERT_EQ(ShellOutput("gzip -t '" + path + "' && echo ok"), "ok\n");
    const std::string text = ShellOutput("zcat '" + path + "'");
    std::vector<DmrRev> ux;
    old.WithDm([&](Dm &dm) { ux = kit::TableRows<DmrRev>(dm, TBL_REVUX); });
    EXPECT_TRUE(ux.empty());
    // Lock and resolve rows directly after their opened file.
    const size_t working = text.find("@db.working@ @//c1/a/f@");
    ASSERT_NE(working, std::string::npos) << text;
    const size_t next = text.find('\n', working) + 1;
    EXPECT_EQ(text.compare(next, 17, "@pv@ 2 @db.locks@"), 0) << text.substr(next);
    EXPECT_NE(text.find("@db.resolve@", next), std::string::npos);
    EXPECT_EQ(text.find("@db.templatewx@"), std::string::npos);

    // The same rows as the file unload -o delivers now.
    old.c.SetVar("client", "none");
    const std::string out = old.ws.Path("c1.ckp");
    RunResult r = old.c.Run("user-unload", {}, {"-c", "c1", "-o", out});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Rows(text), Rows(ReadFileBytes(out)));

    // Before an unload of an idle client: the row is recorded.
    Backup("c1", 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    old.WithDm([&](Dm &dm) { ux = kit::TableRows<DmrRev>(dm, TBL_REVUX); });
    ASSERT_EQ(ux.size(), 1u);
    EXPECT_EQ(S(ux[0].REdfile), "//unload/client/c1.ckp");
    EXPECT_EQ(old.Domain("c1").DOtype, 'c');
}

// A backup holds the client's tables for writing while it writes the
// file (workspace commands wait for the whole file); the pass before an
// unload reads them and writes only db.revux.
TEST_F(BackupTest, ABackupHoldsItsTablesForWritingAndThePassBeforeAnUnloadReads) {
    const std::vector<std::pair<int, const char *>> tables = {
        {TBL_DOMAIN, "db.domain"}, {TBL_VIEW, "db.view"},       {TBL_HAVE, "db.have"},  {TBL_WORKING, "db.working"},
        {TBL_LOCKS, "db.locks"},   {TBL_RESOLVE, "db.resolve"}, {TBL_REVUX, "db.revux"}};
    struct Case {
        int mode;
        bool write;   // the tables other than db.revux
    };
    for (const Case &k : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE("mode " + std::to_string(k.mode));
        Error e;
        old.WithServices([&](Dm &dm, DmServices &services) {
            DmBackupData b(&dm, &services, nullptr, nullptr, old.Domain("c1"), StrRef("ws1"), k.mode, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            std::vector<DbTable::Counters> before;
            for (const auto &t : tables) {
                DbTable *table = dm.Env()->GetTable(t.first, &e);
                ASSERT_NE(table, nullptr) << t.second << ": " << ErrorText(e);
                before.push_back(table->GetCounters());
            }
            b.BackupClient(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            for (size_t i = 0; i < tables.size(); i++) {
                const DbTable::Counters &now = dm.Env()->OpenedTable(tables[i].first)->GetCounters();
                const bool write = k.write || tables[i].first == TBL_REVUX;
                EXPECT_EQ(now.writeLocks - before[i].writeLocks, write ? 1u : 0u) << tables[i].second;
                EXPECT_EQ(now.readLocks - before[i].readLocks, write ? 0u : 1u) << tables[i].second;
            }
        });
    }
}

TEST_F(BackupTest, AnOpenedStreamSpecBringsItsRows) {
    old.Client("c3", "ws1", 0x40000);
    old.SetDomain("c3", [](DmrDomain &d) { d.DOstream.Set("//s/main"); });
    DmrTemplateWx t;
    t.TWclient.Set("c3");
    t.TWname.Set("//s/main");
    t.TWvfile.Set("...");
    old.Put(TBL_TEMPLATEWX, t);
    DmrBodTextWx b;
    b.BWtype = 's';
    b.BWclient.Set("c3");
    b.BWkey.Set("//s/main");
    b.BWtext.Set("spec");
    old.Put(TBL_BODTEXTWX, b);
    // c1 has rows of the same kind, but no opened spec.
    DmrBodTextWx other = b;
    other.BWclient.Set("c1");
    old.Put(TBL_BODTEXTWX, other);
    Error e;
    for (const char *name : {"c1", "c3"}) Backup(name, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string c1 = ShellOutput("zcat '" + old.Archive("c1") + "'");
    const std::string c3 = ShellOutput("zcat '" + old.Archive("c3") + "'");
    EXPECT_EQ(c1.find("@db.bodtextwx@"), std::string::npos) << c1;
    EXPECT_NE(c3.find("@db.templatewx@ @c3@"), std::string::npos) << c3;
    EXPECT_NE(c3.find("@db.bodtextwx@ 115 @c3@"), std::string::npos) << c3;
}

// A graph client's opened files, locks and resolves live in its own
// tables: the backup takes them from there and a restore puts them back
// there; rows of its name in db.working are not its own.
TEST_F(BackupTest, AGraphClientsOwnTablesGoIntoItsBackupAndBack) {
    old.Client("g1", "ws1", 0x80000);
    DmrWorkingG w = kit::WorkingRow<DmrWorkingG>("//g1/r/x", "//graph/r/x", "g1", "tester", 0, ActEdit);
    w.WOrepo.Set("//graph/r");
    old.Put(TBL_WORKINGG, w);
    DmrLocks l;
    l.LOdfile.Set("//graph/r/x");
    l.LOclient.Set("g1");
    l.LOuser.Set("tester");
    l.LOislocked = 1;
    old.Put(TBL_LOCKSG, l);
    DmrResolveG r;
    r.RStfile.Set("//g1/r/x");
    r.RSffile.Set("//graph/r/y");
    r.RShow = HowBranchFrom;
    old.Put(TBL_RESOLVEG, r);
    DmrWorking stray = kit::WorkingRow("//g1/stray", "//depot/stray", "g1", "");
    old.Put(TBL_WORKING, stray);
    Error e;
    Backup("g1", 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string text = ShellOutput("zcat '" + old.Archive("g1") + "'");
    const size_t opened = text.find("@db.workingg@ @//g1/r/x@");
    ASSERT_NE(opened, std::string::npos) << text;
    const size_t next = text.find('\n', opened) + 1;
    EXPECT_EQ(text.compare(next, 18, "@pv@ 2 @db.locksg@"), 0) << text.substr(next);
    EXPECT_NE(text.find("@db.resolveg@ @//g1/r/x@ @//graph/r/y@", next), std::string::npos) << text;
    EXPECT_EQ(text.find("@db.working@"), std::string::npos) << text;
    EXPECT_EQ(text.find("@db.locks@"), std::string::npos) << text;

    Root fresh;
    fresh.Start("ws3");
    ASSERT_FALSE(HasFatalFailure());
    const std::string file = fresh.Archive("g1");
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::filesystem::copy_file(old.Archive("g1"), file);
    fresh.Put(TBL_DOMAIN, old.Domain("g1"));
    fresh.WithServices([&](Dm &dm, DmServices &services) {
        DmRestoreClientData rc(&dm, &services, nullptr, StrRef("tester"), StrRef("g1"), StrRef("ws3"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        rc.RestoreClientBackup(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    fresh.WithDm([&](Dm &dm) {
        std::vector<DmrWorkingG> ws = kit::TableRows<DmrWorkingG>(dm, TBL_WORKINGG);
        ASSERT_EQ(ws.size(), 1u);
        EXPECT_EQ(S(ws[0].WOcfile), "//g1/r/x");
        EXPECT_EQ(S(ws[0].WOrepo), "//graph/r");
        std::vector<DmrLocks> ls = kit::TableRows<DmrLocks>(dm, TBL_LOCKSG);
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_EQ(ls[0].LOislocked, 1);
        std::vector<DmrResolveG> rs = kit::TableRows<DmrResolveG>(dm, TBL_RESOLVEG);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].RShow, 2);
        EXPECT_TRUE(kit::TableRows<DmrWorking>(dm, TBL_WORKING).empty());
    });
}

TEST_F(BackupTest, TheSelectionLeavesOutWhatIsNotBackedUp) {
    old.Client("unbound", "");
    old.Client("elsewhere", "ws2");
    old.Client("readonly", "ws1", 0x10000);
    old.Client("nobackup", "ws1", 0x20000);
    old.Client("autoreload", "ws1", 0x8000);
    old.Client("gone", "ws1");
    old.SetDomain("gone", [](DmrDomain &d) { d.DOtype = 'C'; });
    std::vector<std::string> names;
    old.WithDm([&](Dm &dm) {
        Error e;
        for (const DmrDomain &d : DmBackupBulk(dm, StrRef("ws1"), &e)) names.push_back(S(d.DOname));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    });
    EXPECT_EQ(names, std::vector<std::string>{"c1"});
}

TEST_F(BackupTest, RestoreOnANewServerPutsTheRowsBack) {
    Error e;
    Backup("c1", 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string before = old.Dump("c1");

    // The new server shares the unload depot and has the client's row, as
    // the master's journal brings it; one have row of its own stays.
    Root fresh;
    fresh.Start("ws3");
    ASSERT_FALSE(HasFatalFailure());
    const std::string file = fresh.Archive("c1");
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::filesystem::copy_file(old.Archive("c1"), file);
    fresh.Put(TBL_DOMAIN, old.Domain("c1"));
    DmrHave extra = kit::HaveRow("//c1/z", "//depot/z", 1);
    fresh.Put(TBL_HAVE, extra);
    // A backup of another server's client is not taken.
    DmrDomain stranger = old.Domain("c1");
    stranger.DOname.Set("c9");
    stranger.DOserverid.Set("ws2");
    fresh.Put(TBL_DOMAIN, stranger);

    fresh.WithServices([&](Dm &dm, DmServices &services) {
        std::vector<DmrDomain> list = DmRestoreClientBulk(dm, StrRef("ws1"), &e);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(S(list[0].DOname), "c1");
        DmRestoreClientData r(&dm, &services, nullptr, list[0].DOowner, list[0].DOname, StrRef("ws3"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        r.RestoreClientBackup(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    const std::string after = fresh.Dump("c1");
    EXPECT_NE(after.find("@//c1/z@"), std::string::npos) << after;
    std::string withoutExtra = after;
    withoutExtra.erase(withoutExtra.find("db.have @//c1/z@"),
                       after.find('\n', after.find("db.have @//c1/z@")) - after.find("db.have @//c1/z@") + 1);
    EXPECT_EQ(withoutExtra, before);

    // Rebinding: only the old id's clients, never an unbound one.
    fresh.Client("free", "");
    fresh.WithDm([&](Dm &dm) {
        DmRemapClientBulk(&dm, nullptr, StrRef("ws1")).ReplaceServerId(StrRef("ws3"), &e);
        DmRemapClientBulk(&dm, nullptr, StrRef("nobody")).ReplaceServerId(StrRef("ws4"), &e);
    });
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(S(fresh.Domain("c1").DOserverid), "ws3");
    EXPECT_EQ(S(fresh.Domain("c9").DOserverid), "ws2");
    EXPECT_EQ(S(fresh.Domain("free").DOserverid), "");

    // An autoreload client is not restored.
    fresh.SetDomain("c1", [](DmrDomain &d) { d.DOoptions |= 0x8000; });
    fresh.WithServices([&](Dm &dm, DmServices &services) {
        Error re;
        DmRestoreClientData r(&dm, &services, nullptr, StrRef("tester"), StrRef("c1"), StrRef("ws3"), &re);
        r.RestoreClientBackup(&re);
        EXPECT_NE(ErrorText(re).find("c1 does not require reloading."), std::string::npos) << ErrorText(re);
    });
}

}   // namespace
