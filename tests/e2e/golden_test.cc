// The stored formats held to files kept with the tests: a scripted run of
// commands through a real q9d on a fresh root touches every common table,
// then a checkpoint is taken; the journal of the run, the checkpoint and
// the archive files must equal tests/e2e/golden/ byte for byte, with only
// what a run cannot fix masked (times, dates, the scratch paths, the
// server's port and id). A change that alters a stored value, a record's
// field order or an archive's layout fails here even when every command
// still answers as before.
//
// After a change that means to alter the formats, Q9_GOLDEN_UPDATE=1 writes
// the files anew (then review the diff).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/e2e/e2e_helper.h"

namespace fs = std::filesystem;
using kit::RunResult;
using kit::TestClient;

namespace {

const std::string GoldenDir = std::string(Q9_SOURCE_DIR) + "/tests/e2e/golden";

struct File {
    std::string path, bytes;
};

// One command of the script, run as user in workspace client (its
// directory under the scratch base); files are written there first. A form
// goes to "-i"; "{ws}" in forms and arguments is the scratch base.
struct Step {
    std::string user, client, func;
    std::vector<std::string> args;
    std::string form;
    std::vector<File> files;
    std::string expect;   // a message the command must give
    // Run in a later second than the command before, where what is
    // written hangs on whether a second passed: a stream workspace's view
    // is fresh only when saved in a later second than its streams were,
    // else it is made again (and its row written) for each command of that
    // second, as many as the machine's speed lets in; a fix that closes a
    // job dates it anew, and its index follows when the date changed.
    bool nextSecond = false;
};

const char BinaryBytes[] = "\x00\x01\x02\xff\xfe golden\x00 bytes\r\n";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

std::vector<Step> Script() {
    const std::string A = "alice", B = "bob";
    return {
        {A,
         "",
         "user-user",
         {"-f", "-i"},
         "User: alice\nEmail: alice@example.com\nFullName: Alice A\n",
         {},
         "User alice saved."},
        {A,
         "",
         "user-user",
         {"-f", "-i"},
         "User: bob\nEmail: bob@example.com\nFullName: Bob B\n",
         {},
         "User bob saved."},
        {A, "", "user-group", {"-i"}, "Group: dev\nUsers:\n\talice\n\tbob\n", {}, "Group dev created."},
        {A,
         "",
         "user-protect",
         {"-i"},
         "Protections:\n\twrite group dev * //...\n\tread user * * //...\n\t=write user bob * -//proj/locked/...\n"
         "\tsuper user alice * //...\n",
         {},
         "Protections saved."},
        {A, "", "user-depot", {"-i"}, "Depot: proj\nType: local\nMap: proj/...\n", {}, "Depot proj saved."},
        {A,
         "",
         "user-depot",
         {"-i"},
         "Depot: streams\nType: stream\nStreamDepth: //streams/1\nMap: streams/...\n",
         {},
         "Depot streams saved."},
        {A,
         "",
         "user-stream",
         {"-i"},
         "Stream: //streams/main\nOwner: alice\nName: main\nParent: none\nType: mainline\nPaths:\n\tshare ...\n",
         {},
         "Stream //streams/main saved."},
        {A,
         "",
         "user-stream",
         {"-i"},
         "Stream: //streams/dev\nOwner: alice\nName: dev\nParent: //streams/main\nType: development\nPaths:\n"
         "\tshare ...\n",
         {},
         "Stream //streams/dev saved."},
        {A,
         "ws1",
         "user-client",
         {"-i"},
         "Client: ws1\nOwner: alice\nRoot: {ws}/ws1\nView:\n\t//depot/... //ws1/depot/...\n\t//proj/... "
         "//ws1/proj/...\n",
         {},
         "Client ws1 saved."},
        {B,
         "ws2",
         "user-client",
         {"-i"},
         "Client: ws2\nOwner: bob\nRoot: {ws}/ws2\nView:\n\t//depot/... //ws2/...\n",
         {},
         "Client ws2 saved."},
        // Text, keyworded and binary files, in two depots.
        {A,
         "ws1",
         "user-add",
         {"depot/a.txt", "depot/b.txt", "proj/p.txt"},
         "",
         {{"depot/a.txt", "one\ntwo\nthree\nfour\nfive\n"}, {"depot/b.txt", "bee\n"}, {"proj/p.txt", "pea\n"}},
         "//depot/a.txt#1 - opened for add"},
        {A,
         "ws1",
         "user-add",
         {"-t", "text+k", "depot/k.txt"},
         "",
         {{"depot/k.txt", "$Id$\n$Revision$\nbody\n"}},
         "//depot/k.txt#1 - opened for add"},
        {A,
         "ws1",
         "user-add",
         {"-t", "binary", "depot/c.bin"},
         "",
         {{"depot/c.bin", Binary}},
         "//depot/c.bin#1 - opened for add"},
        {A, "ws1", "user-submit", {"-d", "first files"}, "", {}, "Change 1 submitted."},
        // Edit, delete and move in one change.
        {A,
         "ws1",
         "user-edit",
         {"depot/a.txt", "depot/c.bin", "depot/k.txt", "proj/p.txt"},
         "",
         {},
         "//depot/a.txt#1 - opened for edit"},
        {A, "ws1", "user-delete", {"depot/b.txt"}, "", {}, "//depot/b.txt#1 - opened for delete"},
        {A, "ws1", "user-move", {"proj/p.txt", "proj/q.txt"}, "", {}, "//proj/q.txt#1 - moved from //proj/p.txt#1"},
        {A,
         "ws1",
         "user-submit",
         {"-d", "edit, delete, move"},
         "",
         {{"depot/a.txt", "one\ntwo\nthree\nfour\nfive\nsix\n"},
          {"depot/c.bin", Binary + "more"},
          {"depot/k.txt", "$Id$\n$Revision$\nbody\nmore\n"}},
         "Change 2 submitted."},
        // A branch, an edit on it and its merge back.
        {A,
         "ws1",
         "user-integrate",
         {"//depot/a.txt", "//depot/rel/a.txt"},
         "",
         {},
         "//depot/rel/a.txt#1 - branch/sync from //depot/a.txt#1,#2"},
        {A, "ws1", "user-submit", {"-d", "branch"}, "", {}, "Change 3 submitted."},
        {A, "ws1", "user-edit", {"depot/rel/a.txt"}, "", {}, "//depot/rel/a.txt#1 - opened for edit"},
        {A,
         "ws1",
         "user-submit",
         {"-d", "fix on the branch"},
         "",
         {{"depot/rel/a.txt", "zero\none\ntwo\nthree\nfour\nfive\nsix\n"}},
         "Change 4 submitted."},
        {A, "ws1", "user-edit", {"depot/a.txt"}, "", {}, "//depot/a.txt#2 - opened for edit"},
        {A,
         "ws1",
         "user-submit",
         {"-d", "edit on the trunk"},
         "",
         {{"depot/a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"}},
         "Change 5 submitted."},
        {A,
         "ws1",
         "user-integrate",
         {"//depot/rel/a.txt", "//depot/a.txt"},
         "",
         {},
         "//depot/a.txt#3 - integrate from //depot/rel/a.txt#2"},
        {A, "ws1", "user-resolve", {"-am", "//..."}, "", {}, "//ws1/depot/a.txt - merge from //depot/rel/a.txt"},
        {A, "ws1", "user-submit", {"-d", "merge the branch"}, "", {}, "Change 6 submitted."},
        // Bob's workspace: a sync, and a shelf in a numbered change that
        // alice unshelves into hers.
        {B, "ws2", "user-sync", {}, "", {}, ""},
        {B,
         "ws2",
         "user-change",
         {"-i"},
         "Change: new\nClient: ws2\nUser: bob\nDescription:\n\tshelved work\n",
         {},
         "Change 7 created."},
        {B, "ws2", "user-edit", {"-c", "7", "a.txt"}, "", {}, "//depot/a.txt#4 - opened for edit"},
        {B, "ws2", "user-shelve", {"-c", "7"}, "", {{"a.txt", "bob's version\n"}}, "Change 7 files shelved."},
        {A, "ws1", "user-unshelve", {"-s", "7"}, "", {}, "//depot/a.txt#4 - unshelved, opened for edit"},
        {A, "ws1", "user-revert", {"depot/a.txt"}, "", {}, "//depot/a.txt#4 - was edit, reverted"},
        // Labels.
        {A,
         "ws1",
         "user-label",
         {"-i"},
         "Label: rel1\nOwner: alice\nDescription:\n\tthe first release\nOptions: unlocked noautoreload\nView:\n"
         "\t//depot/...\n",
         {},
         "Label rel1 saved."},
        {A, "ws1", "user-labelsync", {"-l", "rel1", "//depot/..."}, "", {}, ""},
        {A, "ws1", "user-tag", {"-l", "rel2", "//depot/a.txt#1"}, "", {}, ""},
        // Jobs and fixes.
        {A,
         "",
         "user-job",
         {"-i"},
         "Job: new\nStatus: open\nUser: alice\nDescription:\n\tthe merge lost a line\n",
         {},
         "Job job000001 saved."},
        {A, "", "user-fix", {"-c", "6", "job000001"}, "", {}, "", true},
        // Counters.
        {A, "", "user-counter", {"build", "41"}, "", {}, ""},
        {A, "", "user-counter", {"-i", "build"}, "", {}, ""},
        // Stream workspaces: the mainline gets a file, the development
        // stream takes it from there.
        {A,
         "ws3",
         "user-client",
         {"-i"},
         "Client: ws3\nOwner: alice\nRoot: {ws}/ws3\nStream: //streams/main\n",
         {},
         "Client ws3 saved.",
         true},
        {A, "ws3", "user-add", {"s.txt"}, "", {{"s.txt", "stream file\n"}}, "//streams/main/s.txt#1 - opened for add"},
        {A, "ws3", "user-submit", {"-d", "mainline"}, "", {}, "Change 8 submitted."},
        {A,
         "ws4",
         "user-client",
         {"-i"},
         "Client: ws4\nOwner: alice\nRoot: {ws}/ws4\nStream: //streams/dev\n",
         {},
         "Client ws4 saved.",
         true},
        {A,
         "ws4",
         "user-integrate",
         {"-S", "//streams/dev", "-r"},
         "",
         {},
         "//streams/dev/s.txt#1 - branch/sync from //streams/main/s.txt#1"},
        {A, "ws4", "user-submit", {"-d", "development from the mainline"}, "", {}, "Change 9 submitted."},
    };
}

std::string Replace(std::string s, const std::string &from, const std::string &to) {
    if (from.empty()) return s;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// What a run cannot fix: the scratch paths, the port, the server's id, the
// process id of each transaction's end, and every time (seconds
// since the epoch in rows, dates in RCS files and in texts).
struct Mask {
    std::vector<std::pair<std::string, std::string>> literal;

    std::string Apply(std::string s) const {
        for (const auto &[from, to] : literal) s = Replace(s, from, to);
        static const std::regex epoch(R"(\b0*1[7-9][0-9]{8}\b)");
        static const std::regex rcsDate(R"(\b[0-9]{4}\.[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{2}\b)");
        static const std::regex textDate(R"(\b[0-9]{4}/[0-9]{2}/[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?\b)");
        static const std::regex pid(R"((^|\n)@ex@ [0-9]+ )");
        s = std::regex_replace(s, pid, "$1@ex@ <pid> ");
        s = std::regex_replace(s, epoch, "<time>");
        s = std::regex_replace(s, rcsDate, "<date>");
        s = std::regex_replace(s, textDate, "<date>");
        // A checkpoint's flush markers fall where its byte count does,
        // which the lengths of the scratch paths move.
        std::string out;
        for (size_t at = 0; at < s.size();) {
            size_t end = s.find('\n', at);
            end = end == std::string::npos ? s.size() : end + 1;
            if (s.compare(at, 5, "@mx@ ") != 0) out.append(s, at, end - at);
            at = end;
        }
        return out;
    }
};

// A gzip member's header holds its modification time (bytes 4-7): zeroed.
std::string GzipBytes(std::string bytes) {
    if (bytes.size() >= 10 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b)
        for (int i = 4; i < 8; i++) bytes[i] = 0;
    return bytes;
}

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// Every archive file under the depots' folders, sorted by path: RCS files
// as their masked text, the others as their bytes in hex.
std::string Archives(const std::string &root, const Mask &mask) {
    std::vector<std::string> paths;
    for (const char *depot : {"depot", "proj", "streams"}) {
        fs::path top = fs::path(root) / depot;
        if (!fs::exists(top)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(top))
            if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const std::string &path : paths) {
        std::string bytes = ReadFileBytes(root + "/" + path);
        if (path.ends_with(",v")) out += "== " + path + "\n" + mask.Apply(bytes) + "\n";
        else out += "== " + path + " (" + std::to_string(bytes.size()) + " bytes)\n" + Hex(GzipBytes(bytes)) + "\n";
    }
    return out;
}

struct Golden : ::testing::Test {
    e2e::Server srv{e2e::Road::Tcp};
    ScratchDir base{"q9golden"};
    TestClient c;

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(srv.Start(&why)) << why;
        ASSERT_TRUE(srv.Connect(c, &why)) << why;
    }

    void Run(const Step &s) {
        if (s.nextSecond) {
            const time_t before = time(nullptr);
            while (time(nullptr) == before) usleep(10000);
        }
        std::string ws = base.Path(s.client.empty() ? "none" : s.client);
        fs::create_directories(ws);
        for (const File &f : s.files) {
            fs::create_directories(fs::path(ws + "/" + f.path).parent_path());
            ASSERT_TRUE(WriteFileBytes(ws + "/" + f.path, f.bytes)) << f.path;
        }
        c.SetWorkspace(ws);
        c.SetVar("user", s.user);
        c.SetVar("client", s.client.empty() ? "none" : s.client);
        if (!s.form.empty()) c.QueueForm(Replace(s.form, "{ws}", base.Dir()));
        std::vector<std::string> args;
        for (const std::string &a : s.args) args.push_back(Replace(a, "{ws}", base.Dir()));
        RunResult r = c.Run(s.func, {}, args);
        std::string what = s.func + " " + (args.empty() ? "" : args.back());
        ASSERT_TRUE(r.Released()) << what << ": " << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << what << ": " << r.AllText();
        ASSERT_TRUE(r.clientErrors.empty()) << what << ": " << r.Describe();
        if (!s.expect.empty()) { EXPECT_TRUE(r.HasMessage(s.expect)) << what << ": " << r.AllText(); }
    }

    // Equal to the golden file, or written there under Q9_GOLDEN_UPDATE.
    void Compare(const std::string &name, const std::string &actual) {
        std::string path = GoldenDir + "/" + name;
        const char *update = getenv("Q9_GOLDEN_UPDATE");
        if (update && *update == '1') {
            ASSERT_TRUE(WriteFileBytes(path, actual)) << path;
            return;
        }
        std::string expected;
        ASSERT_TRUE(ReadFileBytes(path, &expected)) << path << " is missing (Q9_GOLDEN_UPDATE=1 writes it)";
        if (expected == actual) return;
        std::string got = base.Write(name + ".actual", actual);
        ADD_FAILURE() << name << " differs from " << path << ":\n"
                      << ShellOutput("diff -u '" + path + "' '" + got + "' | head -60");
    }
};

TEST_F(Golden, JournalCheckpointAndArchivesOfAScriptedRun) {
    for (const Step &s : Script()) { ASSERT_NO_FATAL_FAILURE(Run(s)); }
    c.SetVar("user", "alice");
    RunResult r = c.Run("user-admin", {}, {"checkpoint"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 3) << r.AllText();
    c.End();
    ASSERT_EQ(srv.Stop(), 0) << srv.Log();

    const std::string root = srv.Root();
    Mask mask;
    mask.literal = {{root, "<root>"}, {base.Dir(), "<ws>"}, {"127.0.0.1:" + std::to_string(srv.Port()), "<address>"}};
    std::string id = ReadFileBytes(root + "/server.id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    if (!id.empty()) mask.literal.emplace_back(id, "<serverid>");

    std::string checkpoint = ReadFileBytes(root + "/checkpoint.1");
    std::string journal = ReadFileBytes(root + "/journal.0");
    ASSERT_NE(checkpoint, "") << ShellOutput("ls " + root);
    ASSERT_NE(journal, "") << ShellOutput("ls " + root);
    // The script reached every table it means to hold to its form.
    for (const char *table : {"@db.user@", "@db.group@", "@db.protect@", "@db.depot@", "@db.stream@", "@db.domain@",
                              "@db.view@", "@db.rev@", "@db.revsh@", "@db.integed@", "@db.change@", "@db.desc@",
                              "@db.label@", "@db.working@", "@db.job@", "@db.fix@", "@db.counters@"})
        EXPECT_NE(checkpoint.find(table), std::string::npos) << table << " not in the checkpoint";
    Compare("journal", mask.Apply(journal));
    Compare("checkpoint", mask.Apply(checkpoint));
    Compare("archives", Archives(root, mask));
}

}   // namespace
