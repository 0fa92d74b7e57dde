// Tests of the protocol test client itself (tests/kit/), against a scripted
// server side on a socket pair: the wire facts it relies on, how it reads
// messages, how it answers the server's requests and what it does to the
// workspace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kit/clientmsg.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "kit/workspace.h"
#include "support/error.h"
#include "support/strdict.h"

using namespace kit;

namespace {

// A client and a scripted server joined by a socket pair.
struct Pair {
    ScriptedServer server;
    TestClient client;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client.Attach(sv[0]);
        client.SetTimeout(10000);
        serverFd = sv[1];
    }
    void Start() { server.StartOn(serverFd); }
    int serverFd = -1;
};

std::string Gzip(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 128, '\0');
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

int ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) ? -1 : (int)(st.st_mode & 07777);
}

}   // namespace

// The bytes of one message, built by hand: arguments first, "func" last,
// header check byte the XOR of the length bytes.
TEST(KitWire, MessageBytesAreTheDocumentedLayout) {
    std::string payload;
    auto var = [&](const std::string &n, const std::string &v) {
        payload += n;
        payload += '\0';
        uint32_t len = (uint32_t)v.size();
        for (int i = 0; i < 4; ++i) payload += (char)((len >> (8 * i)) & 0xff);
        payload += v;
        payload += '\0';
    };
    var("", "arg1");
    var("client", "ws");
    var("func", "user-files");
    std::string header(1, '\0');
    uint32_t len = (uint32_t)payload.size();
    for (int i = 0; i < 4; ++i) header += (char)((len >> (8 * i)) & 0xff);
    header[0] = (char)(header[1] ^ header[2] ^ header[3] ^ header[4]);
    EXPECT_EQ(wire::Message("user-files", {{"client", "ws"}}, {"arg1"}), header + payload);

    WireMsg m;
    std::string why;
    ASSERT_TRUE(wire::DecodePayload(payload, &m, &why)) << why;
    EXPECT_EQ(m.func, "user-files");
    EXPECT_EQ(m.Args(), std::vector<std::string>{"arg1"});
    EXPECT_EQ(m.vars.back().first, "func");
}

