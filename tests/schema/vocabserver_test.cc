/*
 * Checks the words a server uses for its services, types, streams, releases and journal flags,
 * mostly by parsing a word to its code and formatting the code back. The service tests share two
 * small wrappers and one numbering: a service name stands for one bit, a server type for a set of
 * bits, and a mask that equals a type's set prints as the type. The same bits are then compared
 * with the named SvcMask constants, so names, types and constants have to change together. The
 * release test walks a table in which several names share one level.
 */
#include <gtest/gtest.h>

#include "schema/vocabserver.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

// Parses into a mask that starts with all bits set, so an exact match in a caller also proves that
// the parser cleared it first. The Error is new on each call, and an empty list means that the
// text was accepted.
Msgs ParseServices(const char *text, int64_t *mask) {
    Error e;
    *mask = -1;
    DmvParseServerServices(*mask, StrRef(text), &e);
    return VocabMessages(e);
}

std::string FmtServices(int64_t m) { return VocabText(DmvFmtServerServices(m)); }

TEST(ServerServices, TypesRoundTrip) {
    // A type's mask is the sum of the bits of its services. 0x903, for instance, is 0x1 + 0x2 +
    // 0x100 + 0x800, which the next test writes as db-read, db-write, rmt-depot and rmt-journal.
    // No two rows may share a mask, or one of them would not print as its own name.
    const struct {
        const char *name;
        int64_t mask;
    } types[] = {
        // clang-format off
        {"standard", 0x903},          {"replica", 0x945},           {"broker", 0x30},
        {"proxy", 0xa0},              {"forwarding-replica", 0x9e5}, {"build-server", 0x94d},
        {"Q9AUTH", 0x203},            {"Q9CHANGE", 0x403},          {"edge-server", 0x19ed},
        {"commit-server", 0x2f03},    {"depot-master", 0x6f03},     {"depot-standby", 0xc945},
        {"workspace-server", 0x59ed}, {"standby", 0x8945},          {"forwarding-standby", 0x89e5},
        {"workspace-router", 0x4030}, {"local", 0x10003},           {"cluster", 0x20000},
        {"zookeeper-server", 0x40000}, {"vexa-server", 0x80000},    {"hollowgate", 0x100000},
        // clang-format on
    };
    for (const auto &t : types) {
        int64_t m;
        EXPECT_EQ(ParseServices(t.name, &m), Msgs{}) << t.name;
        EXPECT_EQ(m, t.mask) << t.name;
        EXPECT_EQ(FmtServices(t.mask), t.name);
    }
}

TEST(ServerServices, Lists) {
    // The position of a name is its bit number, so the order matters: "brokering" at index 4 is
    // 0x10.
    const char *names[] = {
        // clang-format off
        "db-read", "db-write", "db-replication", "bound-clients", "brokering", "forwarding", "file-replication",
        "file-cacheing", "rmt-depot", "rmt-auth", "rmt-change", "rmt-journal", "local-opens",
        "distributed-master", "q9zk-managed", "journalcopy", "dvcs-local", "cluster-id", "zookeeper", "vexa",
        "hollowgate",
        // clang-format on
    };
    int64_t m;
    // Each name is its bit; bits that equal a type's mask print as the type.
    for (int i = 0; i < 21; ++i) {
        // Only parsing is checked in this loop. "cluster-id" at index 17 gives 0x20000, which
        // would print as "cluster".
        EXPECT_EQ(ParseServices(names[i], &m), Msgs{});
        EXPECT_EQ(m, (int64_t)1 << i) << names[i];
    }
    EXPECT_EQ(ParseServices("db-read,db-write,rmt-depot,rmt-journal", &m), Msgs{});
    EXPECT_EQ(m, 0x903);
    EXPECT_EQ(FmtServices(m), "standard");
    EXPECT_EQ(FmtServices(0x3), "db-read,db-write");
    EXPECT_EQ(FmtServices(0x1), "db-read");
    // Bit 21 lies just past the last name, at bit 20, and prints as nothing.
    EXPECT_EQ(FmtServices((int64_t)1 << 21), "");
    // The mask has to equal a type's exactly. Bit 40 spoils the match with "standard", so the
    // single words come out, and the unknown bit itself leaves no trace.
    EXPECT_EQ(FmtServices(((int64_t)1 << 40) | 0x903), "db-read,db-write,rmt-depot,rmt-journal");
    EXPECT_EQ(FmtServices(0), "");

    // The message quotes the whole list and not just the faulty word.
    const std::string bad = "Invalid server services '";
    // An empty item between two commas is a fault, and so is an empty list.
    EXPECT_EQ(ParseServices("db-read,,db-write", &m), Msgs{bad + "db-read,,db-write'."});
    EXPECT_EQ(ParseServices("", &m), Msgs{bad + "'."});
    EXPECT_EQ(ParseServices("db-read,bogus", &m), Msgs{bad + "db-read,bogus'."});
    EXPECT_EQ(m, 1);   // bits before the fault stay
    // Blanks are not trimmed, so the item " db-write" matches no name.
    EXPECT_EQ(ParseServices("db-read, db-write", &m), Msgs{bad + "db-read, db-write'."});
    // A type name has to stand alone and cannot be an item in a list of services.
    EXPECT_EQ(ParseServices("edge-server,db-read", &m), Msgs{bad + "edge-server,db-read'."});
}

