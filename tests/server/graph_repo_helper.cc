/*
 * Builds git repositories with the real git program and copies what they hold into server tables,
 * so a test can start from a repository without pushing one. GitWork sends its git commands
 * through Out. LoadGraphRepo reads a git directory back as text and turns it into object,
 * reference and repository rows, and the last two helpers add protections and a classic file. A
 * failed ASSERT ends only the helper it stands in, so a caller that must stop has to check
 * HasFatalFailure.
 */
#include "tests/server/graph_repo_helper.h"

#include <sys/stat.h>

#include <sstream>

#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"

// Out changes into r and names the empty home as HOME, so both must exist before the first
// command.
GitWork::GitWork() : ScratchDir("q9gitwork") {
    mkdir(Path("home").c_str(), 0700);
    mkdir(Path("r").c_str(), 0700);
    Out("git init -q -b main .");
}

std::string GitWork::Out(const std::string &command) const {
    std::string out;
    // The command is pasted in as shell text, so its quoting is up to the caller. No dates are set
    // here, so commit ids can differ from run to run.
    EXPECT_EQ(RunShell("cd '" + Path("r") + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + Path("home") +
                           "' GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com "
                           "GIT_COMMITTER_NAME='C O Mitter' GIT_COMMITTER_EMAIL=committer@example.com && " +
                           command,
                       &out),
              0)
        << command;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string GitWork::Commit(const std::string &file, const std::string &content, const std::string &message) {
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos) Out("mkdir -p '" + file.substr(0, slash) + "'");
    EXPECT_TRUE(WriteFileBytes(Path("r/" + file), content));
    Out("git add '" + file + "' && git commit -q -m '" + message + "'");
    return Out("git rev-parse HEAD");
}

void LoadGraphRepo(FormServer &server, const std::string &gitDir, const std::string &repo, const std::string &branch,
                   const std::string &archiveRoot) {
    std::string all;
    ASSERT_EQ(RunShell("git --git-dir='" + gitDir + "' cat-file --batch-all-objects --batch", &all), 0);
    for (size_t at = 0; at < all.size();) {
        // "<id> <kind> <size>\n<body>\n"
        const size_t nl = all.find('\n', at);
        // The id takes 40 characters and a space, so the kind starts at 41: a head ending in "tree
        // 74" has sp 45 and size 74.
        const std::string head = all.substr(at, nl - at);
        const size_t sp = head.find(' ', 41);
        const std::string kind = head.substr(41, sp - 41);
        const size_t size = std::stoul(head.substr(sp + 1));
        DmrObject row;
        // Blobs get -1 and no row, but the loop still has to step over them.
        row.OBtype = kind == "commit" ? GOT_COMMIT : kind == "tree" ? GOT_TREE : kind == "tag" ? GOT_TAG : -1;
        if (row.OBtype >= 0) {
            Sha1::FromHex(StrRef(head.substr(0, 40).c_str()), row.OBsha);
            row.OBdata.Set(all.data() + nl + 1, (int)size);
            server.PutRow(TBL_OBJECT, &row);
        }
        // Bodies can hold newlines, so the stated size leads to the next head, plus 1 for the
        // newline git adds.
        at = nl + 1 + size + 1;
    }
    std::string refs;
    ASSERT_EQ(RunShell("git --git-dir='" + gitDir + "' for-each-ref --format='%(objectname) %(refname)'", &refs), 0);
    std::istringstream in(refs);
    for (std::string line; std::getline(in, line);) {
        DmrReference r;
        r.RFrepo.Set(repo.c_str());
        const std::string name = line.substr(41);
        r.RFname.Set(name.c_str());
        // rfind at position 0 is a prefix test: refs/tags/v1 gives 2, refs/notes/x gives 5.
        r.RFtype = name.rfind("refs/heads/", 0) == 0     ? 0
                   : name.rfind("refs/remotes/", 0) == 0 ? 1
                   : name.rfind("refs/tags/", 0) == 0    ? 2
                                                         : 5;
        Sha1::FromHex(StrRef(line.substr(0, 40).c_str()), r.RFref);
        server.PutRow(TBL_REF, &r);
    }
    DmrRepo rp;
    rp.RPrepo.Set(repo.c_str());
    rp.RPowner.Set("tester");
    rp.RPcreated = rp.RPpushed = 1700000000;
    rp.RPbranch.Set(branch.c_str());
    rp.RPid = 0;   // no graph index yet
    server.PutRow(TBL_REPO, &rp);
    if (archiveRoot.empty()) return;
    // Without its two leading slashes, //graph/r.git becomes graph/r.git under the archive root.
    const std::string pack = archiveRoot + "/" + repo.substr(2) + "/objects/pack";
    ASSERT_EQ(RunShell("git --git-dir='" + gitDir + "' repack -adq && mkdir -p '" + pack + "' && cp '" + gitDir +
                       "'/objects/pack/* '" + pack + "'/"),
              0);
}

void GraphUsers(FormServer &server, std::initializer_list<const char *> users) {
    int seq = 0;
    for (const char *u : users) {
        DmrProtect p;
        p.PRseq = seq;
        p.PRuser.Set(u);
        p.PRhost.Set("*");
        // seq grows only after the test, so the first user has PRseq 0 and 255, the second PRseq 1
        // and 31.
        p.PRperm = seq++ ? 31 : 255;
        p.PRdfile.Set("//...");
        server.PutRow(TBL_PROTECT, &p);
    }
}

void SubmitClassicFile(FormServer &server, const ScratchDir &dir) {
    kit::TestClient &c = server.c;
    c.SetWorkspace(dir.Dir());
    c.SetVar("client", "cl");
    c.QueueForm("Client: cl\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //cl/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client cl saved."));
    WriteFileBytes(dir.Path("c.txt"), "classic\n");
    ASSERT_LT(c.Run("user-add", {}, {"c.txt"}).WorstSeverity(), 2);
    kit::RunResult s = c.Run("user-submit", {}, {"-d", "classic"});
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
}