TEST(KitWire, DamagedPayloadsAreRefused) {
    using namespace std::string_literals;
    struct Case {
        const char *what;
        std::string payload;
    } cases[] = {
        // clang-format off
        {"name without NUL", "func"s},
        {"short length field", "func\0\3\0"s},
        {"value past the end", "func\0\x09\0\0\0abc\0"s},
        {"value without NUL", "func\0\3\0\0\0abcX"s},
        // clang-format on
    };
    for (const auto &c : cases) {
        WireMsg m;
        std::string why;
        EXPECT_FALSE(wire::DecodePayload(c.payload, &m, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// Placeholder expansion, checked against the expected text and against the
// server's own formatting of the same message marshalled as a client gets
// it, so a difference between the two readers shows.
TEST(KitMessages, ExpansionTable) {
    struct Case {
        const char *fmt;
        std::vector<std::pair<const char *, const char *>> args;   // in placeholder order
        const char *want;
    } cases[] = {
        // clang-format off
        {"%depotFile% - locking", {{"depotFile", "//depot/a"}}, "//depot/a - locking"},
        {"100%% done", {}, "100% done"},
        {"Unknown command.  Try '%'q9 help'%' for info.", {}, "Unknown command.  Try 'q9 help' for info."},
        {"[%argc% - no|No] such file(s).", {{"argc", "f"}}, "f - no such file(s)."},
        {"[%argc% - no|No] such file(s).", {{"argc", ""}}, "No such file(s)."},
        {"open[ (%how%)] done", {{"how", "x"}}, "open (x) done"},
        {"open[ (%how%)] done", {{"how", ""}}, "open done"},
        {"[%a%|alt %b%]", {{"a", ""}, {"b", "B"}}, "alt B"},
        {"%!%%path% - must refer to client '%client%'.", {{"!", ""}, {"path", "//x"}, {"client", "c"}},
         // clang-format on
         "//x - must refer to client 'c'."},
        {"a [plain] text", {}, "a [plain] text"},
        {"50% off", {}, "50% off"},
    };
    for (const auto &c : cases) {
        WireVars vars;
        for (const auto &a : c.args) vars.emplace_back(a.first, a.second);
        EXPECT_EQ(ExpandFormat(c.fmt, vars), c.want) << c.fmt;

        Error e;
        e.Set(ErrorId{ErrorOf(7, 999, E_FAILED, EV_USAGE, (int)c.args.size()), c.fmt});
        for (const auto &a : c.args) e << a.second;
        StrBufDict d;
        e.Marshall1(d);
        WireMsg m;
        for (int i = 0; i < d.GetCount(); ++i) m.vars.emplace_back(d.NameAt(i).Text(), d.ValueAt(i).Text());
        m.vars.emplace_back("func", "client-Message");
        m.func = "client-Message";
        ClientMessage cm;
        std::string why;
        ASSERT_TRUE(DecodeOutput(m, &cm, &why)) << why;
        StrBuf server;
        e.Fmt(server, Error::EF_PLAIN);
        EXPECT_EQ(cm.Text(), server.Text()) << c.fmt;
        EXPECT_EQ(cm.severity, E_FAILED);
        EXPECT_EQ(cm.generic, EV_USAGE);
        EXPECT_EQ(cm.lines.at(0).Unique(), 999);
        EXPECT_EQ(cm.lines.at(0).Group(), 7);
    }
}

// One error of three messages read from every form a client level gets:
// the same severity and text.
TEST(KitMessages, EveryOutputFormReadsAlike) {
    Error e;
    e.Set(ErrorId{ErrorOf(7, 1, E_INFO, EV_NONE, 1), "first %a%"}) << "A";
    e.Set(ErrorId{ErrorOf(7, 2, E_WARN, EV_EMPTY, 1), "second 100%% %b%"}) << "B";
    e.Set(ErrorId{ErrorOf(7, 3, E_FAILED, EV_UNKNOWN, 0), "third"});
    StrBuf want;
    e.Fmt(want, Error::EF_PLAIN);

    StrBufDict d;
    e.Marshall1(d);
    WireMsg msg;
    for (int i = 0; i < d.GetCount(); ++i) msg.vars.emplace_back(d.NameAt(i).Text(), d.ValueAt(i).Text());
    msg.func = "client-Message";
    ClientMessage cm;
    std::string why;
    ASSERT_TRUE(DecodeOutput(msg, &cm, &why)) << why;
    EXPECT_EQ(cm.Text(), want.Text());
    EXPECT_EQ(cm.severity, E_FAILED);
    EXPECT_EQ(cm.generic, EV_UNKNOWN);
    ASSERT_EQ(cm.lines.size(), 3u);
    EXPECT_EQ(cm.lines[1].Severity(), E_WARN);

    StrBuf text;
    e.MarshallText(text);
    WireMsg he;
    he.func = "client-HandleError";
    he.vars = {{"data", std::string(text.Text(), text.Length())}, {"func", he.func}};
    ASSERT_TRUE(DecodeOutput(he, &cm, &why)) << why;
    EXPECT_EQ(cm.Text(), want.Text());
    EXPECT_EQ(cm.severity, E_FAILED);
    EXPECT_EQ(cm.generic, EV_UNKNOWN);
    EXPECT_EQ(cm.lines.size(), 3u);

    WireMsg oe;
    oe.func = "client-OutputError";
    oe.vars = {{"data", std::string(want.Text()) + "\n"}, {"warning", ""}, {"func", oe.func}};
    ASSERT_TRUE(DecodeOutput(oe, &cm, &why));
    EXPECT_EQ(cm.Text(), want.Text());
    EXPECT_EQ(cm.severity, E_WARN);

    WireMsg oi;
    oi.func = "client-OutputInfo";
    oi.vars = {{"data", "l2\nl1"}, {"level", "17"}, {"func", oi.func}};
    ASSERT_TRUE(DecodeOutput(oi, &cm, &why));
    EXPECT_EQ(cm.severity, E_INFO);
    EXPECT_EQ(cm.generic, 17);
    ASSERT_EQ(cm.lines.size(), 2u);
    EXPECT_EQ(cm.lines[0].text, "l1");
    EXPECT_EQ(cm.Text(), "l2\nl1");
}

TEST(KitMessages, DamagedMarshalledTextIsRefused) {
    using namespace std::string_literals;
    ClientMessage cm;
    std::string why;
    EXPECT_FALSE(
        DecodeMarshalledText("3\0"s
                             "1\0"s,
                             &cm, &why));   // no count
    EXPECT_FALSE(
        DecodeMarshalledText("3\0"s
                             "1\0"s
                             "1\0"s
                             "123\0"s
                             "99\0"s
                             "ab\0"s,
                             &cm, &why));   // offset past the text
    EXPECT_FALSE(
        DecodeMarshalledText("3\0"s
                             "1\0"s
                             "x\0"s,
                             &cm, &why));   // not a number
    EXPECT_TRUE(
        DecodeMarshalledText("3\0"s
                             "1\0"s
                             "1\0"s
                             "123\0"s
                             "0\0"s
                             "a%%b\0"s,
                             &cm, &why))
        << why;
    EXPECT_EQ(cm.Text(), "a%b");
}

// "protocol" goes first, once; the command carries the defaults, the
// call's overrides and its arguments before "func".
TEST(KitClient, ProtocolThenCommandWithVariables) {
    Pair p;
    p.server.ExpectProtocol({{"client", "83"}})
        .Expect("user-files", {{"client", "t-ws"}, {"user", "alice"}, {"os", "UNIX"}, {"prog", "q9test"}})
        .Release()
        .Expect("user-files")
        .Release();
    p.Start();
    p.client.SetVar("user", "alice");
    RunResult r = p.client.Run("user-files", {{"client", "t-ws"}}, {"//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"protocol", "release"}));
    EXPECT_EQ(*p.client.ServerVar("server2"), "44");
    r = p.client.Run("user-files");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();

    const auto &got = p.server.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].vars.back().first, "func");
    const WireMsg &cmd = got[1];
    EXPECT_EQ(cmd.vars.front(), (std::pair<std::string, std::string>{"", "//depot/..."}));
    EXPECT_EQ(cmd.vars.back(), (std::pair<std::string, std::string>{"func", "user-files"}));
    int clients = 0;
    for (const auto &v : cmd.vars) clients += v.first == "client";
    EXPECT_EQ(clients, 1);
}

TEST(KitClient, FlushTwoCarriesTheSequenceNumbers) {
    Pair p;
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Send("flush1", {{"himark", "100"}, {"fseq", "1234"}, {"rseq", "77"}})
        .Do([](ScriptedServer &s, std::string *why) {
            WireMsg m;
            if (!s.Peer().Receive(&m) || m.func != "flush2" || *m.Get("fseq") != "1234" || *m.Get("rseq") != "77") {
                *why = "no flush2 with the sequence numbers";
                return false;
            }
            return true;
        })
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(r.Funcs(), (std::vector<std::string>{"protocol", "release"}));
    EXPECT_EQ(r.Funcs(true), (std::vector<std::string>{"protocol", "flush1", "release"}));
}

TEST(KitClient, MessagesAndTaggedRecordsAreCollectedInOrder) {
    Pair p;
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Send("client-Message",
              {{"code0", std::to_string(ErrorOf(7, 5, E_INFO, 0, 1))}, {"fmt0", "User name: %user%"}, {"user", "bob"}})
        .Send("client-FstatPartial", {{"change", "3"}})
        .Send("client-FstatPartial", {{"depotFile0", "//a"}})
        .Send("client-FstatInfo", {{"desc", "d"}})
        .Send("client-FstatInfo", {{"change", "4"}})
        .Send("client-OutputText", {{"data", "text\n"}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].Text(), "User name: bob");
    EXPECT_EQ(r.messages[0].severity, E_INFO);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].vars, (WireVars{{"change", "3"}, {"depotFile0", "//a"}, {"desc", "d"}}));
    EXPECT_EQ(r.records[1].Value("change"), "4");
    EXPECT_EQ(r.texts, std::vector<std::string>{"text\n"});
    EXPECT_TRUE(r.unhandled.empty());
}

// Streaming: every message reaches the sink in order once its handler ran
// (the delivered file is on disk), and the run keeps no transcript: only
// the warning and the error, and the count of what came.
TEST(KitClient, SinkStreamsAndKeepsOnlyWarningsAndErrors) {
    ScratchDir dir("kitsink");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    uint32_t info = ErrorOf(7, 5, E_INFO, 0, 1), warn = ErrorOf(7, 6, E_WARN, 0, 1),
             fail = ErrorOf(7, 7, E_FAILED, 0, 1);
    p.server.ExpectProtocol()
        .Expect("user-sync")
        .Send("client-Message", {{"code0", std::to_string(info)}, {"fmt0", "row %n%"}, {"n", "1"}})
        .Send("client-FstatInfo", {{"depotFile", "//a"}})
        .Send("client-OpenFile", {{"path", "f.txt"}, {"type", "010"}, {"handle", "h"}})
        .Send("client-WriteFile", {{"handle", "h"}, {"data", "bytes\n"}})
        .Send("client-CloseFile", {{"handle", "h"}, {"commit", ""}})
        .Send("client-OutputText", {{"data", "text\n"}})
        .Send("client-Message", {{"code0", std::to_string(warn)}, {"fmt0", "careful %n%"}, {"n", "2"}})
        .Send("client-Message", {{"code0", std::to_string(fail)}, {"fmt0", "failed %n%"}, {"n", "3"}})
        .Release();
    p.Start();
    std::vector<std::string> seen;
    bool fileThereAtText = false;
    p.client.sink = [&](const WireMsg &m) {
        seen.push_back(m.func);
        if (m.func == "client-OutputText") fileThereAtText = dir.Read("f.txt") == "bytes\n";
    };
    RunResult r = p.client.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(seen, (std::vector<std::string>{"protocol", "client-Message", "client-FstatInfo", "client-OpenFile",
                                              "client-WriteFile", "client-CloseFile", "client-OutputText",
                                              "client-Message", "client-Message"}));
    EXPECT_TRUE(fileThereAtText);
    EXPECT_EQ(r.receivedCount, 10u);   // the release too
    EXPECT_TRUE(r.received.empty());
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.texts.empty());
    EXPECT_TRUE(p.client.Peer().Transcript().empty());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].Text(), "careful 2");
    EXPECT_EQ(r.WorstSeverity(), E_FAILED);
    EXPECT_TRUE(r.HasMessage("failed 3"));
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
}

