// Column domains: shared instances, report forms, the word and option-word
// mechanisms, per-thread result slots and the value texts defined here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "support/strdict.h"

TEST(Domains, InstancesAndReportForms) {
    struct Row {
        const DbvType *t;
        const char *kind, *dmtype, *fmt;
    };
    // The domains no schema uses, and the points where a domain departs
    // from the common pattern.
    const Row rows[] = {
        // clang-format off
        {DmvTypeChangeType::Get(), "int", "changeType", "string"},
        {DmvTypeDomainWild::Get(), "key", "domainwild", "string"},
        {DmvTypeGroupLimit::Get(), "int", "grouplimit", "string"},
        {DmvTypeRevNone::Get(), "int", "revnone", "string"},
        {DmvTypeTreeMode::Get(), "int", "treemode", "integer"},
        {DmvTypeUserWild::Get(), "key", "userwild", "string"},
        {DmvTypeContents::Get(), "int", "partition", "string"},
        {DmvTypeTraitValue::Get(), "octets", "trait", "hex"},
        {DmvTypeErrorValue::Get(), "octets", "errorvalue", "string"},
        {DmvTypeUserType::Get(), "int", "usertype", "integer"},
        {DmvTypeMaxResult::Get(), "int", "maxresult", "string"},
        {DmvTypeMapping::Get(), "key", "mapping", "string"},
        {DmvTypeInt::Get(), "int", "int", "integer"},
        {DmvTypeText::Get(), "text", "text", "string"},
        // clang-format on
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.dmtype);
        EXPECT_STREQ(r.t->Name(), r.kind);
        EXPECT_STREQ(r.t->DmType(), r.dmtype);
        EXPECT_STREQ(r.t->FmtKind(), r.fmt);
    }
    EXPECT_EQ(DmvTypeChange::Get(), DmvTypeChange::Get());
    // A domain is not its bare kind.
    EXPECT_NE((const DbvType *)DmvTypeInt::Get(), (const DbvType *)DbvTypeInt::Get());
}

TEST(Domains, Formatters) {
    StrBufDict d;
    int32_t v = 0;
    DmvTypeChange::Get()->FmtVar(&v, d, StrRef("c0"));
    v = -2;
    DmvTypeChange::Get()->FmtVar(&v, d, StrRef("cnow"));
    v = 17;
    DmvTypeChange::Get()->FmtVar(&v, d, StrRef("c17"));
    DmvTypeRevNone::Get()->FmtVar(&v, d, StrRef("r17"));
    v = 0;
    DmvTypeRev::Get()->FmtVar(&v, d, StrRef("r0"));
    v = -1;
    DmvTypeTimeout::Get()->FmtVar(&v, d, StrRef("t"));
    v = 0;
    DmvTypeMaxResult::Get()->FmtVar(&v, d, StrRef("m"));
    uint8_t st = 3;
    DmvTypeStatus::Get()->FmtVar(&st, d, StrRef("s"));
    unsigned char dig[16] = {0xAB, 0x01};
    DmvTypeDigest::Get()->FmtVar(dig, d, StrRef("dg"));
    unsigned char sha[20] = {0xAB, 0x01};
    DmvTypeSHA1::Get()->FmtVar(sha, d, StrRef("sh"));
    int32_t plain = 5;
    DmvTypeLocked::Get()->FmtVar(&plain, d, StrRef("l"));
    EXPECT_STREQ(d.GetVar("c0")->Text(), "default");
    EXPECT_STREQ(d.GetVar("cnow")->Text(), "now");
    EXPECT_STREQ(d.GetVar("c17")->Text(), "17");
    EXPECT_STREQ(d.GetVar("r17")->Text(), "#17");
    EXPECT_STREQ(d.GetVar("r0")->Text(), "#none");
    EXPECT_STREQ(d.GetVar("t")->Text(), "unlimited");
    EXPECT_STREQ(d.GetVar("m")->Text(), "unset");
    EXPECT_STREQ(d.GetVar("s")->Text(), "submitted");
    EXPECT_STREQ(d.GetVar("dg")->Text(), "AB010000000000000000000000000000");
    EXPECT_STREQ(d.GetVar("sh")->Text(), "ab01000000000000000000000000000000000000");
    EXPECT_STREQ(d.GetVar("l")->Text(), "5");
}

namespace {

const DmvOption lockOpts[] = {
    // clang-format off
    {"locked", 8, 8},
    {"unlocked", 8, 0},
    {"allwrite", 1, 1},
    {"noallwrite", 1, 0},
    {nullptr, 0, 0},
    // clang-format on
};

}   // namespace

