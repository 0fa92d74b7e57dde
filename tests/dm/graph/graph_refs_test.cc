// References: names checked as git checks them, the single-row
// operations on db.ref, a repository's list and the show-ref output.
#include <gtest/gtest.h>

#include <string>

#include "dm/graph/dmrefs.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "schema/dmvwords.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/strdict.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

// git's verdict on a full name.
bool GitAccepts(const std::string &name) {
    // Inside single quotes the shell leaves everything literal except the quote itself. So each
    // quote closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string quoted;
    for (char c : name) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    // Exit status 0 means git takes the name. Without --allow-onelevel git also refuses a name
    // that has no slash, so callers must pass the completed name.
    return RunShell("git check-ref-format '" + quoted + "'") == 0;
}

// Each row goes through ValidateReferenceName, and its verdict is then compared with that of the
// installed git, so a row that misstates git's rules fails as well.
TEST(ReferenceNames, CheckedAsGitChecksThem) {
    // Why else a refused name is refused: git refuses it (completed as
    // ours would be), git refuses the name as given, or git takes it and
    // only our rules refuse it: bytes of 0x80 and above, names outside
    // "refs/".
    enum { Git, GitAsGiven, Bytes, Type };
    // Completion applies to names without a slash: "main" with "refs/heads" becomes
    // "refs/heads/main", and a slash ending the prefix is not doubled. "heads/main" has a slash,
    // so it stays as it is and is refused for its type. When a name breaks two rules the table
    // fixes which one is reported: "a~1..b" reports "~", not "..".
    const struct {
        std::string name;
        const char *prefix;
        int type;   // 6 refused
        const ErrorId *msg;
        const char *arg;    // the message's argument
        const char *full;   // the name after the check
        int also;           // a refused name: git refuses it too, or the byte rule alone
    } cases[] = {
        {"main", "refs/heads", 0, nullptr, nullptr, "refs/heads/main", Git},
        {"main", "refs/heads/", 0, nullptr, nullptr, "refs/heads/main", Git},
        {"main", "", 6, &MsgGraphData::RefUnqualified, nullptr, "main", Git},
        {"refs/tags/rel-2", "", 2, nullptr, nullptr, "refs/tags/rel-2", Git},
        {"refs/remotes/origin/main", "", 1, nullptr, nullptr, "refs/remotes/origin/main", Git},
        {"refs/notes/x", "", 5, nullptr, nullptr, "refs/notes/x", Git},
        {"heads/main", "refs/heads", 6, &MsgGraphVocab::RefTypeUnrecognized, "heads/main", "heads/main", Type},
        {"refs/heads/a..b", "", 6, &MsgGraphData::RefBadSequence, "..", nullptr, Git},
        {"refs/heads//a", "", 6, &MsgGraphData::RefBadSequence, "//", nullptr, Git},
        {"refs/heads/.a", "", 6, &MsgGraphData::RefBadSequence, "/.", nullptr, Git},
        {"refs/heads/a/.b", "", 6, &MsgGraphData::RefBadSequence, "/.", nullptr, Git},
        {"refs/heads/x@{1}", "", 6, &MsgGraphData::RefBadSequence, "@{", nullptr, Git},
        {"@", "refs/heads", 6, &MsgGraphData::RefBadChar, "@", nullptr, GitAsGiven},
        {"a@b", "refs/heads", 0, nullptr, nullptr, "refs/heads/a@b", Git},
        {"refs/heads/a b", "", 6, &MsgGraphData::RefBadChar, " ", nullptr, Git},
        {" ", "refs/heads", 6, &MsgGraphData::RefBadChar, " ", nullptr, Git},
        {"refs/heads/a\tb", "", 6, &MsgGraphData::RefBadChar, "control", nullptr, Git},
        {"refs/heads/caf\xc3\xa9", "", 6, &MsgGraphData::RefBadChar, "control", nullptr, Bytes},
        {"refs/heads/a/", "", 6, &MsgGraphData::RefBadChar, "/", nullptr, Git},
        {"refs/heads/a.", "", 6, &MsgGraphData::RefBadChar, ".", nullptr, Git},
        {"/refs/heads/a", "", 6, &MsgGraphData::RefBadChar, "/", nullptr, Git},
        {"refs/heads/a~1..b", "", 6, &MsgGraphData::RefBadChar, "~", nullptr, Git},
        {"refs/heads/foo.lock", "", 6, &MsgGraphData::RefBadSequence, ".lock", nullptr, Git},
        {"refs/heads/foo.lock/bar", "", 6, &MsgGraphData::RefBadSequence, ".lock", nullptr, Git},
        {"x.lock", "refs/heads", 6, &MsgGraphData::RefBadSequence, ".lock", nullptr, Git},
        {".hidden", "refs/heads", 6, &MsgGraphData::RefBadChar, ".", nullptr, Git},
        {"", "refs/heads", 6, &MsgGraphData::RefUnqualified, nullptr, nullptr, Git},
        {"refs/heads/a.lockb/c.locked", "", 0, nullptr, nullptr, "refs/heads/a.lockb/c.locked", Git},
        {"feature/x-1_2", "refs/heads", 6, &MsgGraphVocab::RefTypeUnrecognized, "feature/x-1_2", nullptr, Type},
        {"refs/heads/*", "", 6, &MsgGraphData::RefBadChar, "*", nullptr, Git},
        {"refs/heads/a:b", "", 6, &MsgGraphData::RefBadChar, ":", nullptr, Git},
        {"refs/heads/a\x7f", "", 6, &MsgGraphData::RefBadChar, "control", nullptr, Git},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The check completes the name in place, so it needs a buffer of its own; c.name keeps the
        // original spelling for the questions to git below.
        StrBuf name(StrRef(c.name.data(), (int)c.name.size()));
        Error e;
        EXPECT_EQ(ValidateReferenceName(name, StrRef(c.prefix), &e), c.type);
        // A null full means that the row makes no claim about the buffer after a refusal.
        if (c.full) { EXPECT_STREQ(name.Text(), c.full); }
        // An accepted name must leave no error. Git is asked about the completed text, since it
        // would refuse a bare "main" for having one level.
        if (!c.msg) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_TRUE(GitAccepts(name.Text())) << name.Text();
            continue;
        }
        EXPECT_TRUE(e.CheckId(*c.msg)) << ErrorText(e);
        if (c.arg) { EXPECT_NE(ErrorText(e).find(c.arg), std::string::npos) << ErrorText(e); }
        // The name git would be given: completed as ours would be.
        std::string full = c.name;
        // The fixed "refs/heads/" is enough because the table's non-empty prefixes are that name
        // with or without its last slash. ".hidden" becomes "refs/heads/.hidden", while
        // "/refs/heads/a" already has a slash and stays unchanged.
        if (full.find('/') == std::string::npos && *c.prefix) full = "refs/heads/" + full;
        // Git accepts "refs/heads/@" but refuses a lone "@", so this row has to be asked about
        // uncompleted and with one level allowed.
        if (c.also == GitAsGiven) {
            EXPECT_NE(RunShell("git check-ref-format --allow-onelevel '" + c.name + "'"), 0);
        } else {
            // Rows marked Git expect a refusal here. Rows marked Bytes or Type expect git to
            // accept, which proves that the refusal comes from our own rules.
            EXPECT_EQ(GitAccepts(full), c.also != Git) << full;
        }
    }
}