TEST(KitClient, EndsOnCloseAndNamesUnhandledRequests) {
    Pair p;
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Send("client-Mystery", {{"a", "b"}})
        .Do([](ScriptedServer &s, std::string *) {
            s.Peer().Close();
            return true;
        });
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(r.end, RunEnd::Closed);
    EXPECT_EQ(r.unhandled, std::vector<std::string>{"client-Mystery"});
}

// Prompts: a login password goes out as its digest mixed with the
// challenge, another prompt's answer as typed; a prompt with no answer
// left fails the command at once instead of waiting for the server.
TEST(KitClient, AnswersPromptsAndFailsAtTheEndOfInput) {
    Pair p;
    p.client.QueueAnswer("pw");
    p.client.QueueAnswer("123456");
    p.server.ExpectProtocol()
        .Expect("user-login")
        .Send("client-Prompt",
              {{"fmt0", "Enter password: "}, {"digest", "C0FFEE"}, {"user", "bob"}, {"confirm", "dm-Login"}})
        .Expect("dm-Login", {{"data", Md5Hex(Md5Hex("pw") + "C0FFEE")}, {"digest", "C0FFEE"}})
        .Send("client-Prompt", {{"fmt0", "Second factor: "}, {"confirm", "dm-Login2"}})
        .Expect("dm-Login2", {{"data", "123456"}})
        .Send("client-Prompt", {{"fmt0", "Once more: "}, {"confirm", "dm-Login2"}});
    p.Start();
    RunResult r = p.client.Run("user-login");
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(r.end, RunEnd::Broken) << r.Describe();
    EXPECT_EQ(r.clientErrors, std::vector<std::string>{"end of input at the prompt \"Once more: \""});
}

