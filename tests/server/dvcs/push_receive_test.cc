// The receiving side of a push against a real q9d T: the test client plays
// the pusher, answering "push-SendZip" with a bundle a second real q9d (P)
// wrote with zip, and "push-SendArchives" with the archives read from P's
// root as the request lists them. Checked with dumps of T's tables, a sync
// of T against P's workspace (diff -r), GNU co and rlog over the archives,
// and find over T's depot and temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dmc/dvcs/dmarchiverequest.h"
#include "kit/scratch.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/strdict.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

bool NoContentAction(int a) { return a == ActDelete || a == ActMoveDelete || a == ActPurge || a == ActArchive; }

// How the pusher misbehaves.
enum class Fault {
    None,
    ExtraSlot,      // an archive for a slot nobody asked for
    HugeIndex,      // index 99999
    Fewer,          // one archive left out
    NoLbrFile,      // push-ArchiveOpen without "lbrFile"
    RcsNoCommit,    // whole ",v" files closed without "commit"
    PurgeFirst,     // the first archive closed with "purge"
    ZipOpenFails,   // T's temporary bundle removed before push-ZipOpen
    WrongBytes,     // the first revision's bytes changed on the way
    WrongRcs,       // a whole ",v" whose head text changed on the way
    Twice,          // the first archive again in place of the last one asked
};

// The pusher's side: the bundle, the source root and what it saw.
struct FakePusher {
    std::string bundle;
    std::string sourceRoot;
    std::string targetTemp;   // for ZipOpenFails
    Fault fault = Fault::None;
    bool fullArchive = false;

    // Seen.
    WireVars request;
    int fileCount = -1;
    int sent = 0;
    int rcsSent = 0;
    bool completed = false, committed = false;
    std::vector<std::string> sentSlots;

    // The bundle's revisions in the order both sides index them.
    std::vector<DmrRev> Revisions() {
        Dm dm(GetTableList(), sourceRoot.c_str(), nullptr, nullptr);
        std::vector<DmrRev> revs = kit::TableRows<DmrRev>(dm, TBL_REV);
        std::sort(revs.begin(), revs.end(), [](const DmrRev &a, const DmrRev &b) {
            int c = StrPtr::SCompare(a.REdfile, b.REdfile);
            return c ? c < 0 : a.RErev < b.RErev;
        });
        return revs;
    }

    bool SendZip(kit::TestClient &tc) {
        if (fault == Fault::ZipOpenFails) RunShell("rm -f " + targetTemp + "/tmp.push.*");
        std::string bytes = ReadFileBytes(bundle);
        if (!tc.Peer().Send("push-ZipOpen")) return false;
        for (size_t at = 0; at < bytes.size(); at += 4096)
            if (!tc.Peer().Send("push-ZipWrite", {{"data", bytes.substr(at, 4096)}})) return false;
        return tc.Peer().Send("push-ZipClose", {{"commit", ""}});
    }

    bool SendOne(kit::TestClient &tc, const WireMsg &m, int slot, const DmrRev &r, const std::string &bytes, bool rcs) {
        const std::string handle = Val(m, "handle");
        WireVars open = {{"lbrFile", S(r.REafile)},
                         {"lbrRev", S(r.REarev)},
                         {"lbrType", std::to_string(r.REatype)},
                         {"fileSize", std::to_string(bytes.size())},
                         {"handle", handle},
                         {"index", std::to_string(fault == Fault::HugeIndex ? 99999 : slot)}};
        if (fault == Fault::NoLbrFile) open.erase(open.begin());
        if (!tc.Peer().Send(Val(m, "open"), open)) return false;
        for (size_t at = 0; at < bytes.size() || at == 0; at += 4096) {
            if (!tc.Peer().Send(Val(m, "confirm"), {{"data", bytes.substr(at, 4096)}, {"handle", handle}}))
                return false;
            if (bytes.empty()) break;
        }
        WireVars close = {{"handle", handle}};
        if (fault == Fault::PurgeFirst && sent == 0) close.emplace_back("purge", "");
        else if (!(fault == Fault::RcsNoCommit && rcs)) close.emplace_back("commit", "");
        sent++;
        if (rcs) rcsSent++;
        sentSlots.push_back(std::to_string(slot));
        return tc.Peer().Send(Val(m, "save"), close);
    }

