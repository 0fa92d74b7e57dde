// The commit server's side of an edge server's shelf, through a real q9d
// with the test client playing the edge: "rmt-LockShelf" and
// "rmt-PropagateShelf" from the edge, then the commit server's callbacks
// on the same connection ("rpl-SendShelf" answered with the shelf's rows
// as journal text, "rmt-FileFetch" with "rpl-ShelfOpen", "rpl-ShelfWrite"
// and "rpl-ShelfClose"), and "rmt-TouchShelf".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/journal.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

constexpr int Change = 5;
constexpr int CH_SHELVED = 0x02, CH_PROMOTED = 0x10;

// One file of the edge's shelf.
struct ShelfFile {
    std::string name;      // under //depot/
    std::string type;      // its file type
    int storage;           // the archive's storage bits
    std::string content;   // what the edge's archive holds
};

int Type(const std::string &text) {
    int t = 0;
    Error e;
    DmvFileType::Parse(t, StrRef(text.c_str()), &e);
    return t;
}

DmrWorking Working(const ShelfFile &f, int change = Change) {
    DmrWorking w = kit::WorkingRow(("//" + std::to_string(change) + "/depot/" + f.name).c_str(),
                                   ("//depot/" + f.name).c_str(), "ws1", "tester", 1, ActEdit, change);
    w.WOtype = Type(f.type);
    return w;
}

DmrRev Revision(const ShelfFile &f, int change = Change) {
    DmrRev r;
    DmrRev::SetFromWorking(r, Working(f, change));
    r.REafile = ("//depot/" + f.name).c_str();
    MakeLbrRev(r.REarev, change);
    r.REatype = (Type(f.type) & ~0xf) | f.storage;
    MD5 md5;
    md5.Update(f.content.data(), (int)f.content.size());
    md5.Final(r.REdigest);
    r.REsize = (int64_t)f.content.size();
    return r;
}

// The shelf's rows as an edge's shelf sender writes them; extra rows
// (of other changes or tables) go after them.
std::string ShelfText(const std::vector<ShelfFile> &files, const std::vector<std::string> &jobs = {},
                      const std::function<void(DbJournalStrBufNoMX &)> &extra = nullptr) {
    DbJournalStrBufNoMX j;
    Error e;
    auto add = [&](int table, const void *row) {
        const DbTableDesc &d = GetTableList()[table];
        j.WriteRecord(StrRef((std::string("db.") + d.name).c_str()), *d.layout, JNL_PV, row, &e);
    };
    for (const ShelfFile &f : files) {
        DmrWorking w = Working(f);
        add(TBL_WORKINGX, &w);
        DmrRev r = Revision(f);
        add(TBL_REVSH, &r);
    }
    for (const std::string &job : jobs) {
        DmrFix fx;
        fx.FXjob = job.c_str();
        fx.FXchange = Change;
        fx.FXclient = "ws1";
        fx.FXuser = "tester";
        fx.FXstatus = "closed";
        add(TBL_FIXREV, &fx);
        add(TBL_FIX, &fx);
    }
    if (extra) extra(j);
    StrBuf text;
    j.GetText(text, &e);
    return e.Test() ? "" : text.Text();
}

struct RmtShelfTest : FormServer {
    static constexpr const char *External = "127.0.0.1:7011";

    void Configure() override {
        ServeAs("commit", "commit-server");
        // The edges' service users (e1's spec below names its address too).
        PutServiceUser(root.Dir(), "", "e1", "edge-server");
        DmrServer edge;
        edge.SVid = "e1";
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("edge-server"), &e);
        edge.SVservices = mask;
        edge.SVexternalAddress = External;
        edge.SVuser = ServiceUserOf("e1").c_str();
        PutRow(TBL_SERVER, &edge);
        PutServiceUser(root.Dir(), "", "e2", "edge-server");
        PutServiceUser(root.Dir(), "", "e9", "edge-server");
        // "mine" is bound to no server: a workspace of this server's users.
        for (auto [name, server] : {std::pair{"ws1", "e1"}, std::pair{"ws9", "e9"}, std::pair{"mine", ""}}) {
            const DmrDomain d = kit::WorkspaceRow(name, {.owner = "tester", .root = "/tmp/ws", .serverId = server});
            PutRow(TBL_DOMAIN, &d);
        }
        for (auto [n, client] : {std::pair{Change, "ws1"}, std::pair{9, "ws9"}, std::pair{11, "mine"}}) {
            DmrChange ch;
            ch.CHchange = ch.CHkey = n;
            ch.CHclient = client;
            ch.CHuser = "tester";
            ch.CHdate = ch.CHaccess = 1700000000;
            ch.CHstatus = CH_SHELVED | CH_PROMOTED;
            ch.CHdesc = "edge shelf";
            PutRow(TBL_CHANGE, &ch);
            PutRow(TBL_CHANGEX, &ch);
            DmrDesc d;
            d.DEkey = n;
            d.DEdesc = "edge shelf\n";
            PutRow(TBL_DESC, &d);
        }
    }

    // The edge's side of one promotion: the shelf text it sends, and its
    // archives by file name. fetches counts the archives asked for.
    struct Edge {
        std::string text;
        std::map<std::string, std::string> archives;   // lbrFile -> content
        int fetches = 0;
        // Instead of the archive asked for, open this one.
        std::string openInstead;
        // Close this file without "commit" (a failed read on the edge).
        std::string failing;
    };

    // The edge's answers on its connection: the shelf's text and archives.
    static void Answers(TestClient &ec, Edge &edge) {
        ec.SetHandler("rpl-SendShelf", [&edge](TestClient &peer, const WireMsg &m) {
            return peer.Send(Val(m, "confirm"), {{"data", edge.text}});
        });
        ec.SetHandler("rmt-FileFetch", [&edge](TestClient &peer, const WireMsg &m) {
            edge.fetches++;
            const std::string file = Val(m, "lbrFile");
            std::string opened = file, rev = Val(m, "lbrRev");
            if (!edge.openInstead.empty()) opened = edge.openInstead;
            bool ok = peer.Send(Val(m, "open"), {{"lbrFile", opened}, {"lbrRev", rev}, {"lbrType", Val(m, "lbrType")}});
            ok = ok && peer.Send(Val(m, "confirm"), {{"data", edge.archives[file]}});
            WireVars save;
            if (file != edge.failing) save.emplace_back("commit", "");
            return ok && peer.Send(Val(m, "save"), save);
        });
    }

    RunResult Promote(Edge &edge, WireVars more = {}, const char *from = "e1") {
        TestClient ec;
        EXPECT_TRUE(Spawn(ec));
        CallAsServer(ec, from);
        Answers(ec, edge);
        RunResult lock = ec.Run("rmt-LockShelf", {{"change", std::to_string(Change)}});
        EXPECT_LT(lock.WorstSeverity(), 3) << lock.Describe();
        more.emplace_back("change", std::to_string(Change));
        RunResult r = ec.Run("rmt-PropagateShelf", more);
        ec.End();
        return r;
    }

    // A call from edge e1 with positional arguments; asked counts the
    // shelf texts asked of the edge (each answered empty).
    RunResult FromEdge(const char *func, const WireVars &vars, const std::vector<std::string> &args, int &asked) {
        TestClient ec;
        EXPECT_TRUE(Spawn(ec));
        CallAsServer(ec, "e1");
        ec.SetHandler("rpl-SendShelf", [&asked](TestClient &peer, const WireMsg &m) {
            asked++;
            return peer.Send(Val(m, "confirm"), {{"data", ""}});
        });
        RunResult r = ec.Run(func, vars, args);
        ec.End();
        return r;
    }

    std::string Archive(const std::string &name, int storage) {
        const std::string base = root.Path("depot/" + name);
        if ((storage & 0xf) == 0)
            return ShellOutput("co -q -p1." + std::to_string(Change) + " " + base + ",v 2>/dev/null");
        if ((storage & 0xf) == 3)
            return ShellOutput("zcat " + base + ",d/1." + std::to_string(Change) + ".gz 2>/dev/null");
        return ShellOutput("cat " + base + ",d/1." + std::to_string(Change) + " 2>/dev/null");
    }
    // The archive files of a depot file (an RCS file holds a revision
    // only while it names it).
    std::string ArchiveFiles(const std::string &name) {
        return ShellOutput("find " + root.Path("depot") + " -type f -path '*/" + name + "*' 2>/dev/null");
    }
    bool ArchiveExists(const std::string &name) { return !ArchiveFiles(name).empty(); }
    std::set<std::string> ShelvedFiles() {
        std::set<std::string> out;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) out.insert(w.WOcfile.Text());
        return out;
    }
    std::set<std::string> ShelvedRevs() {
        std::set<std::string> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSH)) {
            StrBuf hex;
            DmvDigest::FmtHex(r.REdigest, hex);
            out.insert(std::string(r.REdfile.Text()) + "@" + std::to_string(r.REchange) + " " + r.REarev.Text() + " " +
                       hex.Text());
        }
        return out;
    }
    int Status(int change) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == change) return ch.CHstatus;
        return -1;
    }
    std::vector<std::string> Jobs() {
        std::vector<std::string> out;
        for (const DmrFix &f : Rows<DmrFix>(TBL_FIXREV))
            if (f.FXchange == Change) out.push_back(f.FXjob.Text());
        return out;
    }
    std::string Journal() { return root.Read("journal"); }
};