TEST(Domains, OptionWords) {
    struct Case {
        const char *text;
        int want;
        const char *err;
    };
    const Case cases[] = {
        {"locked unlocked", 8, nullptr},   // the first word wins
        // clang-format off
        {"unlocked locked", 0, nullptr},
        {"allwrite locked", 9, nullptr},
        {"  \"locked\"   noallwrite ", 8, nullptr},
        {"locked bogus", 0, "Invalid option 'bogus' in Options option field."},
        {"bogus locked", 8, "Invalid option 'bogus' in Options option field."},
        {"", 0, nullptr},
        // clang-format on
        // Words after the tenth are ignored.
        {"locked locked locked locked locked locked locked locked locked locked bogus", 8, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Error e;
        EXPECT_EQ(DmvParseOptions(StrRef(c.text), lockOpts, "Options", &e), c.want);
        if (c.err) {
            StrBuf t;
            e.Fmt(t);
            EXPECT_NE(strstr(t.Text(), c.err), nullptr) << t.Text();
        } else {
            EXPECT_FALSE(e.Test());
        }
    }
    StrBuf out;
    DmvFmtOptions(out, lockOpts, 8);
    EXPECT_STREQ(out.Text(), "locked noallwrite");
    DmvFmtOptions(out, lockOpts, 1);
    EXPECT_STREQ(out.Text(), "unlocked allwrite");
}

TEST(Domains, WordsAndTypedOptions) {
    static const char *const words[] = {"simple", "search", "sasl", nullptr};
    Error e;
    EXPECT_EQ(DmvLookupWord(StrRef("sasl"), words, "bind method", &e), 2);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(DmvLookupWord(StrRef("Sasl"), words, "bind method", &e), 0);
    StrBuf t;
    e.Fmt(t);
    EXPECT_NE(strstr(t.Text(), "Invalid bind method 'Sasl'."), nullptr) << t.Text();

    static const DmvTypeWord types[] = {{"perforce", 0}, {"ldap", 1}, {nullptr, 0}};
    static const DmvOption mods[] = {{"2fa", 0x10, 0x10}, {nullptr, 0, 0}};
    Error e2;
    EXPECT_EQ(DmvParseTypeMods(StrRef("ldap+2fa"), types, mods, "auth method", &e2), 0x11);
    EXPECT_FALSE(e2.Test());
    StrBuf out;
    DmvFmtTypeMods(out, types, 0xf, mods, 0x11);
    EXPECT_STREQ(out.Text(), "ldap+2fa");
    DmvParseTypeMods(StrRef("kerberos"), types, mods, "auth method", &e2);
    t.Clear();
    e2.Fmt(t);
    EXPECT_NE(strstr(t.Text(), "Invalid auth method 'kerberos'."), nullptr) << t.Text();
    Error e3;
    EXPECT_EQ(DmvParseTypeMods(StrRef("ldap++x"), types, mods, "auth method", &e3), 1);
    t.Clear();
    e3.Fmt(t);
    EXPECT_NE(strstr(t.Text(), "Invalid option 'x' in auth method option field."), nullptr) << t.Text();
}

TEST(Domains, ResultSlotsRotatePerThread) {
    StrPtr &first = FmtRevSpec(1);
    const char *firstText = first.Text();
    EXPECT_STREQ(firstText, "#1");
    for (int i = 2; i <= 6; ++i) FmtRevSpec(i);
    EXPECT_STREQ(firstText, "#1");   // still valid after five more
    FmtRevSpec(7);                   // the seventh reuses the first slot
    EXPECT_STREQ(firstText, "#7");

    StrPtr &n = DmvSlots::Number(-9223372036854775807LL - 1);
    EXPECT_STREQ(n.Text(), "-9223372036854775808");
    // Another thread has slots of its own.
    const char *mine = FmtRevSpec(42).Text();
    std::thread([] {
        for (int i = 0; i < 10; ++i) FmtRevSpec(1000 + i);
    }).join();
    EXPECT_STREQ(mine, "#42");
}

TEST(Domains, ChangeParse) {
    struct Case {
        const char *text;
        int stored;
        bool ok;
    };
    const Case cases[] = {
        {"default", 0, true},
        {"12", 12, true},
        {"0", 0, false},
        {"-3", 99, false},
        {"1x", 99, false},
        {"99999999999", 99, false},
        {"2147483647", 2147483647, true},
        // Ten digits past 32 bits must not wrap into a valid change.
        {"2147483648", 99, false},
        {"4294967297", 99, false},
        {"9999999999", 99, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int v = 99;
        Error e;
        DmvParseChange(v, StrRef(c.text), &e);
        EXPECT_EQ(v, c.stored);
        EXPECT_EQ(e.Test(), !c.ok);
    }
}

TEST(Domains, ConverterHelpers) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"//a/%1/%2.c", "//a/%%1/%%2.c"}, {"//a/%x", "//a/%x"}, {"%", "%"}, {"%%1", "%%%1"}, {"", ""},
    };
    for (const Case &c : cases) {
        StrBuf t(c.in);
        DmvUpgradePositional(t);
        EXPECT_STREQ(t.Text(), c.out);
    }
    const int codes[][2] = {{1, 7}, {2, 31}, {3, 255}, {4, 1}, {5, 39}, {6, 15}, {7, 3}, {0, 0}, {8, 0}, {-1, 0}};
    for (const auto &c : codes) {
        int v = c[0];
        ProtectModeToLevel(v);
        EXPECT_EQ(v, c[1]) << c[0];
    }
}
