// Calls to another server against a scripted peer: the variables of each
// call at each peer level, the answers taken and refused, the ticket
// challenge, and the counters and lock releases of an edge server through
// its commit server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/dbarray.h"
#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dm/remote/dmremoteserver.h"
#include "dm/remote/msgdmremote.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "rpc/msgrpc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/msgsupport.h"
#include "support/tunables.h"
#include "sys/ticketfile.h"
#include "tests/dm/dm_helper.h"

namespace {

using kit::ScriptedServer;

// The result is hex text, not raw digest bytes. The ticket test depends on that: it feeds the
// first result, as text, into a second round.
std::string Md5(const std::string &s) {
    MD5 m;
    m.Update(s.data(), (int)s.size());
    StrBuf hex;
    m.Final(hex);
    return hex.Text();
}

// Every scripted peer here is built from these variables, and only server2 varies. Cases pick
// values on both sides of a threshold, such as 29 and 30 for the service user's name or 40 and 41
// for the dvcs lock.
WireVars Level(const char *level) { return {{"xfiles", "7"}, {"server", "3"}, {"server2", level}}; }

// A step that fails when the last matched message has a variable.
ScriptedServer::Step Lacks(const std::string &name) {
    // Expect checks the variables it is given and lets others pass, so an absence needs a step of
    // its own. The name is captured by value because the step runs later, while the script is
    // played, when the caller's string may be gone. Place the step before the next Send or Expect,
    // so that Last() is still the message meant.
    return [name](ScriptedServer &s, std::string *why) {
        if (!s.Last().Get(name)) return true;
        *why = s.Last().func + " has " + name;
        return false;
    };
}

// The same text serves as the connection address and, in the ticket test, as the address the
// ticket is filed under, so both must come from here.
std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One row of the table. The script is laid on the peer before it starts, then call runs against a
// server connected to it. An empty serviceUser means that calls go out as user "remote".
struct Case {
    const char *name;
    const char *level;
    const char *serviceUser;
    std::function<void(ScriptedServer &)> script;
    std::function<void(DmRemoteServer &, Error *)> call;
    // The first message expected in the error, or none.
    const ErrorId *fails;
};

// Builds the numbered lists the calls take: the element at index 0 goes out under a name ending in
// 0, as "//d/a" in depotFile0.
std::vector<StrBuf> Words(std::initializer_list<const char *> l) {
    std::vector<StrBuf> out;
    for (const char *w : l) out.emplace_back(w);
    return out;
}

// Shared by all the Sequence cases, the refused ones included. The reply is compared only when
// there is no error, so a refused answer is left for the table's ErrorId to judge. Cases that
// succeed must therefore script the answer 121.
void Sequence(DmRemoteServer &r, Error *e) {
    StrBuf reply;
    r.Sequence(StrRef("change"), 0, reply, e);
    if (!e->Test()) { EXPECT_STREQ(reply.Text(), "121"); }
}

// The variables that open many of the calls. The version must equal the one the test body puts in
// its settings; changing either alone fails each case that uses Head.
const WireVars Head = {{"os", "UNIX"}, {"cwd", ""}, {"client", ""}, {"prog", "q9d"}, {"version", "R/LINUX/1"}};

// Takes the first list by value, so Head itself stays unchanged when a case adds its own
// variables.
WireVars With(WireVars v, const WireVars &more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// Appends a whole counter exchange to a script: the request, one answer and the release. It
// returns the same server, so a chain can go on. The check for "value" stands before Send because
// it looks at the request just matched.
ScriptedServer &AnswerSequence(ScriptedServer &s, const char *user, const char *value) {
    return s
        .Expect("rmt-Sequence",
                With(Head, {{"counter", "change"}, {"confirm", "dmr-Sequence"}, {"user", user}, {"noWait", ""}}))
        .Do(Lacks("value"))
        .Send("dmr-Sequence", {{"token1", value}})
        .Release();
}

// Built on first use, so test registration can ask for its size and names whatever the order of
// static initialization. The refused Sequence answers each break one rule for a counter value:
// "12x" has a trailing letter, "+121" a sign, 2147483648 is one more than the largest signed
// 32-bit number, 2147483647, and "0" is not a usable number. An exchange released without an
// answer is a different error, NoAnswer.
const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"SequenceAsRemoteUser", "44", "",
         [](ScriptedServer &s) {
             // This case also checks the level this server announces for itself, 83; the others
             // accept the protocol message without looking at it.
             AnswerSequence(s.ExpectProtocol({{"client", "83"}}), "remote", "121");
         },
         Sequence, nullptr},
        {"SequenceServiceUserAt30", "30", "svc",
         [](ScriptedServer &s) {
             // With a service user the connection starts with an rmt-ServerID exchange, before the
             // first real call. At level 30 the call then carries the service user's name.
             AnswerSequence(s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID"), "svc", "121");
         },
         Sequence, nullptr},
        {"SequenceServiceUserAt29", "29", "svc",
         [](ScriptedServer &s) {
             // One level lower the rmt-ServerID exchange still takes place, but the call goes out
             // as "remote". Together with the case before it, this fixes the threshold at exactly
             // 30.
             AnswerSequence(s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID"), "remote", "121");
         },
         Sequence, nullptr},
        {"SequenceNotANumber", "44", "", [](ScriptedServer &s) { AnswerSequence(s.ExpectProtocol(), "remote", "12x"); },
         Sequence, &MsgDmRemote::BadAnswer},
        {"SequenceSigned", "44", "", [](ScriptedServer &s) { AnswerSequence(s.ExpectProtocol(), "remote", "+121"); },
         Sequence, &MsgDmRemote::BadAnswer},
        {"SequenceAbove31Bits", "44", "",
         [](ScriptedServer &s) { AnswerSequence(s.ExpectProtocol(), "remote", "2147483648"); }, Sequence,
         &MsgDmRemote::BadAnswer},
        {"SequenceZero", "44", "", [](ScriptedServer &s) { AnswerSequence(s.ExpectProtocol(), "remote", "0"); },
         Sequence, &MsgDmRemote::BadAnswer},
        {"SequenceNoAnswer", "44", "", [](ScriptedServer &s) { s.ExpectProtocol().Expect("rmt-Sequence").Release(); },
         Sequence, &MsgDmRemote::NoAnswer},
        {"SequencePeerError", "44", "",
         [](ScriptedServer &s) {
             // The peer sends text and releases without a dmr-Sequence. The text must come out as
             // the first error, ahead of any complaint that no answer came.
             s.ExpectProtocol()
                 .Expect("rmt-Sequence")
                 .Send("client-OutputError", {{"data", "no counters here"}})
                 .Release();
         },
         Sequence, &MsgDmRemote::PeerText},
        {"DomainAddExists", "44", "",
         [](ScriptedServer &s) {
             // The answer comes back through dmr-Sequence as for a counter, but token1 holds a
             // word here. "exists" becomes the DomainExists error.
             s.ExpectProtocol()
                 .Expect("rmt-DomainAdd", With(Head, {{"type", "client"},
                                                      {"replace", ""},
                                                      {"confirm", "dmr-Sequence"},
                                                      {"domainRec", "packed"},
                                                      {"user", "remote"},
                                                      {"noWait", ""}}))
                 .Do(Lacks("setViews"))
                 .Send("dmr-Sequence", {{"token1", "exists"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) {
             r.DomainAdd(StrRef("client"), StrRef("ws1"), StrRef("packed"), Words({"v"}), {}, 1, e);
         },
         &MsgDmRemote::DomainExists},
        {"DomainDelMissing", "44", "",
         [](ScriptedServer &s) {
             // Deleting differs from adding in two ways: noWait must not be sent, and the word
             // that fails the call is "missing".
             s.ExpectProtocol()
                 .Expect("rmt-DomainDel", With(Head, {{"type", "client"}, {"domainRec", "packed"}}))
                 .Do(Lacks("noWait"))
                 .Send("dmr-Sequence", {{"token1", "missing"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) { r.DomainDel(StrRef("client"), StrRef("ws1"), StrRef("packed"), e); },
         &MsgDmRemote::DomainMissing},
        {"ChangeAddAt44", "44", "",
         [](ScriptedServer &s) {
             // Even without a service user this call is preceded by the rmt-ServerID exchange,
             // which Sequence and the domain calls skip. The fix records are numbered from 0, so
             // f0 and f1 become fixRec0 and fixRec1. The peer releases without answering and that
             // counts as success, unlike for Sequence.
             s.ExpectProtocol()
                 .Expect("rmt-ServerID")
                 .Send("rpl-ServerID")
                 .Expect("rmt-ChangeAdd", With(Head, {{"changeRec", "C"},
                                                      {"descRec", "D"},
                                                      {"fixRec0", "f0"},
                                                      {"fixRec1", "f1"},
                                                      {"user", "remote"}}))
                 .Do(Lacks("replace"))
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) {
             // The next case makes the same call to a peer at 36. It connects and identifies
             // itself, but release2 must follow directly, with no rmt-ChangeAdd between and no
             // error reported.
             r.ChangeAdd(7, StrRef("C"), StrRef("D"), Words({"f0", "f1"}), 0, e);
         },
         nullptr},
        {"ChangeAddAt36SendsNothing", "36", "",
         [](ScriptedServer &s) { s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2"); },
         [](DmRemoteServer &r, Error *e) { r.ChangeAdd(7, StrRef("C"), StrRef("D"), {}, 0, e); }, nullptr},
        {"ChangeDelExistsNot", "44", "",
         [](ScriptedServer &s) {
             // Unlike ChangeAdd, this call reads an answer. The word "missing" gives ChangeMissing
             // here and DomainMissing for a domain, so the meaning of the word depends on the call
             // that is waiting for it.
             s.ExpectProtocol()
                 .Expect("rmt-ServerID")
                 .Send("rpl-ServerID")
                 .Expect("rmt-ChangeDel", {{"changeRec", "C"}, {"noWait", ""}})
                 .Send("dmr-Sequence", {{"token1", "missing"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) { r.ChangeDel(7, StrRef("C"), e); }, &MsgDmRemote::ChangeMissing},
        {"ExclusiveRelease", "44", "",
         [](ScriptedServer &s) {
             // Two files must give exactly depotFile0 and depotFile1; the check for depotFile2
             // catches a list that runs on. A plain release carries no "do" variable.
             s.ExpectProtocol()
                 .Expect("rmt-ExclUnLock", With(Head, {{"userName", "bob"},
                                                       {"clientName", "ws"},
                                                       {"forceWait", ""},
                                                       {"depotFile0", "//d/a"},
                                                       {"depotFile1", "//d/b"}}))
                 .Do(Lacks("do"))
                 .Do(Lacks("depotFile2"))
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) {
             // ExclLock serves both directions. With 0 as its fourth argument it sends
             // rmt-ExclUnLock, as here; with 2, in the next two cases, it sends rmt-ExclLock with
             // "do" set to "dvcs".
             r.ExclLock(Words({"//d/a", "//d/b"}), StrRef("bob"), StrRef("ws"), 0, 1, e);
         },
         nullptr},
        {"ExclusiveDvcsTooOld", "40", "",
         [](ScriptedServer &s) { s.ExpectProtocol().Expect("rmt-ServerID").Send("rpl-ServerID").Expect("release2"); },
         [](DmRemoteServer &r, Error *e) { r.ExclLock(Words({"//d/a"}), StrRef("bob"), StrRef("ws"), 2, 0, e); },
         &MsgDmRemote::TooOld},
        {"ExclusiveDvcs", "41", "",
         [](ScriptedServer &s) {
             // The lowest level that takes the dvcs form. At 40 the case above connects and
             // exchanges rmt-ServerID, then fails with TooOld before any rmt-ExclLock goes out.
             s.ExpectProtocol()
                 .Expect("rmt-ServerID")
                 .Send("rpl-ServerID")
                 .Expect("rmt-ExclLock", {{"do", "dvcs"}, {"depotFile0", "//d/a"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) { r.ExclLock(Words({"//d/a"}), StrRef("bob"), StrRef("ws"), 2, 0, e); },
         nullptr},
        {"GlobalUnlock", "44", "",
         [](ScriptedServer &s) {
             // Each field of a row becomes a variable that ends in the row's index, and the change
             // number travels as decimal text. The user and client are sent once for the whole
             // list.
             s.ExpectProtocol()
                 .Expect("rmt-GlobalUnlock", {{"userName", "bob"},
                                              {"clientName", "ws"},
                                              {"depotFile0", "//d/a"},
                                              {"clientFile0", "//ws/a"},
                                              {"change0", "5"},
                                              {"digest0", "0123456789ABCDEF0123456789ABCDEF"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) {
             DmRemoteServer::GlobalRow g;
             g.depotFile.Set("//d/a");
             g.clientFile.Set("//ws/a");
             g.change = 5;
             g.digest.Set("0123456789ABCDEF0123456789ABCDEF");
             r.GlobalUnlock({g}, StrRef("bob"), StrRef("ws"), e);
         },
         nullptr},
        {"JournalWait", "44", "",
         [](ScriptedServer &s) {
             // The peer releases this call without an answer, and that is not an error.
             s.ExpectProtocol().Expect("rmt-JournalWait", {{"forceWait", ""}}).Release();
         },
         [](DmRemoteServer &r, Error *e) { r.JournalWait(e); }, nullptr},
        {"PeerMessageIsTheError", "44", "",
         [](ScriptedServer &s) {
             // A marshalled failure: one message, generic 33.
             s.ExpectProtocol()
                 .Expect("rmt-JournalWait")
                 .Send("client-Message", {{"code0", std::to_string((3 << 28) | (33 << 16) | (0 << 24) | 5)},
                                          {"fmt0", "commit server is busy"}})
                 .Release();
         },
         [](DmRemoteServer &r, Error *e) {
             // The error was made by the peer and is recognized by its text, so the check is made
             // here and the table holds no ErrorId for it.
             r.JournalWait(e);
             EXPECT_NE(ErrorText(*e).find("commit server is busy"), std::string::npos) << ErrorText(*e);
         },
         nullptr /* checked in the call */},
    };
    return cases;
}

// The parameter is an index into Cases() rather than a Case, so gtest copies and prints a plain
// number instead of a struct full of functions.
class RemoteCall : public ::testing::TestWithParam<size_t> {};

TEST_P(RemoteCall, SendsItsVariablesAndChecksTheAnswer) {
    const Case &c = Cases()[GetParam()];
    // The order matters: Listen yields the port that the client's address needs, the script is
    // laid in full before Start, and the client connects last.
    ScriptedServer peer(Level(c.level));
    const int port = peer.Listen();
    ASSERT_GT(port, 0);
    c.script(peer);
    peer.Start();
    DmRemoteSettings s;
    s.serviceUser.Set(c.serviceUser);
    // Must match the version in Head.
    s.version.Set("R/LINUX/1");
    s.serverId.Set("edge1");
    ScratchDir dir("rmt");
    // Points into a fresh scratch directory, so no ticket is found and the outcome does not depend
    // on tickets of whoever runs the test.
    s.ticketFile.Set(dir.Path("tickets").c_str());
    Error e;
    {
        // The inner block destroys the server before Wait is called. A script that ends in
        // release2 needs the connection to be closed by then, not at the end of the test.
        DmRemoteServer r(StrRef(""), StrRef(Addr(port).c_str()), 1, s, nullptr);
        c.call(r, &e);
    }
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    // This case does end in an error although its row says null, so the branch below would fail
    // it. The match is by name: rename the case here and in the table together.
    if (std::string(c.name) == "PeerMessageIsTheError") return;
    if (!c.fails) {
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    } else {
        // Index 0 is the first message, the cause. A call may add a message of its own after it,
        // as the refused connection test shows, so only the first is compared with the table.
        ASSERT_TRUE(e.Test());
        ASSERT_TRUE(e.GetId(0) && e.GetId(0)->Is(*c.fails)) << ErrorText(e);
    }
}

// The case names become part of the test names, so a new row needs a unique name made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Table, RemoteCall, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return Cases()[i.param].name; });

// The service user's ticket answers the challenge; the ticket never goes
// out. Without a ticket the answer is empty.
TEST(RemoteServer, TicketChallengeProvesWithoutSendingTheTicket) {
    // Both runs play the same script; the only difference is whether the ticket file holds a
    // ticket for this peer.
    for (bool haveTicket : {true, false}) {
        ScratchDir dir("rmt");
        const std::string tickets = dir.Path("tickets");
        ScriptedServer peer(Level("44"));
        const int port = peer.Listen();
        const std::string addr = Addr(port);
        // The ticket is filed under the peer's address and the service user, the same two values
        // that the server is given below. The port has to be known first, which is why Listen
        // comes before this.
        if (haveTicket) {
            TicketFile f(StrRef(tickets.c_str()));
            Error te;
            f.ReplaceTicket(StrRef(addr.c_str()), StrRef("svc"), StrRef("TICKET1234"), &te);
            ASSERT_FALSE(te.Test()) << ErrorText(te);
        }
        // Filled in by the script's step and compared only after Wait, when the peer has finished
        // with them.
        std::string token, daddr;
        bool sawTicket = false;
        // The peer answers rmt-ServerID with a challenge before its real reply. The client has to
        // handle client-Crypto while its own call is still open, answer under the name given in
        // "confirm", and then go on to receive rpl-ServerID.
        peer.ExpectProtocol()
            .Expect("rmt-ServerID")
            .Send("client-Crypto", {{"serverAddress", addr}, {"confirm", "rmt-Proof"}, {"token", "CHALLENGE"}})
            .Expect("rmt-Proof")
            .Do([&](ScriptedServer &s, std::string *) {
                const std::string *t = s.Last().Get("token");
                token = t ? *t : "<none>";
                const std::string *d = s.Last().Get("daddr");
                daddr = d ? *d : "";
                // Looks through every message received so far and not just the proof, so a ticket
                // sent along with the protocol or rmt-ServerID message is noticed as well.
                for (const WireMsg &m : s.Received())
                    for (const auto &v : m.vars)
                        if (v.second.find("TICKET1234") != std::string::npos) sawTicket = true;
                // The step never fails the script. It just records, and the comparisons are left
                // to the test body.
                return true;
            })
            .Send("rpl-ServerID")
            .Expect("release2");
        peer.Start();
        DmRemoteSettings s;
        s.serviceUser.Set("svc");
        s.ticketFile.Set(tickets.c_str());
        Error e;
        {
            DmRemoteServer r(StrRef(""), StrRef(addr.c_str()), 0, s, nullptr);
            // Connecting is enough to run the whole exchange; no call has to follow.
            r.Connect(0, &e);
        }
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(peer.Wait()) << peer.Why();
        EXPECT_FALSE(sawTicket);
        if (haveTicket) {
            // The expected proof is built in two rounds: the hex digest of "CHALLENGETICKET1234",
            // then the digest of that text followed by the address the client sent as daddr. The
            // address is taken from the message because the client chooses it, and it must not be
            // empty, or the second round would bind the proof to nothing.
            const std::string first = Md5("CHALLENGE" + std::string("TICKET1234"));
            ASSERT_FALSE(daddr.empty());
            EXPECT_EQ(token, Md5(first + daddr));
        } else {
            EXPECT_EQ(token, "");
        }
    }
}

// A refused connection leaves no connection and says so.
TEST(RemoteServer, NothingListeningIsRefused) {
    // Opening a listener and closing it again yields a port number that nothing is listening on.
    int port = 0;
    int fd = wire::ListenLoopback(&port);
    ASSERT_GE(fd, 0);
    close(fd);
    DmRemoteSettings s;
    Error e;
    DmRemoteServer r(StrRef(""), StrRef(Addr(port).c_str()), 0, s, nullptr);
    StrBuf reply;
    // Sequence makes the connection itself, so the failure to connect shows up here. The error
    // must hold both the cause and the message of the call that needed the connection.
    r.Sequence(StrRef("change"), 0, reply, &e);
    EXPECT_FALSE(r.IsConnected());
    EXPECT_NE(ErrorText(e).find("Remote server refused request"), std::string::npos) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("Remote 'change' counter update failed."), std::string::npos) << ErrorText(e);
}

// Releasing no global locks sends nothing: no connection is even made.
TEST(RemoteServer, EmptyGlobalUnlockSendsNothing) {
    // Nothing listens on this port, so an attempt to connect would leave an error. The clean error
    // below therefore proves that none was made.
    kit::ClosedPort nobody;
    DmRemoteSettings s;
    Error e;
    DmRemoteServer r(StrRef(""), StrRef(Addr(nobody.Port()).c_str()), 0, s, nullptr);
    r.GlobalUnlock({}, StrRef("bob"), StrRef("ws"), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(r.IsConnected());
}

// Rows of a table: the map's exclude lines are not sent, rows come in the
// version the peer names, and a row that does not parse or a layout this
// server does not know fails the call.
TEST(RemoteServer, TablePipeMapAndRows) {
    const DbTableDesc *desc = nullptr;
    for (const DbTableDesc *d = GetTableList(); d->name; d++)
        if (!strcmp(d->name, "counters")) desc = d;
    ASSERT_TRUE(desc);
    // The valid answer is made by exporting a real record in layout version 0. The first row below
    // sends it without naming a version and must be accepted.
    DmrCounter sample;
    sample.COname.Set("change");
    sample.COvalue.Set("42");
    StrBuf good;
    DbSchema::FindVersion(desc->layout, 0)->ExportFields(&sample, good);
    // A null version leaves the variable out altogether. The second row repeats the valid data
    // under version "99", so that just the unknown layout can be at fault; the third sends a
    // single field where the record has more.
    struct Row {
        const char *version;
        std::string data;
        bool ok;
    };
    for (const Row &row :
         {Row{nullptr, good.Text(), true}, Row{"99", good.Text(), false}, Row{nullptr, "@change@", false}}) {
        ScriptedServer peer(Level("44"));
        const int port = peer.Listen();
        WireVars answer = {{"data", row.data}};
        if (row.version) answer.push_back({"version", row.version});
        // The map passed below has two lines, "//far/..." and "-//far/secret/...". Only the first
        // may arrive, as remoteMap0, and the check for remoteMap1 proves that the exclude line was
        // dropped rather than renumbered.
        peer.ExpectProtocol()
            .Expect("rmt-DbPipe", {{"table", "counters"},
                                   {"confirm", "dmr-DbPipe"},
                                   {"remoteMap0", "//far/..."},
                                   {"remoteRange", "3"},
                                   {"user", "remote"}})
            .Do(Lacks("remoteMap1"))
            .Send("dmr-DbPipe", answer)
            .Release()
            .Expect("release2");
        peer.Start();
        DmRemoteSettings s;
        Error e;
        DbArray rows(*desc->layout);
        // The key comes from the layout and has to go back through FreeRecord. It is released
        // before the first ASSERT that follows the call, since a failing ASSERT returns from the
        // test at once.
        void *key = desc->layout->NewRecord();
        desc->layout->SetLowest(key);
        std::vector<StrBuf> map = Words({"//far/...", "-//far/secret/..."});
        int n;
        {
            DmRemoteServer r(StrRef("far"), StrRef(Addr(port).c_str()), 0, s, nullptr);
            n = r.DbPipe(StrRef("counters"), desc, 3, 0, &map, key, &rows, &e);
            // Asked inside the block because the server is gone after it.
            if (row.ok) { EXPECT_TRUE(r.AnswersComplete()); }
        }
        desc->layout->FreeRecord(key);
        EXPECT_TRUE(peer.Wait()) << peer.Why();
        if (row.ok) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            // An ASSERT, because the next line reads row 0.
            ASSERT_EQ(n, 1);
            const DmrCounter *c = (const DmrCounter *)rows.Get(0);
            EXPECT_STREQ(c->COvalue.Text(), "42");
        } else {
            // A refused answer yields no rows. The name "far" in the message is the first argument
            // given to the server's constructor.
            EXPECT_EQ(n, 0);
            EXPECT_NE(ErrorText(e).find("Remote depot 'far' database access failed."), std::string::npos)
                << ErrorText(e);
        }
    }
}

// The table requests' time, answers and rows reach the track report at a
// level whose thresholds they pass; nothing shows before any request.
TEST(RemoteServer, TableRequestStatistics) {
    const DbTableDesc *desc = nullptr;
    for (const DbTableDesc *d = GetTableList(); d->name; d++)
        if (!strcmp(d->name, "counters")) desc = d;
    ASSERT_TRUE(desc);
    const DbSchema *v0 = DbSchema::FindVersion(desc->layout, 0);
    // Exports a counter row as an answer carries it. The text is copied into a string because the
    // buffer is local to the lambda.
    auto row = [&](const char *name) {
        DmrCounter c;
        c.COname.Set(name);
        c.COvalue.Set("1");
        StrBuf w;
        v0->ExportFields(&c, w);
        return std::string(w.Text());
    };
    ScriptedServer peer(Level("44"));
    const int port = peer.Listen();
    // One request is answered by three messages with one row each, which is what tells the two
    // numbers of "probes+rows 1+3" apart.
    peer.ExpectProtocol()
        .Expect("rmt-DbPipe")
        .Send("dmr-DbPipe", {{"data", row("a")}})
        .Send("dmr-DbPipe", {{"data", row("b")}})
        .Send("dmr-DbPipe", {{"data", row("c")}})
        .Release()
        .Expect("release2");
    peer.Start();
    DmRemoteSettings s;
    const std::string addr = Addr(port);
    // Declared after the peer and so destroyed before it; the connection closes while the peer
    // still exists.
    DmRemoteServer r(StrRef("far"), StrRef(addr.c_str()), 0, s, nullptr);
    StrBuf none;
    // Before a request there is nothing to report: the threshold is not passed and the buffer
    // stays empty.
    r.AppendStats(1, none);
    EXPECT_FALSE(r.StatsExceed(1));
    EXPECT_STREQ(none.Text(), "");
    DbArray rows(*desc->layout);
    void *key = desc->layout->NewRecord();
    desc->layout->SetLowest(key);
    Error e;
    // The count covers all three answers and not just the last one. A null map is allowed.
    EXPECT_EQ(r.DbPipe(StrRef("counters"), desc, 0, 0, nullptr, key, &rows, &e), 3) << ErrorText(e);
    desc->layout->FreeRecord(key);
    EXPECT_TRUE(r.StatsExceed(1));
    EXPECT_TRUE(r.StatsExceed(0)) << "level 0 tracks as level 1";
    EXPECT_FALSE(r.StatsExceed(-1)) << "level -1 tracks nothing";
    StrBuf out;
    r.AppendStats(1, out);
    const std::string text = out.Text();
    // rfind with position 0 tests whether the text starts with the prefix. The lapse value differs
    // from run to run, so the comparison stops before it and resumes at the "s" that ends it.
    EXPECT_EQ(text.rfind("--- rmt " + addr + "\n---   lapse ", 0), 0u) << text;
    EXPECT_NE(text.find("s\n---   probes+rows 1+3\n"), std::string::npos) << text;
    r.ResetStats();
    EXPECT_EQ(r.RowCount(), 0);
}

// --- A central authorization server ------------------------------------

std::string Words(const DbSchema &layout, const void *row) {
    // An overload unrelated to the list builder above: it turns one record into the text form in
    // which rows travel.
    StrBuf w;
    layout.ExportFields(row, w);
    return w.Text();
}

// A complete answer for bob on 10.0.0.5; each case changes what it tests.
WireVars AuthAnswerVars() {
    // Every value here is checked again after a successful call, so a change must be made in both
    // places. The group, protect and ticket rows are exported through the same schemas that the
    // reader parses them with.
    const DbSchemas &s = GetSchemas();
    DmrGroup g;
    g.GRuser.Set("bob");
    g.GRgroup.Set("dev");
    g.GRmaxr = 500;
    DmrProtect p;
    p.PRuser.Set("bob");
    p.PRhost.Set("*");
    p.PRperm = 31;
    p.PRdfile.Set("//depot/...");
    DmrTicket t;
    t.UTuser.Set("bob");
    t.UThost.Set("10.0.0.5");
    t.UTticket.Set("SCRAMBLED");
    // 32 hexadecimal digits, the length of an MD5 digest in text. Upper case here and the lower
    // case of ticket3 are both accepted.
    const std::string proof(32, 'A');
    return {{"token0", "10.0.0.5.1700000000"},
            {"token1", proof},
            {"ticket1", proof},
            {"ticket2", ""},
            // clang-format off
            {"ticket3", std::string(32, 'b')}, {"ticketx", "7500"}, {"strength", "2"}, {"jobview", "status=open"},
            {"usertype", "operator"}, {"authMethod", "16"}, {"serverAddress", "auth:1666"},
            {"group0", Words(*s.group, &g)}, {"protect0", Words(*s.protect, &p)}, {"protect1", Words(*s.protect, &p)},
            // clang-format on
            {"ticketRec", Words(*s.ticket, &t)}};
}

// Works on a copy. A null value removes the variable, and a name that is not in the list yet is
// added. The function returns right after the first match, which also keeps it from using the
// iterator after erase.
WireVars Replace(WireVars v, const std::string &name, const char *value) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->first == name) {
            if (value) it->second = value;
            else v.erase(it);
            return v;
        }
    v.push_back({name, value ? value : ""});
    return v;
}

TEST(RemoteServer, AuthSendsTheEndUserAndChecksTheAnswer) {
    const DbSchemas &schemas = GetSchemas();
    // Like Case, but the opening of the script is common to all rows, so answer covers just what
    // the peer does once rmt-Auth has arrived.
    struct AuthCase {
        const char *name;
        const char *level;
        const char *serviceUser;
        int use;
        std::function<void(ScriptedServer &)> answer;
        const ErrorId *fails;   // the first message, or null
    };
    // The variables are captured by value: the lists are temporaries, and the script is laid long
    // after they are gone.
    auto confirm = [](WireVars vars) { return [vars](ScriptedServer &s) { s.Send("dmr-Auth", vars).Release(); }; };
    // The refused answers each change one variable of the complete answer, so just that variable
    // can be the cause. "12h" is refused for its trailing letter, and 4294967296 is 2 to the power
    // 32, one more than an unsigned 32-bit number holds.
    const AuthCase cases[] = {
        // clang-format off
        {"use", "44", "", 1, confirm(AuthAnswerVars()), nullptr},
        {"check with a service user", "44", "svc", 0, confirm(AuthAnswerVars()), nullptr},
        {"no ticket row", "44", "", 1, confirm(Replace(AuthAnswerVars(), "ticketRec", nullptr)), nullptr},
        // clang-format on
        {"text of a peer at 14", "14", "", 1,
         [](ScriptedServer &s) {
             // At 14 the peer's own text is the error that is reported.
             s.Send("client-OutputError", {{"data", "no such user"}}).Release();
         },
         &MsgDmRemote::PeerText},
        {"text of a peer below 14", "13", "", 1,
         [](ScriptedServer &s) {
             // The same text from a peer at 13 is reported as TooOld instead, so the boundary lies
             // between these two levels.
             s.Send("client-OutputError", {{"data", "no such user"}}).Release();
         },
         &MsgDmRemote::TooOld},
        {"no answer", "44", "", 1, [](ScriptedServer &s) { s.Release(); }, &MsgDmRemote::NoAnswer},
        {"two answers", "44", "", 1,
         [](ScriptedServer &s) { s.Send("dmr-Auth", AuthAnswerVars()).Send("dmr-Auth", AuthAnswerVars()).Release(); },
         &MsgRpc::OrderViolated},
        {"token1 missing", "44", "", 1, confirm(Replace(AuthAnswerVars(), "token1", nullptr)), &MsgSupport::NoParm},
        {"strength missing", "44", "", 1, confirm(Replace(AuthAnswerVars(), "strength", nullptr)), &MsgSupport::NoParm},
        {"proof not hexadecimal", "44", "", 1, confirm(Replace(AuthAnswerVars(), "ticket1", "not a proof")),
         &MsgDmRemote::BadAnswer},
        {"time left not a number", "44", "", 1, confirm(Replace(AuthAnswerVars(), "ticketx", "12h")),
         &MsgDmRemote::BadAnswer},
        {"unknown user type", "44", "", 1, confirm(Replace(AuthAnswerVars(), "usertype", "root")),
         &MsgDmRemote::BadAnswer},
        {"method too large", "44", "", 1, confirm(Replace(AuthAnswerVars(), "authMethod", "4294967296")),
         &MsgDmRemote::BadAnswer},
        {"group row does not parse", "44", "", 1, confirm(Replace(AuthAnswerVars(), "group0", "@bob@")),
         &MsgDmRemote::BadAnswer},
        {"ticket row of another user", "44", "", 1,
         [&](ScriptedServer &s) {
             // This row parses without trouble, but it belongs to eve while the call asks about
             // bob. The refusal therefore comes from comparing the user and not from reading the
             // row.
             DmrTicket t;
             t.UTuser.Set("eve");
             t.UThost.Set("10.0.0.5");
             t.UTticket.Set("X");
             // Replace copies the text before the temporary string behind c_str() ends with the
             // statement.
             s.Send("dmr-Auth", Replace(AuthAnswerVars(), "ticketRec", Words(*schemas.ticket, &t).c_str())).Release();
         },
         &MsgDmRemote::BadAnswer},
    };
    for (const AuthCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer(Level(c.level));
        const int port = peer.Listen();
        ASSERT_GT(port, 0);
        peer.ExpectProtocol();
        // The exchange is expected just when there is a service user, as in the Sequence cases.
        if (*c.serviceUser) peer.Expect("rmt-ServerID").Send("rpl-ServerID");
        // The server's own call first, which its service user passes the
        // gate with; then the end user's.
        const bool named = *c.serviceUser && atoi(c.level) >= 30;
        // Depends on the threshold of 30: "svc" at 44 sends its own name, while a row without a
        // service user sends "remote". A single call to Auth produces both this message and the
        // one after it.
        peer.Expect("rmt-JournalWait", {{"user", named ? c.serviceUser : "remote"}}).Release();
        // The user is bob here even when a service user made the connection, so the end user's
        // name must not be replaced by the server's own.
        peer.Expect("rmt-Auth", {{"user", "bob"},
                                 {"peer", "10.0.0.5"},
                                 {"client", "ws"},
                                 {"getFlag", c.use ? "use" : "check"},
                                 {"confirm", "dmr-Auth"},
                                 {"app", "tool"},
                                 {"unicode", ""}});
        c.answer(peer);
        peer.Start();
        DmRemoteSettings settings;
        settings.serviceUser.Set(c.serviceUser);
        ScratchDir dir("rmt");
        settings.ticketFile.Set(dir.Path("tickets").c_str());
        // The test owns both tables; the answer holds just pointers to them, so they have to live
        // until the last check below.
        DbArray groups(*schemas.group), protects(*schemas.protect);
        DmRemoteServer::AuthAnswer out;
        out.groups = &groups;
        out.protects = &protects;
        Error e;
        {
            DmRemoteServer r(StrRef("authServer"), StrRef(Addr(port).c_str()), 1, settings, nullptr);
            r.Auth(StrRef("bob"), StrRef("10.0.0.5"), StrRef("ws"), StrRef("tool"), c.use, out, &e);
        }
        EXPECT_TRUE(peer.Wait()) << peer.Why();
        if (c.fails) {
            // Two messages are required: the specific cause and AuthAccess, which a failed
            // authorization call carries whatever went wrong.
            EXPECT_TRUE(e.CheckId(*c.fails)) << ErrorText(e);
            EXPECT_TRUE(e.CheckId(MsgDmRemote::AuthAccess)) << ErrorText(e);
            // After a failure the fields of the answer are not looked at.
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_STREQ(out.challenge.Text(), "10.0.0.5.1700000000");
        EXPECT_EQ(out.passwordProof.Length(), 32);
        EXPECT_EQ(out.ticket3, std::string(32, 'b').c_str());
        EXPECT_EQ(out.ticketTimeLeft, 7500);
        EXPECT_EQ(out.strength, 1);
        EXPECT_STREQ(out.userType.Text(), "operator");
        EXPECT_EQ(out.authMethod, 16);
        EXPECT_STREQ(out.serverAddress.Text(), "auth:1666");
        EXPECT_STREQ(out.jobView.Text(), "status=open");
        ASSERT_EQ(groups.Count(), 1);
        EXPECT_EQ(((const DmrGroup *)groups.Get(0))->GRmaxr, 500);
        // The answer holds the same protect row twice, under indexes 0 and 1, and both must
        // arrive; reading the second shows that collecting does not stop after the first.
        ASSERT_EQ(protects.Count(), 2);
        EXPECT_STREQ(((const DmrProtect *)protects.Get(1))->PRdfile.Text(), "//depot/...");
        // A missing ticketRec is no error and leaves the ticket empty, so a caller has to test the
        // user field before using it.
        if (std::string(c.name) == "no ticket row") {
            EXPECT_TRUE(out.ticket.UTuser.IsEmpty());
        } else {
            EXPECT_STREQ(out.ticket.UTticket.Text(), "SCRAMBLED");
        }
    }
}

// --- Through the commit server -----------------------------------------

class CommitServerTest : public ::testing::Test {
protected:
    // Declared before services, and so destroyed after it, because services holds a plain pointer
    // to the database in this fixture.
    DmFixture fx;
    std::unique_ptr<DmServices> services;
    ScriptedServer peer{Level("44")};
    int port = 0;

    // The port must exist before Make, which writes it into the configuration. Each test lays its
    // own script and starts the peer itself.
    void SetUp() override { port = peer.Listen(); }
    // All the configured servers point at the one scripted peer. With remoteChange false no change
    // server is set and numbers are allocated locally. An ASSERT that fails in here leaves Make
    // but not the test that called it, so later lines of that test still run.
    void Make(SvcMask serviceBits, bool remoteChange = true) {
        DmServicesConfig config;
        auto rs = std::make_shared<DmRemoteSettings>();
        rs->version.Set("R/LINUX/1");
        config.remote = rs;
        config.commitServer.Set(Addr(port).c_str());
        if (remoteChange) config.changeServer.Set(Addr(port).c_str());
        config.jobServer.Set(Addr(port).c_str());
        Error e;
        services = std::make_unique<DmServices>(fx.dm.get(), nullptr, config, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        services->SetServerServices(serviceBits);
    }
    void SetCounter(const char *name, int v) {
        Error e;
        fx.dm->SetCounterInt(StrRef(name), v, 1, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Reads the database directly rather than through services, so a test sees what was really
    // stored.
    int Counter(const char *name) {
        Error e;
        return fx.dm->GetCounterInt(StrRef(name), 0, &e);
    }
    // The client path is built by dropping the first four characters of the depot path: "//d/a"
    // and client "ws" give "//ws/a". File names passed in must therefore start with "//d/". The
    // row's change is 3, the number the global release sends as change0.
    static DmrWorking Opened(const char *file, const char *client, int type, DmAction action, int locked) {
        DmrWorking w = kit::WorkingRow(StrBuf("//") << client << "/" << (file + 4), file, client, "bob", 0, action, 3);
        w.WOtype = type;
        w.WOislocked = locked;
        return w;
    }
};

TEST_F(CommitServerTest, ChangeNumberFromTheCommitServerIsStoredLocally) {
    Make(DmServices::SVC_LOCAL_OPENS);
    // The local counter is behind the remote answer of 125, which is the normal state: the higher
    // number is returned and then stored here.
    SetCounter("change", 120);
    peer.ExpectProtocol()
        .Expect("rmt-Sequence", {{"counter", "change"}})
        .Send("dmr-Sequence", {{"token1", "125"}})
        .Release()
        .Expect("release2");
    peer.Start();
    Error e;
    EXPECT_EQ(services->NextChange(0, &e), 125);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_EQ(Counter("change"), 125);
}

TEST_F(CommitServerTest, RemoteBelowLocalIsASequenceErrorAndAllocatesNothing) {
    Make(DmServices::SVC_LOCAL_OPENS);
    SetCounter("change", 120);
    // 118 lies below the local 120, so taking it could hand out a number already used. The call
    // returns 0 and the local counter keeps its value.
    peer.ExpectProtocol().Expect("rmt-Sequence").Send("dmr-Sequence", {{"token1", "118"}}).Release().Expect("release2");
    peer.Start();
    Error e;
    EXPECT_EQ(services->NextChange(0, &e), 0);
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    ASSERT_TRUE(e.GetId(0) && e.GetId(0)->Is(MsgDm::SequenceError)) << ErrorText(e);
    // The message names both numbers, local first, so the two servers can be compared from the
    // text alone.
    EXPECT_NE(ErrorText(e).find("'120' vs remote '118'"), std::string::npos) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("while trying to add change (new)."), std::string::npos) << ErrorText(e);
    EXPECT_EQ(Counter("change"), 120);
}

TEST_F(CommitServerTest, StandaloneAllocatesLocallyWithoutConnecting) {
    Make(SvcMask(), false);
    SetCounter("change", 7);
    Error e;
    // The next number is simply the local counter plus one, 7 to 8, and it is stored at once.
    EXPECT_EQ(services->NextChange(0, &e), 8);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Counter("change"), 8);
}

// Two +l files of one client removed in one command: one release with
// both; an added +l file and a plain file are not released; a global lock
// goes out as its own release.
TEST_F(CommitServerTest, RemovedOpenedFilesQueueOneReleaseEach) {
    Make(DmServices::SVC_LOCAL_OPENS);
    // The four rows cover the choices: a and b are +l files opened for edit and delete, which need
    // an exclusive release; n is +l but being added; p has no +l but is locked with 2, which makes
    // it a global lock.
    std::vector<DmrWorking> rows = {Opened("//d/a", "ws", 0x40, ActEdit, 0), Opened("//d/b", "ws", 0x40, ActDelete, 0),
                                    Opened("//d/n", "ws", 0x40, ActAdd, 0), Opened("//d/p", "ws", 0, ActEdit, 2)};
    for (DmrWorking &w : rows) {
        Error e;
        fx.dm->PutWorking(w, nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // All rows are stored before the first is removed. Removing only queues the releases: the peer
    // has not been started yet, and the counts below show two exclusive files and one global lock
    // still waiting.
    for (DmrWorking &w : rows) {
        Error e;
        services->RemoveWorking(w, 0, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    ASSERT_EQ(services->PendingExclusive().size(), 2u);
    ASSERT_EQ(services->PendingGlobalCount(), 1u);
    peer.ExpectProtocol()
        .Expect("rmt-ExclUnLock",
                {{"userName", "bob"}, {"clientName", "ws"}, {"depotFile0", "//d/a"}, {"depotFile1", "//d/b"}})
        .Do(Lacks("depotFile2"))
        .Release()
        .Expect("release2");
    peer.Start();
    Error e;
    // Sends the whole queue as one message and empties it. The global lock is in a queue of its
    // own and does not go out with it.
    services->ReleaseExclusiveLocks(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_TRUE(services->PendingExclusive().empty());

    // The first peer has played its script to the end, so the global release needs a second one.
    ScriptedServer global(Level("44"));
    const int gport = global.Listen();
    global.ExpectProtocol()
        .Expect("rmt-GlobalUnlock", {{"depotFile0", "//d/p"}, {"clientFile0", "//ws/p"}, {"change0", "3"}})
        .Do(Lacks("depotFile1"))
        .Release()
        .Expect("release2");
    global.Start();
    // The global release goes to the same commit server; point it at the
    // second script.
    DmServicesConfig config;
    auto rs = std::make_shared<DmRemoteSettings>();
    config.remote = rs;
    config.commitServer.Set(Addr(gport).c_str());
    (void)config;
    // A second set of services over the same database, with queues of its own; the lock queued in
    // the first one is not visible here.
    DmServices other(fx.dm.get(), nullptr, config, &e);
    other.SetServerServices(DmServices::SVC_LOCAL_OPENS);
    DmrWorking g = rows[3];
    other.RemoveWorking(g, 0, nullptr, &e);   // already gone: deletes nothing, queues the release
    other.ReleaseGlobalLocks(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(global.Wait()) << global.Why();
    EXPECT_EQ(other.PendingGlobalCount(), 0u);
}

// Rows of two clients: the first client's queue goes out before the
// second client's file is queued.
TEST_F(CommitServerTest, QueueSendsWhenTheClientChanges) {
    Make(DmServices::SVC_LOCAL_OPENS);
    peer.ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"clientName", "ws1"}, {"depotFile0", "//d/a"}})
        .Do(Lacks("depotFile1"))
        .Release()
        .Expect("release2");
    peer.Start();
    Error e;
    // Files of one client are collected, so this call only queues. The next one names another
    // client and first sends what is queued, since a release message carries a single clientName.
    services->QueueExclusiveRelease(Opened("//d/a", "ws1", 0x40, ActEdit, 0), &e);
    services->QueueExclusiveRelease(Opened("//d/b", "ws2", 0x40, ActEdit, 0), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    // The second client's file stays queued until something releases it.
    ASSERT_EQ(services->PendingExclusive().size(), 1u);
    EXPECT_STREQ(services->PendingExclusive()[0].Text(), "//d/b");
}

// On the commit server itself the exclusive row goes at once and nothing
// is sent.
TEST_F(CommitServerTest, DistributedMasterDeletesTheExclusiveRow) {
    Make(DmServices::SVC_DISTRIBUTED_MASTER);
    DmrExcl x;
    x.EXdfile.Set("//d/a");
    x.EXclient.Set("ws");
    x.EXuser.Set("bob");
    Error e;
    fx.dm->PutExclusive(x, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // With the master's service bit the same call deletes the row from the local table instead of
    // queueing a file for a peer.
    services->QueueExclusiveRelease(Opened("//d/a", "ws", 0x40, ActEdit, 0), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(services->PendingExclusive().empty());
    std::vector<StrBuf> files = Words({"//d/a"});
    // Nothing to clean: the row is gone (no connection is made either).
    services->CleanExclusiveLocks(files, StrRef("ws"), StrRef("bob"));
}

// A file the client still has open keeps its lock; one it no longer has
// is released.
TEST_F(CommitServerTest, CleanExclusiveLocksKeepsFilesStillOpen) {
    Make(DmServices::SVC_LOCAL_OPENS);
    // Both files get an exclusive row, but just "//d/open" gets an opened row below. That row is
    // the only difference between the lock kept and the lock released.
    for (const char *f : {"//d/open", "//d/gone"}) {
        DmrExcl x;
        x.EXdfile.Set(f);
        x.EXclient.Set("ws");
        x.EXuser.Set("bob");
        Error e;
        fx.dm->PutExclusive(x, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    Error e;
    DmrWorking w = Opened("//d/open", "ws", 0x40, ActEdit, 0);
    fx.dm->PutWorking(w, nullptr, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    peer.ExpectProtocol()
        .Expect("rmt-ExclUnLock", {{"clientName", "ws"}, {"depotFile0", "//d/gone"}})
        .Do(Lacks("depotFile1"))
        .Release()
        .Expect("release2");
    peer.Start();
    // This call takes no Error, so the outcome is judged by what the peer received: one release
    // that names "//d/gone" alone.
    services->CleanExclusiveLocks(Words({"//d/open", "//d/gone"}), StrRef("ws"), StrRef("bob"));
    EXPECT_TRUE(peer.Wait()) << peer.Why();
}

// The other server asks this one to wait for its own journal: a position
// already reached returns at once, one that does not parse fails the call.
// The peer's "journalWait" holds the call until this server's state file
// reaches the position: at once when it is there already (the same
// position included), logging nothing; otherwise after a wait that the
// "rpl" level 1 logs. A helper moves the state on after a while, so that
// a wait that should not happen ends too (and shows in the log).
TEST(RemoteServer, JournalWaitCallback) {
    // ok tells whether the call succeeds, waits whether the log must show a wait.
    struct Row {
        const char *pos;
        bool ok, waits;
    };
    // Against a state of 3/100, the number before the slash is compared first: "2/900" is already
    // reached in spite of its larger offset, and "4/0" is not in spite of its smaller one. "3/101"
    // is just one past the state and must wait. A newline at the end is allowed, while a letter or
    // a missing first number fails the call.
    for (const Row &row :
         {Row{"3/50\n", true, false}, Row{"2/900", true, false}, Row{"3/100", true, false}, Row{"3/100\n", true, false},
          Row{"3/101", true, true}, Row{"4/0", true, true}, Row{"3/x", false, false}, Row{"/5", false, false}}) {
        SCOPED_TRACE(row.pos);
        DmFixture fx;
        Error e;
        fx.dm->WriteStateFile(3, 100, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ScriptedServer peer(Level("44"));
        const int port = peer.Listen();
        // The request comes back while the client's own rmt-JournalWait is still open, so it has
        // to be served inside that call.
        peer.ExpectProtocol()
            .Expect("rmt-JournalWait")
            .Send("journalWait", {{"pos", row.pos}})
            .Release()
            .Expect("release2");
        peer.Start();
        std::vector<std::string> logged;
        Q9DebugConfig debug;
        // The collecting vector is passed as the user pointer because the callback captures
        // nothing. Each line is copied by its length.
        debug.SetOutput(
            [](void *user, const StrPtr &line) {
                static_cast<std::vector<std::string> *>(user)->emplace_back(line.Text(), (size_t)line.Length());
            },
            &logged);
        debug.Install();
        // The tunable and the debug output apply to the whole process, so both are undone below
        // before the next row.
        ASSERT_GE(Tunables::Set(StrRef("rpl=1")), 0);
        std::atomic<bool> done{false};
        std::thread later([&] {
            // Polls for up to 20 times 50 ms, about one second, and stops early once the call is
            // done. Rows that wait therefore take about a second each, and the others do not.
            for (int i = 0; i < 20 && !done; i++) usleep(50000);
            if (done) return;
            // The new state is written beside the old file and renamed over it, so a reader never
            // sees a half-written position. 4/200 lies beyond each valid position in the table,
            // which ends every wait.
            const std::string next = fx.Path("state.next");
            WriteFileBytes(next, "4/200\n");
            rename(next.c_str(), fx.Path("state").c_str());
        });
        DmRemoteSettings s;
        {
            // Here the server gets the database, where the tests above pass null, because the
            // position is compared with that database's state file.
            DmRemoteServer r(StrRef(""), StrRef(Addr(port).c_str()), 0, s, fx.dm.get());
            r.JournalWait(&e);
        }
        // Set only after the server is gone, and the helper is joined before the fixture whose
        // paths it uses is destroyed.
        done = true;
        later.join();
        Tunables::Unset(StrRef("rpl"));
        Q9DebugConfig::Uninstall();
        EXPECT_TRUE(peer.Wait()) << peer.Why();
        EXPECT_EQ(e.Test(), !row.ok) << ErrorText(e);
        bool waited = false;
        for (const std::string &l : logged) waited |= l.find("Journal Wait until") != std::string::npos;
        // Checked in both directions: a wait that should not happen fails the row just as a
        // missing one does.
        EXPECT_EQ(waited, row.waits) << ::testing::PrintToString(logged);
    }
}

}   // namespace