// One real commit is loaded into the object table, and references of six types are stored in
// app.git. lib.git holds a smaller set, so that the tests can tell rows of one repository from
// rows of all. The tests rely on these exact rows, on their order and on their number, so a row
// added here changes the expected lists below.
struct Refs : ::testing::Test, DmFixture {
    GraphGitRepo git;
    unsigned char commit[20] = {}, missing[20] = {};
    std::string commitHex;

    Refs() {
        commitHex = git.Commit("f", "f\n", "one");
        Sha1::FromHex(StrRef(commitHex.c_str()), commit);
        // An id with no object behind it. The tag v1 points at it, which lets ShowRefForms check
        // the output for a target that cannot be loaded.
        memset(missing, 0x5a, 20);
        GraphLoadObjects(*dm, git.GitDir());
        Error e;
        const StrRef app("//repos/app.git"), lib("//repos/lib.git");
        dm->PutBranch(app, StrRef("refs/heads/main"), commit, &e);
        dm->PutBranch(app, StrRef("ws1"), commit, &e);   // a branch named like a client
        dm->PutReference(app, StrRef("refs/tags/v1"), missing, RT_TAG, &e);
        dm->PutReference(app, StrRef("refs/remotes/o/main"), commit, RT_REMOTE, &e);
        dm->PutReference(app, StrRef("refs/notes/n"), commit, RT_REF, &e);
        // With this and the next row "ws1" names a branch, a head and a have in the same
        // repository. The type must therefore be part of the key, or the rows would overwrite each
        // other.
        dm->PutSymbolicReference(app, StrRef("ws1"), StrRef("refs/heads/main"), &e);
        dm->SetHaveReference(app, StrRef("ws1"), commit, 0, &e);
        dm->PutSymbolicReference(lib, StrRef("ws1"), StrRef(""), &e);
        dm->SetHaveReference(lib, StrRef("ws1"), commit, 0, &e);
        // Differs from the row before just in case. Both must exist side by side, and removing
        // client ws1 must leave this one alone.
        dm->SetHaveReference(lib, StrRef("WS1"), commit, 0, &e);
        dm->PutBranch(lib, StrRef("refs/heads/main"), commit, &e);
        // The calls above share one Error, so a failure in any of them that is still held here
        // shows up before a test body runs.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // A null repo or type is passed on as a null pointer and means no filter. The list gets
    // pointers to r and t, so both are declared before it and outlive it.
    std::vector<std::string> List(const char *repo, const char *type, Error *e) {
        StrRef r(repo ? repo : ""), t(type ? type : "");
        DmReferenceList list(dm.get(), repo ? &r : nullptr, type ? &t : nullptr, e);
        std::vector<std::string> out;
        while (DmrReference *row = list.Next())
            out.push_back(std::string(row->RFrepo.Text()) + " " + DmvFmtRefType(row->RFtype).Text() + " " +
                          row->RFname.Text());
        return out;
    }
};

// Rows come by repository, then type, then name. The types follow their numbers, not their words:
// branch 0, remote 1 and tag 2 come before head and have, and ref 5 is last. That is why "ws1"
// appears in three separate places.
TEST_F(Refs, ListsInKeyOrder) {
    Error e;
    EXPECT_EQ(List("//repos/app.git", nullptr, &e),
              (std::vector<std::string>{"//repos/app.git branch refs/heads/main", "//repos/app.git branch ws1",
                                        "//repos/app.git remote refs/remotes/o/main",
                                        "//repos/app.git tag refs/tags/v1", "//repos/app.git head ws1",
                                        "//repos/app.git have ws1", "//repos/app.git ref refs/notes/n"}));
    EXPECT_EQ(List("//repos/app.git", "tag", &e), (std::vector<std::string>{"//repos/app.git tag refs/tags/v1"}));
    EXPECT_EQ(List(nullptr, "head", &e),
              (std::vector<std::string>{"//repos/app.git head ws1", "//repos/lib.git head ws1"}));
    EXPECT_EQ(List("//repos/none.git", nullptr, &e).size(), 0u);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // Type words are matched with their case, so "Tag" is an error and lists nothing. This comes
    // after the check for a clean Error because e stays set from here on.
    EXPECT_EQ(List("//repos/app.git", "Tag", &e).size(), 0u);
    EXPECT_TRUE(e.CheckId(MsgSchema::InvalidWord)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("reference type"), std::string::npos) << ErrorText(e);
}

TEST_F(Refs, SingleRowsAndClientRemoval) {
    Error e;
    const StrRef app("//repos/app.git"), lib("//repos/lib.git");
    StrBuf target("unchanged");
    // A lookup that finds no row leaves the target as it was and sets no error, so the caller has
    // to preset the buffer to notice the miss.
    dm->GetSymbolicReference(app, StrRef("ws2"), target, &e);
    EXPECT_STREQ(target.Text(), "unchanged");
    dm->GetSymbolicReference(app, StrRef("ws1"), target, &e);
    EXPECT_STREQ(target.Text(), "refs/heads/main");
    DmrReference row;
    ASSERT_EQ(dm->GetHaveReference(app, StrRef("ws1"), row, &e), 1);
    EXPECT_EQ(GraphHex(row.RFref), commitHex);
    EXPECT_EQ(dm->GetReference(app, RT_BRANCH, StrRef("refs/heads/none"), row, &e), 0);
    DbArray haves(*GetSchemas().reference);
    // The two rows are ws1 in app.git and in lib.git. WS1 would make three if case were ignored.
    EXPECT_EQ(dm->ListClientHaveReferences(StrRef("ws1"), haves, &e), 2);
    EXPECT_EQ(dm->RepoHasReferences(lib, &e), 1);
    EXPECT_EQ(dm->RepoHasReferences(StrRef("//repos/none.git"), &e), 0);

    // Removes the client's head and have rows in both repositories. The branch that is also called
    // ws1 must survive, which the GetReference below confirms.
    dm->DeleteClientReferences(StrRef("ws1"), &e);
    EXPECT_EQ(List(nullptr, "head", &e).size(), 0u);
    EXPECT_EQ(List(nullptr, "have", &e), (std::vector<std::string>{"//repos/lib.git have WS1"}));
    EXPECT_EQ(dm->GetReference(app, RT_BRANCH, StrRef("ws1"), row, &e), 1);
    // A null id together with the final 1 removes the have row, as the empty list below shows.
    // Deleting a symbolic reference that does not exist is not an error.
    dm->SetHaveReference(lib, StrRef("WS1"), nullptr, 1, &e);
    dm->DeleteSymbolicReference(app, StrRef("nobody"), &e);
    EXPECT_EQ(List(nullptr, "have", &e).size(), 0u);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Formats each row both as a message and as tagged fields. The two vectors are filled in list
// order, so an index below is a position in the order that ListsInKeyOrder fixes: 0 is the branch
// main, 3 the tag, 4 the head and 5 the have.
TEST_F(Refs, ShowRefForms) {
    Error e;
    DmReferenceList list(dm.get(), nullptr, nullptr, &e);
    std::vector<std::string> messages, tags;
    while (DmrReference *row = list.Next()) {
        Error m;
        ReferenceMessage(*row, &m);
        EXPECT_TRUE(m.IsInfo());
        messages.push_back(ErrorText(m));
        StrBufDict d;
        ReferenceTag(&d, *row, dm.get(), &e);
        std::string line;
        StrRef var, val;
        // GetVar gives false past the last field, which ends the loop. Joining by index makes the
        // comparison cover the order of the fields as well as their values.
        for (int i = 0; d.GetVar(i, var, val); ++i) line += std::string(var.Text()) + "=" + val.Text() + ";";
        tags.push_back(line);
    }
    // Messages show the repository without ".git", whereas the tagged form gives both spellings,
    // as repo and repoName.
    const std::string app = "//repos/app";
    EXPECT_EQ(messages[0], app + " " + commitHex + " refs/heads/main");
    EXPECT_EQ(messages[4], app + " ws1 refs/heads/main");
    EXPECT_EQ(messages[5], app + " ws1 " + commitHex);
    char date[64];
    // The date is expected as the commit's own committer time in seconds, put through the same
    // formatter, so the test does not depend on when it runs.
    DateTime::Fmt(std::stoll(git.Out("git log -1 --format=%ct")), date);
    EXPECT_EQ(tags[0], "repo=//repos/app.git;repoName=//repos/app;name=refs/heads/main;type=branch;sha=" + commitHex +
                           ";targetType=commit;author=A U Thor;committerDate=" + date + ";");
    // The tag's target has no object: its type is then given as blob, and author and date are left
    // out instead of raising an error.
    EXPECT_EQ(tags[3], "repo=//repos/app.git;repoName=//repos/app;name=refs/tags/v1;type=tag;sha=" + GraphHex(missing) +
                           ";targetType=blob;");
    // A symbolic reference carries symref in place of sha and the target fields.
    EXPECT_EQ(tags[4], "repo=//repos/app.git;repoName=//repos/app;name=ws1;type=head;symref=refs/heads/main;");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace
