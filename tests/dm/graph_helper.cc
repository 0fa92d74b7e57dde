/*
 * Runs git through a shell in a scratch repository and moves objects between its object store and
 * db.object. Git is the common path: Out adds a check that the command succeeded, and Commit is
 * built from Out calls. GraphLoadObjects parses git's batch output and stores the rows through
 * GraphPutObject, and GraphExportRow turns a row back into a loose object.
 */
#include "graph_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dm16_helper.h"
#include "lbr/gitobjectstore.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"

GraphGitRepo::GraphGitRepo() : ScratchDir("q9graph") {
    mkdir(Path("home").c_str(), 0700);
    mkdir(Path("r").c_str(), 0700);
    EXPECT_EQ(Git("git init -q -b main ."), 0);
}

// The command is joined on as raw shell text, so it may chain further commands, and && keeps it
// from running if cd fails. No commit dates are set here, so tests should take ids from Commit's
// result.
int GraphGitRepo::Git(const std::string &command, std::string *out) const {
    return RunShell("cd '" + Path("r") + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + Path("home") +
                        "' GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com "
                        "GIT_COMMITTER_NAME='C O Mitter' GIT_COMMITTER_EMAIL=committer@example.com && " +
                        command,
                    out);
}

std::string GraphGitRepo::Out(const std::string &command) const {
    std::string out;
    EXPECT_EQ(Git(command, &out), 0) << command;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string GraphGitRepo::Commit(const std::string &file, const std::string &content, const std::string &message) {
    // "a/b/c.txt" gives "a/b" and a bare "c.txt" gives an empty parent. File name and message are
    // put in single quotes for the shell, so neither may contain one.
    std::string parent = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
    if (!parent.empty()) Out("mkdir -p '" + parent + "'");
    EXPECT_TRUE(WriteFileBytes(Path("r/" + file), content));
    Out("git add '" + file + "' && git commit -q -m '" + message + "'");
    return Out("git rev-parse HEAD");
}

std::string GraphHex(const unsigned char *id) {
    StrBuf hex;
    Sha1::FmtHex(id, hex);
    return hex.Text();
}

std::map<std::string, std::string> GraphLoadObjects(Dm &dm, const std::string &gitDir) {
    std::map<std::string, std::string> kinds;
    std::string all;
    EXPECT_EQ(RunShell("git --git-dir='" + gitDir + "' cat-file --batch-all-objects --batch", &all), 0);
    size_t at = 0;
    while (at < all.size()) {
        // "<id> <kind> <size>\n<body>\n"
        const size_t nl = all.find('\n', at);
        const std::string head = all.substr(at, nl - at);
        const std::string id = head.substr(0, 40);
        const size_t sp = head.find(' ', 41);
        // The id fills positions 0 to 39 and the kind starts at 41: with "tree 33" after the id,
        // sp is 45, the kind has 4 letters and size is 33.
        const std::string kind = head.substr(41, sp - 41);
        const size_t size = std::stoul(head.substr(sp + 1));
        const std::string body = all.substr(nl + 1, size);
        // The body is cut by size, not at a newline, since a tree's body is binary; the last 1 is
        // the newline git adds. Moving on before the type check lets the loop get past blobs.
        at = nl + 1 + size + 1;
        int type = kind == "commit" ? GOT_COMMIT : kind == "tree" ? GOT_TREE : kind == "tag" ? GOT_TAG : -1;
        if (type < 0) continue;
        DmrObject row;
        Sha1::FromHex(StrRef(id.c_str()), row.OBsha);
        row.OBtype = type;
        row.OBdata.Set(body.data(), (int)body.size());
        GraphPutObject(dm, row);
        kinds[id] = kind;
    }
    return kinds;
}

void GraphPutObject(Dm &dm, const DmrObject &row) { DmPutRow(dm, TBL_OBJECT, &row); }

void GraphExportRow(const DmrObject &row, const std::string &gitDir) {
    // Indexed by OBtype, so the order must stay commit 0, tree 1, tag 2. The assertion below
    // returns before another type reaches the array.
    static const char *words[] = {"commit", "tree", "tag"};
    ASSERT_TRUE(row.OBtype >= 0 && row.OBtype <= 2);
    StrBuf header(words[row.OBtype]);
    header << " " << row.OBdata.Length();
    header.Extend('\0');
    StrBuf hex(GraphHex(row.OBsha).c_str());
    const std::string objects = gitDir + "/objects";
    StrBuf path = GitPaths::Loose(StrRef(objects.c_str()), hex);
    Error e;
    GitWriteLoose(path, header, nullptr, row.OBdata, &e);
    EXPECT_FALSE(e.Test());
}
