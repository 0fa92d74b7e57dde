// Archive names another server sends, through real q9d pairs on loopback:
// a hostile edge server whose shelf rows name archive revisions that
// leave the archive folder, and a hostile master whose journal brings
// such revisions and depot maps that leave the depot root. Both roots of
// a pair lie inside one scratch directory, so that "../../../Y" from
// either's depot/b.bin,d lands beside them: there files wait that no
// server may read, overwrite or delete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "lbr/lbrstatus.h"
#include "schema/vocabfiletype.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

int Type(const char *spelling) {
    int t = 0;
    Error e;
    DmvFileType::ParseFull(t, StrRef(spelling), &e);
    EXPECT_FALSE(e.Test()) << spelling;
    return t;
}

// What a print of the file gave: its messages, text and binary output.
std::string Printed(kit::TestClient &c, const std::string &file) {
    RunResult p = c.Run("user-print", {}, {"-q", file});
    std::string all = p.AllText();
    for (const WireMsg &w : p.received)
        for (const auto &[n, v] : w.vars)
            if (n == "data") all += v;
    return all;
}

// Every scratch directory the fixture makes goes inside this one.
struct NestedScratch {
    ScratchDir outer{"q9names"};
    std::string saved;
    bool had = false;
    NestedScratch() {
        if (const char *t = getenv("TMPDIR")) {
            had = true;
            saved = t;
        }
        setenv("TMPDIR", outer.Dir().c_str(), 1);
    }
    ~NestedScratch() {
        if (had) setenv("TMPDIR", saved.c_str(), 1);
        else unsetenv("TMPDIR");
    }
    // Every file beside the roots and below them, with its content, inode
    // and time: a copy put over one in place shows too.
    std::string Beside() const {
        return ShellOutput(
            "cd '" + outer.Dir() +
            "' && find . -path './q9*' -prune -o -type f -printf '%p %i %T@ ' -exec md5sum {} \\; | sort");
    }
};

struct EdgeArchiveNames : NestedScratch, EdgeSubmitPair {
    int change = 0;
    std::string before;

