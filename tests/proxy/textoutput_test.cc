// Text the proxy delivers itself goes out in whole lines, chunk by chunk.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/wirepeer.h"
#include "net/netfdtransport.h"
#include "proxy/pxtextoutput.h"
#include "rpc/rpc.h"

namespace {

struct Output : ::testing::Test {
    RpcService service;
    std::unique_ptr<Rpc> rpc;
    std::unique_ptr<WirePeer> client;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        rpc = std::make_unique<Rpc>(&service);
        rpc->Attach(std::make_unique<NetTcpTransport>(sv[0], true));
        client = std::make_unique<WirePeer>(sv[1]);
    }
    // The texts received, after a closing marker message.
    std::vector<std::string> Texts(bool *noTranslate = nullptr) {
        rpc->InvokeOne("end");
        rpc->FlushTransport();
        std::vector<std::string> out;
        WireMsg m;
        while (client->Receive(&m, 5000) && m.func != "end") {
            if (m.func != "client-OutputText") continue;
            out.push_back(*m.Get("data"));
            if (noTranslate) *noTranslate = m.Get("trans") && *m.Get("trans") == "no";
        }
        return out;
    }
};

TEST_F(Output, LinesWaitForTheirNewline) {
    PxTextOutput t(16);
    t.Write(rpc.get(), "one\ntw", 6);
    t.Write(rpc.get(), "o\nthree", 7);
    EXPECT_EQ(t.Held(), 5);
    t.Flush(rpc.get());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"one\n", "two\n", "three"}));
}

TEST_F(Output, ShortTextWithoutNewlineGoesOnlyWithTheFlush) {
    PxTextOutput t(16);
    t.SetNoTranslate(true);
    t.Write(rpc.get(), "partial", 7);
    bool trans = false;
    EXPECT_EQ(Texts(), std::vector<std::string>{});
    t.Flush(rpc.get());
    EXPECT_EQ(Texts(&trans), std::vector<std::string>{"partial"});
    EXPECT_TRUE(trans);
}

TEST_F(Output, LongTextWithoutNewlineGoesInWholeChunks) {
    PxTextOutput t(8);
    std::string s(20, 'x');
    t.Write(rpc.get(), s.data(), (int)s.size());
    t.Flush(rpc.get());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"xxxxxxxx", "xxxxxxxx", "xxxx"}));
}

TEST_F(Output, Utf8ChunksEndAtACharacter) {
    PxTextOutput t(8);
    t.SetUtf8(true);
    // Seven ASCII bytes and a two-byte character across the chunk's end.
    std::string s = "abcdefg\xc3\xa9xyz";
    t.Write(rpc.get(), s.data(), (int)s.size());
    t.Flush(rpc.get());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"abcdefg", "\xc3\xa9xyz"}));
}

// One large write (a whole cached copy held in memory) goes out chunk by
// chunk as the rule has it: each message ends at the last newline within
// its chunk, or is a full chunk of a line longer than one, and the rest
// waits for the flush.
TEST_F(Output, OneLargeWriteIsCutChunkByChunk) {
    std::string s;
    for (int i = 0; i < 40; i++) s += std::string((size_t)(i * 7 % 23), (char)('a' + i % 26)) + "\n";
    s += std::string(50, 'z') + "\nend";
    PxTextOutput t(16);
    t.Write(rpc.get(), s.data(), (int)s.size());
    EXPECT_EQ(t.Held(), 3);
    t.Flush(rpc.get());
    const std::vector<std::string> texts = Texts();
    std::string joined;
    for (const std::string &x : texts) joined += x;
    EXPECT_EQ(joined, s);
    size_t at = 0;
    for (size_t k = 0; k + 1 < texts.size(); at += texts[k].size(), k++) {
        SCOPED_TRACE(k);
        const std::string window = s.substr(at, 16);
        const size_t last = window.rfind('\n');
        EXPECT_EQ(texts[k].size(), last == std::string::npos ? 16 : last + 1);
    }
    EXPECT_EQ(texts.back(), "end");
}

}   // namespace
