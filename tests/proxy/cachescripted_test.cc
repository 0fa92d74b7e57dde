// The cache decision and fill against a scripted server, for what the real
// q9d never sends through a proxy: older server levels (time checks),
// prints, and graph objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>

#include <optional>
#include <string>
#include <vector>

#include "db/dbschema.h"
#include "dm/graph/graphtreewalk.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/xferservice.h"
#include "lbr/gitgraph.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/proxy/cachefixture.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;
using pxtest::Scripted;
using pxtest::Take;

namespace {

// The revision record of //depot/p#1, a full copy, in layout 4.
std::string RevRec(const std::string &content, int type, int modTime, bool digest,
                   const std::string &file = "//depot/p", std::optional<int64_t> size = std::nullopt) {
    DmrRev rev;
    rev.REdfile.Set(file.c_str());
    rev.RErev = 1;
    rev.REtype = type;
    rev.REchange = 1;
    rev.REdate = 1700000000;
    rev.REmodtime = modTime;
    rev.REsize = size ? *size : (int64_t)content.size();
    if (digest) {
        MD5 md5;
        md5.Update(content.data(), (int)content.size());
        md5.Final(rev.REdigest);
    }
    rev.REafile.Set(file.c_str());
    rev.REarev.Set("1.1");
    rev.REatype = 1;
    StrBuf words;
    DbSchema::FindVersion(GetSchemas().rev, 4)->ExportFields(&rev, words);
    return words.Text();
}

// The server's delivery of //depot/NAME, a text the proxy has not cached,
// into the workspace.
WireVars Delivery(const ScratchDir &ws, const std::string &name) {
    return {{"path", ws.Path(name)},
            {"handle", "sync"},
            {"depotName", "depot"},
            {"revRec", RevRec("x\n", 0x10003, 0, false, "//depot/" + name)}};
}

std::string CachedPath(const Scripted &s) { return s.cache.Path("depot/depot/p,d/1.1"); }

void PutCached(const Scripted &s, const std::string &content, int modTime) {
    ASSERT_EQ(RunShell("mkdir -p '" + s.cache.Path("depot/depot/p,d") + "'"), 0);
    ASSERT_TRUE(WriteFileBytes(CachedPath(s), content));
    struct utimbuf t = {modTime, modTime};
    ASSERT_EQ(utime(CachedPath(s).c_str(), &t), 0);
}

// The server's answer to a fault: the file under its own handle.
void AnswerFault(Scripted &s, const std::string &content, const WireVars &extra) {
    WireVars open = {{"handle", "fault"}, {"lbrFile", "//depot/p"}, {"lbrRev", "1.1"},
                     {"lbrType", "1"},    {"depotName", "depot"},   {"revtime", "0"}};
    open.insert(open.end(), extra.begin(), extra.end());
    s.srv.Do(Take("dm-FaultFile"))
        .Send("client-OpenFile", open)
        .Send("client-WriteFile", {{"handle", "fault"}, {"data", content}})
        .Send("client-CloseFile", {{"handle", "fault"}, {"commit", ""}});
}

// Starts the proxy and syncs a workspace through it; the script must end.
RunResult SyncVia(Scripted &s, const ScratchDir &ws, const std::vector<std::string> &args = {"-c"}) {
    RunResult r;
    if (!s.Start(args)) {
        ADD_FAILURE() << s.proxy.Why();
        return r;
    }
    TestClient c;
    c.SetWorkspace(ws.Dir());
    if (!c.Connect(s.proxy.Port())) {
        ADD_FAILURE() << "no connection to the proxy";
        return r;
    }
    r = c.Run("user-sync");
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    return r;
}

struct TimeCase {
    const char *name;
    const char *level;   // the server's "server2"
    bool kflag;          // q9p -k
    int recordTime;
    bool digest;
    int cacheTime;
    bool faulted;
};

class TimeChecks : public ::testing::TestWithParam<TimeCase> {};

// Up to level 23 the cache file's time must be the record's, unless the
// record has no time but a digest; -k and newer servers skip the check.
TEST_P(TimeChecks, DecideWhatIsServed) {
    const TimeCase &tc = GetParam();
    const std::string content = "cached bytes\n";
    Scripted s({{"xfiles", "7"}, {"server", "3"}, {"server2", tc.level}});
    ScratchDir ws{"q9pxws"};
    PutCached(s, content, tc.cacheTime);
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile", {{"path", ws.Path("p")},
                                 {"handle", "sync"},
                                 {"depotName", "depot"},
                                 {"revRec", RevRec(content, 0x10003, tc.recordTime, tc.digest)}});
    if (tc.faulted) AnswerFault(s, content, {{"path", ws.Path("p")}});
    s.srv.Release();
    std::vector<std::string> args = {"-c"};
    if (tc.kflag) args.push_back("-k");
    RunResult r = SyncVia(s, ws, args);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(s.Sent("dm-FaultFile") != nullptr, tc.faulted);
    EXPECT_EQ(ReadFileBytes(ws.Path("p")), content);
    const WireMsg *close = r.Find("client-CloseFile");
    ASSERT_NE(close, nullptr);
    EXPECT_NE(close->Get("commit"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeChecks,
                         ::testing::Values(TimeCase{"NoTimeButDigest", "23", false, 0, true, 12345, false},
                                           TimeCase{"NoTimeNoDigest", "23", false, 0, false, 12345, true},
                                           TimeCase{"OtherTimeWithDigest", "23", false, 5000, true, 5001, true},
                                           TimeCase{"SameTime", "23", false, 5000, false, 5000, false},
                                           TimeCase{"OtherTimeNoDigest", "23", false, 5000, false, 5001, true},
                                           TimeCase{"OtherTimeWithK", "23", true, 5000, false, 5001, false},
                                           TimeCase{"OtherTimeNewServer", "44", false, 5000, false, 5001, false}),
                         [](const auto &p) { return std::string(p.param.name); });

std::string Lines(int n);

struct CopyCase {
    const char *name;
    size_t size;         // with pieces of 64 bytes the proxy holds at most 1 MiB
    bool damaged;        // a byte near the end differs from the record's digest
    bool sized = true;   // the record gives the size (else -1: what is held grows as it is read)
};

class CachedCopies : public ::testing::TestWithParam<CopyCase> {};

// A cached file is read and checked whole before any of it goes: one that
// fits in what the proxy holds is sent from what was read, a larger one is
// read again to be sent. A damaged one of either size never reaches the
// client, whose one copy is the server's.
TEST_P(CachedCopies, AreCheckedBeforeAnyOfThemGoes) {
    const CopyCase &cc = GetParam();
    std::string content = Lines((int)(cc.size / 10) + 1).substr(0, cc.size);
    std::string cached = content;
    if (cc.damaged) cached[cached.size() - 10] ^= 1;
    Scripted s;
    ScratchDir ws{"q9pxws"};
    PutCached(s, cached, 77);
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile",
              {{"path", ws.Path("p")},
               {"handle", "sync"},
               {"depotName", "depot"},
               {"revRec", RevRec(content, 0x10003, 77, true, "//depot/p", cc.sized ? std::optional<int64_t>() : -1)}});
    if (cc.damaged) AnswerFault(s, content, {{"path", ws.Path("p")}});
    s.srv.Release();
    RunResult r = SyncVia(s, ws, {"-c", "-v", "lbr.bufsize=64"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(s.Sent("dm-FaultFile") != nullptr, cc.damaged);
    EXPECT_EQ(r.Count("client-OpenFile"), 1);
    EXPECT_EQ(ReadFileBytes(ws.Path("p")), content);
    if (!cc.damaged) { EXPECT_EQ(r.Count("client-WriteFile"), (int)((content.size() + 63) / 64)); }
}

INSTANTIATE_TEST_SUITE_P(Table, CachedCopies,
                         ::testing::Values(CopyCase{"Held", 5000, false}, CopyCase{"HeldDamaged", 5000, true},
                                           CopyCase{"HeldLarge", 600000, false},
                                           CopyCase{"HeldLargeDamaged", 600000, true},
                                           CopyCase{"HeldLargeUnsized", 600000, false, false},
                                           CopyCase{"HeldLargeUnsizedDamaged", 600000, true, false},
                                           CopyCase{"ReadAgain", (1 << 20) + 1000, false},
                                           CopyCase{"ReadAgainDamaged", (1 << 20) + 1000, true}),
                         [](const auto &p) { return std::string(p.param.name); });

struct PrintCase {
    const char *name;
    const char *output;
    int type;
    std::string content;
    bool damaged;   // the cached copy differs from the record's digest
};

class Prints : public ::testing::TestWithParam<PrintCase> {};

std::string Joined(const std::vector<std::string> &texts) {
    std::string all;
    for (const std::string &t : texts) all += t;
    return all;
}

std::string Lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "printed line " + std::to_string(i) + "\n";
    return out;
}

// Text goes out in whole lines (utf8 text at character boundaries when a
// piece holds no newline), binary as binary output; a cached copy whose
// digest is wrong prints nothing and is faulted.
TEST_P(Prints, ComeFromTheCacheAsTheServerWouldSendThem) {
    const PrintCase &pc = GetParam();
    Scripted s;
    PutCached(s, pc.damaged ? "a damaged copy\n" : pc.content, 77);
    s.srv.Do(Take("protocol"))
        .Do(Take("user-print"))
        .Send("px-DeliverFile", {{"handle", "print"},
                                 {"depotName", "depot"},
                                 {"output", pc.output},
                                 {"revRec", RevRec(pc.content, pc.type, 77, true)}});
    if (pc.damaged) AnswerFault(s, pc.content, {{"output", pc.output}});
    s.srv.Release();
    ASSERT_TRUE(s.Start({"-c", "-v", "lbr.bufsize=64"})) << s.proxy.Why();
    TestClient c;
    ASSERT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-print");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(s.srv.Wait()) << s.srv.Why();
    EXPECT_EQ(s.Sent("dm-FaultFile") != nullptr, pc.damaged);
    if (std::string(pc.output) == "client-OutputBinary") {
        EXPECT_TRUE(r.binary == pc.content);
        EXPECT_TRUE(r.texts.empty());
        return;
    }
    EXPECT_EQ(Joined(r.texts), pc.content);
    for (size_t i = 0; i + 1 < r.texts.size(); ++i) {
        const std::string &t = r.texts[i];
        if (pc.content.find('\n') != std::string::npos) {
            EXPECT_EQ(t.back(), '\n') << i;
        } else {
            EXPECT_NE((unsigned char)r.texts[i + 1][0] & 0xc0, 0x80) << "a character split after piece " << i;
        }
    }
    if (pc.damaged) { EXPECT_EQ(ReadFileBytes(CachedPath(s)), pc.content); }
}

std::string Utf8Run() {
    std::string out;
    for (int i = 0; i < 100; ++i) out += "\xc3\xa9\xe2\x82\xac";   // two characters, 5 bytes
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Prints,
                         ::testing::Values(PrintCase{"Text", "client-OutputText", 0, Lines(40), false},
                                           PrintCase{"Utf8", "client-OutputText", 0x80000, Utf8Run(), false},
                                           PrintCase{"Binary", "client-OutputBinary", 0x10003,
                                                     std::string("\0\1\2bin\xff", 7) + Lines(9), false},
                                           PrintCase{"DamagedText", "client-OutputText", 0, Lines(30), true},
                                           PrintCase{"DamagedBinary", "client-OutputBinary", 0x10003, Lines(20), true}),
                         [](const auto &p) { return std::string(p.param.name); });

struct GraphCase {
    const char *name;
    const char *type;
    std::string sent;     // what the server sends
    std::string stored;   // the object's content
};

class GraphObjects : public ::testing::TestWithParam<GraphCase> {};

std::string GitBlobId(const std::string &content) {
    ScratchDir d{"q9pxgit"};
    d.Write("c", content);
    std::string out;
    RunShell("git hash-object '" + d.Path("c") + "'", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A graph delivery as q9d sends it through a proxy: the object's graph
// revision record, the depot's name and the client's file variables.
WireVars GraphDelivery(const ScratchDir &ws, const std::string &id, const char *type) {
    DmpGraphRev rev;
    rev.REdfile.Set("//repo/r/g");
    rev.REtype = atoi(type);
    rev.REafile.Set("//repo/r.git");
    GraphSha sha;
    EXPECT_TRUE(sha.FromHex(StrRef(id.c_str())));
    memcpy(rev.REbsha, sha.bytes, sizeof rev.REbsha);
    StrBuf packed;
    GraphRevLayout().Pack(&rev, packed);
    return {{"path", ws.Path("g")},
            {"handle", "sync"},
            {"depotName", "repo"},
            {"revGRec", std::string(packed.Text(), (size_t)packed.Length())}};
}

// A graph delivery the cache does not hold, and the start of the
// server's answer as q9d sends it: the object's open (its id and depot,
// no archive file) and first piece.
void GraphFaultStart(Scripted &s, const ScratchDir &ws, const std::string &id, const char *type,
                     const std::string &data) {
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile", GraphDelivery(ws, id, type))
        .Do(Take("dm-FaultFile", {{"revGRec", "*"}}))
        .Send("client-OpenFile", {{"handle", "sync"}, {"depotName", "repo"}, {"sha", id}, {"path", ws.Path("g")}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", data}});
}

// A faulted graph object lands as a loose object named by its id, which
// git reads back.
TEST_P(GraphObjects, LandAsLooseObjects) {
    const GraphCase &gc = GetParam();
    Scripted s;
    ScratchDir ws{"q9pxws"};
    std::string id = GitBlobId(gc.stored);
    GraphFaultStart(s, ws, id, gc.type, gc.sent);
    s.srv.Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}}).Release();
    RunResult r = SyncVia(s, ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(ReadFileBytes(ws.Path("g")), gc.sent);
    std::string object = s.cache.Path("repo/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    if (std::string(gc.name) == "Apple") {
        EXPECT_TRUE(r.HasMessage("is not currently supported.")) << r.Describe();
        EXPECT_FALSE(access(object.c_str(), F_OK) == 0);
        return;
    }
    ASSERT_TRUE(access(object.c_str(), F_OK) == 0) << id;
    std::string printed;
    EXPECT_EQ(RunShell("GIT_OBJECT_DIRECTORY='" + s.cache.Path("repo/objects") + "' git cat-file -p " + id, &printed),
              0);
    EXPECT_EQ(printed, gc.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GraphObjects,
    ::testing::Values(GraphCase{"Text", "0", "text object\n", "text object\n"},
                      GraphCase{"Executable", "131072", "#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n"},
                      GraphCase{"Symlink", "262144", "target/of/link", "target/of/link"},
                      GraphCase{"Binary", "65539", std::string("\0\1bin", 5), std::string("\0\1bin", 5)},
                      GraphCase{"Ubinary", "65537", std::string("\0\2raw", 5), std::string("\0\2raw", 5)},
                      GraphCase{"Apple", "786432", "apple data", "apple data"}),
    [](const auto &p) { return std::string(p.param.name); });

// A close without "commit" is the server's word that the file did not go
// whole (its archive failed to read part way): the client drops its copy,
// and the cache must not keep it either, since a revision without a digest
// is served from the cache unchecked.
TEST(FaultFill, ACloseWithoutCommitLeavesNothingCached) {
    const std::string content = "whole content of the revision\n";
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile", {{"path", ws.Path("p")},
                                 {"handle", "sync"},
                                 {"depotName", "depot"},
                                 {"revRec", RevRec(content, 0x10003, 0, false)}})
        .Do(Take("dm-FaultFile"))
        .Send("client-OpenFile", {{"handle", "fault"},
                                  {"lbrFile", "//depot/p"},
                                  {"lbrRev", "1.1"},
                                  {"lbrType", "1"},
                                  {"depotName", "depot"},
                                  {"revtime", "0"},
                                  {"path", ws.Path("p")}})
        .Send("client-WriteFile", {{"handle", "fault"}, {"data", content.substr(0, 10)}})
        .Send("client-CloseFile", {{"handle", "fault"}})
        .Release();
    RunResult r = SyncVia(s, ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *close = r.Find("client-CloseFile");
    ASSERT_NE(close, nullptr) << r.Describe();
    EXPECT_EQ(close->Get("commit"), nullptr) << "relayed as the server sent it";
    EXPECT_NE(access(CachedPath(s).c_str(), F_OK), 0) << "cached: " << ReadFileBytes(CachedPath(s));
    std::string found;
    RunShell("find '" + s.cache.Dir() + "' -path '*depot*' -type f", &found);
    EXPECT_EQ(found, "") << "nothing of it under the depot's directory, no temporary file either";
}

// A client's sync through the proxy that the proxy ends, at twice a bound
// of KB kilobytes, for a server sending past its window: the reason told
// the client and logged.
RunResult SyncDropped(Scripted &s, const ScratchDir &ws, int timeoutMs, int kb) {
    TestClient c;
    c.SetTimeout(timeoutMs);
    c.SetWorkspace(ws.Dir());
    EXPECT_TRUE(c.Connect(s.proxy.Port()));
    RunResult r = c.Run("user-sync");
    s.srv.Wait(timeoutMs);
    const std::string told = "Server sent deliveries past its flow window: more than " + std::to_string(kb) +
                             " KB of unanswered faults held.";
    EXPECT_TRUE(r.HasMessage(told)) << r.Describe();
    EXPECT_NE(s.Log().find(told), std::string::npos) << s.Log();
    return r;
}

// A server that sends deliveries on and on, answering none of the faults
// they need: the faults the proxy holds stop at twice their bound, where
// the connection ends with the reason logged, not at the server's whim.
TEST(FaultBound, AServerSendingPastItsWindowIsDropped) {
    const int files = 4000;
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Do([&](kit::ScriptedServer &m, std::string *) {
            for (int i = 0; i < files; i++) {
                if (!m.SendNow("px-DeliverFile", Delivery(ws, "p" + std::to_string(i)))) break;
            }
            return true;
        })
        .Release();
    s.srv.SetTimeout(60000);
    s.srv.Start();
    ASSERT_TRUE(pxtest::StartProxy(s.proxy, s.cache.Dir(), s.port, {"-c"}, {"Q9_PROXY_HELD_BOUND=16384"}))
        << s.proxy.Why();
    RunResult r = SyncDropped(s, ws, 60000, 16);
    EXPECT_EQ(r.Count("client-OpenFile"), 0) << r.Describe();
}

// Deliveries held back while another process fetches their revisions
// keep the server's acknowledgement of each for later: those count
// towards the bound as the deliveries do, so a server acknowledging
// with large messages is dropped at twice the bound, not held without
// end.
TEST(FaultBound, AcknowledgementsKeptForHeldDeliveriesCount) {
    const int files = 40;
    Scripted s;
    ScratchDir ws{"q9pxws"};
    const std::string filler(8192, 'a');
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Do([&](kit::ScriptedServer &m, std::string *) {
            for (int i = 0; i < files; i++) {
                if (!m.SendNow("px-DeliverFile", Delivery(ws, "p" + std::to_string(i))) ||
                    !m.SendNow("client-Ack", {{"handle", "sync"}, {"confirm", "dm-SyncDone"}, {"filler", filler}}))
                    break;
            }
            return true;
        })
        .Release();
    s.srv.SetTimeout(20000);
    s.srv.Start();
    ASSERT_TRUE(pxtest::StartProxy(s.proxy, s.cache.Dir(), s.port, {"-c"}, {"Q9_PROXY_HELD_BOUND=65536"}))
        << s.proxy.Why();
    // This process fetches every revision, as far as the proxy can tell.
    StrBuf dir(s.cache.Dir().c_str());
    LbrStatus status(1, &dir);
    std::vector<LbrStatusEntry> claims((size_t)files);
    for (int i = 0; i < files; i++) {
        LbrStatusEntry &en = claims[(size_t)i];
        en.file.Set(("//depot/p" + std::to_string(i)).c_str());
        en.rev.Set("1.1");
        en.type = 1;
        Error e;
        ASSERT_EQ(status.Do(LS_ACTIVE, en, &e), 1);
        ASSERT_FALSE(e.Test());
    }
    status.Unlock();
    RunResult r = SyncDropped(s, ws, 20000, 64);
    // Nothing was faulted, and none of the kept acknowledgements went on.
    EXPECT_EQ(s.Sent("dm-FaultFile"), nullptr);
    EXPECT_EQ(r.Count("client-Ack"), 0) << r.Describe();
    for (LbrStatusEntry &en : claims) {
        Error e;
        status.Do(LS_DONE, en, &e);
    }
}

// The fault-bound scripts: groups of six deliveries whose faults, unanswered,
// hold more than the bound (2048 bytes) and less than twice it.
constexpr int kGroup = 6;

std::string FaultName(int i) { return "p" + std::to_string(i); }

std::string FaultContent(int i) { return "file " + std::to_string(i) + "\n"; }

// Deliveries FROM.. of one group, and the server taking their faults.
void DeliverGroup(Scripted &s, const ScratchDir &ws, int from) {
    for (int i = from; i < from + kGroup; i++) s.srv.Send("px-DeliverFile", Delivery(ws, FaultName(i)));
    for (int i = from; i < from + kGroup; i++) s.srv.Do(Take("dm-FaultFile"));
}

// Two flushes: the client's answer to the first finds the proxy busy with
// the second, so that one is kept at the bound; the second finds it idle
// and waits for the faults to close.
void FlushPair(Scripted &s, const char *fseq) {
    for (const char *f : {fseq, "10"}) s.srv.Send("flush1", {{"himark", "0"}, {"fseq", f}, {"rseq", "0"}});
}

void OpenFault(Scripted &s, const ScratchDir &ws, int i) {
    s.srv.Send("client-OpenFile", {{"handle", "fault"},
                                   {"path", ws.Path(FaultName(i))},
                                   {"lbrFile", "//depot/" + FaultName(i)},
                                   {"lbrRev", "1.1"},
                                   {"lbrType", "1"},
                                   {"depotName", "depot"},
                                   {"revtime", "0"}});
}

void AnswerWhole(Scripted &s, const ScratchDir &ws, int i) {
    OpenFault(s, ws, i);
    s.srv.Send("client-WriteFile", {{"handle", "fault"}, {"data", FaultContent(i)}})
        .Send("client-CloseFile", {{"handle", "fault"}, {"commit", ""}});
}

std::string FailureCode() { return std::to_string(ErrorCode(E_FAILED, 0, EV_UNKNOWN, MsgGroup::Server, 513)); }

// Runs the script through a proxy at a 2048-byte bound, with its log at
// server=2 (where holding at the bound is logged).
RunResult RunAtBound(Scripted &s, const ScratchDir &ws) {
    s.srv.SetTimeout(20000);
    s.srv.Start();
    RunResult r;
    if (!pxtest::StartProxy(s.proxy, s.cache.Dir(), s.port, {"-c", "-v", "server=2"}, {"Q9_PROXY_HELD_BOUND=2048"})) {
        ADD_FAILURE() << s.proxy.Why();
        return r;
    }
    TestClient c;
    c.SetTimeout(30000);
    c.SetWorkspace(ws.Dir());
    EXPECT_TRUE(c.Connect(s.proxy.Port()));
    r = c.Run("user-sync");
    EXPECT_TRUE(s.srv.Wait(30000)) << s.srv.Why();
    return r;
}

// The failures with TEXT the client read, the times the proxy held the
// client's acknowledgements at the bound, and the sum of the fseq of the
// acknowledgements the server got.
int FailuresRead(const RunResult &r, const std::string &text) {
    int failures = 0;
    for (const auto &m : r.messages) failures += m.severity >= 3 && m.Text().find(text) != std::string::npos;
    return failures;
}

int HoldsLogged(const std::string &log) {
    int holds = 0;
    for (size_t at = log.find("acknowledgements held: faults hold"); at != std::string::npos;
         at = log.find("acknowledgements held: faults hold", at + 1))
        ++holds;
    return holds;
}

// (A sum past 64 bits is the lowest number.)
int64_t AckedSum(Scripted &s) {
    int64_t acked = 0;
    for (const WireMsg &m : s.srv.Received())
        if (m.func == "flush2" && m.Get("fseq") &&
            __builtin_add_overflow(acked, std::strtoll(m.Get("fseq")->c_str(), nullptr, 10), &acked))
            return INT64_MIN;
    return acked;
}

// Faults the server answers with a failure and no file (the revision gone
// between the delivery and the fault) end there: what they held is given
// back, so the client's acknowledgement kept at the bound goes on, the
// bound holds the next ones as before, and the last flush of the command
// is not held for faults that will never close. Each acknowledgement
// reaches the server once, and no claim is left for a fill that never
// comes.
TEST(FaultBound, FaultsAnsweredWithAFailureEnd) {
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol")).Do(Take("user-sync"));
    DeliverGroup(s, ws, 0);
    FlushPair(s, "100");
    for (int i = 0; i < kGroup; i++)
        s.srv.Send("client-Message", {{"code0", FailureCode()}, {"fmt0", "no such revision"}});
    s.srv.Do(Take("flush2")).Do(Take("flush2"));
    DeliverGroup(s, ws, kGroup);
    FlushPair(s, "200");
    for (int i = kGroup; i < 2 * kGroup; i++) AnswerWhole(s, ws, i);
    s.srv.Do(Take("flush2")).Do(Take("flush2"));
    // The command's last flush.
    s.srv.Send("flush1", {{"himark", "0"}, {"fseq", "300"}, {"rseq", "0"}}).Do(Take("flush2")).Release();
    RunResult r = RunAtBound(s, ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Each failure reaches the client, the last too: the flush it releases
    // is sent after it, not with it.
    EXPECT_EQ(FailuresRead(r, "no such revision"), kGroup) << r.AllText();
    const std::string log = s.Log();
    EXPECT_EQ(log.find("past its flow window"), std::string::npos) << log;
    // Held at the bound before the failures, and again after them.
    EXPECT_EQ(HoldsLogged(log), 2) << log;
    EXPECT_EQ(AckedSum(s), 620) << "each acknowledgement once";
    for (int i = 0; i < 2 * kGroup; i++) {
        if (i < kGroup) EXPECT_NE(access(ws.Path(FaultName(i)).c_str(), F_OK), 0) << FaultName(i);
        else EXPECT_EQ(ReadFileBytes(ws.Path(FaultName(i))), FaultContent(i)) << FaultName(i);
    }
    EXPECT_EQ(pxcache::ClaimedRows(s.cache.Dir()), 0);
    // Another process may fetch a failed revision at once: no row of the
    // connection, still running, stands in its way.
    StrBuf dir(s.cache.Dir().c_str());
    LbrStatus status(1, &dir);
    for (int i = 0; i < kGroup; i++) {
        LbrStatusEntry en;
        en.file.Set(("//depot/" + FaultName(i)).c_str());
        en.rev.Set("1.1");
        en.type = 1;
        Error e;
        EXPECT_EQ(status.Do(LS_ACTIVE, en, &e), 1) << FaultName(i);
        EXPECT_FALSE(e.Test());
    }
}

// A failure the server sends in the middle of a fault's file answers no
// fault asked (the server answers them in order, each whole, and closes a
// file it breaks off first): it is relayed and nothing more. The fault
// whose file is open, and the ones asked after it, stay counted, so the
// bound holds the client's acknowledgements as before, and each fault's
// file fills the cache when it comes.
struct StrayFailureCase {
    const char *name;
    int at;   // the file of the first group the failure breaks into
};

class StrayFailures : public ::testing::TestWithParam<StrayFailureCase> {};

TEST_P(StrayFailures, AnswerNoFault) {
    const int at = GetParam().at;
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol")).Do(Take("user-sync"));
    DeliverGroup(s, ws, 0);
    FlushPair(s, "100");
    for (int i = 0; i < kGroup; i++) {
        if (i != at) {
            AnswerWhole(s, ws, i);
            continue;
        }
        const std::string all = FaultContent(i);
        OpenFault(s, ws, i);
        s.srv.Send("client-WriteFile", {{"handle", "fault"}, {"data", all.substr(0, 4)}});
        s.srv.Send("client-Message", {{"code0", FailureCode()}, {"fmt0", "stray failure"}});
        // The last fault's file still open: the next group's faults are
        // asked while it is.
        if (i == kGroup - 1) {
            DeliverGroup(s, ws, kGroup);
            FlushPair(s, "200");
        }
        s.srv.Send("client-WriteFile", {{"handle", "fault"}, {"data", all.substr(4)}})
            .Send("client-CloseFile", {{"handle", "fault"}, {"commit", ""}});
    }
    if (at != kGroup - 1) {
        DeliverGroup(s, ws, kGroup);
        FlushPair(s, "200");
    }
    for (int i = kGroup; i < 2 * kGroup; i++) AnswerWhole(s, ws, i);
    s.srv.Send("flush1", {{"himark", "0"}, {"fseq", "300"}, {"rseq", "0"}})
        .Do([&](kit::ScriptedServer &m, std::string *why) {
            // Every acknowledgement, the last flush's too.
            for (WireMsg got; AckedSum(s) < 620;) {
                if (!m.Peer().Receive(&got, 10000)) {
                    *why = "acknowledgements summing to " + std::to_string(AckedSum(s)) + ", not 620";
                    return false;
                }
            }
            return true;
        })
        .Release();
    RunResult r = RunAtBound(s, ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(FailuresRead(r, "stray failure"), 1) << r.AllText();
    const std::string log = s.Log();
    EXPECT_EQ(log.find("past its flow window"), std::string::npos) << log;
    // Held at the bound for each group: the failure turned nothing off.
    EXPECT_EQ(HoldsLogged(log), 2) << log;
    EXPECT_EQ(AckedSum(s), 620) << "each acknowledgement once";
    EXPECT_FALSE(r.HasMessage("Proxy could not update its cache")) << r.Describe();
    for (int i = 0; i < 2 * kGroup; i++) {
        EXPECT_EQ(ReadFileBytes(ws.Path(FaultName(i))), FaultContent(i)) << FaultName(i);
        EXPECT_EQ(ReadFileBytes(s.cache.Path("depot/depot/" + FaultName(i) + ",d/1.1")), FaultContent(i))
            << FaultName(i) << " cached";
    }
    EXPECT_EQ(pxcache::ClaimedRows(s.cache.Dir()), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StrayFailures,
                         ::testing::Values(StrayFailureCase{"FirstFileOpen", 0},
                                           StrayFailureCase{"LastFileOpen", kGroup - 1}),
                         [](const auto &p) { return std::string(p.param.name); });

// Flush sequence numbers out of range: the proxy counts each as the RPC
// layer reads one (none below 0, none above INT_MAX / 2), so the client's
// acknowledgements it keeps at the bound and sums never wrap, and the
// command still ends with every flush answered.
struct FlushSeqCase {
    const char *name;
    const char *fseq;
    int64_t counted;
};

class FlushSeqs : public ::testing::TestWithParam<FlushSeqCase> {};

TEST_P(FlushSeqs, AreCountedWithinRange) {
    const FlushSeqCase &k = GetParam();
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol")).Do(Take("user-sync"));
    DeliverGroup(s, ws, 0);
    // Three flushes: two of the client's acknowledgements are kept at the
    // bound and go to the server as one, their sum; the other is held for
    // the faults to close.
    for (int i = 0; i < 3; i++) s.srv.Send("flush1", {{"himark", "0"}, {"fseq", k.fseq}, {"rseq", "0"}});
    for (int i = 0; i < kGroup; i++) AnswerWhole(s, ws, i);
    const int64_t expected = 3 * k.counted + 300;
    s.srv.Send("flush1", {{"himark", "0"}, {"fseq", "300"}, {"rseq", "0"}})
        .Do([&](kit::ScriptedServer &m, std::string *why) {
            for (WireMsg got; AckedSum(s) != expected;) {
                if (!m.Peer().Receive(&got, 10000)) {
                    *why = "acknowledgements summing to " + std::to_string(AckedSum(s)) + ", not " +
                           std::to_string(expected);
                    return false;
                }
            }
            return true;
        })
        .Release();
    RunResult r = RunAtBound(s, ws);
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The sum was made (a flush of nothing waits for no answer).
    if (k.counted > 0) { EXPECT_GE(HoldsLogged(s.Log()), 1) << s.Log(); }
    for (const WireMsg &m : s.srv.Received()) {
        if (m.func != "flush2") continue;
        ASSERT_NE(m.Get("fseq"), nullptr);
        const int64_t n = std::strtoll(m.Get("fseq")->c_str(), nullptr, 10);
        EXPECT_TRUE(n >= 0 && n <= 2 * k.counted + 300) << "flush2 fseq " << n;
    }
    EXPECT_EQ(AckedSum(s), expected) << "each acknowledgement once";
    for (int i = 0; i < kGroup; i++) EXPECT_EQ(ReadFileBytes(ws.Path(FaultName(i))), FaultContent(i)) << FaultName(i);
}

INSTANTIATE_TEST_SUITE_P(Table, FlushSeqs,
                         ::testing::Values(FlushSeqCase{"Largest", "9223372036854775807", 1073741823},
                                           FlushSeqCase{"PastSixtyFourBits", "99999999999999999999", 1073741823},
                                           FlushSeqCase{"Negative", "-1000", 0}, FlushSeqCase{"InRange", "100", 100}),
                         [](const auto &p) { return std::string(p.param.name); });

// A fault's file the server opens and never closes, because it opens the
// next under the same handle, or because it names no handle: that fault
// ends there as a file broken off (nothing of it cached, its count and
// claim given up), so the client's flush held for the faults goes on once
// the other closes, and the other is cached.
struct UnclosedOpenCase {
    const char *name;
    bool handle;   // the first file names the handle the second reuses
};

class UnclosedOpens : public ::testing::TestWithParam<UnclosedOpenCase> {};

TEST_P(UnclosedOpens, EndTheirFault) {
    Scripted s;
    ScratchDir ws{"q9pxws"};
    s.srv.Do(Take("protocol")).Do(Take("user-sync"));
    for (int i = 0; i < 2; i++) s.srv.Send("px-DeliverFile", Delivery(ws, FaultName(i)));
    for (int i = 0; i < 2; i++) s.srv.Do(Take("dm-FaultFile"));
    s.srv.Send("flush1", {{"himark", "0"}, {"fseq", "100"}, {"rseq", "0"}});
    WireVars first = {{"path", ws.Path(FaultName(0))},
                      {"lbrFile", "//depot/" + FaultName(0)},
                      {"lbrRev", "1.1"},
                      {"lbrType", "1"},
                      {"depotName", "depot"},
                      {"revtime", "0"}};
    if (GetParam().handle) first.push_back({"handle", "fault"});
    s.srv.Send("client-OpenFile", first);
    if (GetParam().handle) s.srv.Send("client-WriteFile", {{"handle", "fault"}, {"data", "part"}});
    AnswerWhole(s, ws, 1);
    // The flush held while the faults were open, then the command's last.
    s.srv.Do(Take("flush2"))
        .Send("flush1", {{"himark", "0"}, {"fseq", "300"}, {"rseq", "0"}})
        .Do(Take("flush2"))
        .Release();
    RunResult r = RunAtBound(s, ws);
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(AckedSum(s), 400) << "each acknowledgement once";
    EXPECT_EQ(ReadFileBytes(s.cache.Path("depot/depot/" + FaultName(1) + ",d/1.1")), FaultContent(1));
    std::string found;
    RunShell("find '" + s.cache.Dir() + "' -path '*depot*' -type f", &found);
    EXPECT_EQ(found, s.cache.Path("depot/depot/" + FaultName(1) + ",d/1.1") + "\n")
        << "nothing of the unclosed file, no temporary file either";
    EXPECT_EQ(pxcache::ClaimedRows(s.cache.Dir()), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UnclosedOpens,
                         ::testing::Values(UnclosedOpenCase{"HandleReused", true}, UnclosedOpenCase{"NoHandle", false}),
                         [](const auto &p) { return std::string(p.param.name); });

// A server gone in the middle of a loose object leaves no object file.
TEST(GraphObjectFill, BrokenOffLeavesNothing) {
    Scripted s;
    ScratchDir ws{"q9pxws"};
    std::string id = GitBlobId("whole content\n");
    GraphFaultStart(s, ws, id, "0", "whole ");
    s.srv.Do([](kit::ScriptedServer &srv, std::string *) {
        srv.Peer().Close();
        return true;
    });
    RunResult r = SyncVia(s, ws);
    EXPECT_NE(access(ws.Path("g").c_str(), F_OK), 0) << r.Describe();
    std::string found;
    RunShell("find '" + s.cache.Dir() + "' -path '*objects*' -type f", &found);
    EXPECT_EQ(found, "");
}

// With a transfer service the fault offers "px-xfer3": the server's
// answer has the service write the cache file, which then serves the
// delivery.
TEST(TransferService, WritesTheCacheFileThatIsThenServed) {
    const std::string content = "moved by the transfer service\n";
    kit::FakeTransferService service;
    service.moved = content;
    service.Start(2);
    kit::ScriptedServer master;
    int masterPort = kit::StartTransferMaster(master, service.port, "x3-secret");
    Scripted s;
    ScratchDir ws{"q9pxws"};
    const std::string revRec = RevRec(content, 0x10003, 0, true);
    const WireVars delivery = {{"path", ws.Path("p")}, {"handle", "sync"}, {"depotName", "depot"}, {"revRec", revRec}};
    WireVars xfer3 = delivery;
    xfer3.insert(xfer3.end(), {{"token", "tok-9"},
                               {"lbrFile", "//depot/p"},
                               {"lbrRev", "1.1"},
                               {"lbrType", "1"},
                               {"size", std::to_string(content.size())}});
    s.srv.Do(Take("protocol"))
        .Do(Take("user-sync"))
        .Send("px-DeliverFile", delivery)
        .Do(Take("dm-FaultFile", {{"3rd-xfer", "px-xfer3"}}))
        .Send("px-xfer3", xfer3)
        .Release();
    RunResult r = SyncVia(s, ws, {"-c", "-X", "c=x3-listen", "-X", "p=127.0.0.1:" + std::to_string(masterPort)});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(master.Wait()) << master.Why();
    bool asked = false;
    for (const WireMsg &m : service.Seen())
        asked = asked || (m.func == "xfer-transfer" && m.Get("file") && *m.Get("file") == CachedPath(s));
    EXPECT_TRUE(asked);
    EXPECT_EQ(ReadFileBytes(CachedPath(s)), content);
    EXPECT_EQ(ReadFileBytes(ws.Path("p")), content);
    const WireMsg *close = r.Find("client-CloseFile");
    ASSERT_NE(close, nullptr);
    EXPECT_NE(close->Get("commit"), nullptr);
}

}   // namespace