// The names code tests the services word with are the bits of their words.
TEST(ServerServices, NamedBitsAreTheirWords) {
    const struct {
        SvcMask bit;
        const char *word;
    } named[] = {
        {SvcDbRead, "db-read"},
        {SvcDbWrite, "db-write"},
        {SvcDbReplication, "db-replication"},
        {SvcBoundClients, "bound-clients"},
        {SvcBrokering, "brokering"},
        {SvcForwarding, "forwarding"},
        {SvcFileReplication, "file-replication"},
        {SvcFileCacheing, "file-cacheing"},
        {SvcRmtDepot, "rmt-depot"},
        {SvcRmtAuth, "rmt-auth"},
        {SvcRmtChange, "rmt-change"},
        {SvcRmtJournal, "rmt-journal"},
        {SvcLocalOpens, "local-opens"},
        {SvcDistributedMaster, "distributed-master"},
        {SvcQ9zkManaged, "q9zk-managed"},
        {SvcJournalCopy, "journalcopy"},
        {SvcDvcsLocal, "dvcs-local"},
        {SvcClusterId, "cluster-id"},
        {SvcZookeeper, "zookeeper"},
        {SvcVexa, "vexa"},
        {SvcHollowgate, "hollowgate"},
    };
    // Gathers the bits seen so far, to find a bit that two constants share.
    SvcMask all;
    for (const auto &n : named) {
        int64_t m;
        EXPECT_EQ(ParseServices(n.word, &m), Msgs{}) << n.word;
        EXPECT_EQ((uint64_t)m, n.bit.Word()) << n.word;
        // This has to come before the bit is added to the sum, or each constant would collide with
        // itself.
        EXPECT_FALSE(all & n.bit) << n.word << " shares a bit";
        all |= n.bit;
    }
    // 21 constants without overlap must fill bits 0 to 20 without a gap, which makes 0x1fffff. A
    // further service needs a row above and a higher count here.
    EXPECT_EQ(all.Word(), (1ull << 21) - 1);
}

