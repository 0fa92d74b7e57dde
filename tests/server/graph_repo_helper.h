// Git repositories loaded into a server root before q9d starts: the
// objects, references and db.repo row a push would have left.
#pragma once

#include <initializer_list>
#include <string>

#include "kit/scratch.h"
#include "tests/server/form_helper.h"

// A scratch git repository (work tree <dir>/r), git with no system or
// user configuration and fixed identities.
struct GitWork : ScratchDir {
    GitWork();
    // The command's output without its last newline, run in the work
    // tree; a failed command fails the test.
    std::string Out(const std::string &command) const;
    // Writes, adds and commits one file; the commit id.
    std::string Commit(const std::string &file, const std::string &content, const std::string &message);
    std::string GitDir() const { return Path("r/.git"); }
};

// The repository's commits, trees and tags as db.object rows, its
// references as db.ref rows of repo (e.g. "//graph/r.git"), and the
// db.repo row with the default branch. With an archive root, the
// repository packed whole (git repack -ad) under the repository's
// archive directory there (<root>/<depot>/<path>.git/objects/pack).
void LoadGraphRepo(FormServer &server, const std::string &gitDir, const std::string &repo,
                   const std::string &branch = "refs/heads/main", const std::string &archiveRoot = "");

// Protections on every path for the users, in order: the first super
// (255), the others 31.
void GraphUsers(FormServer &server, std::initializer_list<const char *> users);

// A classic file c.txt ("classic\n") submitted from the workspace "cl"
// rooted at dir, through the server's own client (before a git front end
// answers its file requests); the client stays on that workspace.
void SubmitClassicFile(FormServer &server, const ScratchDir &dir);
