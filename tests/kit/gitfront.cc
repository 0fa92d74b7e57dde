/*
 * Drives real git through the shell and the server's "user-graph" command through a TestClient.
 * For a push, MakePack, PackedRefs and WriteFile leave files under the work directory, their paths
 * go to ReceivePack as arguments, and SendFile delivers the bytes when the server asks for them.
 * Fetch runs the other way and ends in a new bare repository. The constructor must come first,
 * since it makes the home directory git uses and installs the SendFile handler.
 */
#include "kit/gitfront.h"

#include "kit/scratch.h"

namespace kit {

namespace {

// Inside single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. "it's" becomes 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

}   // namespace

GitFront::GitFront(TestClient &client, const std::string &dir) : c(client), work(dir) {
    RunShell("mkdir -p " + Quote(work) + "/home");
    c.SetHandler("client-SendFile", SendFile);
}

// The command is inserted unquoted so that it can hold redirections and "&&"; callers quote their
// own paths. It does not run when the cd fails. The fixed names let git commit without any user
// configuration.
int GitFront::Git(const std::string &dir, const std::string &command, std::string *out) const {
    return RunShell("cd " + Quote(dir) + " && export GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(work + "/home") +
                        " GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com "
                        "GIT_COMMITTER_NAME='C O Mitter' GIT_COMMITTER_EMAIL=committer@example.com && " +
                        command,
                    out);
}

std::string GitFront::GitOut(const std::string &dir, const std::string &command) const {
    std::string out;
    // A failed command and one that prints nothing both give an empty string.
    if (Git(dir, command, &out)) return "";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The counter goes up before anything can fail, so file names are not reused by later calls on the
// same object.
GitFront::Pack GitFront::MakePack(const std::string &gitDir, const std::string &revLines, bool all) {
    Pack p;
    const std::string base = work + "/push" + std::to_string(++packs);
    const std::string input = WriteFile("revs" + std::to_string(packs), revLines);
    const std::string id = GitOut(gitDir, "git pack-objects -q --revs --delta-base-offset " +
                                              std::string(all ? "--all " : "") + Quote(base) + " < " + Quote(input));
    // pack-objects prints the 40-digit name it put into the file names. Any other length means
    // failure, and the Pack goes back with ok false and empty paths.
    if (id.size() != 40) return p;
    p.pack = base + "-" + id + ".pack";
    p.index = base + "-" + id + ".idx";
    // pack-objects has already written an index at this path; it is removed so that the one left
    // there is made by index-pack.
    p.ok = Git(gitDir, "rm " + Quote(p.index) + " && git index-pack -o " + Quote(p.index) + " " + Quote(p.pack)) == 0;
    return p;
}

std::string GitFront::PackedRefs(const std::string &gitDir, const std::string &name) {
    // A copy packed by git itself, the source left as it was.
    const std::string copy = work + "/" + name + ".git";
    std::string text;
    // Removing the old copy first lets the same name be used again. The clone is quiet, so the
    // captured text is just the packed-refs file.
    if (Git(work,
            "rm -rf " + Quote(copy) + " && git clone -q --mirror " + Quote(gitDir) + " " + Quote(copy) +
                " 2>/dev/null && cd " + Quote(copy) + " && git pack-refs --all && cat packed-refs",
            &text))
        return "";
    return WriteFile(name, text);
}

std::string GitFront::WriteFile(const std::string &name, const std::string &text) {
    const std::string path = work + "/" + name;
    WriteFileBytes(path, text);
    return path;
}

RunResult GitFront::ReceivePack(const std::string &repo, const std::vector<std::string> &args, const WireVars &vars) {
    WireVars v = {{"tag", ""}};
    v.insert(v.end(), vars.begin(), vars.end());
    std::vector<std::string> all = {"receive-pack", "-n", repo};
    all.insert(all.end(), args.begin(), args.end());
    return c.Run("user-graph", v, all);
}

// Deletes whatever is at bare before starting. The pack is indexed before the references are set,
// because git refuses a reference to an object it cannot find.
bool GitFront::Fetch(const std::string &repo, const std::string &bare, std::string *why) {
    if (Git(work, "rm -rf " + Quote(bare) + " && git init -q --bare " + Quote(bare))) return *why = "git init", false;
    const std::string packDir = bare + "/objects/pack";
    // The pack arrives as a file of the client's workspace.
    c.SetWorkspace(packDir, false);
    RunResult r = c.Run("user-graph", {{"tag", ""}}, {"pack-objects", "-n", repo, "-o", packDir, "-a"});
    if (!r.Released() || r.WorstSeverity() > 1) return *why = r.Describe(), false;
    std::string name;
    for (const TaggedRecord &t : r.records)
        if (t.Get("packName")) name = t.Value("packName");
    if (name.empty()) return *why = "no pack: " + r.Describe(), false;
    std::string out;
    if (Git(packDir, "git index-pack " + Quote(name) + " 2>&1", &out)) return *why = "index-pack: " + out, false;
    RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", repo});
    if (!refs.Released()) return *why = refs.Describe(), false;
    std::string updates;
    // Records of type "head" or without a sha are not turned into references. "create" requires
    // that the reference does not exist yet, which holds in the new repository.
    for (const TaggedRecord &t : refs.records)
        if (t.Value("type") != "head" && t.Get("sha"))
            updates += "create " + t.Value("name") + " " + t.Value("sha") + "\n";
    const std::string file = WriteFile("fetched-refs", updates);
    if (Git(bare, "git update-ref --stdin < " + Quote(file) + " 2>&1", &out)) return *why = "update-ref: " + out, false;
    return true;
}

// An empty callback name in the request skips that step. With a chunkSize of 4, a file of 10 bytes
// goes out as 4, 4 and 2 bytes; an empty file sends no chunk, only open and complete. The
// chunkSize must not be zero, or the loop would not advance.
bool GitFront::SendFile(TestClient &c, const WireMsg &m) {
    std::string bytes;
    const std::string path = Val(m, "path");
    if (!ReadFileBytes(path, &bytes)) {
        c.ClientError("cannot read " + path);
        return c.Answer(m, false);
    }
    const std::string open = Val(m, "open"), write = Val(m, "write");
    if (!open.empty() && !c.Send(open, TestClient::Echo(m))) return false;
    for (size_t at = 0; !write.empty() && at < bytes.size(); at += c.chunkSize)
        if (!c.Send(write, {{"handle", Val(m, "handle")}, {"data", bytes.substr(at, c.chunkSize)}})) return false;
    return c.Answer(m, true);
}

}   // namespace kit
