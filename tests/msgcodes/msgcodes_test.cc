// Every message of the tree (collected by msgscan from the headers that
// declare them): codes are unique, groups belong to the folder declaring
// them, and each code's argument count is the number of distinct
// placeholders of its format.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lbr/msggit.h"
#include "lbr/msglbrsvc.h"
#include "support/msggroups.h"
#include "tests/msgcodes/msgtable.h"

namespace {

// Distinct placeholder names of a format: "%name%" anywhere, brackets
// included; "%%" and "%'literal'%" are not placeholders.
std::vector<std::string> Placeholders(const char *fmt) {
    std::vector<std::string> names;
    const char *p = fmt;
    while ((p = strchr(p, '%'))) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        if (p[1] == '\'') {
            const char *q = strstr(p + 2, "'%");
            if (!q) break;
            p = q + 2;
            continue;
        }
        const char *q = strchr(p + 1, '%');
        if (!q) break;
        std::string n(p + 1, q);
        bool seen = false;
        for (const auto &x : names) seen |= x == n;
        if (!seen && !n.empty()) names.push_back(n);
        p = q + 1;
    }
    return names;
}

std::string Where(const MsgEntry &m) {
    return std::string(m.name) + " (" + m.file + ":" + std::to_string(m.line) + ")";
}

std::string Folder(const char *file) {
    const char *s = strchr(file, '/');
    return s ? std::string(file, s) : std::string();
}

// The groups each folder may declare messages in.
const std::map<std::string, std::set<int>> &Owners() {
    static const std::map<std::string, std::set<int>> owners = {
        // clang-format off
        {"support", {MsgGroup::Support}},
        {"sys", {MsgGroup::Sys}},
        {"i18n", {MsgGroup::I18n}},
        {"net", {MsgGroup::Net}},
        {"rpc", {MsgGroup::Net}},
        {"db", {MsgGroup::Db}},
        {"schema", {MsgGroup::Schema}},
        {"map", {MsgGroup::Map}},
        {"diff", {MsgGroup::Diff}},
        {"lbr", {MsgGroup::Lbr, MsgGroup::Git}},
        {"dm", {MsgGroup::Dm, MsgGroup::Graph, MsgGroup::Integ, MsgGroup::Archive, MsgGroup::Dvcs, MsgGroup::GraphData, MsgGroup::Replica}},
        {"dmc", {MsgGroup::Dm, MsgGroup::Graph, MsgGroup::Integ, MsgGroup::Archive, MsgGroup::Dvcs, MsgGroup::GraphData, MsgGroup::Replica}},
        // clang-format on
        // Some of the server's messages are the data manager's by number.
        // clang-format off
        {"server", {MsgGroup::Server, MsgGroup::Help, MsgGroup::Dm, MsgGroup::Graph, MsgGroup::Integ, MsgGroup::Archive, MsgGroup::Dvcs, MsgGroup::GraphData, MsgGroup::Replica}},
        {"proxy", {MsgGroup::Proxy, MsgGroup::Net}},
        {"broker", {MsgGroup::Broker, MsgGroup::Net}},
        // clang-format on
    };
    return owners;
}

TEST(MsgCodes, TheTableHoldsTheTreesMessages) {
    // A scan that found nothing would pass every other test.
    std::set<std::string> folders;
    std::set<std::string> names;
    for (int i = 0; i < kMsgEntryCount; ++i) {
        folders.insert(Folder(kMsgEntries[i].file));
        names.insert(kMsgEntries[i].name);
    }
    for (const char *f : {"support", "sys", "net", "rpc", "db", "schema", "map", "lbr", "dm"})
        EXPECT_TRUE(folders.count(f)) << f;
    EXPECT_TRUE(names.count("MsgGit::WriterBadOp"));
    EXPECT_TRUE(names.count("MsgNet::TrustUnknown"));
}

TEST(MsgCodes, EveryMessageIsDeclaredInAMessageStruct) {
    for (int i = 0; i < kMisplacedCount; ++i)
        ADD_FAILURE() << kMisplaced[i].name << " at " << kMisplaced[i].file << ":" << kMisplaced[i].line
                      << " is not a static constexpr member of a Msg... struct in a header";
}

TEST(MsgCodes, GroupsAreRegisteredAndOwnedByTheFolder) {
    for (int i = 0; i < kMsgEntryCount; ++i) {
        const MsgEntry &m = kMsgEntries[i];
        const ErrorId &id = *m.id;
        EXPECT_GE(id.Severity(), E_INFO) << Where(m);
        EXPECT_LE(id.Severity(), E_FATAL) << Where(m);
        if (id.Group() == MsgGroup::None) {
            // Unnumbered messages are only told apart by their text.
            EXPECT_EQ(id.Unique(), 0) << Where(m);
            continue;
        }
        ASSERT_NE(MsgGroup::Name(id.Group()), nullptr) << Where(m) << " uses unregistered group " << id.Group();
        auto o = Owners().find(Folder(m.file));
        ASSERT_NE(o, Owners().end()) << Where(m) << ": folder has no message groups";
        EXPECT_TRUE(o->second.count(id.Group()))
            << Where(m) << " is in group " << id.Group() << " (" << MsgGroup::Name(id.Group()) << ")";
    }
}

TEST(MsgCodes, NoTwoMessagesShareACode) {
    // One message may be declared at two severities (the same text); two
    // texts on one group and number would be confused by CheckId.
    std::map<int, const MsgEntry *> byCode;
    for (int i = 0; i < kMsgEntryCount; ++i) {
        const MsgEntry &m = kMsgEntries[i];
        if (m.id->Group() == MsgGroup::None) continue;
        auto [it, fresh] = byCode.emplace(m.id->UniqueCode(), &m);
        if (fresh) continue;
        const MsgEntry &o = *it->second;
        EXPECT_STREQ(o.id->fmt, m.id->fmt)
            << Where(m) << " and " << Where(o) << " share group " << m.id->Group() << " unique " << m.id->Unique();
    }
}

TEST(MsgCodes, ArgumentCountIsThePlaceholderCount) {
    for (int i = 0; i < kMsgEntryCount; ++i) {
        const MsgEntry &m = kMsgEntries[i];
        EXPECT_EQ(m.id->ArgCount(), (int)Placeholders(m.id->fmt).size()) << Where(m) << ": " << m.id->fmt;
    }
}

TEST(MsgCodes, PlaceholderCountingRules) {
    struct Case {
        const char *fmt;
        size_t n;
    } cases[] = {
        // clang-format off
        {"plain", 0},
        {"%a% and %b%", 2},
        {"%a% then %a% again", 1},
        {"[%argc% - no|No] such file(s).", 1},
        {"%'literal'% and 100%% of %x%", 1},
        {"Wildcards (*, %%%%x, ...) not allowed in '%id%'.", 1},
        {"[%a%|%b%]", 2},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(Placeholders(c.fmt).size(), c.n) << c.fmt;
}

TEST(MsgCodes, FormerlyCollidingMessagesAreToldApart) {
    Error e;
    e.Set(MsgGit::WriterBadOp) << "x";
    EXPECT_TRUE(e.CheckId(MsgGit::WriterBadOp));
    EXPECT_FALSE(e.CheckId(MsgLbrSvc::RemoteNoDelete));
    Error f;
    f.Set(MsgLbrSvc::RemoteNoDelete) << "d";
    EXPECT_FALSE(f.CheckId(MsgGit::WriterBadOp));
}

}   // namespace