TEST(ServerWords, Tables) {
    // A word's index in its list is its code. The fallback is what the formatter prints for a code
    // outside the list; no error is raised for that.
    const struct {
        void (*parse)(int &, const StrPtr &, Error *);
        StrPtr &(*fmt)(int);
        const char *type;
        std::vector<const char *> words;
        const char *fallback;
    } tables[] = {
        {DmvParseServerType,
         DmvFmtServerType,
         "server type",
         {"server", "proxy", "broker", "identifier", "admin", "connector"},
         "invalid"},
        {DmvParseStreamType,
         DmvFmtStreamType,
         "stream type",
         {"mainline", "release", "development", "virtual", "task"},
         "invalid"},
        {DmvParseStreamPathType,
         DmvFmtStreamPathType,
         "stream path",
         {"share", "isolate", "import", "exclude", "Remapped", "Ignored", "xyzzy", "import+"},
         "?"},
    };
    for (const auto &t : tables) {
        for (int i = 0; i < (int)t.words.size(); ++i) {
            Error e;
            int v = -1;
            t.parse(v, StrRef(t.words[i]), &e);
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(v, i) << t.words[i];
            EXPECT_EQ(VocabText(t.fmt(i)), t.words[i]);
        }
        Error e;
        int v = -1;
        t.parse(v, StrRef("bogus"), &e);
        EXPECT_EQ(VocabMessages(e), Msgs{std::string("Invalid ") + t.type + " 'bogus'."});
        // A refused word leaves 0, which is also the code of the first word in each table. Only
        // the Error tells the two apart.
        EXPECT_EQ(v, 0);
        // 9 is past the end of the longest list, which has eight words, and -1 covers the lower
        // side.
        EXPECT_EQ(VocabText(t.fmt(9)), t.fallback);
        EXPECT_EQ(VocabText(t.fmt(-1)), t.fallback);
    }
    // Code 5 prints as "task" just like code 4, but parsing "task" gives 4, so 5 does not survive
    // a round trip.
    EXPECT_EQ(VocabText(DmvFmtStreamType(5)), "task");
    EXPECT_EQ(VocabText(DmvFmtStreamType(6)), "invalid");
    EXPECT_EQ(VocabText(DmvFmtStreamPathType(8)), "?");

    // These rows are only formatted. The run state letters cannot be read back to one code: "P"
    // stands for 2 and for 5, and "T" is both code 1 and the fallback.
    const struct {
        StrPtr &(*fmt)(int);
        std::vector<const char *> words;
        int outside;
        const char *fallback;
    } printed[] = {
        // clang-format off
        {DmvFmtSvrViewType, {"client", "depot", "archive", "authAddress"}, 4, "invalid"},
        {DmvFmtStashType, {"switch", "tangent"}, 2, "invalid"},
        {FmtRunState, {"R", "T", "P", "F", "B", "P"}, 6, "T"},
        {DmvFmtReviewer, {"review"}, 1, "invalid"},
        // clang-format on
    };
    for (const auto &p : printed) {
        for (int i = 0; i < (int)p.words.size(); ++i) EXPECT_EQ(VocabText(p.fmt(i)), p.words[i]);
        EXPECT_EQ(VocabText(p.fmt(p.outside)), p.fallback);
    }
}

// The text follows the sign of the number: 1 prints "true", -1 "false" and 0 "n/a".
TEST(Streams, Firmness) {
    const int firm[] = {0, 1, -1, 0, -1, -1};
    const char *firmer[] = {"n/a", "true", "false", "n/a", "false", "false"};
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(StreamFirmness(t), firm[t]);
        EXPECT_STREQ(FmtFirmerThanParent(t), firmer[t]);
    }
    // An unknown type comes back unchanged as its own firmness, so a caller may see values other
    // than -1, 0 and 1.
    EXPECT_EQ(StreamFirmness(9), 9);
    EXPECT_STREQ(FmtFirmerThanParent(6), "UNKNOWN");
}

