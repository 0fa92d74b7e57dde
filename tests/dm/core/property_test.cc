// Server properties: keys from their texts, replacing puts and deletes
// that name what they did not find.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dmproperty.h"
#include "dm/forms/msgdmjob.h"
#include "schema/vocabmsgs.h"
#include "tests/dm/ident_helper.h"

namespace {

TEST(Properties, KeyFromTexts) {
    // Null and empty texts differ: with no sequence the key gets 1, with an empty one it gets 0.
    // PXatype records whom the property is for: 1 with a user, 2 with a group, 0 with neither.
    struct Case {
        const char *sequence;   // null: not given
        const char *user, *group;
        int seq, atype;
        const char *scope;
        // Length and range are limited separately. "02147483647" has eleven characters and fits,
        // "21474836480" has eleven but is too large, and "000000000001" is refused for its twelve
        // although its value is 1.
        bool invalid;
    } cases[] = {
        // clang-format off
        {nullptr, nullptr, nullptr, 1, 0, "", false},
        {"7", "alice", nullptr, 7, 1, "alice", false},
        {"", nullptr, "devs", 0, 2, "devs", false},
        {"2147483647", nullptr, nullptr, 2147483647, 0, "", false},
        {"02147483647", nullptr, nullptr, 2147483647, 0, "", false},
        // clang-format on
        // Eleven digits past 32 bits, a sign, twelve digits, letters.
        // clang-format off
        {"21474836480", nullptr, nullptr, 0, 0, "", true},
        {"-1", nullptr, nullptr, 0, 0, "", true},
        {"000000000001", nullptr, nullptr, 0, 0, "", true},
        {"1a", nullptr, nullptr, 0, 0, "", true},
        {"3", "a b", nullptr, 3, 1, "a_b", false},
        {"3", "bad@user", nullptr, 3, 1, "", true},
        // clang-format on
    };
    for (const Case &c : cases) {
        DmrProperty row;
        // Leftovers from an earlier use of the row. MakeKey has to clear them, as the last two
        // checks of the loop confirm.
        row.PXvalue.Set("old");
        row.PXdate = 5;
        StrRef name("p"), seq(c.sequence ? c.sequence : ""), user(c.user ? c.user : ""), group(c.group ? c.group : "");
        Error e;
        DmProperties::MakeKey(row, &name, c.sequence ? &seq : nullptr, c.user ? &user : nullptr,
                              c.group ? &group : nullptr, &e);
        std::string what = c.sequence ? c.sequence : "(none)";
        EXPECT_EQ(e.Test(), c.invalid) << what << ": " << ErrorText(e);
        if (c.invalid) {
            // Here the sequence "3" is valid and the user name is at fault, so the sequence
            // message below does not apply.
            if (c.user) continue;
            EXPECT_EQ(ErrorText(e), "Invalid sequence number '" + what + "'.");
            continue;
        }
        EXPECT_EQ(row.PXsequence, c.seq) << what;
        EXPECT_EQ(row.PXatype, c.atype) << what;
        EXPECT_STREQ(row.PXscope.Text(), c.scope) << what;
        EXPECT_STREQ(row.PXname.Text(), "p");
        EXPECT_TRUE(row.PXvalue.IsEmpty());
        EXPECT_EQ(row.PXdate, 0);
    }
}

TEST(Properties, PutReplacesAndDeleteNamesWhatIsMissing) {
    IdentFixture f;
    StrRef name("color"), seq("2"), alice("alice"), devs("devs");
    Error e;
    // The result tells whether a row was replaced: 0 for a new key, 1 for the same key again. The
    // third put names neither sequence nor user, which makes a different key and gives 0.
    EXPECT_EQ(DmProperties::Put(f.dm.get(), StrRef("admin"), name, &seq, StrRef("red"), &alice, nullptr, &e), 0);
    EXPECT_EQ(DmProperties::Put(f.dm.get(), StrRef("root"), name, &seq, StrRef("blue"), &alice, nullptr, &e), 1);
    EXPECT_EQ(DmProperties::Put(f.dm.get(), StrRef("root"), name, nullptr, StrRef("green"), nullptr, nullptr, &e), 0);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Reading the changes also empties the list, which is why later calls see just what happened
    // since.
    std::vector<std::string> changes = f.Changes();
    ASSERT_EQ(changes.size(), 3u);
    // "pv property @name@ seq atype @scope@ @value@ date @user@"
    EXPECT_EQ(changes[1].rfind("pv property @color@ 2 1 @alice@ @blue@ ", 0), 0u) << changes[1];
    EXPECT_NE(changes[1].find(" @root@"), std::string::npos) << changes[1];
    EXPECT_EQ(changes[2].rfind("pv property @color@ 1 0 @@ @green@ ", 0), 0u) << changes[2];

    // Both lookups miss by one part of the key. The first has the right sequence but a group in
    // place of alice; the second has alice but no sequence, which means 1 while her row is at 2.
    // The message says "unspecified" and not the default.
    struct Case {
        const StrPtr *sequence, *user, *group;
        const char *message;
    } missing[] = {
        {&seq, nullptr, &devs, "No such property 'color' sequence 2 user unspecified group devs."},
        {nullptr, &alice, nullptr, "No such property 'color' sequence unspecified user alice group unspecified."},
    };
    for (const Case &c : missing) {
        Error de;
        DmProperties::Del(f.dm.get(), name, c.sequence, c.user, c.group, &de);
        EXPECT_TRUE(de.CheckId(MsgDmJob::NoSuchProperty)) << ErrorText(de);
        EXPECT_EQ(ErrorText(de), c.message);
    }
    EXPECT_TRUE(f.Changes().empty()) << "a missing row is not deleted";
    // The full key of alice's row, so exactly one delete is recorded.
    DmProperties::Del(f.dm.get(), name, &seq, &alice, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    changes = f.Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].rfind("dv property @color@ 2 1 @alice@", 0), 0u) << changes[0];
}

}   // namespace