// Deliveries: temp file and rename, perms, time, digest, gzip, line ends,
// then the acknowledgement echoes every variable but "func" and "data".
TEST(KitWorkspace, DeliveryWritesFilesAndAcknowledges) {
    ScratchDir dir("kitws");
    std::string text = "line one\nline two\n";
    std::string bin(3000, '\0');
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = (char)(i * 7);
    std::string gz = Gzip(bin);
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    p.server.ExpectProtocol()
        .Expect("user-sync")
        .Send("client-OpenFile", {{"path", dir.Path("sub/a.txt")},
                                  {"perms", "ro"},
                                  {"type", "000"},
                                  {"time", "1000000000"},
                                  {"digest", Md5Hex(text)},
                                  {"handle", "sync"}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", text.substr(0, 5)}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", text.substr(5)}})
        .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}, {"data", ""}})
        .Send("client-Ack", {{"handle", "sync"},
                             {"confirm", "dm-TookFile"},
                             {"func2", "F2"},
                             {"haveRec", std::string("a\0b", 3)},
                             {"action", "add"}})
        .Expect("dm-TookFile", {{"func2", "F2"}, {"haveRec", std::string("a\0b", 3)}, {"action", "add"}})
        .Send("client-OpenFile",
              {{"path", "b.bin"}, {"perms", "rw"}, {"type", "101"}, {"digest", Md5Hex(bin)}, {"handle", "sync"}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", gz.substr(0, 10)}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", gz.substr(10)}})
        .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}})
        .Send("client-OpenFile", {{"path", "w.txt"}, {"perms", "rw"}, {"type", "230"}, {"handle", "h"}})
        .Send("client-WriteFile", {{"handle", "h"}, {"data", "x\ny\n"}})
        .Send("client-CloseFile", {{"handle", "h"}, {"commit", ""}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_EQ(dir.Read("sub/a.txt"), text);
    EXPECT_EQ(ModeOf(dir.Path("sub/a.txt")), 0444);
    struct stat st;
    ASSERT_EQ(stat(dir.Path("sub/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(dir.Read("b.bin"), bin);
    EXPECT_EQ(ModeOf(dir.Path("b.bin")), 0644);
    EXPECT_EQ(dir.Read("w.txt"), "x\r\ny\r\n");   // win line ends
    EXPECT_EQ(ModeOf(dir.Path("w.txt")), 0755);   // kind 2: executable text
    std::string ls;
    RunShell("ls -A " + dir.Path("sub"), &ls);
    EXPECT_EQ(ls, "a.txt\n");   // no temporary left
    const WireMsg *took = p.server.Received().size() > 2 ? &p.server.Received()[2] : nullptr;
    ASSERT_TRUE(took);
    EXPECT_FALSE(took->Get("data"));
    EXPECT_TRUE(took->Get("confirm"));
}

// A wrong digest, a writable file under noclobber, a path outside the
// workspace: nothing is written and the acknowledgement is not confirmed
// (it is declined where the request names a decline).
TEST(KitWorkspace, RefusedDeliveriesWriteNothingAndDecline) {
    ScratchDir dir("kitws");
    ScratchDir other("kitother");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    ASSERT_TRUE(p.client.Ws()->Put("mine.txt", "edited", 0644));
    auto deliver = [&](const std::string &path, const std::string &digest, bool noclobber) {
        WireVars open = {{"path", path}, {"perms", "ro"}, {"type", "000"}, {"digest", digest}, {"handle", "sync"}};
        if (noclobber) open.emplace_back("noclobber", "");
        p.server.Send("client-OpenFile", open)
            .Send("client-WriteFile", {{"handle", "sync"}, {"data", "new\n"}})
            .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}})
            .Send("client-Ack", {{"handle", "sync"}, {"confirm", "dm-TookFile"}, {"decline", "dm-Nope"}});
    };
    p.server.ExpectProtocol().Expect("user-sync");
    deliver("bad.txt", Md5Hex("other\n"), false);
    p.server.Expect("dm-Nope");
    deliver("mine.txt", Md5Hex("new\n"), true);
    p.server.Expect("dm-Nope");
    deliver(other.Path("x.txt"), Md5Hex("new\n"), false);
    p.server.Expect("dm-Nope");
    deliver("ok.txt", Md5Hex("new\n"), true);
    p.server.Expect("dm-TookFile").Release();
    p.Start();
    RunResult r = p.client.Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    ASSERT_EQ(r.clientErrors.size(), 3u) << r.Describe();
    EXPECT_NE(r.clientErrors[0].find("corrupted during transfer"), std::string::npos);
    EXPECT_NE(r.clientErrors[1].find("Can't clobber writable file"), std::string::npos);
    EXPECT_NE(r.clientErrors[2].find("outside the workspace"), std::string::npos);
    EXPECT_FALSE(p.client.Ws()->Exists("bad.txt"));
    EXPECT_EQ(dir.Read("mine.txt"), "edited");
    EXPECT_FALSE(p.client.Ws()->Exists(other.Path("x.txt")));
    EXPECT_EQ(dir.Read("ok.txt"), "new\n");
    std::string ls;
    RunShell("ls -A " + dir.Dir(), &ls);
    EXPECT_EQ(ls, "mine.txt\nok.txt\n");
}

TEST(KitWorkspace, DeleteAndChmod) {
    ScratchDir dir("kitws");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    ASSERT_TRUE(p.client.Ws()->Put("d1/d2/gone.txt", "x", 0444));
    ASSERT_TRUE(p.client.Ws()->Put("keep/f.txt", "x", 0444));
    ASSERT_TRUE(p.client.Ws()->Put("keep/g.txt", "x", 0444));
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Send("client-DeleteFile", {{"path", dir.Path("d1/d2/gone.txt")}, {"handle", "delete"}, {"rmdir", ""}})
        .Send("client-DeleteFile", {{"path", dir.Path("keep/f.txt")}, {"handle", "delete"}, {"rmdir", ""}})
        .Send("client-ChmodFile", {{"path", dir.Path("keep/g.txt")}, {"perms", "rw"}, {"type", "000"}})
        .Send("client-Ack", {{"handle", "delete"}, {"confirm", "dm-OpenFile"}, {"workRec", "w"}})
        .Expect("dm-OpenFile", {{"workRec", "w"}, {"handle", "delete"}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_FALSE(p.client.Ws()->Exists("d1"));   // emptied directories go with rmdir
    EXPECT_FALSE(p.client.Ws()->Exists("keep/f.txt"));
    EXPECT_TRUE(p.client.Ws()->Exists("keep"));
    EXPECT_EQ(ModeOf(dir.Path("keep/g.txt")), 0644);
}

// Requests for paths that lead out of the root, by ".." or through a
// directory that is a symbolic link to elsewhere, touch nothing there; a
// link that stays inside the root is followed.
TEST(KitWorkspace, NothingOutsideTheRootIsWrittenDeletedOrChanged) {
    ScratchDir dir("kitws");
    ScratchDir other("kitother");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    ASSERT_TRUE(p.client.Ws()->Put("inside/f.txt", "x", 0444));
    ASSERT_EQ(symlink(other.Dir().c_str(), dir.Path("out").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("inside").c_str(), dir.Path("in").c_str()), 0);
    WriteFileBytes(other.Path("victim.txt"), "keep");
    chmod(other.Path("victim.txt").c_str(), 0444);
    const std::string up = "../" + other.Dir().substr(other.Dir().rfind('/') + 1) + "/";
    struct Case {
        const char *func;
        std::string path;
    } cases[] = {
        {"client-OpenFile", "out/new.txt"},       {"client-OpenFile", up + "new.txt"},
        {"client-OpenFile", "out/sub/new.txt"},   {"client-DeleteFile", "out/victim.txt"},
        {"client-DeleteFile", up + "victim.txt"}, {"client-ChmodFile", "out/victim.txt"},
        {"client-ChmodFile", up + "victim.txt"},  {"client-ChmodFile", dir.Path("in/f.txt")},
    };
    p.server.ExpectProtocol().Expect("user-x");
    for (const Case &c : cases) {
        std::string func = c.func;
        if (func == "client-OpenFile")
            p.server.Send("client-OpenFile", {{"path", c.path}, {"perms", "rw"}, {"type", "000"}, {"handle", "sync"}})
                .Send("client-WriteFile", {{"handle", "sync"}, {"data", "bad\n"}})
                .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}});
        else if (func == "client-DeleteFile")
            p.server.Send("client-DeleteFile", {{"path", c.path}, {"handle", "sync"}});
        else p.server.Send("client-ChmodFile", {{"path", c.path}, {"perms", "rw"}, {"type", "000"}});
    }
    p.server.Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    int outside = 0;
    for (const std::string &why : r.clientErrors)
        if (why.find("outside the workspace") != std::string::npos) outside++;
    EXPECT_EQ(outside, 7) << r.Describe();
    EXPECT_EQ(r.clientErrors.size(), 7u) << r.Describe();
    std::string ls;
    RunShell("ls -A " + other.Dir(), &ls);
    EXPECT_EQ(ls, "victim.txt\n");
    EXPECT_EQ(other.Read("victim.txt"), "keep");
    EXPECT_EQ(ModeOf(other.Path("victim.txt")), 0444);
    EXPECT_EQ(ModeOf(dir.Path("inside/f.txt")), 0644);
}

