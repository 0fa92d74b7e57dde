// Commitish resolution on a repository git made (branches, a merge,
// lightweight and annotated tags, a tag of a tag) whose references are
// db.ref rows: the include and exclude lists are git rev-parse's.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgfileargs.h"
#include "kit/errortext.h"
#include "schema/graphvocab.h"
#include "schema/vocabmsgs.h"
#include "support/digest.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

const StrRef Repo("//gd/r.git");

// gtest builds a new fixture object for each test, so the git repository and its rows are made
// again and references added by one test do not reach the next.
struct Commitish : ::testing::Test, DmFixture {
    GraphGitRepo git;

    // History on main is c1 to c4; side leaves at c3 with s1, and the merge of side is main's
    // head. So main^1 is c4, main^2 is s1, main~2 is c3 and main~3 is c2. Tag light is c4, rel is
    // c3 through a tag object, rel2 tags rel, and branch cafe is c2.
    Commitish() {
        for (int i = 1; i <= 4; ++i) git.Commit("f", std::to_string(i) + "\n", "c" + std::to_string(i));
        git.Out("git checkout -q -b side HEAD~1 && echo s > s && git add s && git commit -q -m s1");
        git.Out("git checkout -q main && git merge -q --no-edit side");
        git.Out(
            "git tag light HEAD~1 && git tag -a -m rel rel HEAD~2 && "
            "git -c advice.nestedTag=false tag -a -m again rel2 rel");
        // The name is also four valid hex digits, which lets LookupOrder set a branch name against
        // an abbreviated id.
        git.Out("git branch cafe HEAD~3");
        GraphLoadObjects(*dm, git.GitDir());
        DmrRepo r;
        r.RPrepo = Repo;
        r.RPbranch = "refs/heads/main";
        Error e;
        dm->PutRepo(r, &e);
        // For an annotated tag, objectname is the id of the tag object and not of the commit, so
        // the rows for rel and rel2 leave the peeling to the code under test.
        std::istringstream refs(git.Out("git for-each-ref --format='%(objectname) %(refname)'"));
        for (std::string line; std::getline(refs, line);) {
            // The id fills columns 0 to 39 and a space is at 40, so the name starts at 41.
            unsigned char id[20];
            Sha1::FromHex(StrRef(line.substr(0, 40).c_str()), id);
            StrBuf name(line.substr(41).c_str());
            int type = 5;
            RefTypeOfName(type, name, &e);
            dm->PutReference(Repo, name, id, type, &e);
        }
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed setup is recorded here but the test body still runs.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // "+id" per include, "-id" per exclude, in order.
    static std::string Lists(const DmCommitish &c) {
        std::string out;
        for (int i = 0; i < c.IncludeCount(); ++i) out += "+" + GraphHex(c.GetInclude(i)->bytes) + "\n";
        for (int i = 0; i < c.ExcludeCount(); ++i) out += "-" + GraphHex(c.GetExclude(i)->bytes) + "\n";
        return out;
    }
    // git's answer in the same form.
    std::string GitLists(const std::string &spec) {
        // Kept apart so that includes come before excludes whatever order git prints them in, as
        // in Lists.
        std::string inc, exc;
        std::istringstream lines(git.Out("git rev-parse '" + spec + "'"));
        for (std::string l; std::getline(lines, l);) {
            // A leading ^ marks an exclude and is cut off before the id is resolved again. The ^{}
            // suffix peels tags to their commit, since rev-parse rel alone prints the tag object's
            // id. For main~2..main the result is + with the merge, then - with c3.
            if (l[0] == '^') exc += "-" + git.Out("git rev-parse '" + l.substr(1) + "^{}'") + "\n";
            else inc += "+" + git.Out("git rev-parse '" + l + "^{}'") + "\n";
        }
        return inc + exc;
    }
};

TEST_F(Commitish, ListsAreGitsRevParse) {
    const std::string head = git.Out("git rev-parse main");
    const std::vector<std::string> specs = {
        "main",
        "main~3",
        "main^2",
        "main^^^",
        "main^1~2",
        "rel",
        "rel2",
        "light",
        head,
        head.substr(0, 12),
        "main~2..main",
        "side..main",
        "refs/heads/main~1",
        "heads/cafe",
        "rel..main^2",
    };
    // Different spellings may reach one commit: main~3, main^^^ and main^1~2 are all c2. The
    // ranges give one include and one exclude.
    for (const std::string &spec : specs) {
        SCOPED_TRACE(spec);
        Error e;
        StrRef text(spec.c_str());
        std::unique_ptr<DmCommitish> c(dm->GetCommitish(Repo, &text, &e));
        ASSERT_TRUE(c) << ErrorText(e);
        EXPECT_EQ(Lists(*c), GitLists(spec));
    }
    // Several specs, as rev-list takes them.
    Error e;
    // The exclude has to go in through Add; GetCommitish refuses a leading ^, as Refusals shows
    // with ^main.
    StrRef first("main~2"), more("^side");
    std::unique_ptr<DmCommitish> c(dm->GetCommitish(Repo, &first, &e));
    ASSERT_TRUE(c);
    c->Add(dm.get(), more, &e);
    GraphSha tagged;
    // This is the id of the tag object; AddSha is expected to peel it and list the commit.
    tagged.FromHex(StrRef(git.Out("git rev-parse rel").c_str()));
    c->AddSha(dm.get(), tagged, &e);
    // main~2 and the peeled rel are both c3, so the same id is expected twice: includes are not
    // merged when they repeat.
    EXPECT_EQ(Lists(*c), "+" + git.Out("git rev-parse main~2") + "\n+" + git.Out("git rev-parse rel^{}") + "\n-" +
                             git.Out("git rev-parse side") + "\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(Commitish, MatchesBranchesAndPeeledTags) {
    Error e;
    StrRef rel2("rel2"), side("side"), none;
    std::unique_ptr<DmCommitish> c(dm->GetCommitish(Repo, &rel2, &e));
    ASSERT_TRUE(c) << ErrorText(e);
    // A spec that matched a tag leaves no branch, not even the repository's default one.
    EXPECT_STREQ(c->Branch().Text(), "");
    // Peeled tags are kept from the outside in: rel2 first, then the rel it points to. An index
    // outside the list, on either side, gives null.
    ASSERT_TRUE(c->GetPeeledTag(0) && c->GetPeeledTag(1));
    EXPECT_EQ(GraphHex(c->GetPeeledTag(0)->bytes), git.Out("git rev-parse rel2"));
    EXPECT_EQ(GraphHex(c->GetPeeledTag(1)->bytes), git.Out("git rev-parse rel"));
    EXPECT_EQ(c->GetPeeledTag(2), nullptr);
    EXPECT_EQ(c->GetPeeledTag(-1), nullptr);
    // NextMatch steps through the stored references that the spec matched and gives null at the
    // end; here there is just the one, under its full name.
    const DmCommitish::Match *m = c->NextMatch();
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->name.Text(), "refs/tags/rel2");
    EXPECT_EQ(m->type, RT_TAG);
    EXPECT_EQ(c->NextMatch(), nullptr);
    EXPECT_FALSE(c->NamesSha());
    EXPECT_FALSE(c->IsSingleBranch());

    c.reset(dm->GetCommitish(Repo, &side, &e));
    EXPECT_STREQ(c->Branch().Text(), "refs/heads/side");
    EXPECT_TRUE(c->IsSingleBranch());
    // No text: the default branch; for a client, the branch of its head.
    c.reset(dm->GetCommitish(Repo, nullptr, &e));
    EXPECT_STREQ(c->Branch().Text(), "refs/heads/main");
    EXPECT_EQ(GraphHex(c->FirstSha()), git.Out("git rev-parse main"));
    // The client's head is a symbolic reference stored under the client's name. The overload with
    // four arguments takes that name and follows it to side, where the call above fell back to
    // main.
    dm->PutSymbolicReference(Repo, StrRef("ws"), StrRef("refs/heads/side"), &e);
    StrRef ws("ws");
    c.reset(dm->GetCommitish(Repo, &ws, nullptr, &e));
    EXPECT_STREQ(c->Branch().Text(), "refs/heads/side");
    EXPECT_EQ(GraphHex(c->FirstSha()), git.Out("git rev-parse side"));
    // The tree of the first include replaces it.
    ASSERT_TRUE(c->GetCommit(&e));
    c->GetTreeSha(&e);
    EXPECT_EQ(GraphHex(c->FirstInclude()->bytes), git.Out("git rev-parse side^{tree}"));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Which stored name a short name reaches.
TEST_F(Commitish, LookupOrder) {
    // Two different commits, c4 and c3, so the id that comes back tells which of the stored names
    // answered.
    const std::string a = git.Out("git rev-parse main~1"), b = git.Out("git rev-parse main~2");
    unsigned char ida[20], idb[20];
    Sha1::FromHex(StrRef(a.c_str()), ida);
    Sha1::FromHex(StrRef(b.c_str()), idb);
    Error e;
    // From here x and y are each stored under two names with different ids; z exists only as a
    // remote reference.
    dm->PutReference(Repo, StrRef("refs/tags/x"), ida, RT_TAG, &e);
    dm->PutReference(Repo, StrRef("refs/x"), idb, RT_BRANCH, &e);
    dm->PutReference(Repo, StrRef("refs/heads/y"), ida, RT_BRANCH, &e);
    dm->PutReference(Repo, StrRef("y"), idb, RT_TAG, &e);
    dm->PutReference(Repo, StrRef("refs/remotes/o/z"), ida, RT_REMOTE, &e);
    const struct {
        const char *spec;
        std::string want;
        const char *branch;   // after the spec
    } cases[] = {
        {"x", b, "refs/x"},                           // a branch stored as refs/x beats the tag refs/tags/x
        {"y", b, ""},                                 // a tag named y beats refs/heads/y
        {"heads/y", a, "refs/heads/y"},               // through refs/ + name
        {"refs/remotes/o/z", a, "refs/heads/main"},   // a remote leaves the branch
        {"cafe", "", nullptr},                        // hex: an id, never the branch
        {"heads/cafe", git.Out("git rev-parse cafe"), "refs/heads/cafe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        StrRef text(c.spec);
        std::unique_ptr<DmCommitish> got(dm->GetCommitish(Repo, &text, &e));
        ASSERT_TRUE(got) << ErrorText(e);
        // A null branch marks the hex case. The id is the four digits padded with 36 zeros, though
        // refs/heads/cafe exists, and GetNonCommit hands it back because no commit is found under
        // it. For names that resolve to a commit GetNonCommit gives null.
        if (!c.branch) {
            EXPECT_TRUE(got->NamesSha());
            EXPECT_EQ(GraphHex(got->FirstSha()), "cafe" + std::string(36, '0'));
            EXPECT_EQ(GraphHex(got->GetNonCommit(0, &e)->bytes), "cafe" + std::string(36, '0'));
            continue;
        }
        EXPECT_EQ(GraphHex(got->FirstSha()), c.want);
        EXPECT_STREQ(got->Branch().Text(), c.branch);
        EXPECT_EQ(got->GetNonCommit(0, &e), nullptr);
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(Commitish, Refusals) {
    // The two commits whose missing parents the NoParent messages have to name.
    const std::string head = git.Out("git rev-parse main"), c4 = git.Out("git rev-parse main^1");
    const struct {
        const char *spec;
        const ErrorId *msg;   // null: no commitish and no error
        const char *shown;    // in the message
    } cases[] = {
        {"#none", nullptr, nullptr},
        {"#0", nullptr, nullptr},
        {"//...#none", nullptr, nullptr},
        {"//...#0", nullptr, nullptr},
        {"a//b", &MsgFileArgs::UnexpectedSyntax, "Unexpected argument syntax"},
        {"main...side", &MsgFileArgs::UnexpectedSyntax, nullptr},
        {"main..side..light", &MsgGraphData::OneRangePerSpec, nullptr},
        {"^main", &MsgGraphData::RefNotInterpreted,
         "Reference ^main could not be interpreted in repository //gd/r.git"},
        {"nosuch", &MsgGraphData::RefNotInterpreted, nullptr},
        {"main^0", &MsgGraphData::NoParent, "parent number 0."},
        {"main^1^2", &MsgGraphData::NoParent, "parent number 2."},
        {"main^3", &MsgGraphData::NoParent, nullptr},
        {"main~q", &MsgGraphData::BadTraversal, "'q'"},
        {"main^2x", &MsgGraphData::BadTraversal, "'x'"},
        {"^", &MsgVocab::InvalidDigest, nullptr},   // neither a name nor an id
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        Error e;
        StrRef text(c.spec);
        std::unique_ptr<DmCommitish> got(dm->GetCommitish(Repo, &text, &e));
        EXPECT_EQ(got, nullptr);
        // The #none and #0 forms also return null, so a caller has to look at the error to tell
        // them from a refusal.
        if (!c.msg) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            continue;
        }
        EXPECT_TRUE(e.CheckId(*c.msg)) << ErrorText(e);
        if (c.shown) { EXPECT_NE(ErrorText(e).find(c.shown), std::string::npos) << ErrorText(e); }
        if (c.msg == &MsgGraphData::NoParent) {
            // The message names the commit where the walk stopped, not the start of the spec. In
            // main^1^2 character 5 is '1': the first step reached c4, which has a single parent,
            // so c4 is named. In main^0 and main^3 the first step already fails and the merge is
            // named.
            EXPECT_NE(ErrorText(e).find(c.spec[5] == '1' ? c4 : head), std::string::npos) << ErrorText(e);
        }
    }
    // Through Add the three dots are a symmetric difference.
    Error e;
    std::unique_ptr<DmCommitish> c(dm->GetCommitish(Repo, nullptr, &e));
    ASSERT_TRUE(c);
    // The same text got UnexpectedSyntax from GetCommitish above; the two entry points report
    // different errors for it.
    c->Add(dm.get(), StrRef("main...side"), &e);
    EXPECT_TRUE(e.CheckId(MsgGraphData::SymmetricDifference)) << ErrorText(e);
    // Without this the next check would still see the error left by Add.
    e.Clear();
    StrRef missingRepo("//gd/none");
    EXPECT_EQ(dm->GetCommitish(missingRepo, nullptr, &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgDmIdent::NoSuchRepo)) << ErrorText(e);
}

TEST_F(Commitish, UnbornDefaultBranch) {
    DmrRepo r;
    // No default branch is set and no reference is stored, so the lookup falls back to
    // refs/heads/master, which the message must show.
    r.RPrepo = "//gd/empty.git";
    Error e;
    dm->PutRepo(r, &e);
    StrRef empty("//gd/empty.git");
    EXPECT_EQ(dm->GetCommitish(empty, nullptr, &e), nullptr);
    EXPECT_TRUE(e.CheckId(MsgGraphData::RefNotInterpreted)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find("refs/heads/master"), std::string::npos);
    // Added to a commitish, the unborn branch adds nothing.
    e.Clear();
    // Built directly, since GetCommitish gives null for this repository.
    DmCommitish c(dm.get(), empty, StrRef(""), StrRef("refs/heads/master"), StrRef("refs/heads/master"));
    c.Add(dm.get(), StrRef("master"), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(c.IncludeCount(), 0);
    // The commitish still names its one branch, but with no include it does not count as valid;
    // IsSingleBranch alone does not show that there is a commit to read.
    EXPECT_TRUE(c.IsSingleBranch());
    EXPECT_FALSE(c.IsValid());
    EXPECT_STREQ(c.Branch().Text(), "refs/heads/master");
}

}   // namespace