const ShelfFile A{"a.txt", "text", 3, "alpha\nlines\n"};
const ShelfFile B{"b.bin", "binary+F", 1, std::string("\x01\x02\x00\x03 bytes", 10)};
const ShelfFile C{"c.txt", "text", 0, "rcs kept\n"};

RmtShelfTest::Edge EdgeWith(const std::vector<ShelfFile> &files, const std::vector<std::string> &jobs = {}) {
    RmtShelfTest::Edge e;
    e.text = ShelfText(files, jobs);
    for (const ShelfFile &f : files) e.archives["//depot/" + f.name] = f.content;
    return e;
}

}   // namespace

// The edge's rows and archives arrive here; a second promotion moves
// only what changed and purges what the shelf no longer holds.
TEST_F(RmtShelfTest, PromotionCopiesRowsAndOnlyChangedArchives) {
    Edge first = EdgeWith({A, B, C}, {"job1"});
    RunResult r = Promote(first);
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe() << root.Read("log");
    EXPECT_EQ(first.fetches, 3);
    std::set<std::string> sent;
    for (const ShelfFile &f : {A, B, C}) {
        DmrWorking w = Working(f);
        sent.insert(w.WOcfile.Text());
        EXPECT_EQ(Archive(f.name, f.storage), f.content) << f.name;
    }
    EXPECT_EQ(ShelvedFiles(), sent);
    EXPECT_EQ(ShelvedRevs().size(), 3u);
    EXPECT_EQ(Jobs(), std::vector<std::string>{"job1"});
    EXPECT_EQ(Status(Change), CH_SHELVED | CH_PROMOTED);

    // b changes, c leaves the shelf, a stays as it was.
    ShelfFile b2 = B;
    b2.content = "new binary";
    Edge second = EdgeWith({A, b2}, {"job2"});
    r = Promote(second);
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe() << root.Read("log");
    EXPECT_EQ(second.fetches, 1);
    EXPECT_EQ(Archive("a.txt", 3), A.content);
    EXPECT_EQ(Archive("b.bin", 1), b2.content);
    EXPECT_FALSE(ArchiveExists("c.txt"));
    EXPECT_NE(Journal().find("@dl@ @//depot/c.txt@ @1.5@"), std::string::npos) << Journal();
    EXPECT_NE(Journal().find("@propagate-shelf@"), std::string::npos);
    EXPECT_EQ(ShelvedFiles(), (std::set<std::string>{"//5/depot/a.txt", "//5/depot/b.bin"}));
    EXPECT_EQ(Jobs(), std::vector<std::string>{"job2"});
}

// Whatever the edge fails to send leaves this server without a copy of
// the shelf: no rows, no archives of this call, no promoted mark.
TEST_F(RmtShelfTest, FailedTransferDiscardsTheCopy) {
    struct Case {
        const char *name;
        std::string failing, openInstead;
        const char *message;
    } cases[] = {
        {"not committed", "//depot/b.bin", "", "Some file(s) could not be transferred from client."},
        {"archive not asked for", "", "//depot/other.txt", "Archive //depot/other.txt 1.5"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Edge good = EdgeWith({A});
        ASSERT_LT(Promote(good).WorstSeverity(), 3);
        Edge edge = EdgeWith({A, B, C});
        edge.failing = k.failing;
        edge.openInstead = k.openInstead;
        RunResult r = Promote(edge);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        EXPECT_TRUE(ShelvedFiles().empty());
        EXPECT_TRUE(ShelvedRevs().empty());
        EXPECT_EQ(Status(Change), CH_SHELVED);
        for (const char *f : {"a.txt", "b.bin", "c.txt", "other.txt"})
            EXPECT_FALSE(ArchiveExists(f)) << ArchiveFiles(f);
        // Promoted again for the next case.
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetChangeShelved(Change, 0, 1, &e);
        });
    }
}

