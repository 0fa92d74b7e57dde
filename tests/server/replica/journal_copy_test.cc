// Journal copy mode against a scripted master: the master's bytes are
// appended unchanged to the local journal of the same number, buffered
// until a flush; the copy position ("statejcopy") moves only with a
// transaction's end or a rotation, after the bytes are written; a local
// copy longer than the position is cut back first, a shorter one stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/serverproc.h"
#include "kit/wirepeer.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhforward.h"
#include "server/replica/rpljournal.h"
#include "support/digest.h"
#include "tests/server/rh_helper.h"

using kit::ScriptedServer;

namespace {

std::string Read(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<none>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void Write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

struct Message {
    std::string data;
    bool complete = false;
    std::string pos;       // with complete
    std::string counter;   // a rotation
};

struct Case {
    const char *name;
    std::string copyBefore;    // the local copy's bytes before ("<none>": no file)
    std::string stateBefore;   // statejcopy before ("" none)
    const char *sequence;      // what the request asks from
    std::vector<Message> messages;
    std::string copyAfter;
    std::string stateAfter;
    bool rotated;
    const char *message = nullptr;   // expected in the copy's failure
};

const std::string A(100, 'a'), B(100, 'b');

Message Data(const std::string &d) { return Message{d, false, "", ""}; }
Message End(const std::string &d, const std::string &pos) { return Message{d, true, pos, ""}; }
Message Rotation(const std::string &next) { return Message{"", false, "", next}; }

}   // namespace

TEST(JournalCopy, AppendsAndTheCopyPosition) {
    const Case cases[] = {
        {"buffered only", "<none>", "", "0", {Data(A)}, "<none>", "<none>", false},
        {"written with complete", "<none>", "", "0", {Data(A), End(B, "0/200")}, A + B, "0/200\n", false},
        {"longer copy cut back",
         std::string(80, 'x'),
         "0/50\n",
         "50",
         {End(A, "0/150")},
         std::string(50, 'x') + A,
         "0/150\n",
         false},
        {"rotation", A, "0/100\n", "100", {Rotation("1")}, A, "1/0\n", true},
        // A position or a rotation that does not follow the copy's own
        // moves nothing and writes nothing.
        {"position in another journal",
         "<none>",
         "",
         "0",
         {Data(A), End(B, "4/200")},
         "<none>",
         "<none>",
         false,
         "ends a transaction at 4/200, which does not follow 0/0"},
        {"position behind the copy's",
         A,
         "0/100\n",
         "100",
         {End(B, "0/50")},
         A,
         "0/100\n",
         false,
         "ends a transaction at 0/50, which does not follow 0/100"},
        {"rotation past the next journal",
         A,
         "0/100\n",
         "100",
         {Rotation("3")},
         A,
         "0/100\n",
         false,
         "names journal 3, which does not follow journal 0"},
    };
    for (const Case &k : cases) {
        ScriptedServer peer;
        const int port = peer.Listen();
        ASSERT_GT(port, 0);
        peer.ExpectProtocol({{"replica", "44"}});
        peer.Expect(
            "rmt-Journal",
            {{"counter", "0"}, {"sequence", k.sequence}, {"token", k.sequence}, {"confirm", "rpl-JournalCopy"}});
        for (const Message &m : k.messages) {
            WireVars v;
            if (!m.counter.empty()) v.emplace_back("counter", m.counter);
            else v.emplace_back("data", m.data);
            if (m.complete) {
                v.emplace_back("complete", "");
                v.emplace_back("pos", m.pos);
            }
            peer.Send("rpl-JournalCopy", v);
        }
        peer.Release();
        peer.Start();

        RhFixture fx;
        std::unique_ptr<WirePeer> client;
        std::unique_ptr<Rh> rh(fx.NewHandler(&client));
        Error e;
        rh->settings->Set("Q9TARGET", ("127.0.0.1:" + std::to_string(port)).c_str(), &e);
        rh->OpenDataManager(nullptr, &e);
        ASSERT_FALSE(e.Test()) << k.name;
        const std::string copy = JournalCopyName(rh.get(), 0).Text();
        if (k.copyBefore != "<none>") Write(copy, k.copyBefore);
        if (!k.stateBefore.empty()) Write("statejcopy", k.stateBefore);
        bool rotated = false;
        {
            RhMasterConnection master(rh.get(), 0);
            CopyJournal(rh.get(), master, 0, rotated, &e);
        }
        EXPECT_TRUE(peer.Wait()) << k.name << ": " << peer.Why();
        StrBuf msg;
        e.Fmt(msg, Error::EF_PLAIN);
        if (k.message) EXPECT_NE(strstr(msg.Text(), k.message), nullptr) << k.name << ": " << msg.Text();
        else EXPECT_FALSE(e.Test()) << k.name << ": " << msg.Text();
        EXPECT_EQ(Read(copy), k.copyAfter) << k.name;
        EXPECT_EQ(Read("statejcopy"), k.stateAfter) << k.name;
        EXPECT_EQ(rotated, k.rotated) << k.name;
    }
}

// A local copy shorter than the copy position: the copy does not start.
TEST(JournalCopy, ShorterCopyThanItsPositionStops) {
    RhFixture fx;
    std::unique_ptr<WirePeer> client;
    std::unique_ptr<Rh> rh(fx.NewHandler(&client));
    Error e;
    // The copy is checked once the master answers the connection.
    int port = 0;
    const int listening = wire::ListenLoopback(&port);
    ASSERT_GE(listening, 0);
    rh->settings->Set("Q9TARGET", ("127.0.0.1:" + std::to_string(port)).c_str(), &e);
    rh->OpenDataManager(nullptr, &e);
    ASSERT_FALSE(e.Test());
    const std::string copy = JournalCopyName(rh.get(), 0).Text();
    Write(copy, std::string(20, 'x'));
    Write("statejcopy", "0/50\n");
    bool rotated = false;
    RhMasterConnection master(rh.get(), 0);
    CopyJournal(rh.get(), master, 0, rotated, &e);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_NE(std::string(msg.Text()).find("size mismatch vs statejcopy 0/50"), std::string::npos) << msg.Text();
    EXPECT_EQ(Read(copy), std::string(20, 'x'));
    EXPECT_EQ(Read("statejcopy"), "0/50\n");
    close(listening);
}

// A master that cannot be reached: the copy beyond its position stays, so
// that a retrying copier never cuts what a takeover wrote there meanwhile.
TEST(JournalCopy, AnUnreachableMasterLeavesTheCopyAsItIs) {
    RhFixture fx;
    std::unique_ptr<WirePeer> client;
    std::unique_ptr<Rh> rh(fx.NewHandler(&client));
    Error e;
    kit::ClosedPort closed;
    ASSERT_GT(closed.Port(), 0);
    rh->settings->Set("Q9TARGET", ("127.0.0.1:" + std::to_string(closed.Port())).c_str(), &e);
    rh->OpenDataManager(nullptr, &e);
    ASSERT_FALSE(e.Test());
    const std::string copy = JournalCopyName(rh.get(), 0).Text();
    Write(copy, std::string(80, 'x'));
    Write("statejcopy", "0/50\n");
    bool rotated = false;
    RhMasterConnection master(rh.get(), 0);
    CopyJournal(rh.get(), master, 0, rotated, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Read(copy), std::string(80, 'x'));
    EXPECT_EQ(Read("statejcopy"), "0/50\n");
    EXPECT_FALSE(rotated);
}