    bool SendArchives(kit::TestClient &tc, const WireMsg &m) {
        request = m.vars;
        fileCount = std::stoi(Val(m, "fileCount"));
        std::vector<DmrRev> revs = Revisions();
        StrBufDict d;
        for (const auto &v : m.vars) d.SetVar(v.first.c_str(), StrRef(v.second.c_str(), (int)v.second.size()));
        ArchiveRequest req((int)revs.size());
        Error e;
        req.Read(d, &e);
        if (e.Test()) return false;
        Dm dm(GetTableList(), sourceRoot.c_str(), nullptr, nullptr);
        DmServicesConfig config;
        config.depotRoot.Set(sourceRoot.c_str());
        DmServices services(&dm, nullptr, config, &e);
        if (e.Test()) return false;
        const bool stored = m.Get("sendCompressedBinary") != nullptr;
        int skipped = 0, left = fileCount;
        bool changed = false;
        int firstSlot = -1;
        DmrRev firstRev;
        std::string firstBytes;
        bool firstRcs = false;
        for (int pass = 0; pass < 2; pass++) {
            for (int i = 0; i < (int)revs.size(); i++) {
                const DmrRev &r = revs[(size_t)i];
                if (NoContentAction(r.REaction)) continue;
                const bool want = pass == 0 ? req.WantsRcsFile(i, r) : req.WantsArchive(i, r);
                if (!want) continue;
                if (fault == Fault::Fewer && skipped++ == 0) continue;
                std::string bytes;
                if (pass == 0) {
                    std::unique_ptr<Lbr> lbr(services.MakeLbr(r.REafile, r.REarev, 0, &e));
                    bytes = ReadFileBytes(S(lbr->File()) + ",v");
                } else {
                    const int type = (r.REatype & 0xf) == 3 && stored ? 7 : r.REatype & 0xf;
                    std::unique_ptr<Lbr> lbr(services.MakeLbr(r.REafile, r.REarev, type, &e));
                    if (e.Test() || !lbr->Open(0, &e)) return false;
                    char buf[8192];
                    for (int n; (n = lbr->Read(buf, sizeof buf, &e)) > 0;) bytes.append(buf, (size_t)n);
                    lbr->Close(&e);
                }
                if (e.Test()) return false;
                if (fault == Fault::WrongBytes && pass == 1 && !changed && !bytes.empty()) {
                    bytes[0] ^= 1;
                    changed = true;
                }
                if (fault == Fault::WrongRcs && pass == 0 && !changed) {
                    const size_t at = bytes.find("\ntext\n@");
                    if (at != std::string::npos && bytes[at + 7] != '@') {
                        bytes[at + 7] ^= 1;
                        changed = true;
                    }
                }
                if (firstSlot < 0) firstSlot = i, firstRev = r, firstBytes = bytes, firstRcs = pass == 0;
                if (fault == Fault::Twice && --left == 0) {
                    if (!SendOne(tc, m, firstSlot, firstRev, firstBytes, firstRcs)) return false;
                    continue;
                }
                if (!SendOne(tc, m, i, r, bytes, pass == 0)) return false;
                if (fault == Fault::ExtraSlot && sent == 1) {
                    // The same content again for a slot no list names.
                    int other = -1;
                    for (int j = 0; j < (int)revs.size() && other < 0; j++)
                        if (!req.WantsArchive(j, revs[(size_t)j]) && !req.WantsRcsFile(j, revs[(size_t)j])) other = j;
                    if (other >= 0 && !SendOne(tc, m, other, revs[(size_t)other], bytes, false)) return false;
                }
            }
        }
        return true;
    }
};