    void SetUp() override {
        EdgeSubmitPair::SetUp();
        if (HasFatalFailure()) return;
        auto c = Client();
        c->QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\thostile shelf\n");
        RunResult r = c->Run("user-change", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("created.")) << r.AllText() << Logs();
        change = std::stoi(commit.g.Counter("change"));
        ws.Write("a.txt", "first a.txt\n");
        ws.Write("b.bin", std::string("binary\0bytes", 12));
        r = c->Run("user-add", {}, {"-c", N(), "a.txt"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText();
        r = c->Run("user-add", {}, {"-c", N(), "-t", "binary", "b.bin"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText();
        r = Shelve({});
        ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
        // The files an escaping name would reach, plain and compressed.
        outer.Write("Y", "outside\n");
        ASSERT_EQ(RunShell("cd '" + outer.Dir() + "' && gzip -c Y > Y.gz"), 0);
        before = Beside();
    }
    std::string N() const { return std::to_string(change); }
    RunResult Shelve(std::vector<std::string> args) {
        auto c = Client();
        args.insert(args.begin(), {"-c", N()});
        RunResult r = c->Run("user-shelve", {}, args);
        c->End();
        return r;
    }
    // The shelved row of b.bin on a server.
    static DmrRev ShelfRow(const InstallationServer &s) {
        for (const DmrRev &r : s.Rows<DmrRev>(TBL_REVSH))
            if (S(r.REdfile) == "//depot/b.bin") return r;
        return DmrRev();
    }
    static void PutShelfRow(const InstallationServer &s, const DmrRev &r) {
        s.WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_REVSH, r); });
    }
    int ShelfRows(const InstallationServer &s) const {
        int n = 0;
        for (const DmrRev &r : s.Rows<DmrRev>(TBL_REVSH)) n += r.REchange == change;
        return n;
    }
};

// Every kind of archive, with an escaping revision: the commit server
// refuses the promotion before it writes a row or asks for a file, its
// log names the row, and nothing beside the roots changes. Mended, the
// same promotion goes through.
TEST_F(EdgeArchiveNames, PromotionRefusesARevisionThatLeavesItsFolder) {
    const DmrRev good = ShelfRow(edge);
    ASSERT_FALSE(good.REarev.IsEmpty()) << Logs();
    struct Case {
        const char *kind;
        const char *type;
        const char *rev;
    } cases[] = {
        {"plain", "text+F", "../../../Y"},      {"compressed", "binary", "../../../Y"},
        {"binary+F", "binary+F", "../../../Y"}, {"RCS", "text", "../../../Y"},
        {"dot-dot", "binary+F", ".."},          {"a slash", "binary", "x/../../../../Y"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        DmrRev bad = good;
        bad.REatype = Type(k.type);
        bad.REarev.Set(k.rev);
        PutShelfRow(edge, bad);
        const size_t mark = commit.g.Log().size();
        RunResult r = Shelve({"-p"});
        const std::string message =
            std::string("Archive revision '") + k.rev + "' of //depot/b.bin is not a plain name.";
        EXPECT_TRUE(r.HasMessage(message)) << r.AllText() << Logs();
        EXPECT_NE(commit.g.Log().find(message, mark), std::string::npos) << commit.g.Log().substr(mark);
        EXPECT_EQ(commit.g.Log().find("Fetch file", mark), std::string::npos) << commit.g.Log().substr(mark);
        EXPECT_EQ(ShelfRows(commit), 0);
        EXPECT_EQ(Beside(), before);
        EXPECT_EQ(ShellOutput("ls '" + commit.g.root.Path("depot") + "' 2>/dev/null"), "");
    }
    PutShelfRow(edge, good);
    RunResult r = Shelve({"-p"});
    ASSERT_TRUE(r.HasMessage("Change " + N() + " files promoted.")) << r.AllText() << Logs();
    EXPECT_EQ(ShelfRows(commit), 2);
    EXPECT_EQ(Beside(), before);
}

// The edge itself neither serves nor deletes through such a row, and the
// commit server's copy (an older build let the row in) is not purged
// through it when the edge deletes the shelf.
TEST_F(EdgeArchiveNames, NeitherServerReadsOrDeletesThroughSuchARow) {
    ASSERT_TRUE(Shelve({"-p"}).HasMessage("Change " + N() + " files promoted.")) << Logs();
    for (const char *type : {"binary", "binary+F"}) {
        SCOPED_TRACE(type);
        DmrRev bad = ShelfRow(edge);
        bad.REatype = Type(type);
        bad.REarev.Set("../../../Y");
        PutShelfRow(edge, bad);
        PutShelfRow(commit, bad);
        for (InstallationServer *s : {&edge, &commit}) {
            auto c = s == &edge ? Client() : commit.Client();
            const std::string p = Printed(*c, "//depot/b.bin@=" + N());
            EXPECT_NE(p.find("Archive revision '../../../Y' of //depot/b.bin is not a plain name."), std::string::npos)
                << s->id << p;
            EXPECT_EQ(p.find("outside"), std::string::npos) << s->id << p;
        }
    }
    // The shelf goes on both servers; the archive the row names stays.
    const size_t mark = commit.g.Log().size();
    RunResult r = Shelve({"-d"});
    EXPECT_TRUE(r.HasMessage("Shelved change " + N() + " deleted.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Archive revision '../../../Y' of //depot/b.bin is not a plain name.")) << r.AllText();
    EXPECT_NE(commit.g.Log().find("of //depot/b.bin is not a plain name.", mark), std::string::npos) << Logs();
    EXPECT_EQ(ShelfRows(commit), 0);
    EXPECT_EQ(ShelfRows(edge), 0);
    EXPECT_EQ(Beside(), before) << Logs();
}

// Submitting the shelf from the edge brings its rows to the commit server
// too: the same row is refused there before anything is written, and the
// shelf stays the edge's.
TEST_F(EdgeArchiveNames, SubmitOfTheShelfRefusesSuchARow) {
    DmrRev bad = ShelfRow(edge);
    bad.REarev.Set("../../../Y");
    PutShelfRow(edge, bad);
    auto c = Client();
    RunResult r = c->Run("user-revert", {}, {"-k", "//..."});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    const size_t mark = commit.g.Log().size();
    r = c->Run("user-submit", {}, {"-e", N()});
    c->End();
    EXPECT_TRUE(r.HasMessage("Archive revision '../../../Y' of //depot/b.bin is not a plain name."))
        << r.AllText() << Logs();
    EXPECT_NE(commit.g.Log().find("of //depot/b.bin is not a plain name.", mark), std::string::npos) << Logs();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(ShelfRows(commit), 0);
    EXPECT_EQ(ShelfRows(edge), 2);
    EXPECT_EQ(ShellOutput("ls '" + commit.g.root.Path("depot") + "' 2>/dev/null"), "");
    EXPECT_EQ(Beside(), before);
}

// A replica of a master that writes hostile rows into its own tables and
// journal (as a test process beside it does here). The replica pulls the
// journal on its own; the test runs the archive pull.
struct ReplicaArchiveNames : NestedScratch, ReplicaPair {
    std::string before;

    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        for (AuthServer *s : {&master, &replica}) s->PutUser("tester");
        StartServers();
        if (HasFatalFailure()) return;
        // What the escaping names would reach beside the roots.
        ASSERT_EQ(RunShell("cd '" + outer.Dir() + "' && echo secret > X && gzip -c X > X.gz && mkdir -p far/f.txt,d " +
                           "&& cp X.gz far/f.txt,d/1.1.gz && mkdir abs && cp -r far abs/"),
                  0);
        before = Beside();
    }
    // Rows written on the master in one transaction, journalled.
    void OnMaster(const std::function<void(DbLockSet &, Error *)> &put) {
        Dm dm(GetTableList(), master.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.OpenJournal(master.root.Path("journal").c_str(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        {
            DbLockSet ls(dm.Env());
            put(ls, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        dm.JournalFlush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    static DmrRev Rev(const char *file, int type, const char *lbrRev) {
        DmrRev r;
        r.REdfile.Set(file);
        r.REafile.Set(file);
        r.RErev = 1;
        r.REchange = 1;
        r.REtype = r.REatype = type;
        r.REarev.Set(lbrRev);
        r.REsize = -1;
        return r;
    }
    void PutRevs(const std::vector<DmrRev> &revs) {
        OnMaster([&](DbLockSet &ls, Error *e) {
            DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE), *head = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
            if (!ls.Lock(e)) return;
            for (const DmrRev &r : revs) {
                rev->Put(&r, e);
                head->Put(&r, e);
            }
        });
    }
    void PutDepot(const char *name, const char *map) {
        OnMaster([&](DbLockSet &ls, Error *e) {
            DmrDepot d;
            d.DPname.Set(name);
            d.DPmap.Set(map);
            DmrDomain dom;
            dom.DOname.Set(name);
            dom.DOtype = 'd';
            DbTable *t = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE), *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
            if (!ls.Lock(e)) return;
            t->Put(&d, e);
            domains->Put(&dom, e);
        });
    }
    // An archive deletion note in the master's journal, as a promoted
    // shelf's purge writes one.
    void NoteDeletion(const char *file, const char *lbrRev, int type) {
        Dm dm(GetTableList(), master.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.OpenJournal(master.root.Path("journal").c_str(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        DbJournalArchiveNote note;
        note.name.Set(file);
        note.rev.Set(lbrRev);
        note.type = type;
        note.source.Set("propagate-shelf");
        note.file.Set("delete");
        dm.Journal()->WriteArchiveNote(note, &e);
        dm.JournalFlush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The replica applied the master's whole journal.
    bool Replayed() {
        for (int i = 0; i < 6000; i++) {
            if (replica.root.Read("state") == "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n")
                return true;
            usleep(20000);
        }
        return false;
    }
    RunResult Pull(const std::vector<std::string> &args) {
        auto r = ToReplica();
        RunResult out = r->Run("user-pull", {}, args);
        r->End();
        return out;
    }
    std::string Print(const std::string &file) {
        auto r = ToReplica();
        return Printed(*r, file);
    }
    // Transfer rows of the replica: "file#rev state" each, and the last
    // failure of those that have one.
    std::set<std::string> Transfers(std::vector<std::string> *errors = nullptr) const {
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        std::set<std::string> out;
        Error e;
        for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry()) {
            out.insert(S(row.file) + "#" + S(row.rev) + " " + std::to_string(row.status));
            if (errors && row.lastError.Test()) errors->push_back(ErrorText(row.lastError));
        }
        return out;
    }
    static std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }
    std::string Logs() const { return ReplicaPair::Logs(); }
};

// Journal rows whose revisions leave the archive folder, one of each kind:
// every pull of them (one at a time, then in one batch) stops with the
// row's name, asks the master nothing, and nothing beside the roots is
// written or read. The master mends its rows: the pull goes on.
TEST_F(ReplicaArchiveNames, EscapingRevisionsStopThePullUntilMended) {
    const std::vector<std::pair<const char *, const char *>> kinds = {{"//depot/plain.txt", "text+F"},
                                                                      {"//depot/comp.bin", "binary"},
                                                                      {"//depot/full.bin", "binary+F"},
                                                                      {"//depot/rcs.txt", "text"}};
    std::vector<DmrRev> bad;
    for (const auto &[file, type] : kinds) bad.push_back(Rev(file, Type(type), "../../../X"));
    ASSERT_NO_FATAL_FAILURE(PutRevs(bad));
    ASSERT_TRUE(Replayed()) << Logs();
    ASSERT_EQ(Transfers().size(), 4u) << Logs();
    const size_t mark = master.Log().size();
    for (size_t i = 0; i < kinds.size(); i++) {
        RunResult r = Pull({"-u"});
        EXPECT_TRUE(r.HasMessage("Archive revision '../../../X' of //depot/")) << r.Describe() << Logs();
    }
    for (const std::string &t : Transfers()) EXPECT_NE(t.find("#../../../X 3"), std::string::npos) << t;
    RunResult retry = Pull({"-R"});
    EXPECT_TRUE(retry.HasMessage("File content transfer will be retried for 4 file(s).")) << retry.Describe();
    RunResult batch = Pull({"-u", "--batch=4"});
    EXPECT_TRUE(batch.HasMessage("Archive revision '../../../X' of //depot/")) << batch.Describe() << Logs();
    std::vector<std::string> errors;
    for (const std::string &t : Transfers(&errors)) EXPECT_NE(t.find("#../../../X 3"), std::string::npos) << t;
    ASSERT_EQ(errors.size(), kinds.size());
    for (const auto &[file, type] : kinds) {
        const std::string named = std::string("Archive revision '../../../X' of ") + file + " is not a plain name.";
        int n = 0;
        for (const std::string &text : errors) n += text.find(named) != std::string::npos;
        EXPECT_EQ(n, 1) << named;
    }
    EXPECT_EQ(master.Log().find("rmt-FileFetch", mark), std::string::npos) << master.Log().substr(mark);
    for (const auto &[file, type] : kinds) EXPECT_EQ(Print(file).find("secret"), std::string::npos) << file;
    EXPECT_EQ(Beside(), before);

    // Mended on the master: the same revisions with their own archives.
    std::vector<DmrRev> good;
    for (const auto &[file, type] : kinds) good.push_back(Rev(file, Type(type), "1.1"));
    for (size_t i = 0; i < kinds.size(); i++) {
        const std::string rel = std::string(kinds[i].first).substr(2);
        const int lbr = good[i].REatype & 0xf;
        std::string cmd = "cd '" + master.root.Dir() + "' && mkdir -p \"$(dirname " + rel + ")\" && ";
        if (lbr == 0) cmd += "printf 'mended\\n' > " + rel + " && ci -q -t-x -m'x' " + rel + " " + rel + ",v";
        else if (lbr == 1) cmd += "mkdir -p " + rel + ",d && printf 'mended\\n' > " + rel + ",d/1.1";
        else cmd += "mkdir -p " + rel + ",d && printf 'mended\\n' | gzip > " + rel + ",d/1.1.gz";
        ASSERT_EQ(RunShell(cmd), 0) << cmd;
    }
    ASSERT_NO_FATAL_FAILURE(PutRevs(good));
    ASSERT_TRUE(Replayed()) << Logs();
    // The escaping rows are tried again and refused again; only they.
    RunResult on = Pull({"-u", "--batch=8"});
    for (const kit::ClientMessage &msg : on.messages) {
        if (msg.severity < 3) continue;
        EXPECT_NE(msg.Text().find("Archive revision '../../../X'"), std::string::npos) << msg.Text();
    }
    std::set<std::string> left;
    for (const auto &[file, type] : kinds) {
        EXPECT_EQ(Print(file), "mended\n") << file << Logs();
        left.insert(std::string(file) + "#../../../X 3");
    }
    EXPECT_EQ(Transfers(), left);
    EXPECT_EQ(Beside(), before);
    // The operator cancels them.
    for (const auto &[file, type] : kinds) {
        RunResult d = Pull({"-d", "-f", file, "-r", "../../../X"});
        EXPECT_TRUE(d.HasMessage("The file content transfer was cancelled.")) << d.Describe();
    }
    EXPECT_TRUE(Transfers().empty());
}

// Deletion notes whose revisions leave the archive folder delete nothing
// beside the roots, each told in the replica's log, and the pull goes on
// past them: a plain note after them still deletes the replica's copy.
TEST_F(ReplicaArchiveNames, EscapingDeletionNotesDeleteNothing) {
    const std::string copy = replica.root.Path("depot/gone.bin,d/1.1.gz");
    ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + copy + "')\" && echo old | gzip > '" + copy + "'"), 0);
    const struct {
        const char *file, *type, *rev;
    } notes[] = {{"//depot/comp.bin", "binary", "../../../X"},
                 {"//depot/full.bin", "binary+F", "../../../X"},
                 {"//depot/full.bin", "binary+F", ".."}};
    for (const auto &n : notes) ASSERT_NO_FATAL_FAILURE(NoteDeletion(n.file, n.rev, Type(n.type)));
    ASSERT_NO_FATAL_FAILURE(NoteDeletion("//depot/gone.bin", "1.1", Type("binary")));
    ASSERT_NO_FATAL_FAILURE(PutRevs({Rev("//depot/after.bin", Type("binary"), "1.1")}));
    ASSERT_TRUE(Replayed()) << Logs();
    EXPECT_FALSE(std::filesystem::exists(copy)) << Logs();
    EXPECT_EQ(Beside(), before);
    const std::string log = replica.Log();
    for (const auto &n : notes) {
        const std::string told = std::string("Archive revision '") + n.rev + "' of " + n.file + " is not a plain name.";
        EXPECT_NE(log.find(told), std::string::npos) << told << "\n" << Logs();
    }
}

// Depot rows whose maps leave the depot root (absolute, or through ".."):
// the replica's pull and its print of a file there stop with the depot
// form's message, and nothing outside the root is written or read; the
// master's depot mended, the pull goes on.
TEST_F(ReplicaArchiveNames, DepotMapsOutsideTheRootStopThePullUntilMended) {
    const std::string absolute = outer.Path("abs/far/...");
    struct Case {
        const char *name;
        std::string map;
    } cases[] = {{"dot-dot", "../../far/..."}, {"absolute", absolute}, {"dot-dot inside", "far/../../../far/..."}};
    ASSERT_NO_FATAL_FAILURE(PutRevs({Rev("//far/f.txt", Type("binary"), "1.1")}));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(PutDepot("far", k.map.c_str()));
        ASSERT_TRUE(Replayed()) << Logs();
        const std::string message =
            "Map entry '" + k.map + "' must be a relative path under the depot root, without '..' components.";
        RunResult r = Pull({"-R"});
        r = Pull({"-u"});
        EXPECT_TRUE(r.HasMessage(message)) << r.Describe() << Logs();
        const std::string printed = Print("//far/f.txt");
        EXPECT_NE(printed.find(message), std::string::npos) << printed;
        EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
        EXPECT_EQ(Beside(), before);
    }
    ASSERT_EQ(
        RunShell("cd '" + master.root.Dir() + "' && mkdir -p far/f.txt,d && echo mended | gzip > far/f.txt,d/1.1.gz"),
        0);
    ASSERT_NO_FATAL_FAILURE(PutDepot("far", "far/..."));
    ASSERT_TRUE(Replayed()) << Logs();
    Pull({"-R"});
    RunResult on = Pull({"-u"});
    EXPECT_LT(on.WorstSeverity(), 3) << on.Describe() << Logs();
    EXPECT_EQ(Print("//far/f.txt"), "mended\n") << Logs();
    EXPECT_EQ(Beside(), before);
}

}   // namespace
