// GitFront: the git front end of a graph repository, played with real git
// on both sides over the command protocol. A push makes a pack and its
// index from a source repository (git pack-objects, git index-pack) and a
// reference file, and runs "graph receive-pack" with them; the server asks
// for each file and this client sends it through the "dm-Rpack" callbacks.
// A fetch runs "graph pack-objects -a" into a new bare repository, indexes
// the pack there and sets its references from "graph show-ref".
#pragma once

#include <string>
#include <vector>

#include "kit/testclient.h"

namespace kit {

class GitFront {
public:
    // work: a directory for packs and reference files (made when missing).
    GitFront(TestClient &client, const std::string &work);

    // git without system or user configuration, in dir (a work tree or a
    // bare repository); its exit status.
    int Git(const std::string &dir, const std::string &command, std::string *out = nullptr) const;
    // The output without its last newline; empty when git failed.
    std::string GitOut(const std::string &dir, const std::string &command) const;

    struct Pack {
        std::string pack, index;
        bool ok = false;
    };
    // git pack-objects --revs of the revision lines ("^id" excludes; all
    // references with all) from the repository at gitDir, the index made
    // again by git index-pack.
    Pack MakePack(const std::string &gitDir, const std::string &revLines, bool all);
    // Every reference of the repository in packed-refs form (as git
    // pack-refs writes it, with its header and peeled lines); the path.
    std::string PackedRefs(const std::string &gitDir, const std::string &name);
    // A file of the given lines; the path.
    std::string WriteFile(const std::string &name, const std::string &text);

    // "graph receive-pack -n repo" with the arguments (tagged output).
    RunResult ReceivePack(const std::string &repo, const std::vector<std::string> &args, const WireVars &vars = {});
    // The repository fetched whole into a new bare repository at bare;
    // false with the reason.
    bool Fetch(const std::string &repo, const std::string &bare, std::string *why);

    // Answers "client-SendFile" with the file at the requested path (the
    // path is the name the push gave): open, chunks, complete; a missing
    // file is declined. Installed by the constructor.
    static bool SendFile(TestClient &c, const WireMsg &m);

private:
    TestClient &c;
    std::string work;
    int packs = 0;
};

}   // namespace kit