// "delete" purges the copy; "sharedCache" writes the rows and leaves fix
// rows and archives alone.
TEST_F(RmtShelfTest, DeleteAndSharedCache) {
    Edge first = EdgeWith({A, C}, {"job1"});
    ASSERT_LT(Promote(first).WorstSeverity(), 3);
    Edge gone = EdgeWith({});
    RunResult r = Promote(gone, {{"delete", std::to_string(Change)}});
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(r.Count("rpl-SendShelf"), 0) << r.Describe();
    EXPECT_TRUE(ShelvedFiles().empty());
    for (const char *f : {"a.txt", "c.txt"}) EXPECT_FALSE(ArchiveExists(f)) << ArchiveFiles(f);

    Edge again = EdgeWith({A}, {"job1"});
    ASSERT_LT(Promote(again).WorstSeverity(), 3);
    Edge shared = EdgeWith({A, B}, {"job2"});
    r = Promote(shared, {{"sharedCache", ""}});
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(shared.fetches, 0);
    EXPECT_EQ(ShelvedFiles(), (std::set<std::string>{"//5/depot/a.txt", "//5/depot/b.bin"}));
    EXPECT_EQ(Jobs(), std::vector<std::string>{"job1"});
    EXPECT_EQ(Archive("a.txt", 3), A.content);
    EXPECT_FALSE(ArchiveExists("b.bin"));
}

// What the edge sends beyond its own shelf is not written: rows of
// another change, of other tables, a parallel target that is not the
// edge, and a shelf of a workspace of another server.
TEST_F(RmtShelfTest, OnlyTheCallersShelfIsWritten) {
    Edge edge = EdgeWith({A});
    edge.text = ShelfText({A}, {}, [](DbJournalStrBufNoMX &j) {
        Error e;
        DmrWorking other = Working(B, 9);
        j.WriteRecord(StrRef("db.workingx"), *GetSchemas().working, JNL_PV, &other, &e);
        // A revision of the change without its opened file.
        DmrRev alone = Revision(C);
        j.WriteRecord(StrRef("db.revsh"), *GetSchemas().rev, JNL_PV, &alone, &e);
        DmrProtect p;
        p.PRuser = "intruder";
        p.PRhost = "*";
        p.PRdfile = "//...";
        p.PRperm = 255;
        j.WriteRecord(StrRef("db.protect"), *GetSchemas().protect, JNL_PV, &p, &e);
    });
    edge.archives["//depot/c.txt"] = C.content;
    RunResult r = Promote(edge);
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(ShelvedFiles(), std::set<std::string>{"//5/depot/a.txt"});
    EXPECT_EQ(ShelvedRevs().size(), 1u);
    EXPECT_EQ(edge.fetches, 1);
    EXPECT_FALSE(ArchiveExists("c.txt"));
    EXPECT_TRUE(Rows<DmrProtect>(TBL_PROTECT).empty());

    Edge elsewhere = EdgeWith({A, B});
    r = Promote(elsewhere, {{"parallelTarget", "127.0.0.1:1"}, {"peer", "2"}});
    EXPECT_TRUE(r.HasMessage("not '127.0.0.1:1'")) << r.Describe();
    EXPECT_EQ(elsewhere.fetches, 0);
    EXPECT_EQ(r.Count("rpl-SendShelf"), 0);
    EXPECT_EQ(ShelvedFiles(), std::set<std::string>{"//5/depot/a.txt"});

    TestClient ec;
    ASSERT_TRUE(Spawn(ec));
    CallAsServer(ec, "e1");
    r = ec.Run("rmt-LockShelf", {{"change", "9"}});
    EXPECT_TRUE(r.HasMessage("Change 9 is not a shelf of the calling server.")) << r.Describe();
    ec.End();
}