// Deliveries into a folder look it up in full once, not once a file; a
// folder that becomes a link out of the root on the way is still refused,
// whether the server made the link or someone else did.
TEST(KitWorkspace, EachFolderIsLookedUpOnceAndALinkPutOnTheWayIsSeen) {
    ScratchDir dir("kitws");
    ScratchDir other("kitother");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    auto deliver = [&](const std::string &path) {
        p.server.Send("client-OpenFile", {{"path", path}, {"perms", "rw"}, {"type", "000"}, {"handle", "sync"}})
            .Send("client-WriteFile", {{"handle", "sync"}, {"data", "new\n"}})
            .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}});
    };
    p.server.ExpectProtocol().Expect("user-x");
    for (int i = 0; i < 50; ++i) {
        deliver("a/f" + std::to_string(i) + ".txt");
        deliver("a/b/g" + std::to_string(i) + ".txt");
    }
    p.server.Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_EQ(dir.Read("a/b/g49.txt"), "new\n");
    // a and a/b, each once (a/b did not exist at its first file: a was
    // looked up then).
    EXPECT_LE(p.client.Ws()->FullLookups(), 3);

    // Between commands the folder becomes a link out of the root.
    ASSERT_EQ(RunShell("rm -r '" + dir.Path("a/b") + "'"), 0);
    ASSERT_EQ(symlink(other.Dir().c_str(), dir.Path("a/b").c_str()), 0);
    std::string why;
    EXPECT_EQ(p.client.Ws()->Resolve("a/b/x.txt", &why), "") << "through a link put there by someone else";
    EXPECT_NE(why.find("outside the workspace"), std::string::npos) << why;
    ASSERT_EQ(unlink(dir.Path("a/b").c_str()), 0);

    // Within one command the server deletes the files of a folder, and
    // delivers a link out of the root in its place.
    Pair q;
    q.client.SetWorkspace(dir.Dir());
    q.client.Ws()->Put("c/d/h.txt", "x", 0644);
    q.server.ExpectProtocol().Expect("user-x");
    q.server.Send("client-OpenFile", {{"path", "c/d/i.txt"}, {"perms", "rw"}, {"type", "000"}, {"handle", "sync"}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", "in\n"}})
        .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}})
        .Send("client-DeleteFile", {{"path", "c/d/h.txt"}, {"handle", "delete"}, {"rmdir", ""}})
        .Send("client-DeleteFile", {{"path", "c/d/i.txt"}, {"handle", "delete"}, {"rmdir", ""}})
        .Send("client-OpenFile", {{"path", "c/d"}, {"perms", "rw"}, {"type", "400"}, {"handle", "sync"}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", other.Dir() + "\n"}})
        .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}})
        .Send("client-OpenFile", {{"path", "c/d/victim.txt"}, {"perms", "rw"}, {"type", "000"}, {"handle", "sync"}})
        .Send("client-WriteFile", {{"handle", "sync"}, {"data", "bad\n"}})
        .Send("client-CloseFile", {{"handle", "sync"}, {"commit", ""}})
        .Release();
    q.Start();
    RunResult s = q.client.Run("user-x");
    ASSERT_TRUE(s.Released()) << s.Describe();
    ASSERT_TRUE(q.server.Wait()) << q.server.Why();
    std::string ls;
    RunShell("ls -A " + other.Dir(), &ls);
    EXPECT_EQ(ls, "") << s.Describe();
    ASSERT_EQ(s.clientErrors.size(), 1u) << s.Describe();
    EXPECT_NE(s.clientErrors[0].find("outside the workspace"), std::string::npos) << s.Describe();
}