TEST(Releases, ParseAndFormat) {
    // The text may be a release name or a level. "2017.2" is level 83, so a client at 83 may set
    // it and one at 82 may not, while client 0 sets no limit. "7" is refused because the levels go
    // from 6 to 8, and "080" because a leading zero is not accepted.
    const struct {
        const char *text;
        int client;
        const char *level;   // null: refused with msg
        const char *msg;
    } cases[] = {
        // clang-format off
        {"2016.1", 0, "80", nullptr},
        {"80", 0, "80", nullptr},
        {"97.1", 0, "1", nullptr},
        {"55", 0, "55", nullptr},
        {"2017.2", 0, "83", nullptr},
        {"2017.2", 83, "83", nullptr},
        {"2017.2", 82, nullptr, "You may not set minClient to a release newer than your client."},
        {"7", 0, nullptr, "There was no Varnholt release named '7'."},
        {"080", 0, nullptr, "There was no Varnholt release named '080'."},
        {"2018.1", 0, nullptr, "There was no Varnholt release named '2018.1'."},
        // clang-format on
    };
    for (const auto &c : cases) {
        // Filled beforehand to show that a refused release leaves the earlier setting in place.
        StrBuf t("old");
        Error e;
        ParseMinClientRelease(t, StrRef(c.text), c.client, &e);
        if (c.level) {
            EXPECT_FALSE(e.Test()) << c.text;
            EXPECT_EQ(VocabText(t), c.level) << c.text;
        } else {
            EXPECT_EQ(VocabMessages(e), Msgs{c.msg});
            EXPECT_EQ(VocabText(t), "old");
        }
    }
    // The whole table: every name parses to a level that formats back to
    // the first name with that level.
    const char *all[] = {"97.1", "97.2", "97.3", "98.1", "98.2", "99.1", "99.2", "2000.1", "2000.2",
                         // clang-format off
                         "2001.1", "2002.1", "2002.2", "2003.1", "2003.2", "2004.1", "2004.2", "2005.1",
                         "2005.2", "2006.1", "2006.2", "2007.1", "2007.2", "2007.3", "2008.1", "2008.2",
                         "2009.1", "2009.2", "2010.1", "2010.2", "2011.1", "2012.1", "2012.2", "2013.1",
                         "2013.2", "2013.3", "2014.1", "2014.2", "2015.1", "2015.2", "2016.1", "2016.2",
                         // clang-format on
                         "2017.1", "2017.2"};
    // Runs parallel to the names above. Equal levels stand side by side, which the loop below
    // relies on.
    const int levels[] = {1,  2,  3,  4,  5,  6,  8,  9,  50, 51, 54, 55, 55, 56, 57, 57, 57, 58, 59, 60, 60, 61,
                          62, 63, 64, 65, 66, 67, 68, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83};
    std::string previousName;
    // No release has this level, so the first entry counts as new.
    int previous = -1;
    for (int i = 0; i < 43; ++i) {
        StrBuf t;
        Error e;
        ParseMinClientRelease(t, StrRef(all[i]), 0, &e);
        EXPECT_EQ(t.Atoi(), levels[i]) << all[i];
        StrBuf shown;
        FmtClientRelease(t, shown);
        // 2004.1, 2004.2 and 2005.1 all have level 57, so each of them must show as "2004.1: 57".
        std::string first = levels[i] == previous ? previousName : all[i];
        EXPECT_EQ(VocabText(shown), first + ": " + std::to_string(levels[i]));
        // The name changes only with the level. Otherwise the third name of a group would be
        // compared with the second instead of the first.
        if (levels[i] != previous) previousName = all[i];
        previous = levels[i];
    }
    StrBuf shown;
    FmtClientRelease(StrRef("55"), shown);
    EXPECT_EQ(VocabText(shown), "2002.2: 55");
    // A level without a release is still printed, under the name "unknown", and is not an error.
    FmtClientRelease(StrRef("7"), shown);
    EXPECT_EQ(VocabText(shown), "unknown: 7");
}

// Each of the four low bits raises one letter to upper case, and the number after the slash
// repeats the flags in decimal. 5 is 4 + 1 and raises two letters, 15 raises all four.
TEST(Journal, AckFlags) {
    EXPECT_EQ(VocabText(FmtJnlAckFlags(0)), "wadl/0");
    EXPECT_EQ(VocabText(FmtJnlAckFlags(5)), "wAdL/5");
    EXPECT_EQ(VocabText(FmtJnlAckFlags(15)), "WADL/15");
    EXPECT_EQ(VocabText(FmtJnlAckFlags(8)), "Wadl/8");
}

}   // namespace
