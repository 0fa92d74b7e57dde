// The packed-refs reader on what git pack-refs writes, and on lines git
// never writes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dm/graph/msggraphdata.h"
#include "dm/graph/packedrefs.h"
#include "kit/errortext.h"
#include "tests/server/graph_repo_helper.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Drains the reader into strings of its own, in the order Next gives them. The copies outlive the
// reader, which goes away when this returns.
Entries ReadAll(const std::string &path, Error *e) {
    PackedRefsReader r{StrRef(path.c_str())};
    // The loop below runs whatever this reports, so a file with a bad line gives back both the
    // error and the entries that stand before that line.
    r.Read(e);
    Entries out;
    while (const PackedRefsReader::Entry *en = r.Next()) out.emplace_back(en->name.Text(), en->id.Text());
    return out;
}

TEST(PackedRefs, GitsFileWithCommentsAndPeeledLines) {
    GitWork git;
    git.Commit("a.txt", "a\n", "one");
    git.Out(
        "git branch dev && git tag light && git tag -a v1 -m one && git update-ref refs/notes/x HEAD && "
        "git pack-refs --all");
    const std::string file = git.GitDir() + "/packed-refs";
    const std::string text = ReadFileBytes(file);
    // These two checks make sure the file has a peeled line and a header. Without them the test
    // could pass on a file that never tries either.
    ASSERT_NE(text.find("\n^"), std::string::npos) << text;
    ASSERT_EQ(text[0], '#');
    Error e;
    Entries got = ReadAll(file, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    Entries want;
    // For the annotated tag v1 this prints the id of the tag object, not of the commit it points
    // at. A reader that took the id from the "^" line would differ here. The order is compared
    // too.
    std::istringstream in(git.Out("git for-each-ref --format='%(refname) %(objectname)'"));
    for (std::string name, id; in >> name >> id;) want.emplace_back(name, id);
    EXPECT_EQ(got, want);
}

TEST(PackedRefs, LinesGitNeverWrites) {
    GitWork git;
    const std::string id(40, 'a');
    // In the third case the bare id stops the reading: refs/heads/a is kept and refs/heads/b is
    // never returned. An empty name and a last line without a newline are both accepted.
    const struct {
        std::string text;
        Entries entries;
        std::string bad;   // the line named, empty when none fails
    } cases[] = {
        {"# only a comment\n^" + id + "\n", {}, ""},
        {id + " \n", {{"", id}}, ""},
        {id + " refs/heads/a\n" + id + "\n" + id + " refs/heads/b\n", {{"refs/heads/a", id}}, id},
        {id + "xrefs/heads/a\n", {}, id + "xrefs/heads/a"},
        {id + " refs/heads/last", {{"refs/heads/last", id}}, ""},
    };
    int n = 0;
    for (const auto &k : cases) {
        const std::string path = git.Path("refs" + std::to_string(n++));
        ASSERT_TRUE(WriteFileBytes(path, k.text));
        Error e;
        EXPECT_EQ(ReadAll(path, &e), k.entries) << k.text;
        if (k.bad.empty()) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        } else {
            EXPECT_TRUE(e.CheckId(MsgGraphData::PackedRefsSyntax)) << ErrorText(e);
            EXPECT_EQ(ErrorText(e), "Unrecognized syntax in packed-refs file: " + k.bad);
        }
    }
    // Next must also cope with a Read that failed: it gives null at once and the list stays empty.
    Error missing;
    EXPECT_TRUE(ReadAll(git.Path("nosuch"), &missing).empty());
    EXPECT_TRUE(missing.Test());
}

}   // namespace