// Adds: the client finds the type and answers the "confirm" with the
// echoed variables and its "type".
TEST(KitWorkspace, CheckFileDetectsTypes) {
    ScratchDir dir("kitws");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    ASSERT_TRUE(p.client.Ws()->Put("a.txt", "hello\n", 0644));
    ASSERT_TRUE(p.client.Ws()->Put("b.bin", std::string("a\0b", 3), 0644));
    ASSERT_TRUE(p.client.Ws()->Put("run.sh", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(p.client.Ws()->Put("big.txt", std::string(200, 'x'), 0644));
    struct Case {
        const char *file, *type;
    } cases[] = {{"a.txt", "text"}, {"b.bin", "binary"}, {"run.sh", "xtext"}, {"big.txt", "binary"}};
    p.server.ExpectProtocol().Expect("user-add");
    for (const auto &c : cases)
        p.server
            .Send("client-CheckFile", {{"path", dir.Path(c.file)},
                                       {"workRec", c.file},
                                       {"func2", "T"},
                                       {"confirm", "dm-OpenFile"},
                                       {"fileSize", "100"},
                                       {"type2", "+x"}})
            .Expect("dm-OpenFile", {{"type", c.type}, {"workRec", c.file}, {"func2", "T"}, {"type2", "+x"}});
    p.server.Send("client-CheckFile", {{"path", dir.Path("none.txt")}, {"confirm", "dm-OpenFile"}}).Release();
    p.Start();
    RunResult r = p.client.Run("user-add");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    ASSERT_EQ(r.clientErrors.size(), 1u) << r.Describe();
    EXPECT_NE(r.clientErrors[0].find("not found"), std::string::npos);
}

// A "digestType" check compares the digest it names, computed over the
// bytes as the file holds them (CRLF kept): git's blob id for "GitText"
// and "GitBinary", SHA-256 for "sha256", MD5 without one. git hash-object
// and sha256sum give the digests the client must match.
TEST(KitWorkspace, CheckFileAnswersEachDigestType) {
    ScratchDir dir("kitws");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    const std::string body = std::string("line one\r\nbin\0ary\n", 18);
    ASSERT_TRUE(p.client.Ws()->Put("f.txt", body, 0644));
    const std::string file = dir.Path("f.txt");
    const std::string blob = ShellOutput("git hash-object --no-filters '" + file + "'").substr(0, 40);
    const std::string sha256 = ShellOutput("sha256sum '" + file + "'").substr(0, 64);
    ASSERT_EQ(blob.size(), 40u);
    ASSERT_EQ(DigestHex(body, "GitText"), blob);
    ASSERT_EQ(DigestHex(body, "sha256"), sha256);
    // Without a digest type the ordinary upload form: line ends made "\n".
    const std::string unix = std::string("line one\nbin\0ary\n", 17);
    std::string upper = blob;
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    struct Case {
        const char *digestType;
        std::string digest;
        const char *status;
    } cases[] = {
        {"GitText", blob, "same"},           {"GitBinary", upper, "same"}, {"sha256", sha256, "same"},
        {"GitText", sha256, "exists"},       {"sha256", blob, "exists"},   {"", Md5Hex(unix), "same"},
        {"GitText", Md5Hex(unix), "exists"},
    };
    p.server.ExpectProtocol().Expect("user-revert");
    for (const Case &c : cases)
        p.server
            .Send("client-CheckFile", {{"path", file},
                                       {"type", "030"},   // text on a win client
                                       {"digest", c.digest},
                                       {"digestType", c.digestType},
                                       {"confirm", "server-ReleaseFileGraph"}})
            .Expect("server-ReleaseFileGraph", {{"status", c.status}});
    p.server
        .Send("client-CheckFile", {{"path", dir.Path("gone.txt")},
                                   {"digest", blob},
                                   {"digestType", "GitText"},
                                   {"confirm", "server-ReleaseFileGraph"}})
        .Expect("server-ReleaseFileGraph", {{"status", "missing"}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-revert");
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    ASSERT_TRUE(r.Released()) << r.Describe();
}

// Uploads: "open" with time and size, the content in "write" chunks, then
// "confirm" with the digest as 32 upper-case hex digits; a file that
// cannot be read is declined.
TEST(KitWorkspace, SendFileUploadsInChunks) {
    ScratchDir dir("kitws");
    Pair p;
    p.client.SetWorkspace(dir.Dir());
    p.client.chunkSize = 4;
    std::string body = "0123456789";
    ASSERT_TRUE(p.client.Ws()->Put("f.txt", body, 0644));
    WireVars req = {{"path", dir.Path("f.txt")},
                    {"type", "000"},
                    {"func2", "TOK"},
                    {"handle", "submit"},
                    {"depotRec", std::string("d\0r", 3)},
                    {"workRec", "wr"},
                    {"open", "dm-LbrOpen"},
                    {"write", "lbr-WriteFile"},
                    {"confirm", "dm-SubmitFile"},
                    {"decline", "lbr-ForsakeFile"}};
    WireVars missing = req;
    TestClient::Put(missing, "path", dir.Path("gone.txt"));
    // Unchanged content is not sent when the client may skip it.
    p.client.skipUnchanged = true;
    WireVars unchanged = req;
    unchanged.emplace_back("serverDigest", Md5Hex(body));
    unchanged.emplace_back("revertUnchanged", "");
    std::string digest;
    p.server.ExpectProtocol()
        .Expect("user-submit")
        .Send("client-SendFile", req)
        .Expect("dm-LbrOpen", {{"workRec", "wr"},
                               {"handle", "submit"},
                               {"func2", "TOK"},
                               {"depotRec", std::string("d\0r", 3)},
                               {"fileSize", "10"},
                               {"time", "*"}})
        .Expect("lbr-WriteFile", {{"handle", "submit"}, {"data", "0123"}})
        .Expect("lbr-WriteFile", {{"data", "4567"}})
        .Expect("lbr-WriteFile", {{"data", "89"}})
        .Expect("dm-SubmitFile", {{"workRec", "wr"},
                                  {"digest", Md5Hex(body)},
                                  {"fileSize", "10"},
                                  {"func2", "TOK"},
                                  {"handle", "submit"},
                                  {"depotRec", std::string("d\0r", 3)}})
        .Send("client-SendFile", missing)
        .Expect("lbr-ForsakeFile", {{"handle", "submit"}, {"func2", "TOK"}})
        .Send("client-SendFile", unchanged)
        .Expect("dm-SubmitFile", {{"status", "same"}, {"digest", Md5Hex(body)}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-submit");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(r.clientErrors.size(), 1u);
    std::string d = Md5Hex(body);
    EXPECT_EQ(d.size(), 32u);
    EXPECT_EQ(d.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(KitClient, FormsAreScriptedAndEditsCanDecline) {
    Pair p;
    p.client.QueueForm("Client: ws\n");
    int edits = 0;
    p.client.editor = [&](const std::string &form) -> std::optional<std::string> {
        if (++edits == 1) return form;
        return std::nullopt;
    };
    p.server.ExpectProtocol()
        .Expect("user-client")
        .Send("client-InputData", {{"confirm", "dm-UpdateClientSpec"}, {"func2", "T"}, {"noretry", ""}})
        .Expect("dm-UpdateClientSpec", {{"data", "Client: ws\n"}, {"func2", "T"}})
        .Send("client-EditData",
              {{"data", "form\n"}, {"confirm", "dm-X"}, {"decline", "dm-AbortCommand"}, {"compare", ""}})
        .Expect("dm-X", {{"data", "form\n"}, {"compare", "same"}})
        .Send("client-EditData", {{"data", "form\n"}, {"confirm", "dm-X"}, {"decline", "dm-AbortCommand"}})
        .Expect("dm-AbortCommand")
        .Send("client-EditData", {{"data", "view only\n"}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
    EXPECT_EQ(r.forms, std::vector<std::string>{"view only\n"});
}

// Tests replace handlers: here a forged token.
TEST(KitClient, HandlersCanBeReplaced) {
    Pair p;
    p.client.SetHandler("client-Ack", [](TestClient &c, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "func2", "FORGED");
        return c.Send(*m.Get("confirm"), v);
    });
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Send("client-Ack", {{"confirm", "dm-OpenFile"}, {"func2", "GOOD"}})
        .Expect("dm-OpenFile", {{"func2", "FORGED"}})
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
}

// A spawned program talks through its standard input and output.
TEST(KitClient, SpawnedProgramIsTheServer) {
    TestClient c;
    // A "release" frame: payload "func" NUL, length 7, "release" NUL.
    std::string script =
        "test \"$KITVAR\" = yes && printf '\\021\\021\\000\\000\\000func\\000\\007\\000\\000\\000release\\000'"
        " && exec cat >/dev/null";
    ASSERT_TRUE(c.Spawn({"/bin/sh", "-c", script}, {"KITVAR=yes"}));
    RunResult r = c.Run("user-x");
    EXPECT_TRUE(r.Released()) << r.Describe();
    // The program reads until the client hangs up, so the request never
    // meets a closed socket.
    c.Hangup();
    int st = c.WaitChild();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(KitWorkspace, ClientTypeCodes) {
    struct Case {
        const char *code;
        bool ok, exec, symlink, texty, gzip;
        char lineEnd;
    } cases[] = {
        // clang-format off
        {"000", true, false, false, true, false, '0'},  {"101", true, false, false, false, true, '0'},
        {"230", true, true, false, true, false, '3'},   {"400", true, false, true, false, false, '0'},
        {"K10", true, false, false, true, false, '1'},  {"O00", true, false, false, true, false, '0'},
        {"d00", true, false, false, false, false, '0'}, {"0", false, false, false, false, false, '0'},
        {"052", false, false, false, false, false, '0'}, {"Z00", false, false, false, false, false, '0'},
        // clang-format on
    };
    for (const auto &c : cases) {
        ClientType t;
        ASSERT_EQ(ParseClientType(c.code, &t), c.ok) << c.code;
        if (!c.ok) continue;
        EXPECT_EQ(t.Executable(), c.exec) << c.code;
        EXPECT_EQ(t.Symlink(), c.symlink) << c.code;
        EXPECT_EQ(t.Texty(), c.texty) << c.code;
        EXPECT_EQ(t.gzip, c.gzip) << c.code;
        EXPECT_EQ(t.lineEnd, c.lineEnd) << c.code;
    }
}

// The server side may switch the stream to compression at any point: both
// directions are deflated after their switch messages.
TEST(KitClient, CompressedStreamBothWays) {
    Pair p;
    p.server.ExpectProtocol()
        .Expect("user-x")
        .Do([](ScriptedServer &s, std::string *why) {
            if (s.Peer().StartCompression()) return true;
            *why = "cannot start compression";
            return false;
        })
        .Send("client-Message", {{"code0", std::to_string(ErrorOf(7, 5, E_INFO, 0, 0))}, {"fmt0", "packed"}})
        .Expect("compress2")
        .Release()
        .Expect("user-y")
        .Release();
    p.Start();
    RunResult r = p.client.Run("user-x");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.AllText(), "packed");
    EXPECT_TRUE(p.client.Peer().SendCompressed());
    EXPECT_TRUE(p.client.Peer().RecvCompressed());
    r = p.client.Run("user-y");
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_TRUE(p.server.Wait()) << p.server.Why();
}

// The scripted server on a loopback port, as a program under test reaches it.
TEST(KitScriptedServer, ListensAndReportsAFailedStep) {
    ScriptedServer s;
    int port = s.Listen();
    ASSERT_GT(port, 0);
    s.ExpectProtocol({{"client", "83"}}).Expect("rmt-Sequence", {{"counter", "change"}}).Release();
    s.Start();
    TestClient c;
    ASSERT_TRUE(c.Connect(port));
    RunResult r = c.Run("rmt-Sequence", {{"counter", "job"}});
    EXPECT_FALSE(s.Wait());
    EXPECT_NE(s.Why().find("\"counter\" is \"job\", not \"change\""), std::string::npos) << s.Why();
    EXPECT_EQ(r.end, RunEnd::Closed) << r.Describe();
}

// A closed port refuses connections and no server can take it; a server run
// on a port that is taken is run again on a free one.
TEST(KitPorts, ClosedPortKeepsServersOffAndTakenPortsAreRetried) {
    ClosedPort closed;
    ASSERT_GT(closed.Port(), 0);
    EXPECT_LT(wire::ConnectLoopback(closed.Port()), 0);
    ScratchDir root("kitports");
    std::vector<int> ports;
    std::string out;
    // A replica without its replication mode stops after listening.
    int st = OnFreePort(
        [&](int port) {
            ports.push_back(ports.empty() ? closed.Port() : port);
            return RunShell("'" Q9_BINARY_DIR "/q9d' -r '" + root.Dir() +
                                "' -p 127.0.0.1:" + std::to_string(ports.back()) + " -M readonly -U 2>&1",
                            &out);
        },
        [&] { return out; });
    // A later port may have been taken in between too.
    ASSERT_GE(ports.size(), 2u) << out;
    EXPECT_NE(ports.back(), closed.Port());
    EXPECT_EQ(st, 255) << out;
    EXPECT_NE(out.find("Missing replication mode"), std::string::npos) << out;
    EXPECT_LT(wire::ConnectLoopback(closed.Port()), 0);
}