// A shelf of a workspace bound to no server is one of this server's own
// users: no edge locks it, replaces or drops this server's rows of it, or
// submits it. Nothing is asked of the edge and the rows stay.
TEST_F(RmtShelfTest, AShelfOfAWorkspaceBoundToNoServerIsNoEdges) {
    DmrWorking w = Working(A, 11);
    w.WOclient = "mine";
    PutRow(TBL_WORKINGX, &w);
    DmrRev rev = Revision(A, 11);
    PutRow(TBL_REVSH, &rev);
    const std::set<std::string> files = ShelvedFiles(), revs = ShelvedRevs();
    const struct {
        const char *func;
        WireVars more;
    } calls[] = {
        {"rmt-LockShelf", {}},
        {"rmt-PropagateShelf", {}},
        {"rmt-PropagateShelf", {{"delete", "11"}}},
        {"rmt-SubmitShelf", {{"edgePending", ""}}},
        {"rmt-SubmitShelf", {{"isPromoted", ""}}},
    };
    for (const auto &k : calls) {
        SCOPED_TRACE(k.func + (k.more.empty() ? std::string() : " " + k.more[0].first));
        WireVars vars = k.more;
        vars.emplace_back("change", "11");
        int asked = 0;
        RunResult r = FromEdge(k.func, vars, {"-e", "11"}, asked);
        EXPECT_TRUE(r.HasMessage("Change 11 is not a shelf of the calling server.")) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(ShelvedFiles(), files);
        EXPECT_EQ(ShelvedRevs(), revs);
        EXPECT_EQ(Status(11), CH_SHELVED | CH_PROMOTED);
    }
}

// The submit reads its shelf from the arguments: they must name the shelf
// judged the caller's, as an edge sends them, or nothing runs.
TEST_F(RmtShelfTest, ASubmitRunsOnlyOnTheShelfJudged) {
    const std::vector<std::string> argSets[] = {
        {"-e", "9"},
        {"-e", "5", "-e", "9"},
        {"-c", "9"},
        {},
    };
    for (const std::vector<std::string> &args : argSets) {
        std::string shown;
        for (const std::string &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        int asked = 0;
        RunResult r = FromEdge("rmt-SubmitShelf", {{"change", "5"}, {"isPromoted", ""}}, args, asked);
        EXPECT_TRUE(r.HasMessage("A submit of shelf 5 for another server takes the arguments '-e 5' only."))
            << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(Status(9), CH_SHELVED | CH_PROMOTED);
        EXPECT_EQ(Status(5), CH_SHELVED | CH_PROMOTED);
    }
}

// An edge's shelf names the archives its content is written to here:
// one that holds a submitted revision is never written over, whether the
// shelf is promoted or submitted, over the connection or in parallel.
TEST_F(RmtShelfTest, AnArchiveOfASubmittedRevisionIsNotWrittenOver) {
    const ShelfFile S{"s.bin", "binary", 1, "edge content"};
    DmrRev submitted = Revision(S, 3);
    submitted.RErev = 1;
    PutRow(TBL_REV, &submitted);
    ASSERT_EQ(mkdir(root.Path("depot").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.Path("depot/s.bin,d").c_str(), 0755), 0);
    // The shelf's revision of s.bin claims that archive revision.
    Edge edge;
    edge.text = ShelfText({}, {}, [&](DbJournalStrBufNoMX &j) {
        Error e;
        DmrWorking w = Working(S);
        j.WriteRecord(StrRef("db.workingx"), *GetSchemas().working, JNL_PV, &w, &e);
        DmrRev r = Revision(S);
        r.REarev = "1.3";
        j.WriteRecord(StrRef("db.revsh"), *GetSchemas().rev, JNL_PV, &r, &e);
    });
    edge.archives["//depot/s.bin"] = S.content;
    const struct {
        const char *what, *func;
        WireVars more;
    } calls[] = {
        {"promoted", "rmt-PropagateShelf", {}},
        {"submitted", "rmt-SubmitShelf", {{"edgePending", ""}}},
        {"submitted in parallel", "rmt-SubmitShelf", {{"edgePending", ""}, {"parallelTarget", External}}},
    };
    for (const auto &k : calls) {
        SCOPED_TRACE(k.what);
        root.Write("depot/s.bin,d/1.3", "submitted\n");
        edge.fetches = 0;
        TestClient ec;
        ASSERT_TRUE(Spawn(ec));
        CallAsServer(ec, "e1");
        Answers(ec, edge);
        WireVars vars = k.more;
        vars.emplace_back("change", std::to_string(Change));
        RunResult r = ec.Run(k.func, vars, {"-e", std::to_string(Change)});
        ec.End();
        EXPECT_TRUE(r.HasMessage("Archive //depot/s.bin 1.3 holds a submitted revision.")) << r.Describe();
        EXPECT_EQ(edge.fetches, 0);
        EXPECT_EQ(root.Read("depot/s.bin,d/1.3"), "submitted\n");
        EXPECT_EQ(ShellOutput("ls " + root.Path("depot/s.bin,d")), "1.3\n");
        EXPECT_TRUE(ShelvedFiles().empty());
        // Promoted again after the promotion's discard.
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetChangeShelved(Change, 0, 1, &e);
        });
    }
}

