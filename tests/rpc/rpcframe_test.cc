// The frame codec against the independent encoder and decoder of the test
// kit: header checks, variable layout, damaged payloads.
#include <gtest/gtest.h>

#include "kit/wirepeer.h"
#include "rpc/msgrpc.h"
#include "rpc/rpcframe.h"

namespace {

// The decoder gets a bare pointer and no length, so the string must hold a whole five-byte header.
int64_t Decode(const std::string &hdr, Error *e) {
    return RpcFrame::DecodeHeader((const unsigned char *)hdr.data(), e);
}

TEST(RpcFrame, HeaderLengthLimits) {
    struct Case {
        uint32_t len;
        bool ok;
    };
    // Both limits are tested from each side: 10 and 11 at the bottom, 0x1ffffffe and 0x1fffffff at
    // the top. The 64-bit result keeps the error value -1 apart from the length 0xffffffff, which
    // would look the same in 32 bits.
    const Case cases[] = {
        {0, false}, {10, false}, {11, true}, {4096, true}, {0x1ffffffe, true}, {0x1fffffff, false}, {0xffffffff, false},
    };
    for (const auto &c : cases) {
        Error e;
        int64_t got = Decode(wire::Header(c.len), &e);
        if (c.ok) {
            EXPECT_EQ(got, (int64_t)c.len) << c.len;
            EXPECT_FALSE(e.Test()) << c.len;
        } else {
            EXPECT_EQ(got, -1) << c.len;
            EXPECT_TRUE(e.CheckId(MsgRpc::BadFrameLength)) << c.len;
        }
    }
}

TEST(RpcFrame, HeaderCheckByte) {
    // 100 is within the length limits, so a refusal below can only come from the check byte.
    std::string h = wire::Header(100);
    for (int bit = 0; bit < 8; ++bit) {
        std::string bad = h;
        bad[0] = (char)(bad[0] ^ (1 << bit));
        Error e;
        EXPECT_EQ(Decode(bad, &e), -1);
        EXPECT_TRUE(e.CheckId(MsgRpc::BadFrameHeader));
    }
    // A changed length byte no longer matches the check byte either.
    std::string bad = h;
    // This byte is zero for length 100 in either byte order, and setting it to 1 still gives a
    // length within the limits. The mismatch with the check byte is thus what gets refused.
    bad[2] = 1;
    Error e;
    EXPECT_EQ(Decode(bad, &e), -1);
}

TEST(RpcFrame, EncodeHeaderMatchesIndependentEncoder) {
    // 255 and 256 cross from one length byte to two, and 0x12345678, which the mask leaves
    // unchanged, has four different bytes, so a swapped order would show.
    for (uint32_t len : {11u, 255u, 256u, 0x12345678u & 0x1fffffffu, 0x1ffffffeu}) {
        unsigned char h[RpcFrame::HeaderSize];
        RpcFrame::EncodeHeader(len, h);
        EXPECT_EQ(std::string((char *)h, 5), wire::Header(len)) << len;
    }
}

TEST(RpcFrame, ParsesIndependentFrame) {
    // The explicit length keeps the bytes after the embedded NUL.
    std::string binary("a\0b\xff", 4);
    std::string frame =
        wire::Message("user-test", {{"client", "ws"}, {"empty", ""}, {"data", binary}}, {"//depot/a", "//depot/b"});
    RpcRecvMessage m;
    // Parse works on the payload alone, so the five header bytes are skipped.
    m.Payload().Set(frame.data() + 5, (int)frame.size() - 5);
    Error e;
    m.Parse(&e);
    ASSERT_FALSE(e.Test());
    // Two arguments, three named variables and func make six.
    ASSERT_EQ(m.Count(), 6);
    EXPECT_EQ(m.At(5).name, "func");   // last, as sent
    ASSERT_NE(m.Func(), nullptr);
    EXPECT_EQ(*m.Func(), "user-test");
    ASSERT_EQ(m.ArgCount(), 2);
    EXPECT_EQ(*m.Arg(0), "//depot/a");
    EXPECT_EQ(*m.Arg(1), "//depot/b");
    EXPECT_EQ(m.Arg(2), nullptr);
    EXPECT_EQ(*m.Get(StrRef("client")), "ws");
    // A variable with an empty value is found, unlike a missing one, which gives null.
    ASSERT_NE(m.Get(StrRef("empty")), nullptr);
    EXPECT_TRUE(m.Get(StrRef("empty"))->IsEmpty());
    EXPECT_EQ(m.Get(StrRef("data"))->View(), binary);
    EXPECT_EQ(m.Get(StrRef("missing")), nullptr);
    // Positional arguments are not found by the empty name.
    EXPECT_EQ(m.Get(StrRef("")), nullptr);
}

TEST(RpcFrame, AppendVarDecodesIndependently) {
    StrBuf payload;
    RpcFrame::AppendVar(payload, StrRef(""), StrRef("arg"));
    // The literal is split because "\02" would be read as a single octal escape.
    RpcFrame::AppendVar(payload, StrRef("x"),
                        StrRef("1\0"
                               "2",
                               3));
    RpcFrame::AppendVar(payload, StrRef("func"), StrRef("echo"));
    WireMsg m;
    std::string why;
    ASSERT_TRUE(wire::DecodePayload(payload.View(), &m, &why)) << why;
    EXPECT_EQ(m.func, "echo");
    EXPECT_EQ(m.Args(), std::vector<std::string>{"arg"});
    EXPECT_EQ(*m.Get("x"), std::string("1\0"
                                       "2",
                                       3));
}

TEST(RpcFrame, ManyVariablesUseTheIndex) {
    WireVars vars;
    for (int i = 0; i < 200; ++i) vars.emplace_back("v" + std::to_string(i), std::to_string(i * 7));
    vars.emplace_back("v5", "duplicate");
    std::string frame = wire::Message("f", vars);
    RpcRecvMessage m;
    m.Payload().Set(frame.data() + 5, (int)frame.size() - 5);
    Error e;
    m.Parse(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(*m.Get(StrRef("v199")), "1393");
    EXPECT_EQ(*m.Get(StrRef("v5")), "35");   // the first of equal names
    // Remove takes out just the first of equal names, so the next lookup must find the later entry
    // and not a stale position.
    m.Remove(StrRef("v5"));
    EXPECT_EQ(*m.Get(StrRef("v5")), "duplicate");
    m.Remove(StrRef("v5"));
    EXPECT_EQ(m.Get(StrRef("v5")), nullptr);
    EXPECT_EQ(*m.Func(), "f");
}

TEST(RpcFrame, DamagedPayloadsRefused) {
    std::string good = wire::Message("func1", {{"a", "bc"}}).substr(5);
    // The bytes stay the same and only the stated length, low byte first, varies; 2 would be
    // valid. With 3 the value swallows the closing NUL, and with 1 the byte after "b" is "c".
    auto withLen = [&](uint32_t len) {
        std::string p = "a";
        p.push_back('\0');
        for (int i = 0; i < 4; ++i) p.push_back((char)(len >> (8 * i)));
        p += "bc";
        p.push_back('\0');
        return p;
    };
    const std::string cases[] = {
        "abc",                             // name without NUL
        std::string("abc\0\1\0", 6),       // length field cut short
        withLen(3),                        // value runs past the end
        withLen(0xffffffff),               // huge length, no overflow
        withLen(1),                        // byte after the value is not NUL
        good + "x",                        // trailing bytes
        good.substr(0, good.size() - 1),   // last NUL missing
    };
    for (const auto &p : cases) {
        RpcRecvMessage m;
        m.Payload().Set(p.data(), (int)p.size());
        Error e;
        m.Parse(&e);
        EXPECT_TRUE(e.CheckId(MsgRpc::BadFramePayload)) << testing::PrintToString(p);
        // Nothing is kept from a refused payload, even when whole variables precede the damage, as
        // in the case with a trailing "x".
        EXPECT_EQ(m.Count(), 0);
    }
}

}   // namespace
