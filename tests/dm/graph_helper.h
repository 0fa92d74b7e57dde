// Graph-depot tests with git as the oracle: a scratch git repository, its
// commits, trees and tags loaded into db.object, and db.object rows
// written back as loose objects for git to read and check.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"

// A repository in <scratch>/r (a work tree with its .git), git without
// any system or user configuration and with fixed identities.
struct GraphGitRepo : ScratchDir {
    GraphGitRepo();
    // Runs a shell command in the work tree; its exit status.
    int Git(const std::string &command, std::string *out = nullptr) const;
    // The command's output without its last newline; a failed command
    // fails the test.
    std::string Out(const std::string &command) const;
    // Commits a file (content written, added) with a message; the id.
    std::string Commit(const std::string &file, const std::string &content, const std::string &message);
    std::string GitDir() const { return Path("r/.git"); }
};

// The ids as 40 hex digits.
std::string GraphHex(const unsigned char *id);
// Every commit, tree and tag of the repository as db.object rows (blobs
// are not rows); the kind word of each loaded id.
std::map<std::string, std::string> GraphLoadObjects(Dm &dm, const std::string &gitDir);
// Puts the row into db.object.
void GraphPutObject(Dm &dm, const DmrObject &row);
// Writes the row as a loose object of the repository.
void GraphExportRow(const DmrObject &row, const std::string &gitDir);
