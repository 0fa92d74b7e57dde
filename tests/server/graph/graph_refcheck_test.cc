// References of graph repositories named by stream imports and client
// change views, checked through the real q9d against a repository loaded
// before the server starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Stream and client specs that name git references are submitted as forms, and the replies show
// whether the server accepted them. Configure builds the depots and the repository that the specs
// point at. Stream and Client queue the form first and then run the command with -i, which reads
// it; ClientForm fetches the stored client with -o, so a test can check what was kept and not just
// the message. A client of //s/main needs that stream saved beforehand.
struct GraphRefs : FormServer {
    GitWork git;
    void Configure() override {
        Depot("graph", 7);
        Depot("s", 3, "1");
        Depot("depot", 0);
        git.Commit("lib/a.c", "a\n", "one");
        git.Out("git branch feature");
        git.Commit("lib/b.c", "b\n", "two");
        LoadGraphRepo(*this, git.GitDir(), "//graph/r.git");
    }
    RunResult Stream(const std::string &paths) {
        // The text passed in continues the Paths field after "share ...", so each line needs its
        // own leading tab and closing newline.
        c.QueueForm(
            "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
            "Description:\n\tmade\nPaths:\n\tshare ...\n" +
            paths);
        return c.Run("user-stream", {}, {"-i"});
    }
    RunResult Client(const std::string &body) {
        c.QueueForm("Client: ws\nRoot: /tmp/ws\n" + body);
        return c.Run("user-client", {}, {"-i"});
    }
    std::string ClientForm() {
        RunResult r = c.Run("user-client", {}, {"-o", "ws"});
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        // EXPECT does not stop the function, so an empty list has to be handled before forms[0] is
        // read.
        return r.forms.empty() ? std::string() : r.forms[0];
    }
};

TEST_F(GraphRefs, StreamImportsNameAnExistingReference) {
    // An unknown name is refused in short form and as a full refs/heads/ path, with the message
    // repeating it as typed; an import with no @ref gets a different message.
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"\timport+ lib/... //graph/r.git/...@nosuch\n", "No such reference nosuch"},
        {"\timport lib/... //graph/r.git/...@refs/heads/gone\n", "No such reference refs/heads/gone"},
        {"\timport+ lib/... //graph/r.git/...\n", "Graph imports must be @ref"},
    };
    for (const auto &k : cases) {
        RunResult r = Stream(k.line);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.line << r.AllText();
        // A refusal must also leave the stream unsaved, not merely print the message.
        EXPECT_FALSE(r.HasMessage("Stream //s/main saved.")) << k.line;
    }
    RunResult r = Stream("\timport+ lib/... //graph/r.git/...@feature\n\timport src/... //graph/r.git/...@main\n");
    ASSERT_TRUE(r.HasMessage("Stream //s/main saved.")) << r.AllText();

    // The stream's client maps the import+ line as written and the
    // import line's files without the ".git"; its revision lines name the
    // repository of each.
    r = Client("Stream: //s/main\n");
    ASSERT_TRUE(r.HasMessage("Client ws saved.")) << r.AllText();
    const std::string form = ClientForm();
    // The leading tab and trailing newline make each search match a whole line, so
    // //graph/r.git/...@feature cannot pass for //graph/r.git@main or the other way round.
    for (const char *want : {"\t//graph/r.git/... //ws/lib/...\n", "\t//graph/r/... //ws/src/...\n",
                             "\t//graph/r.git/...@feature\n", "\t//graph/r.git@main\n"})
        EXPECT_NE(form.find(want), std::string::npos) << want << "\n" << form;
}

TEST_F(GraphRefs, ClientChangeViewNamesAnExistingReference) {
    const std::string view = "View:\n\t//depot/... //ws/...\n";
    // The repository is spelled both with ".git" and without it, as in //graph/r/lib/..., and the
    // reference is looked up for either spelling.
    const struct {
        const char *line;
        const char *message;   // null: saved
    } cases[] = {
        {"\t//graph/r.git/...@nosuch\n", "No such reference nosuch"},
        {"\t//graph/r/lib/...@nosuch\n", "No such reference nosuch"},
        {"\t//graph/r.git/...@feature\n", nullptr},
        {"\t//graph/r/lib/...@main\n", nullptr},
    };
    for (const auto &k : cases) {
        RunResult r = Client(view + "ChangeView:\n" + k.line);
        if (k.message) {
            EXPECT_TRUE(r.HasMessage(k.message)) << k.line << r.AllText();
            EXPECT_FALSE(r.HasMessage("Client ws saved.")) << k.line;
        } else {
            // Every case submits the same client, so a form equal to the stored one is accepted as
            // well; the search of ClientForm then proves the line is there.
            EXPECT_TRUE(r.HasMessage("Client ws saved.") || r.HasMessage("Client ws not changed."))
                << k.line << r.AllText();
            EXPECT_NE(ClientForm().find(k.line), std::string::npos) << k.line << ClientForm();
        }
    }
    // A label's name in a classic depot is still a label.
    RunResult r = Client(view + "ChangeView:\n\t//depot/...@nolabel\n");
    // The same @name syntax is resolved by depot: here the complaint is about a label, not a
    // reference.
    EXPECT_TRUE(r.HasMessage("Label 'nolabel' doesn't exist.")) << r.AllText();
}

}   // namespace