// The edge numbers its shelf's attribute sets itself; here set 1 is a
// file's own. The copy's files get sets of this server holding what the
// edge sent, which go with the copy; a file whose set did not come has
// none.
TEST_F(RmtShelfTest, AttributesGetSetsOfThisServer) {
    for (auto [name, value] : {std::pair{"owner", "commit"}, std::pair{"refs", "1"}}) {
        DmrTraits t;
        t.TTtraitlot = 1;
        t.TTname = name;
        t.TTvalue = value;
        PutRow(TBL_TRAITS, &t);
    }
    DmrCounter numbered;
    numbered.COname = "traits";
    numbered.COvalue = "1";
    PutRow(TBL_COUNTERS, &numbered);
    auto sets = [&] {
        std::map<int, std::string> out;
        for (const DmrTraits &t : Rows<DmrTraits>(TBL_TRAITS))
            out[t.TTtraitlot] += std::string(t.TTname.Text()) + "=" + t.TTvalue.Text() + " ";
        return out;
    };
    const std::map<int, std::string> own = sets();
    auto edge = [] {
        Edge out = EdgeWith({A});
        out.text = ShelfText({A}, {}, [](DbJournalStrBufNoMX &j) {
            Error e;
            const DbSchemas &s = GetSchemas();
            for (auto [f, lot] : {std::pair{B, 1}, std::pair{C, 7}}) {
                DmrWorking w = Working(f);
                w.WOtraitlot = lot;
                j.WriteRecord(StrRef("db.workingx"), *s.working, JNL_PV, &w, &e);
                DmrRev r = Revision(f);
                r.REtraitlot = lot;
                j.WriteRecord(StrRef("db.revsh"), *s.rev, JNL_PV, &r, &e);
            }
            for (auto [name, value] : {std::pair{"color", "red"}, std::pair{"refs", "2"}}) {
                DmrTraits t;
                t.TTtraitlot = 1;
                t.TTname = name;
                t.TTvalue = value;
                j.WriteRecord(StrRef("db.traits"), *s.traits, JNL_PV, &t, &e);
            }
        });
        out.archives["//depot/b.bin"] = B.content;
        out.archives["//depot/c.txt"] = C.content;
        return out;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "promoted again" : "promoted");
        Edge e = edge();
        RunResult r = Promote(e);
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe() << root.Read("log");
        std::map<std::string, int> lots;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) lots[w.WOdfile.Text()] = w.WOtraitlot;
        for (const DmrRev &rev : Rows<DmrRev>(TBL_REVSH)) EXPECT_EQ(rev.REtraitlot, lots[rev.REdfile.Text()]);
        const int lot = lots["//depot/b.bin"];
        EXPECT_EQ(lots["//depot/a.txt"], 0);
        EXPECT_EQ(lots["//depot/c.txt"], 0);
        ASSERT_NE(lot, 0);
        EXPECT_EQ(own.count(lot), 0u) << lot;
        std::map<int, std::string> now = sets();
        EXPECT_EQ(now[lot], "color=red refs=1 ");
        now.erase(lot);
        EXPECT_EQ(now, own);
    }
    Edge gone = EdgeWith({});
    ASSERT_LT(Promote(gone, {{"delete", std::to_string(Change)}}).WorstSeverity(), 3);
    EXPECT_EQ(sets(), own);
}

// A view of the shelf elsewhere moves its access date here.
TEST_F(RmtShelfTest, TouchMovesTheAccessDate) {
    TestClient ec;
    ASSERT_TRUE(Spawn(ec));
    CallAsServer(ec, "e2");
    RunResult r = ec.Run("rmt-TouchShelf", {{"change", std::to_string(Change)}});
    ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    ec.End();
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == Change) { EXPECT_GT(ch.CHaccess, 1700000000); }
}

