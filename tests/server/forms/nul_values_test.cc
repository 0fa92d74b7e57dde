// A NUL inside a value through the real q9d: counters and keys, and every
// field of a form, are refused with a message that says so, and nothing is
// stored cut at the NUL. Underneath, a table refuses any row whose text
// holds one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/table.h"
#include "schema/dmrrows.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

using namespace std::string_literals;

struct NulValues : FormServer {};

}   // namespace

TEST_F(NulValues, ValuesWithANulAreRefusedAndNothingIsStored) {
    const std::string ws = root.Path("ws");
    struct Case {
        const char *what;
        const char *func;
        std::vector<std::string> args;
        std::string form;      // for the form commands
        std::string refused;   // the message
        const char *check;     // a report that must not show it
        std::vector<std::string> checkArgs;
        const char *absent;   // a listing line's start, never part of a path
    };
    const std::vector<Case> cases = {
        {"counter value",
         "user-counter",
         {"n1", "a\0b"s},
         "",
         "Embedded null bytes not allowed - 'n1'.",
         "user-counters",
         {},
         "n1 = "},
        {"key value",
         "user-key",
         {"k1", "a\0b"s},
         "",
         "Embedded null bytes not allowed - 'k1'.",
         "user-keys",
         {},
         "k1 = "},
        {"change description",
         "user-change",
         {"-i"},
         "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tbad\0cut\n"s,
         "Embedded null bytes not allowed in field 'Description' of the form.",
         "user-changes",
         {},
         "Change "},
        {"job field",
         "user-job",
         {"-i"},
         "Job: new\nStatus: open\nUser: tester\nDescription:\n\tjob\0cut\n"s,
         "Embedded null bytes not allowed in field 'Description' of the form.",
         "user-jobs",
         {},
         "job0"},
        {"user full name",
         "user-user",
         {"-i", "-f"},
         "User: bob\nEmail: bob@h\nFullName: Bob\0Cut\n"s,
         "Embedded null bytes not allowed in field 'FullName' of the form.",
         "user-users",
         {},
         "bob <"},
        {"label description",
         "user-label",
         {"-i"},
         "Label: l1\nOwner: tester\nDescription:\n\tlabel\0cut\nOptions: unlocked\nView:\n\t//depot/...\n"s,
         "Embedded null bytes not allowed in field 'Description' of the form.",
         "user-labels",
         {},
         "Label l1 "},
        {"client root",
         "user-client",
         {"-i"},
         "Client: c1\nRoot: " + ws + "\0cut\nView:\n\t//depot/... //c1/...\n"s,
         "Embedded null bytes not allowed in field 'Root' of the form.",
         "user-clients",
         {},
         "Client c1 "},
    };
    c.QueueForm("Client: t-ws\nRoot: " + ws + "\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client t-ws saved."));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.form.empty()) c.QueueForm(k.form);
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.refused)) << r.AllText();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
        RunResult after = c.Run(k.check, {}, k.checkArgs);
        ASSERT_TRUE(after.Released()) << after.Describe();
        EXPECT_EQ(after.AllText().find(k.absent), std::string::npos) << "stored: " << after.AllText();
    }
}

// Whatever path a value takes, a table does not store a text holding a NUL.
TEST_F(NulValues, ATableRefusesATextWithANul) {
    WithDm([&](Dm &dm) {
        DmrUser u;
        u.USuser.Set("carol");
        u.USemail.Set("carol@h");
        u.USfullname.Set(StrRef("Carol\0Cut", 9));
        Error e;
        dm.PutUser(u, 1, 1, &e);
        EXPECT_TRUE(e.CheckId(MsgDbTable::EmbeddedNul)) << ErrorText(e);
        DmrUser back;
        Error ge;
        EXPECT_FALSE(dm.GetUser(StrRef("carol"), back, &ge));
    });
}
