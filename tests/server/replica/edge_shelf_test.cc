// Promoted shelves across three real q9d on loopback: a commit server and
// two edge servers pulling its journal. A shelf promoted on one edge is
// copied to the commit server (its rows and its archives), which serves
// it to the other edge and to its own clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

using Server = InstallationServer;

struct EdgeShelf : ::testing::Test {
    Server commit, edge1, edge2;
    ScratchDir ws1{"q9ws1"}, ws2{"q9ws2"}, wsc{"q9wsc"};
    int change = 0;
    std::vector<std::string> commitDebug;

    static void Setting(Server &s, const std::string &set) {
        std::string out;
        ASSERT_EQ(
            RunShell(kit::DefaultServerProgram() + " -r " + s.g.root.Dir() + " -c 'set " + s.id + "#" + set + "' 2>&1",
                     &out),
            0)
            << out;
    }
    virtual bool CommitCallsEdge() const { return false; }
    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge1.ServeAs("edge1", "edge-server");
        edge2.ServeAs("edge2", "edge-server");
        for (Server *e : {&edge1, &edge2}) e->CallsAs(commit);
        // Transfer threads of the commit server call edge1 back.
        if (CommitCallsEdge()) commit.CallsAs(edge1);
        for (Server *s : {&commit, &edge1, &edge2}) s->g.PutUser("tester");
        // The commit server says which archives it asks for and purges.
        std::vector<std::string> args = {"-L", commit.g.root.Path("log"), "-v", "rpl=4"};
        for (const std::string &d : commitDebug) args.insert(args.end(), {"-v", d});
        ASSERT_TRUE(commit.proc.Start(commit.g.root.Dir(), args)) << commit.proc.Why();
        for (Server *e : {&edge1, &edge2}) {
            e->TicketFor(commit);
            for (const std::string &set :
                 {"Q9TARGET=" + commit.Address(), std::string("startup.1=pull -i 1"),
                  std::string("db.replication=readonly"), std::string("lbr.replication=readonly")})
                Setting(*e, set);
            // Reads that check an archive's digest first do not fetch it.
            if (e == &edge2) Setting(*e, "lbr.verify.out=0");
            EdgeSettings(*e);
            e->Start();
            if (e == &edge1 && CommitCallsEdge()) commit.TicketFor(edge1);
        }
        auto c1 = edge1.Client();
        ASSERT_TRUE(ClientForm(*c1, "ws1", ws1).HasMessage("Client ws1 saved.")) << Logs();
        c1->End();
        auto c = Edge1();
        c->QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tedge shelf\n");
        RunResult r = c->Run("user-change", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("created.")) << r.AllText() << Logs();
        change = std::stoi(commit.g.Counter("change"));
        for (const char *f : {"a.txt", "b.txt", "c.txt"}) ws1.Write(f, std::string("first ") + f + "\n");
        r = c->Run("user-add", {}, {"-c", std::to_string(change), "a.txt", "b.txt", "c.txt"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        // Binary content is asked for as the edge keeps it, compressed.
        ws1.Write("d.bin", std::string("\x1f\x8b binary\0 bytes", 16));
        // Many chunks and flow-control windows' worth: noise compresses to
        // about its own size.
        std::string noise;
        uint32_t x = 12345;
        for (int i = 0; i < 3 << 20; i++) {
            x = x * 1103515245u + 12345u;
            noise.push_back((char)(x >> 24));
        }
        ws1.Write("e.bin", noise);
        r = c->Run("user-add", {}, {"-c", std::to_string(change), "-t", "binary", "d.bin", "e.bin"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        c->End();
    }
    virtual void EdgeSettings(Server &) {}
    std::string Logs() const { return commit.Log() + edge1.Log() + edge2.Log(); }
    static RunResult ClientForm(TestClient &c, const std::string &name, const ScratchDir &root) {
        c.QueueForm("Client: " + name + "\nRoot: " + root.Dir() + "\nView:\n\t//depot/... //" + name + "/...\n");
        return c.Run("user-client", {}, {"-i"});
    }
    std::unique_ptr<TestClient> Edge1() {
        auto c = edge1.Client("ws1");
        c->SetWorkspace(ws1.Dir());
        return c;
    }
    RunResult Shelve(std::vector<std::string> args) {
        auto c = Edge1();
        args.insert(args.begin(), {"-c", std::to_string(change)});
        RunResult r = c->Run("user-shelve", {}, args);
        c->End();
        return r;
    }
    std::string N() const { return std::to_string(change); }
    // The shelved archive of a text file (kept whole and compressed).
    std::string ArchivePath(const Server &s, const std::string &file) const {
        return s.g.root.Path("depot/" + file + ",d/1." + N() + ".gz");
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    // The shelf's opened-file and revision rows, as a dump shows them.
    std::string ShelfRows(const Server &s) const {
        std::string out;
        for (const DmrWorking &w : s.Rows<DmrWorking>(TBL_WORKINGX)) {
            StrBuf words;
            GetSchemas().working->ExportFields(&w, words);
            out += std::string("workingx ") + words.Text() + "\n";
        }
        for (const DmrRev &r : s.Rows<DmrRev>(TBL_REVSH)) {
            StrBuf words;
            GetSchemas().rev->ExportFields(&r, words);
            out += std::string("revsh ") + words.Text() + "\n";
        }
        return out;
    }
    int Status(const Server &s) const {
        for (const DmrChange &ch : s.Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == change) return ch.CHstatus;
        return -1;
    }
    // How often the commit server's log says this since the mark.
    static int Count(const std::string &log, size_t from, const std::string &what) {
        int n = 0;
        for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    }
    // Waits (bounded) until the edge applied the commit server's journal.
    bool CaughtUp(const Server &edge) {
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(commit.g.root.Path("journal").c_str(), &st) == 0 &&
                edge.g.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n")
                return true;
            usleep(10000);
        }
        return false;
    }
};

constexpr int CH_SHELVED = 0x02, CH_PROMOTED = 0x10;

// Promoted at shelve time, the shelf's rows and archives are the commit
// server's too; a re-shelve moves only the changed file, and a file taken
// out of the shelf loses its archive there.
TEST_F(EdgeShelf, PromotionCopiesTheShelfToTheCommitServer) {
    RunResult r = Shelve({"-p"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    EXPECT_EQ(Status(commit) & (CH_SHELVED | CH_PROMOTED), CH_SHELVED | CH_PROMOTED) << Logs();
    EXPECT_EQ(ShelfRows(commit), ShelfRows(edge1)) << Logs();
    EXPECT_NE(ShelfRows(commit), "");
    for (const char *f : {"a.txt", "b.txt", "c.txt", "d.bin", "e.bin"}) {
        ASSERT_TRUE(Exists(ArchivePath(commit, f))) << f << Logs();
        EXPECT_EQ(ShellOutput("cmp " + ArchivePath(commit, f) + " " + ArchivePath(edge1, f) + " && echo same"),
                  "same\n")
            << f;
    }

    ws1.Write("b.txt", "second b.txt\n");
    size_t mark = commit.Log().size();
    r = Shelve({"-p", "-r"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    std::string log = commit.Log();
    EXPECT_EQ(Count(log, mark, "Fetch file "), 1) << log.substr(mark);
    EXPECT_EQ(Count(log, mark, "Fetch file //depot/b.txt"), 1) << log.substr(mark);
    EXPECT_EQ(ShellOutput("zcat " + ArchivePath(commit, "b.txt")), "second b.txt\n");

    mark = commit.Log().size();
    r = Shelve({"-d", "c.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    log = commit.Log();
    EXPECT_EQ(Count(log, mark, "Fetch file "), 0) << log.substr(mark);
    EXPECT_FALSE(Exists(ArchivePath(commit, "c.txt")));
    EXPECT_TRUE(Exists(ArchivePath(commit, "a.txt")));
    // The commit server deletes a command's archives after its release,
    // so the note may follow the answer by a moment.
    const std::string note = "@dl@ @//depot/c.txt@ @1." + N() + "@";
    bool noted = false;
    for (int i = 0; i < 1000 && !(noted = commit.g.Journal().find(note) != std::string::npos); i++) usleep(10000);
    EXPECT_TRUE(noted) << note;
    EXPECT_EQ(ShelfRows(commit), ShelfRows(edge1));

    // Deleted on the edge, the shelf goes from the commit server too.
    r = Shelve({"-d"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    EXPECT_EQ(ShelfRows(commit), "") << Logs();
    for (const char *f : {"a.txt", "b.txt", "d.bin"}) EXPECT_FALSE(Exists(ArchivePath(commit, f))) << f;
}

// A shelf promoted from one edge is read on the other and on the commit
// server; a stale local copy on the other edge is replaced.
TEST_F(EdgeShelf, PromotedShelfIsReadElsewhere) {
    ASSERT_TRUE(Shelve({"-p"}).HasMessage("files shelved.")) << Logs();
    ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    auto c2 = edge2.Client();
    ASSERT_TRUE(ClientForm(*c2, "ws2", ws2).HasMessage("saved.")) << Logs();
    RunResult r = c2->Run("user-describe", {}, {"-s", "-S", N()});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 add")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("//depot/c.txt#1 add")) << r.AllText();

    // A copy here whose content is not the shelf's goes before the read.
    const std::string stale = ArchivePath(edge2, "a.txt");
    ASSERT_EQ(RunShell("mkdir -p $(dirname " + stale + ") && echo stale | gzip > " + stale), 0);
    r = c2->Run("user-print", {}, {"-q", "//depot/a.txt@=" + N()});
    EXPECT_EQ(r.texts, std::vector<std::string>{"first a.txt\n"}) << r.Describe() << edge2.Log();
    EXPECT_EQ(ShellOutput("zcat " + stale), "first a.txt\n");
    c2->End();

    // The commit server's own client unshelves it from its copy.
    auto cc = commit.Client();
    ASSERT_TRUE(ClientForm(*cc, "wsc", wsc).HasMessage("saved.")) << Logs();
    cc->End();
    cc = commit.Client("wsc");
    cc->SetWorkspace(wsc.Dir());
    r = cc->Run("user-unshelve", {}, {"-s", N()});
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    cc->End();
    for (const char *f : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(wsc.Read(f), std::string("first ") + f + "\n");
    for (const char *f : {"d.bin", "e.bin"}) EXPECT_TRUE(wsc.Read(f) == ws1.Read(f)) << f;
}

// An archive the edge cannot read fails the promotion: the commit server
// keeps no copy, the change is not promoted, and the edge's own shelf
// stays as it was.
TEST_F(EdgeShelf, FailedPromotionLeavesNoCopy) {
    ASSERT_TRUE(Shelve({}).HasMessage("files shelved.")) << Logs();
    const std::string before = ShelfRows(edge1);
    ASSERT_EQ(unlink(ArchivePath(edge1, "b.txt").c_str()), 0);
    RunResult r = Shelve({"-p"});
    EXPECT_TRUE(r.HasMessage("Some file(s) could not be transferred from client.")) << r.AllText() << Logs();
    EXPECT_EQ(ShelfRows(commit), "");
    for (const char *f : {"a.txt", "b.txt", "c.txt", "d.bin"}) EXPECT_FALSE(Exists(ArchivePath(commit, f))) << f;
    EXPECT_EQ(Status(commit) & CH_PROMOTED, 0);
    EXPECT_EQ(Status(edge1) & CH_PROMOTED, 0);
    EXPECT_EQ(ShelfRows(edge1), before);
}

// A shelf read on another edge drops that edge's copy of a shelved file's
// own archive whose content is not the shelf's, and never its copy of a
// submitted revision's archive that a row of the shelf names (a lazy
// copy's source), whatever digest the row carries.
TEST_F(EdgeShelf, AShelfReadElsewhereDropsOnlyTheShelfsOwnStaleCopies) {
    ASSERT_TRUE(Shelve({"-p"}).HasMessage("files shelved.")) << Logs();
    auto c = Edge1();
    RunResult r = c->Run("user-revert", {}, {"-k", "//..."});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    r = c->Run("user-submit", {}, {"-e", N()});
    ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText() << Logs();
    std::string submittedRev;
    for (const DmrRev &rev : commit.Rows<DmrRev>(TBL_REV))
        if (std::string(rev.REdfile.Text()) == "//depot/a.txt") submittedRev = rev.REarev.Text();
    ASSERT_FALSE(submittedRev.empty()) << Logs();
    // A second change: a branch of the submitted a.txt (a lazy copy of its
    // archive) and a new file of its own.
    c->QueueForm("Change: new\nClient: ws1\nUser: tester\nStatus: new\nDescription:\n\tsecond\n");
    ASSERT_TRUE(c->Run("user-change", {}, {"-i"}).HasMessage("created.")) << Logs();
    const std::string second = commit.g.Counter("change");
    r = c->Run("user-integrate", {}, {"-c", second, "//depot/a.txt", "//depot/z.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    ws1.Write("y.txt", "own y.txt\n");
    r = c->Run("user-add", {}, {"-c", second, "y.txt"});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    r = c->Run("user-shelve", {}, {"-p", "-c", second});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    c->End();
    bool lazy = false;
    for (const DmrRev &rev : commit.Rows<DmrRev>(TBL_REVSH))
        lazy |= std::string(rev.REdfile.Text()) == "//depot/z.txt" && (rev.REalazy & 1) &&
                std::string(rev.REafile.Text()) == "//depot/a.txt" && rev.REarev.Text() == submittedRev;
    ASSERT_TRUE(lazy) << ShelfRows(commit);

    ASSERT_TRUE(CaughtUp(edge2)) << Logs();
    auto c2 = edge2.Client();
    ASSERT_TRUE(ClientForm(*c2, "ws2", ws2).HasMessage("saved.")) << Logs();
    r = c2->Run("user-print", {}, {"-q", "//depot/a.txt"});
    ASSERT_EQ(r.texts, std::vector<std::string>{"first a.txt\n"}) << r.Describe() << edge2.Log();
    // This edge's copy of the submitted revision differs from what the
    // shelf's row says of it; its copy of the shelf's own y.txt is stale.
    const std::string submitted = edge2.g.root.Path("depot/a.txt,v");
    const std::string own = edge2.g.root.Path("depot/y.txt,d/1." + second + ".gz");
    const std::string co = "co -q -p" + submittedRev + " '" + submitted + "' 2>&1";
    ASSERT_EQ(RunShell("sed -i 's/first a.txt/other a.txt/' '" + submitted + "'"), 0);
    ASSERT_EQ(ShellOutput(co), "other a.txt\n");
    ASSERT_EQ(RunShell("mkdir -p $(dirname " + own + ") && echo stale | gzip > " + own), 0);
    r = c2->Run("user-describe", {}, {"-s", "-S", second});
    EXPECT_TRUE(r.HasMessage("//depot/z.txt#1 branch")) << r.AllText() << Logs();
    EXPECT_EQ(ShellOutput(co), "other a.txt\n") << "the copy of a submitted revision was dropped";
    EXPECT_FALSE(Exists(own)) << "the shelf's own stale copy was kept";
    r = c2->Run("user-print", {}, {"-q", "//depot/y.txt@=" + second});
    EXPECT_EQ(r.texts, std::vector<std::string>{"own y.txt\n"}) << r.Describe() << edge2.Log();
    c2->End();
}

// A promoted shelf is on the commit server already: submitting it from
// the edge moves no archive, and both servers know the change submitted.
TEST_F(EdgeShelf, SubmitOfAPromotedShelfMovesNoArchive) {
    ASSERT_TRUE(Shelve({"-p"}).HasMessage("files shelved.")) << Logs();
    auto c = Edge1();
    RunResult r = c->Run("user-revert", {}, {"-k", "//..."});
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
    const size_t mark = commit.Log().size();
    r = c->Run("user-submit", {}, {"-e", N()});
    c->End();
    ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText() << Logs();
    const std::string log = commit.Log();
    EXPECT_EQ(Count(log, mark, "Fetch file "), 0) << log.substr(mark);
    // The submitted change may be renumbered: it is the commit server's
    // one submitted change.
    int submitted = 0;
    for (const DmrChange &ch : commit.Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHstatus & 1) submitted = ch.CHchange;
    ASSERT_NE(submitted, 0) << Logs();
    ASSERT_TRUE(CaughtUp(edge1)) << Logs();
    for (Server *s : {&commit, &edge1}) {
        auto d = s->Client();
        RunResult desc = d->Run("user-describe", {}, {"-s", std::to_string(submitted)});
        d->End();
        EXPECT_TRUE(desc.HasMessage("//depot/a.txt#1 add")) << desc.AllText() << Logs();
        EXPECT_TRUE(desc.HasMessage("//depot/e.bin#1 add")) << desc.AllText();
    }
    auto print = commit.Client();
    r = print->Run("user-print", {}, {"-q", "//depot/b.txt"});
    print->End();
    EXPECT_EQ(r.texts, std::vector<std::string>{"first b.txt\n"}) << r.Describe() << Logs();
}

// An edge whose archives are the commit server's (here its depot is the
// commit server's directory): promotion copies the rows and moves no
// archive, and the commit server reads the shelf from the shared files.
struct EdgeShelfShared : EdgeShelf {
    void EdgeSettings(Server &e) override {
        if (&e != &edge1) return;
        Setting(e, "lbr.replication=shared");
        ASSERT_EQ(RunShell("mkdir -p " + commit.g.root.Path("depot")), 0);
        ASSERT_EQ(symlink(commit.g.root.Path("depot").c_str(), e.g.root.Path("depot").c_str()), 0);
    }
};

TEST_F(EdgeShelfShared, PromotionMovesNoArchive) {
    const size_t mark = commit.Log().size();
    RunResult r = Shelve({"-p"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    EXPECT_EQ(Status(commit) & (CH_SHELVED | CH_PROMOTED), CH_SHELVED | CH_PROMOTED) << Logs();
    EXPECT_EQ(ShelfRows(commit), ShelfRows(edge1)) << Logs();
    const std::string log = commit.Log().substr(mark);
    EXPECT_EQ(Count(log, 0, "Fetch file "), 0) << log;
    EXPECT_EQ(Count(log, 0, "Purge file "), 0) << log;
    auto cc = commit.Client();
    for (const char *f : {"a.txt", "b.txt", "c.txt"}) {
        r = cc->Run("user-print", {}, {"-q", std::string("//depot/") + f + "@=" + N()});
        EXPECT_EQ(r.texts, std::vector<std::string>{std::string("first ") + f + "\n"}) << f << r.Describe();
    }
}

// Promotion in parallel: the edge shelves through transmit connections and
// names itself (the ExternalAddress of its spec) as where the commit
// server's own transfer threads pull the shelf's archives from.
struct EdgeShelfParallel : EdgeShelf {
    std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.bin", "e.bin"};

    void EdgeSettings(Server &e) override {
        if (&e == &edge1) Setting(e, "net.parallel.max=4");
    }
    bool CommitCallsEdge() const override { return true; }
    void SetUp() override {
        // The requests the transfer threads make.
        commitDebug = {"rpc=3"};
        EdgeShelf::SetUp();
        if (HasFatalFailure()) return;
        SetAddress(edge1.Address());
        if (HasFatalFailure()) return;
        std::vector<std::string> args = {"-c", N()};
        for (int i = 0; i < 25; i++) {
            const std::string name = "p" + std::to_string(i) + ".txt";
            ws1.Write(name, "parallel " + name + "\n" + std::string(100 * i, 'x') + "\n");
            args.push_back(name);
            files.push_back(name);
        }
        auto e = Edge1();
        RunResult r = e->Run("user-add", {}, args);
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        e->End();
    }
    // The edge's spec names its address; made on the commit server, pulled
    // by the edge.
    void SetAddress(const std::string &address) {
        auto c = commit.Client();
        c->QueueForm("ServerID: edge1\nType: server\nServices: edge-server\nUser: " + ServiceUserOf("edge1") +
                     "\nExternalAddress: " + address + "\nDescription:\n\tedge one\n");
        RunResult r = c->Run("user-server", {}, {"-i"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.AllText() << Logs();
        c->End();
        ASSERT_TRUE(CaughtUp(edge1)) << Logs();
    }
    RunResult ShelveParallel(std::vector<std::string> args) {
        args.insert(args.end(), {"--parallel", "threads=2,min=2"});
        return Shelve(args);
    }
    // The commit server's transfer rows of the change.
    std::vector<LbrStatusEntry> TransferRows() const {
        const StrRef dir(commit.g.root.Dir().c_str());
        LbrStatus status(0, &dir);
        std::vector<LbrStatusEntry> out;
        Error e;
        for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry())
            if (row.change == change) out.push_back(row);
        return out;
    }
};

TEST_F(EdgeShelfParallel, ThreadsPullEveryArchiveOfThePromotion) {
    const size_t mark = commit.Log().size();
    RunResult r = ShelveParallel({"-p"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    EXPECT_EQ(Status(commit) & (CH_SHELVED | CH_PROMOTED), CH_SHELVED | CH_PROMOTED) << Logs();
    EXPECT_EQ(ShelfRows(commit), ShelfRows(edge1)) << Logs();
    const std::string log = commit.Log().substr(mark);
    EXPECT_EQ(Count(log, 0, "Fetch file "), 30) << log;
    for (const std::string &f : files) {
        ASSERT_TRUE(Exists(ArchivePath(commit, f))) << f << log;
        EXPECT_EQ(ShellOutput("cmp " + ArchivePath(commit, f) + " " + ArchivePath(edge1, f) + " && echo same"),
                  "same\n")
            << f;
    }
    EXPECT_TRUE(TransferRows().empty());
    // 30 files, 2 threads: batches of 5, so six batched requests go to the
    // edge and no single one.
    EXPECT_EQ(Count(log, 0, "invoking rmt-FileFetchMulti "), 6) << log;
    EXPECT_EQ(Count(log, 0, "invoking rmt-FileFetch "), 0) << log;

    // The commit server's clients read the shelf from its own copy.
    auto cc = commit.Client();
    for (const std::string &f : files) {
        if (f.find(".txt") == std::string::npos) continue;
        r = cc->Run("user-print", {}, {"-q", "//depot/" + f + "@=" + N()});
        std::string got;
        for (const std::string &t : r.texts) got += t;
        EXPECT_EQ(got, ws1.Read(f)) << f << r.Describe();
    }
}

// Transfers that fail fail the parallel promotion as the sequential one
// does: here the edge's address in its spec is one where nothing answers.
// The commit server keeps no copy and no transfer rows, the change is not
// promoted, and the edge's own shelf stays as it was.
TEST_F(EdgeShelfParallel, FailedTransfersLeaveNoCopy) {
    kit::ClosedPort closed;
    SetAddress("127.0.0.1:" + std::to_string(closed.Port()));
    if (HasFatalFailure()) return;
    const size_t mark = commit.Log().size();
    RunResult r = ShelveParallel({"-p"});
    EXPECT_TRUE(r.HasMessage("Some file(s) could not be transferred from client.")) << r.AllText() << Logs();
    const std::string log = commit.Log().substr(mark);
    EXPECT_EQ(Count(log, 0, "invoking rmt-FileFetch"), 0) << log;
    // Each thread's row is reaped and reported.
    for (const std::string &f : files)
        EXPECT_TRUE(r.HasMessage("Transfer of librarian file '//depot/" + f + "' failed.")) << f << r.AllText();
    EXPECT_EQ(ShelfRows(commit), "");
    for (const std::string &f : files) EXPECT_FALSE(Exists(ArchivePath(commit, f))) << f;
    EXPECT_TRUE(TransferRows().empty());
    EXPECT_EQ(Status(commit) & CH_PROMOTED, 0);
    EXPECT_EQ(Status(edge1) & CH_PROMOTED, 0);
    EXPECT_NE(ShelfRows(edge1), "");
    for (const std::string &f : files) EXPECT_TRUE(Exists(ArchivePath(edge1, f))) << f;

    // Reachable again, the same promotion goes through.
    SetAddress(edge1.Address());
    if (HasFatalFailure()) return;
    r = ShelveParallel({"-p", "-f"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText() << Logs();
    EXPECT_EQ(ShelfRows(commit), ShelfRows(edge1));
    for (const std::string &f : files) EXPECT_TRUE(Exists(ArchivePath(commit, f))) << f;
}

}   // namespace
