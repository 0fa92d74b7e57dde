// Commit and tag objects: the rows we make are the objects git makes of
// the same text (hash-object, cat-file, fsck --strict), and commits git
// made parse to the fields git log prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "kit/errortext.h"
#include "support/digest.h"
#include "support/msgsupport.h"
#include "support/strdict.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

using Zone = ZoneScope;

// The length comes from the buffer, so the text is taken whole even if it holds a NUL byte.
std::string Body(const DmrObject &row) { return std::string(row.OBdata.Text(), (size_t)row.OBdata.Length()); }

// git's id for the body as an object of that kind.
std::string GitId(const GraphGitRepo &g, const char *kind, const DmrObject &row) {
    // Write puts the file one level above the directory git runs in, so it stays out of the work
    // tree. Going through a file also spares quoting newlines for the shell.
    g.Write("body", Body(row));
    // Besides hashing, git hash-object checks the form of a commit or tag and fails on a malformed
    // one.
    return g.Out(std::string("git hash-object -t ") + kind + " --stdin < ../body");
}

GraphSha Sha(const std::string &hex) {
    GraphSha s;
    EXPECT_TRUE(s.FromHex(StrRef(hex.c_str())));
    return s;
}

struct Objects : ::testing::Test, DmFixture {
    GraphGitRepo git;
};