struct PushReceiveTest : ReportServer {
    ScratchDir troot{"q9pusht"};
    ScratchDir tws{"q9pushtws"};
    ScratchDir ttmp{"q9pushtmp"};
    kit::TestClient t;   // a user of T

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        troot.Write("server.id", "T1\n");
        ASSERT_TRUE(SpawnT(t));
        t.SetWorkspace(tws.Dir());
        t.SetVar("client", "t-tws");
        t.QueueForm("Client: t-tws\nRoot: " + tws.Dir() + "\nView:\n\t//depot/... //t-tws/...\n");
        ASSERT_TRUE(t.Run("user-client", {}, {"-i"}).Released());
        TConfig("server.allowpush", "2");
    }
    bool SpawnT(kit::TestClient &x) {
        return x.SpawnServer(troot.Dir(), {"-L", troot.Path("log")}, {"TEMP=" + ttmp.Dir()}, troot.Path("stderr"));
    }
    void TConfig(const char *var, const char *value) {
        Dm dm(GetTableList(), troot.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    void TOk(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    template <class Row>
    std::vector<Row> TRows(int table) {
        Dm dm(GetTableList(), troot.Dir().c_str(), nullptr, nullptr);
        return kit::TableRows<Row>(dm, table);
    }
    std::string TDump(const std::vector<std::string> &tables) {
        std::string out;
        for (const std::string &table : tables)
            out += ShellOutput(kit::DefaultServerProgram() + " -r " + troot.Dir() + " -jd - " + table +
                               " 2>/dev/null | grep -v '^@[nme]x@'");
        return out;
    }
    std::string TDepot() { return ShellOutput("cd " + troot.Dir() + " && find depot 2>/dev/null | sort"); }
    std::string TTemps() { return ShellOutput("ls -A " + ttmp.Dir()); }

    // Change 1 adds a.c, a "+k" file, a "+C" binary and d.txt; change 2
    // edits a.c and deletes d.txt; change 3 branches main to rel by lazy
    // copies; a fix of change 2.
    void History() {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        ws.Write("main/k.txt", "$Id$\nkw\n");
        ws.Write("main/c.bin", std::string("\x00\x01\x02 binary\xff\n", 12));
        ws.Write("main/d.txt", "gone soon\n");
        Ok(c.Run("user-add", {}, {"main/a.c", "main/d.txt"}));
        Ok(c.Run("user-add", {}, {"-t", "text+k", "main/k.txt"}));
        Ok(c.Run("user-add", {}, {"-t", "binary+C", "main/c.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"main/a.c"}));
        ws.Write("main/a.c", "one\ntwo\n");
        Ok(c.Run("user-delete", {}, {"main/d.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
        for (kit::TestClient *x : {&c, &t}) {
            x->QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
            ASSERT_TRUE(x->Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
        }
        Ok(c.Run("user-fix", {}, {"-c", "2", "job000001"}));
    }
    // A bundle of P's whole depot with the MANIFEST line of a pushing
    // server's (whole RCS files only with fullArchive).
    std::string Bundle(const std::string &name, bool fullArchive = false) {
        std::string path = root.Path(name);
        RunShell("rm -f " + path);
        Ok(Untagged("user-zip", {"-o", path, "//depot/..."}));
        std::string work = root.Path("manifest.d");
        RunShell("rm -rf " + work + " && mkdir -p " + work + " && cd " + work + " && unzip -q -o " + path +
                 " MANIFEST && echo 'push-options = sendCompressedBinary" + (fullArchive ? ",sendFullArchive" : "") +
                 "' >> MANIFEST && zip -q " + path + " MANIFEST");
        return path;
    }

    // One push of the bundle to T by the fake pusher.
    RunResult Push(FakePusher &p, const WireVars &extra = {}, const WireVars &protocol = {}) {
        p.sourceRoot = root.Dir();
        p.targetTemp = ttmp.Dir();
        kit::TestClient pc;
        EXPECT_TRUE(SpawnT(pc));
        pc.SetVar("user", "tester");
        pc.SetVar("client", "p-ws");
        auto &pv = pc.ProtocolVars();
        pv.emplace_back("server2", "44");
        pv.emplace_back("nocase", "C0");
        for (const auto &v : protocol) kit::TestClient::Put(pv, v.first, v.second);
        EXPECT_TRUE(pc.SendProtocol());
        EXPECT_TRUE(pc.Send("rmt-ServerID"));
        EXPECT_TRUE(pc.Peer().WaitFor("rpl-ServerID"));
        pc.SetHandler("push-SendZip", [&](kit::TestClient &tc, const WireMsg &) { return p.SendZip(tc); });
        pc.SetHandler("push-SendArchives",
                      [&](kit::TestClient &tc, const WireMsg &m) { return p.SendArchives(tc, m); });
        pc.SetHandler("push-Complete", [&](kit::TestClient &, const WireMsg &m) {
            p.completed = true;
            p.committed = m.Get("commit") != nullptr;
            return true;
        });
        WireVars vars = {{"do", "1"},       {"output", "0"},  {"confirm", "push-Complete"},
                         {"server2", "44"}, {"nocase", "C0"}, {"serverID", "P1"}};
        for (const auto &v : extra) {
            if (v.second == "<unset>") kit::TestClient::Remove(vars, v.first);
            else kit::TestClient::Put(vars, v.first, v.second);
        }
        RunResult r = pc.Run("rmt-Push", vars);
        return r;
    }
};

TEST_F(PushReceiveTest, HistoryArrivesWhole) {
    History();
    FakePusher p;
    p.bundle = Bundle("b.zip");
    RunResult r = Push(p, {{"tag", ""}});
    TOk(r);
    EXPECT_TRUE(p.completed && p.committed) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("changeCount"), "3");
    EXPECT_EQ(r.records[0].Value("totalFileCount"), std::to_string(Rows<DmrRev>(TBL_REV).size()));
    EXPECT_TRUE(r.records[0].Get("succeeded"));
    // The archives asked for are the archives sent.
    EXPECT_EQ(p.fileCount, p.sent);
    EXPECT_GT(p.sent, 0);

    // Revision rows as on P (the change numbers are the same here: T was
    // empty).
    auto rows = [](const std::vector<DmrRev> &revs) {
        std::vector<std::string> out;
        // A keyword file's digest is not carried by a bundle: T computes
        // its own.
        for (const DmrRev &v : revs)
            out.push_back(S(v.REdfile) + "#" + std::to_string(v.RErev) + " " + std::to_string(v.REtype) + " " +
                          std::to_string(v.REaction) + " " +
                          ((v.REtype & 0x30) ? "" : S(DmvFmtDigest(v.REdigest)) + " " + std::to_string(v.REsize)));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(rows(TRows<DmrRev>(TBL_REV)), rows(Rows<DmrRev>(TBL_REV)));
    // Integrations come in pairs.
    std::vector<DmrInteged> in = TRows<DmrInteged>(TBL_INTEGED);
    EXPECT_EQ(in.size(), Rows<DmrInteged>(TBL_INTEGED).size());
    EXPECT_EQ(in.size() % 2, 0u);

    Ok(c.Run("user-sync", {}, {"//depot/..."}));
    TOk(t.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + ws.Dir() + "/main " + tws.Dir() + "/main"), 0);
    EXPECT_EQ(RunShell("diff -r " + ws.Dir() + "/rel " + tws.Dir() + "/rel"), 0);
    for (const DmrRev &rv : TRows<DmrRev>(TBL_REV)) {
        if (NoContentAction(rv.REaction) || (rv.REatype & 0xf) != 0) continue;
        std::string afile = S(rv.REafile).substr(2);
        EXPECT_EQ(ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + troot.Path(afile) + ",v"),
                  ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + root.Path(afile) + ",v"))
            << afile;
    }
    EXPECT_EQ(TTemps(), "");

    // Again: everything is present, no archive is asked for.
    FakePusher again;
    again.bundle = p.bundle;
    std::string before = TDump({"db.rev", "db.change", "db.integed"});
    RunResult r2 = Push(again);
    TOk(r2);
    EXPECT_TRUE(r2.HasMessage("No changes to push.")) << r2.AllText();
    EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed"}), before);
}

TEST_F(PushReceiveTest, WholeRcsFilesAndThePreview) {
    History();
    FakePusher p;
    p.bundle = Bundle("b.zip", true);
    p.fullArchive = true;

    // Preview: the report and nothing changed.
    RunResult n = Push(p, {{"do", "0"}});
    TOk(n);
    EXPECT_TRUE(n.HasMessage("This was preview mode; no modifications were made.")) << n.AllText();
    EXPECT_TRUE(n.HasMessage("3 change(s) containing a total of")) << n.AllText();
    EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(p.fileCount, -1);

    // Output 1: the per-item lines and no summary line.
    FakePusher q = p;
    RunResult r = Push(q, {{"output", "1"}, {"desc", "cf"}});
    TOk(r);
    // Copied ",v" files keep P's revision names: new change numbers here
    // come after them.
    EXPECT_TRUE(r.HasMessage("Change 1 imported as change 3.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("File //depot/main/a.c#2 imported as #2.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("were successfully pushed")) << r.AllText();
    EXPECT_GT(q.rcsSent, 0);
    EXPECT_EQ(q.fileCount, q.sent);
    // The whole ",v" came as it was.
    EXPECT_EQ(RunShell("cmp " + root.Path("depot/main/a.c,v") + " " + troot.Path("depot/main/a.c,v")), 0);
    EXPECT_EQ(RunShell("rlog " + troot.Path("depot/main/a.c,v") + " >/dev/null"), 0);
    EXPECT_EQ(TTemps(), "");
    EXPECT_EQ(ShellOutput("find " + troot.Path("depot") + " -name '*.push.*'"), "");
}

TEST_F(PushReceiveTest, MisbehavingPusherLeavesNothing) {
    History();
    const std::string plain = Bundle("b.zip"), full = Bundle("f.zip", true);
    struct Case {
        Fault fault;
        bool fullArchive;
        const char *message;
    } cases[] = {
        {Fault::ExtraSlot, false, "Partner server sent an unexpected archive! For index"},
        {Fault::HugeIndex, false, "For index 99999, the supplied archive was"},
        {Fault::Fewer, false, "Some file(s) could not be transferred from client."},
        {Fault::NoLbrFile, false, "Required parameter 'lbrFile' not set!"},
        {Fault::RcsNoCommit, true, "Some file(s) could not be transferred from client."},
        {Fault::ZipOpenFails, false, "Some file(s) could not be transferred from client."},
        {Fault::WrongBytes, false, "its archive in the bundle does not match the revision's digest"},
        {Fault::WrongRcs, true, "its archive in the bundle does not match the revision's digest"},
        {Fault::Twice, false, "Partner server sent an unexpected archive! For index"},
    };
    const std::string tables = TDump({"db.rev", "db.change", "db.integed", "db.working", "db.locks", "db.fix"});
    const std::string depot = TDepot();
    for (const Case &k : cases) {
        FakePusher p;
        p.bundle = k.fullArchive ? full : plain;
        p.fault = k.fault;
        RunResult r = Push(p);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_GE(r.WorstSeverity(), 2) << k.message;
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_FALSE(p.committed) << k.message;
        EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed", "db.working", "db.locks", "db.fix"}), tables)
            << k.message;
        EXPECT_EQ(TDepot(), depot) << k.message;
        EXPECT_EQ(TTemps(), "") << k.message;
    }
}

TEST_F(PushReceiveTest, PurgeRecordsTheRevisionPurged) {
    History();
    FakePusher p;
    p.bundle = Bundle("b.zip");
    p.fault = Fault::PurgeFirst;
    TOk(Push(p));
    ASSERT_FALSE(p.sentSlots.empty());
    const int slot = std::stoi(p.sentSlots[0]);
    const DmrRev purged = p.Revisions()[(size_t)slot];
    bool found = false;
    for (const DmrRev &v : TRows<DmrRev>(TBL_REV))
        if (!StrPtr::SCompare(v.REdfile, purged.REdfile) && v.RErev == purged.RErev) {
            found = true;
            EXPECT_EQ(v.REaction, ActPurge) << S(v.REdfile);
        }
    EXPECT_TRUE(found);
}

TEST_F(PushReceiveTest, Refusals) {
    History();
    const std::string bundle = Bundle("b.zip");
    // A client of that name on T.
    t.QueueForm("Client: here-ws\nRoot: " + tws.Dir() + "\nView:\n\t//depot/... //here-ws/...\n");
    TOk(t.Run("user-client", {}, {"-i"}));
    struct Case {
        const char *allow;
        WireVars vars;
        const char *message;
    } cases[] = {
        {"0", {}, "Server has not been configured to provide this service."},
        {"1", {}, "Server has not been configured to provide this service."},
        {"2", {{"serverID", "T1"}}, "Servers are not compatible: loopback detected (ServerID=T1)"},
        {"2", {{"nocase", "C1"}}, "Servers are not compatible: case handling"},
        {"2", {{"nocase", "<unset>"}}, "Servers are not compatible: case handling"},
        {"2", {{"server2", "38"}}, "Servers are not compatible: version"},
        {"2", {{"user", "remote"}}, "This server requires service user authentication for remote server access."},
        {"2", {{"client", "here-ws"}}, "Client here-ws exists on the destination server."},
    };
    const std::string tables = TDump({"db.rev", "db.change", "db.integed", "db.working"});
    for (const Case &k : cases) {
        TConfig("server.allowpush", k.allow);
        FakePusher p;
        p.bundle = bundle;
        RunResult r = Push(p, k.vars);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
        EXPECT_EQ(p.fileCount, -1) << k.message;
        EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed", "db.working"}), tables) << k.message;
        EXPECT_EQ(TTemps(), "") << k.message;
    }

    // A bundle in conflict with a change of T's.
    TConfig("server.allowpush", "3");
    RunShell("mkdir -p " + tws.Path("main"));
    tws.Write("main/a.c", "mine\n");
    TOk(t.Run("user-add", {}, {"main/a.c"}));
    TOk(t.Run("user-submit", {}, {"-d", "here first"}));
    const std::string mine = TDump({"db.rev", "db.change", "db.integed", "db.working"});
    FakePusher p;
    p.bundle = bundle;
    RunResult r = Push(p);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(
        r.HasMessage("Cannot push changes.\nYou must fetch changes from the remote server first, using the "
                     "fetch -t command."))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("Conflict: ")) << r.AllText();
    EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed", "db.working"}), mine);
    EXPECT_EQ(TTemps(), "");
}

}   // namespace

namespace {

// Trigger scripts on T that log their arguments and what T shows while
// they run (q9tc describe and files of the pending change).
struct PushTriggerTest : PushReceiveTest {
    std::string log;
    void SetUp() override {
        PushReceiveTest::SetUp();
        log = troot.Path("trig.log");
    }
    std::string Script(const std::string &name, int code, const std::string &extra = "") {
        std::string path = troot.Path(name + ".sh");
        std::string body =
            "#!/bin/sh\necho \"" + name + " $*\" >> " + log + "\n" + extra + "\nexit " + std::to_string(code) + "\n";
        troot.Write(name + ".sh", body);
        RunShell("chmod +x " + path);
        return path;
    }
    void Triggers(const std::string &lines) {
        t.QueueForm("Triggers:\n" + lines);
        TOk(t.Run("user-triggers", {}, {"-i"}));
    }
    std::string Log() { return ShellOutput("cat " + log + " 2>/dev/null"); }
    size_t Runs(const std::string &prefix) {
        size_t n = 0;
        std::string all = Log();
        for (size_t at = 0; at < all.size();) {
            size_t eol = all.find('\n', at);
            if (all.compare(at, prefix.size(), prefix) == 0) n++;
            at = eol == std::string::npos ? all.size() : eol + 1;
        }
        return n;
    }
    std::string Tables() { return TDump({"db.rev", "db.change", "db.integed", "db.working", "db.locks", "db.revpx"}); }
};

TEST_F(PushTriggerTest, PushSubmitSeesThePendingChange) {
    History();
    Triggers("\tps push-submit //depot/... \"" +
             Script("ps", 0,
                    kit::DefaultServerProgram() + " -r " + troot.Dir() +
                        " -jd - db.revpx 2>/dev/null | grep -v ^@nx@ | sed 's/^/ps: /' >> " + log) +
             " %changelist% %oldchangelist% %changeroot% %pushChangeStatus%\"\n"
             "\tout push-submit //other/... \"" +
             Script("out", 0) +
             "\"\n"
             "\tpc push-commit //depot/... \"" +
             Script("pc", 1) + " %changelist%\"\n");
    FakePusher p;
    p.bundle = Bundle("b.zip");
    RunResult r = Push(p);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(p.committed);
    // push-commit failing is told; the push stays.
    EXPECT_TRUE(r.HasMessage("'pc' validation failed")) << r.AllText();
    EXPECT_EQ(TRows<DmrChange>(TBL_CHANGE).size(), 3u);
    EXPECT_EQ(Runs("pc "), 3u) << Log();
    EXPECT_EQ(Runs("ps "), 3u) << Log();
    EXPECT_EQ(Runs("out "), 0u) << Log();
    const std::string seen = Log();
    EXPECT_NE(seen.find("ps 1 1 //depot/"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ps: @pv@ 9 @db.revpx@ @//depot/rel/a.c@ 1 "), std::string::npos) << seen;
    EXPECT_TRUE(TRows<DmrRev>(TBL_REVPX).empty());
    EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKING).empty());
}

TEST_F(PushTriggerTest, FailingSubmitOrContentTriggerLeavesNothing) {
    History();
    FakePusher base;
    base.bundle = Bundle("b.zip");
    for (const char *type : {"push-submit", "push-content"}) {
        Triggers(std::string("\tno ") + type + " //depot/main/... \"" + Script("no", 1) + "\"\n");
        const std::string tables = Tables(), depot = TDepot();
        FakePusher p = base;
        RunResult r = Push(p);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Trigger execution failed -- fix problems then retry the operation.")) << type << "\n"
                                                                                                        << r.AllText();
        EXPECT_FALSE(p.committed) << type;
        // push-content runs after the archives came: they are gone again.
        if (std::string(type) == "push-content") { EXPECT_GT(p.sent, 0); }
        EXPECT_EQ(Tables(), tables) << type;
        EXPECT_EQ(TDepot(), depot) << type;
        EXPECT_EQ(TTemps(), "") << type;
    }
    // The refused push's files are not left locked: another workspace
    // submits one of them.
    Triggers("");
    RunShell("mkdir -p " + tws.Path("main"));
    tws.Write("main/a.c", "here\n");
    TOk(t.Run("user-add", {}, {"main/a.c"}));
    RunResult s = t.Run("user-submit", {}, {"-d", "after the refusal"});
    TOk(s);
    EXPECT_EQ(TRows<DmrChange>(TBL_CHANGE).size(), 1u);
}

TEST_F(PushTriggerTest, RcsFileMadeMeanwhileIsKept) {
    History();
    // The trigger makes T's own //depot/main/a.c,v before the archives come.
    const std::string archive = troot.Path("depot/main/a.c,v");
    const std::string work = troot.Path("ci.d");
    Triggers("\tmk push-submit //depot/main/... \"" +
             Script("mk", 0,
                    "mkdir -p " + troot.Path("depot/main") + " " + work + " && cd " + work +
                        " && echo local > a.c && ci -q -i -t-local -mlocal a.c " + archive + " </dev/null") +
             "\"\n");
    FakePusher p;
    p.bundle = Bundle("f.zip", true);
    RunResult r = Push(p);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("a file of that name was made here during the import")) << r.AllText();
    EXPECT_FALSE(p.committed);
    EXPECT_GT(p.rcsSent, 0);
    EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty());
    // The local ",v" is as ci made it: one revision, "local".
    EXPECT_EQ(ShellOutput("rlog " + archive + " | grep -c '^revision '"), "1\n");
    EXPECT_EQ(ShellOutput("co -q -p " + archive), "local\n");
    EXPECT_EQ(ShellOutput("find " + troot.Path("depot") + " -name '*.push.*'"), "");
    EXPECT_EQ(TTemps(), "");
}

TEST_F(PushReceiveTest, StoredRevisionLimitPurgesOnTarget) {
    RunShell("mkdir -p " + ws.Path("s"));
    ws.Write("s/f.txt", "r1\n");
    Ok(c.Run("user-add", {}, {"-t", "text+S1", "s/f.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "one"}));
    FakePusher first;
    first.bundle = Bundle("a.zip");
    TOk(Push(first));
    Ok(c.Run("user-edit", {}, {"s/f.txt"}));
    ws.Write("s/f.txt", "r2\n");
    Ok(c.Run("user-submit", {}, {"-d", "two"}));
    FakePusher second;
    second.bundle = Bundle("b.zip");
    RunResult r = Push(second);
    TOk(r);
    EXPECT_TRUE(second.committed) << r.AllText();
    std::vector<DmrRev> revs = TRows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 2u);
    for (const DmrRev &v : revs) EXPECT_EQ(v.REaction == ActPurge, v.RErev == 1) << v.RErev;
    EXPECT_EQ(ShellOutput("grep -c '^@dl@.*@push@' " + troot.Path("journal")), "1\n");
}

}   // namespace

namespace {

TEST_F(PushReceiveTest, TransferMessagesOutsideAPushAreRefused) {
    kit::TestClient x;
    ASSERT_TRUE(SpawnT(x));
    x.SetVar("user", "tester");
    for (const char *func : {"push-ZipOpen", "push-ZipWrite", "push-ArchiveOpen", "push-ArchiveClose"}) {
        RunResult r = x.Run(func, {{"data", "x"},
                                   {"lbrFile", "//depot/a"},
                                   {"lbrRev", "1.1"},
                                   {"lbrType", "0"},
                                   {"fileSize", "1"},
                                   {"index", "0"}});
        ASSERT_TRUE(r.Released()) << func << r.Describe();
        EXPECT_TRUE(r.HasMessage(std::string(func) + " arrived outside a transfer this server asked for."))
            << r.AllText();
    }
    TOk(x.Run("user-info"));
    EXPECT_EQ(TDepot(), "");
}

}   // namespace