// A shelf read from here is kept still by a lock file for the rest of the
// connection: a change this server does not hold gets none, however many
// numbers a caller names.
TEST_F(RmtShelfTest, ReadingAShelfLocksOnlyAChangeHeldHere) {
    TestClient ec;
    ASSERT_TRUE(Spawn(ec));
    CallAsServer(ec, "e2");
    for (const char *change : {"5", "4242", "4243"}) {
        SCOPED_TRACE(change);
        RunResult r = ec.Run("rmt-SendShelf", {{"change", change}, {"confirm", "rpl-ShelfXfer"}});
        EXPECT_TRUE(r.Released()) << r.Describe();
    }
    ec.End();
    const std::string locks = ShellOutput("find " + root.Path("server.locks") + " -type f -path '*change*'");
    EXPECT_NE(locks.find("/5\n"), std::string::npos) << locks;
    EXPECT_EQ(locks.find("4242"), std::string::npos) << locks;
    EXPECT_EQ(locks.find("4243"), std::string::npos) << locks;
}

// Shelf text that nothing asked for is refused and not kept.
TEST_F(RmtShelfTest, UnaskedShelfTextIsRefused) {
    RunResult r = c.Run("rpl-ShelfXfer", {{"data", std::string(1 << 16, 'x')}});
    EXPECT_TRUE(r.HasMessage("Shelf data arrived that was not asked for.")) << r.Describe();
}

// The shelf text an edge sends is held whole until it is replayed: past
// the bound (lowered here to 1 MiB) none of it is kept and the edge's
// connection ends with the rest unread, the cause in the log. Before, an
// edge that sent without end grew this server's worker past what a buffer
// holds.
TEST_F(RmtShelfTest, ShelfTextPastTheBoundIsNotHeld) {
    const int64_t bound = 1 << 20;
    Edge edge = EdgeWith({A});
    // Rows of a table no shelf holds, which a replay passes over.
    std::string filler;
    while (filler.size() < (size_t)bound) filler += "@pv@ 1 @db.counters@ @filler@ @1@ \n";
    const int chunks = 16;
    int sent = 0;
    long before = 0, peak = 0;
    TestClient ec;
    ASSERT_TRUE(ec.SpawnServer(root.Dir(), {"-L", root.Path("log")},
                               {"TEMP=" + root.Dir(), "Q9_SHELF_TEXT_BOUND=" + std::to_string(bound)},
                               root.Path("stderr")));
    CallAsServer(ec, "e1");
    ec.SetHandler("rpl-SendShelf", [&](TestClient &peer, const WireMsg &m) {
        before = kit::workers::PeakKb(peer.ChildPid());
        if (!peer.Send(Val(m, "confirm"), {{"data", edge.text}})) return false;
        for (; sent < chunks; sent++) {
            if (!peer.Send(Val(m, "confirm"), {{"data", filler}})) break;
            peak = std::max(peak, kit::workers::PeakKb(peer.ChildPid()));
        }
        return true;
    });
    ec.SetHandler("rmt-FileFetch", [&](TestClient &, const WireMsg &) {
        edge.fetches++;
        return false;
    });
    RunResult lock = ec.Run("rmt-LockShelf", {{"change", std::to_string(Change)}});
    ASSERT_LT(lock.WorstSeverity(), 3) << lock.Describe();
    RunResult r = ec.Run("rmt-PropagateShelf", {{"change", std::to_string(Change)}});
    ec.End();
    EXPECT_FALSE(r.Released()) << r.Describe();
    EXPECT_NE(root.Read("log").find("Shelf data from the calling server passes 1048576 bytes; none of it was kept."),
              std::string::npos)
        << root.Read("log");
    EXPECT_EQ(edge.fetches, 0);
    EXPECT_TRUE(ShelvedFiles().empty());
    EXPECT_TRUE(ShelvedRevs().empty());
    EXPECT_EQ(Status(Change), CH_SHELVED);
    EXPECT_LT(sent, chunks) << "the rest is not read";
    EXPECT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps the freed messages in its quarantine.
    EXPECT_LT(peak - before, 8 * 1024) << "kB held beyond the start";
#endif
}