TEST_F(Objects, MadeCommitsAreGitsObjects) {
    // An empty listing makes git write the empty tree, so the tree that the made commits name
    // exists when fsck follows it.
    const std::string tree = git.Out("git mktree </dev/null");
    const std::string first = git.Commit("f", "one\n", "root");
    const struct {
        // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the one
        // in the commit: IST-5:30 gives +0530 and XXX1 gives -0100.
        const char *tz, *zone;
        int parents;
        const char *desc;
    } cases[] = {
        {"IST-5:30", "+0530", 0, "first\n"},       {"IST-5:30", "+0530", 1, "no newline"},
        {"XXX1", "-0100", 3, "merge\nof three\n"}, {"XXX1", "-0100", 1, ""},
        {"IST-5:30", "+0530", 3, "octopus"},
    };
    for (const auto &c : cases) {
        // The row carries the local zone offset at the time it is made, so the zone has to be set
        // before MakeRow is called.
        Zone z(c.tz);
        std::vector<GraphSha> parents;
        for (int i = 0; i < c.parents; ++i) parents.push_back(Sha(first));
        // Two of the three copies of the first commit are replaced, as the parents should be
        // distinct. The messages p1 and p2 keep the new ids apart even when both are made in the
        // same second.
        if (c.parents == 3)
            parents[1] = Sha(git.Out("git commit-tree -m p1 " + tree)),
            parents[2] = Sha(git.Out("git commit-tree -m p2 " + tree));
        DmrObject row;
        int64_t when = 0;
        // Both forms of MakeRow are covered: three parents go through the one taking plain strings
        // and a list of ids, none or one through the one taking an identity and graph objects.
        if (c.parents == 3) {
            GraphCommit::MakeRow(StrRef("Some One"), StrRef("one@example.com"), StrRef(c.desc), Sha(tree), parents, row,
                                 &when);
            EXPECT_GT(when, 0);
        } else {
            // Only the id is filled in; this form of MakeRow has to manage without the parent's
            // body.
            DmrObject parentRow;
            Sha1::FromHex(StrRef(first.c_str()), parentRow.OBsha);
            GraphCommit parent(&parentRow);
            DmrObject treeRow;
            Sha1::FromHex(StrRef(tree.c_str()), treeRow.OBsha);
            treeRow.OBtype = GOT_TREE;
            Error pe;
            GraphTreeNode treeNode(&treeRow, nullptr, &pe);
            GraphIdentity who{StrBuf("Some One"), StrBuf("one@example.com")};
            // A null parent makes a root commit.
            GraphCommit::MakeRow(who, StrRef(c.desc), c.parents ? &parent : nullptr, &treeNode, row);
        }
        const std::string id = GraphHex(row.OBsha);
        SCOPED_TRACE(Body(row));
        EXPECT_EQ(row.OBtype, GOT_COMMIT);
        EXPECT_NE(Body(row).find(std::string(" ") + c.zone + "\n"), std::string::npos);
        EXPECT_EQ(GitId(git, "commit", row), id);
        // The row is written into git's own object directory, so that cat-file here and fsck after
        // the loop can read it.
        GraphExportRow(row, git.GitDir());
        // Out drops one final newline, so the expected text loses one too, if it has one: the bool
        // subtracts 1 for "first\n" and 0 for "no newline".
        EXPECT_EQ(git.Out("git cat-file commit " + id),
                  Body(row).substr(0, Body(row).size() - (Body(row).back() == '\n')));

        GraphCommit back(&row);
        Error e;
        ASSERT_EQ(back.Parents(&e)->size(), (size_t)c.parents);
        StrBuf desc;
        back.Description(desc, &e);
        EXPECT_STREQ(desc.Text(), c.desc);
        EXPECT_STREQ(back.AuthorName(&e)->Text(), "Some One");
        EXPECT_EQ(back.AuthorTime(&e), back.CommitterTime(&e));
        StrBufDict tags;
        back.TagWithParents(&tags, &e);
        // The action follows from the number of parents alone: none is add, one is edit, more are
        // merge.
        EXPECT_STREQ(tags.GetVar("action")->Text(), c.parents == 0 ? "add" : c.parents == 1 ? "edit" : "merge");
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // One fsck covers the objects of all cases. Nothing refers to the made commits, hence
    // --no-dangling. When grep has no line left to print it exits with 1, which the || true hides.
    EXPECT_EQ(git.Out("git fsck --strict --no-dangling 2>&1 | grep -v '^notice:' || true"), "");
}

TEST_F(Objects, MadeTagsAreGitsObjectsAndPeel) {
    const std::string commit = git.Commit("f", "one\n", "root");
    const std::string tree = git.Out("git rev-parse HEAD^{tree}");
    Zone z("XXX1");
    DmrObject onCommit, onTag, onTree;
    GraphTag::MakeRow(Sha(commit), StrRef("v1"), GOT_COMMIT, StrRef("T Agger"), StrRef("t@example.com"),
                      StrRef("release\n"), onCommit);
    // The target is the tag just made, so onCommit must be filled first. This builds the chain
    // v1-signed, v1, commit that Peel follows below.
    GraphTag::MakeRow(Sha(GraphHex(onCommit.OBsha)), StrRef("v1-signed"), GOT_TAG, StrRef("T Agger"),
                      StrRef("t@example.com"), StrRef("no newline"), onTag);
    GraphTag::MakeRow(Sha(tree), StrRef("just-a-tree"), GOT_TREE, StrRef("T Agger"), StrRef("t@example.com"),
                      StrRef(""), onTree);
    for (DmrObject *row : {&onCommit, &onTag, &onTree}) {
        SCOPED_TRACE(Body(*row));
        EXPECT_EQ(row->OBtype, GOT_TAG);
        EXPECT_NE(Body(*row).find(" -0100\n"), std::string::npos);
        EXPECT_EQ(GitId(git, "tag", *row), GraphHex(row->OBsha));
        // Each tag goes to two places: git's directory for cat-file and fsck, and the object table
        // for the cache used by Peel.
        GraphExportRow(*row, git.GitDir());
        GraphPutObject(*dm, *row);
    }
    EXPECT_EQ(git.Out("git cat-file -t " + GraphHex(onTag.OBsha)), "tag");
    EXPECT_EQ(git.Out("git fsck --strict --no-dangling 2>&1 | grep -v '^notice:' || true"), "");

    GraphTag back(&onTag);
    Error e;
    StrBuf message;
    back.Message(message, &e);
    // The message keeps the blank line that ends the headers, so it starts with a newline, and an
    // empty message reads as a single one.
    EXPECT_STREQ(message.Text(), "\nno newline");
    EXPECT_STREQ(back.Name(&e).Text(), "v1-signed");
    EXPECT_STREQ(back.TypeName(&e).Text(), "tag");
    EXPECT_STREQ(back.TaggerEmail(&e).Text(), "t@example.com");
    GraphTag empty(&onTree);
    empty.Message(message, &e);
    EXPECT_STREQ(message.Text(), "\n");

    // Peeling: the commit and its tree are stored too.
    GraphLoadObjects(*dm, git.GitDir());
    GraphCache *cache = dm->GetGraphCache(&e);
    ASSERT_TRUE(cache);
    GraphSha result;
    std::vector<GraphSha> passed;
    GraphSha outer;
    outer.Set(onTag.OBsha);
    // Peel follows tags until it reaches something that is not a tag. The list gets the tags it
    // went through, outermost first, but not the commit it ends on.
    cache->Peel(outer, result, &passed, &e);
    EXPECT_EQ(result, Sha(commit));
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(GraphHex(passed[0].bytes), GraphHex(onTag.OBsha));
    EXPECT_EQ(GraphHex(passed[1].bytes), GraphHex(onCommit.OBsha));
    GraphSha treeTag;
    treeTag.Set(onTree.OBsha);
    // The list is optional, and peeling may end on a tree as well as on a commit.
    cache->Peel(treeTag, result, nullptr, &e);
    EXPECT_EQ(result, Sha(tree));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GraphTagParse, KeywordsByTheirLetters) {
    DmrObject row;
    row.OBtype = GOT_TAG;
    row.OBdata.Set("object 0123456789012345678901234567890123456789\ntype commit\ntag x\ntagging y\nmore\n");
    GraphTag t(&row);
    Error e;
    StrBuf m;
    // "tagging" begins with the letters of "tag" but is another word, so the headers end there.
    // The message is everything from that line on, although no blank line comes before it.
    t.Message(m, &e);
    EXPECT_STREQ(m.Text(), "tagging y\nmore\n");
    EXPECT_STREQ(t.Name(&e).Text(), "x");
    EXPECT_FALSE(e.Test());
}

// Every commit git made, with merges and extra headers, parses to git's
// own reading of it.
TEST_F(Objects, GitCommitsParseToGitsFields) {
    // Seven commits in the end: one, side, main two, third, the merge, encoded and the signed one.
    // The count at the end of the test relies on this, so a commit added here must be added there.
    git.Commit("a", "1\n", "one");
    git.Out("git checkout -q -b side && echo s > s && git add s && git commit -q -m side");
    git.Out("git checkout -q main && echo m > m && git add m && git commit -q -m 'main two'");
    // HEAD~1 is the commit "one", so side, third and main all part from the same place.
    git.Out("git checkout -q -b third HEAD~1 && echo t > t && git add t && git commit -q -m third");
    // Merging two branches at once gives a commit with three parents.
    git.Out("git checkout -q main && git merge -q --no-edit side third");
    // The encoding setting makes git write an extra header after the committer line.
    git.Out("git -c i18n.commitEncoding=ISO-8859-1 commit -q --allow-empty -m encoded");
    // A signature header git keeps but cannot check here.
    const std::string head = git.Out("git rev-parse HEAD");
    // The header is put right after the committer line, ahead of the encoding header. Its further
    // lines start with a blank, which is how git marks a continued header.
    const std::string signedText = git.Out(
        "git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n -----END PGP "
        "SIGNATURE-----'");
    // Out has dropped the final newline of the commit, so it is put back before hashing.
    git.Write("signed", signedText + "\n");
    const std::string signedId = git.Out("git hash-object -t commit -w --stdin < ../signed");
    // Without a reference, rev-list --all would not list this commit. It is a copy of HEAD with
    // one header more, so it has the same parents and is no child of HEAD.
    git.Out("git update-ref refs/heads/signed " + signedId);
    GraphLoadObjects(*dm, git.GitDir());

    Error e;
    int checked = 0;
    // The added newline is what ends the loop. Without it the last id has none, find gives npos,
    // npos + 1 wraps to 0, and erase would remove nothing for ever.
    for (std::string rest = git.Out("git rev-list --all") + "\n"; !rest.empty();) {
        const std::string id = rest.substr(0, rest.find('\n'));
        rest.erase(0, rest.find('\n') + 1);
        SCOPED_TRACE(id);
        GraphSha sha = Sha(id);
        GraphCommit *c = dm->GetCommit(&sha, &e);
        ASSERT_TRUE(c);
        // Fields are separated by NUL because names may contain blanks.
        std::string fields = git.Out("git log -1 --format=%T%x00%P%x00%an%x00%ae%x00%at%x00%ct " + id);
        std::string parents;
        for (const GraphSha &p : *c->Parents(&e)) parents += (parents.empty() ? "" : " ") + GraphHex(p.bytes);
        GraphSha tree;
        ASSERT_TRUE(c->TreeId(tree, &e));
        // The separators are added as characters; a string literal "\0" would count as empty and
        // add nothing.
        std::string ours = GraphHex(tree.bytes) + '\0' + parents + '\0' + c->AuthorName(&e)->Text() + '\0' +
                           c->AuthorEmail(&e)->Text() + '\0' + std::to_string(c->AuthorTime(&e)) + '\0' +
                           std::to_string(c->CommitterTime(&e));
        EXPECT_EQ(ours, fields);
        std::string raw(c->RawDescription().Text(), (size_t)c->RawDescription().Length());
        // The raw description starts directly after the committer line. Headers the parser does
        // not know are therefore part of it, and a plain commit starts with the blank line.
        const char *starts = id == signedId ? "gpgsig -----BEGIN" : id == head ? "encoding ISO-8859-1\n" : "\n";
        EXPECT_EQ(raw.rfind(starts, 0), 0u) << raw;
        ++checked;
    }
    EXPECT_EQ(checked, 7);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GraphCommitParse, MalformedIdentities) {
    // The zone must have four digits, so +05 and +05300 are refused, while the sign may be
    // missing, as in 0000. The character before the "<" is cut off as the separating blank,
    // whatever it is, which is why "X<e>" gives an empty name.
    const struct {
        const char *line;
        // Null marks a line that must parse; name and email are compared only then.
        const ErrorId *msg;
        const char *name, *email;
    } cases[] = {
        {"Name email> 1 +0000", &MsgGraphData::EmailStart, "", ""},
        {"Name <email 1 +0000", &MsgGraphData::EmailEnd, "", ""},
        {"Name <email>1 +0000", &MsgGraphData::DateNotFound, "", ""},
        {"Name <email>", &MsgGraphData::DateNotFound, "", ""},
        {"Name <email> 1700000000", &MsgSupport::InvalidDate, "", ""},
        {"Name <email> 1700000000 +05", &MsgSupport::InvalidDate, "", ""},
        {"Name <email> x +0000", &MsgSupport::InvalidDate, "", ""},
        {"Name <email> 17 +05300", &MsgSupport::InvalidDate, "", ""},
        {"N <e> 5 -0100", nullptr, "N", "e"},
        {"<e> 5 +0000", nullptr, "", "e"},
        {"X<e> 5 0000", nullptr, "", "e"},
        {"Two  Blanks <a@b> 5 +0000", nullptr, "Two  Blanks", "a@b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        DmrObject row;
        // The committer's time is 9 and the author's 5, so a mix-up of the two lines would show in
        // the AuthorTime check.
        row.OBdata << "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor " << c.line
                   << "\ncommitter C <c> 9 +0000\n\nmsg\n";
        GraphCommit commit(&row);
        Error e;
        // Asking for the name triggers the parse. On a malformed line the result is null and the
        // reason is in e.
        const StrBuf *name = commit.AuthorName(&e);
        if (c.msg) {
            EXPECT_EQ(name, nullptr);
            EXPECT_TRUE(e.CheckId(*c.msg)) << ErrorText(e);
            // The identity syntax messages quote the whole line.
            const bool quoted = ErrorText(e).find(c.line) != std::string::npos;
            EXPECT_EQ(quoted, c.msg != &MsgSupport::InvalidDate);
            // No full parse happened: the filters are false.
            Error e2;
            EXPECT_FALSE(commit.Matches(2, StrRef("Name"), &e2));
            continue;
        }
        ASSERT_TRUE(name) << ErrorText(e);
        EXPECT_STREQ(name->Text(), c.name);
        EXPECT_STREQ(commit.AuthorEmail(&e)->Text(), c.email);
        EXPECT_EQ(commit.AuthorTime(&e), 5);
    }
}

// The walk's reading of tree and parents takes and refuses exactly what
// the full parse does, with the same ids and the same message.
TEST(GraphCommitParse, LinksAsTheFullParseGivesThem) {
    // The bodies below are put together from these lines, so that each case shows only what is
    // special about it.
    const std::string t = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n";
    const std::string p1 = "parent 1111111111111111111111111111111111111111\n";
    const std::string p2 = "parent 2222222222222222222222222222222222222222\n";
    const std::string a = "author A <a> 5 +0000\n", c = "committer C <c> 9 -0100\n";
    // The flag is held against both ways of reading, so they cannot agree on a wrong answer
    // unnoticed.
    const struct {
        std::string body;
        bool ok;
    } cases[] = {
        {t + p1 + p2 + a + c + "\nmsg\n", true},
        {t + a + c, true},                                                   // no description
        {t + p1 + a + p2 + c + "\nm", true},                                 // a parent after the author
        {"tree 4B825DC642CB6EB9A060E54BF8D69288FBEE4904\n" + a + c, true},   // upper case
        {"treeX4b825dc642cb6eb9a060e54bf8d69288fbee4904\n" + a + c, true},   // keywords by their letters
        {t + a + c + "gpgsig x\nauthor broken\n", true},                     // the description's lines
        {t + "gpgsig x\nauthor broken\n", true},
        {"tree 0000000000000000000000000000000000000000\n" + t + a + c, true},   // the last tree counts
        {t + "tree 4b825dc642\n" + a + c, false},
        {a + c + "\nm", false},   // no tree
        {"tree\n" + a + c, false},
        {"", false},
        {"tree 4b825dc642cb6eb9a060e54bf8d69288fbee490\n" + a + c, false},     // 39 digits
        {"tree 4b825dc642cb6eb9a060e54bf8d69288fbee49044\n" + a + c, false},   // 41
        {"tree 4b825dc642cb6eb9a060e54bf8d69288fbee490g\n" + a + c, false},
        {t + "parent 11111111111111111111111111111111111111\n" + a + c, false},
        {t + a + "parent x\n" + c, false},   // a bad parent after the author
        {t + "author A a> 5 +0000\n" + c, false},
        {t + "author A <a 5 +0000\n" + c, false},
        {t + "author A <a>5 +0000\n" + c, false},
        {t + "author A <a> 5\n" + c, false},
        {t + a + "committer C <c> 99999999999 +0000\n", false},
        {t + a + "committer C <c> 9 +000\n", false},
        {t + a + "committer\n", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.body);
        DmrObject row;
        row.OBdata.Set(k.body.data(), (int)k.body.size());
        GraphSha id, tree;
        // Both readings get the same id, worked out from the body, so a message that names the
        // commit comes out the same from each and can be compared as text.
        GraphObjectId(GOT_COMMIT, row.OBdata, id);
        memcpy(row.OBsha, id.bytes, GraphSha::Size);
        GraphCommit full(&row);
        Error fe;
        GraphSha fullTree;
        // Called for its effect only: it forces the full parse, whose error, if there is one,
        // lands in fe.
        full.CommitterTime(&fe);
        const std::vector<GraphSha> *fullParents = fe.Test() ? nullptr : full.Parents(&fe);
        if (fullParents) full.TreeId(fullTree, &fe);

        std::vector<GraphSha> parents = {id};   // replaced, never added to
        Error le;
        const bool ok = GraphCommit::ReadLinks(id, row.OBdata, tree, parents, &le);
        EXPECT_EQ(ok, k.ok);
        EXPECT_EQ(ok, !fe.Test());
        EXPECT_EQ(le.Test(), fe.Test());
        EXPECT_EQ(ErrorText(le), ErrorText(fe));
        if (!ok || !fullParents) continue;
        // For the body with two tree lines this means the second id, not the zeros of the first.
        EXPECT_TRUE(tree == fullTree);
        ASSERT_EQ(parents.size(), fullParents->size());
        // Order counts as well as content, including for the parent line that follows the author.
        for (size_t i = 0; i < parents.size(); ++i) EXPECT_TRUE(parents[i] == (*fullParents)[i]) << i;
    }
}

TEST(GraphCommitParse, OutputsOfOneCommit) {
    DmrObject row;
    row.OBdata << "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
               << "parent 1111111111111111111111111111111111111111\n"
               << "parent 2222222222222222222222222222222222222222\n"
               << "parent 3333333333333333333333333333333333333333\n"
               << "author Ann <ann@x> 1000 +0000\ncommitter Bob <bob@x> 2000 +0000\n\n\n  two\nlines\n";
    GraphCommit c(&row);
    Error e;
    c.Log(&e);
    // Log hands back its text as an info message in the Error itself, so e has to be cleared
    // before it can be used to look for real errors.
    ASSERT_TRUE(e.IsInfo());
    const std::string log = ErrorText(e);
    // Parents are shortened to eight digits, each followed by a blank, so one also stands before
    // the line end.
    EXPECT_NE(log.find("Merge: 11111111 22222222 33333333 \nAuthor: Ann <ann@x>\n"), std::string::npos) << log;
    e.Clear();
    StrBufDict tags;
    c.Tag(&tags, nullptr, 0, true, &e);
    EXPECT_STREQ(tags.GetVar("action")->Text(), "merge");
    // Tag as called here gives the action but no parents; TagNoAction below gives the parents but
    // no action.
    EXPECT_EQ(tags.GetVar("parent0"), nullptr);
    EXPECT_STREQ(tags.GetVar("committerDate")->Text(), "2000");
    // The text is kept from directly after the committer line, so it still has the separating
    // blank line, the second empty line and the indent.
    EXPECT_STREQ(tags.GetVar("desc")->Text(), "\n\n  two\nlines\n");
    StrBufDict all;
    c.TagNoAction(&all, &e);
    EXPECT_EQ(all.GetVar("action"), nullptr);
    EXPECT_STREQ(all.GetVar("parent2")->Text(), "3333333333333333333333333333333333333333");
    // Kind 0 asks for a committer time after the value and kind 1 for one before it; both are
    // strict, so 2000 matches neither. Kind 2 looks for the text anywhere in the author line, even
    // across the address and time. A kind that is not known, such as 7, matches nothing.
    const struct {
        int kind;
        const char *value;
        bool match;
    } filters[] = {{0, "1999", true}, {0, "2000", false}, {1, "2001", true},        {1, "2000", false},
                   {2, "Ann", true},  {2, "Bob", false},  {2, "ann@x> 1000", true}, {7, "Ann", false}};
    for (const auto &f : filters) EXPECT_EQ(c.Matches(f.kind, StrRef(f.value), &e), f.match) << f.kind << f.value;
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // A commit without parents must be logged without a Merge line.
    DmrObject single;
    single.OBdata
        << "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a> 1 +0000\ncommitter A <a> 1 +0000\n\nx";
    GraphCommit one(&single);
    one.Log(&e);
    EXPECT_EQ(ErrorText(e).find("Merge"), std::string::npos) << ErrorText(e);
}

}   // namespace
