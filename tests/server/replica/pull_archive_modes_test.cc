// The archive modes of "pull" on a real replica R whose master is
// scripted: R's transfer table ("rdb.lbr") is filled here, "pull -u" and
// "pull -u --batch" fetch what it lists from the script, "pull -u
// --trigger" hands it to a shell program that copies from a directory
// standing for the master's root, and -l, -R and -d report and change the
// table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/strops.h"
#include "tests/server/delivery_helper.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Md5(const std::string &text) {
    MD5 m;
    m.Update(StrRef(text.data(), (int)text.size()));
    StrBuf out;
    m.Final(out);
    return out.Text();
}

std::string Gzipped(const std::string &text) {
    ScratchDir d("q9gz");
    d.Write("plain", text);
    ShellOutput("gzip -n '" + d.Path("plain") + "'");
    return d.Read("plain.gz");
}

struct Row {
    std::string file;
    int type;
    std::string content;   // its digest goes in the row unless noDigest
    int64_t size;
    bool noDigest;
    std::string rev = "1.1";
    Row(std::string f, int t, std::string c, int64_t s = -1, bool nd = false)
        : file(std::move(f)), type(t), content(std::move(c)), size(s), noDigest(nd) {}
};

// Whether the transfer table still holds a revision's row (into en).
bool RevisionPending(LbrStatus &status, const std::string &file, const std::string &rev, LbrStatusEntry &en) {
    en.file.Set(file.c_str());
    en.rev.Set(rev.c_str());
    Error e;
    return status.TransferPending(en, &e) && !e.Test();
}

// Revision 1.n of an RCS file sent in a batch, as a master sends it.
bool SendRevision(ScriptedServer &s, const std::string &token, const std::string &file, int n,
                  const std::string &data) {
    return s.SendNow("dmr-BatchedFileOpen",
                     {{"func2", token}, {"lbrFile", file}, {"lbrRev", "1." + std::to_string(n)}, {"lbrType", "0"}}) &&
           s.SendNow("dmr-BatchedFileWrite", {{"data", data}}) && s.SendNow("dmr-BatchedFileClose", {{"commit", ""}});
}

struct PullModesTest : ScriptedMasterPair {
    const char *Services() override { return "replica"; }
    void Configure() override {
        replica.PutUser("tester");
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        dm.PutDepot(d, &e);
        DmrDepot g;
        g.DPname.Set("graphs");
        g.DPtype = 7;
        g.DPmap.Set("graphs/...");
        dm.PutDepot(g, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    // The rows in one commit, as a replayed batch schedules them: a pull
    // running meanwhile finds all of them or none.
    void Schedule(const std::vector<Row> &rows, int change = 1) {
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        Error he;
        ASSERT_TRUE(status.Hold(&he)) << ErrorText(he);
        for (const Row &r : rows) {
            LbrStatusEntry en;
            en.file.Set(r.file.c_str());
            en.rev.Set(r.rev.c_str());
            en.type = r.type;
            en.size = r.size;
            en.change = change;
            if (!r.noDigest) StrOps::XtoO(Md5(r.content).c_str(), en.digest, 16);
            Error e;
            status.Do(LS_NEW, en, &e);
            status.Unlock();
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        status.Commit(&he);
        ASSERT_FALSE(he.Test()) << ErrorText(he);
    }
    // The row of a file, if any.
    bool Pending(const std::string &file, LbrStatusEntry *row) {
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        row->file.Set(file.c_str());
        row->rev.Set("1.1");
        Error e;
        return status.TransferPending(*row, &e) && !e.Test();
    }
    // The stored archive of a binary row (kind 3, or the stored gzip of a
    // kind 7), as content.
    std::string Stored(const std::string &file) {
        const std::string path = replica.root.Path(file.substr(2)) + ",d/1.1.gz";
        if (!Exists(path)) return "(none)";
        return ShellOutput("gzip -dc '" + path + "' 2>&1");
    }
    RunResult Pull(const std::vector<std::string> &args, const WireVars &vars = {}) {
        auto c = ToReplica();
        RunResult r = c->Run("user-pull", vars, args);
        EXPECT_TRUE(r.Released()) << r.Describe() << Logs();
        c->End();
        return r;
    }
    ScriptedServer &Master() {
        masters.push_back(std::make_unique<ScriptedServer>());
        ScriptedServer &m = *masters.back();
        m.ExpectProtocol({{"replica", "44"}, {"serverID", "r1"}});
        return m;
    }
};

// Answers a batched request: for each file, an open with the request's
// token (or the one given), the content in one piece, and a close that
// commits unless told not to.
struct Sent {
    std::string file;
    std::string content;
    bool commit;
    std::string func2;   // empty: the request's
    Sent(std::string f, std::string c, bool k = true, std::string t = "")
        : file(std::move(f)), content(std::move(c)), commit(k), func2(std::move(t)) {}
};
ScriptedServer::Step AnswerBatch(const std::vector<Sent> &files) {
    return [files](ScriptedServer &s, std::string *why) {
        const std::string *token = s.Last().Get("func2");
        if (!token) {
            *why = "no func2 in the request";
            return false;
        }
        for (const Sent &f : files) {
            const std::string func2 = f.func2.empty() ? *token : f.func2;
            if (!s.SendNow("dmr-BatchedFileOpen",
                           {{"func2", func2}, {"lbrFile", f.file}, {"lbrRev", "1.1"}, {"lbrType", "3"}}) ||
                !s.SendNow("dmr-BatchedFileWrite", {{"data", f.content}}) ||
                !s.SendNow("dmr-BatchedFileClose", f.commit ? WireVars{{"commit", ""}} : WireVars{})) {
                *why = "send failed";
                return false;
            }
        }
        return true;
    };
}

// One request per batch: its rows only; what is committed is kept and
// done, anything else fails its row, and the command names the first file
// that failed. What the master opens is held to the rows asked for.
TEST_F(PullModesTest, BatchFetchesAndCountsWhatWasSaved) {
    struct Case {
        const char *name;
        std::vector<Row> rows;    // the first three go in the batch
        std::vector<Sent> sent;   // what the master sends
        std::vector<std::string> saved, failed, untouched;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"two of three committed",
         {{"//depot/a1.bin", 3, "one\n"},
          {"//depot/a2.bin", 3, "two\n"},
          {"//depot/a3.bin", 3, "three\n"},
          {"//depot/a4.bin", 3, "four\n"}},
         {{"//depot/a1.bin", "one\n"}, {"//depot/a2.bin", "two\n"}, {"//depot/a3.bin", "three\n", false}},
         {"//depot/a1.bin", "//depot/a2.bin"},
         {"//depot/a3.bin"},
         {"//depot/a4.bin"},
         "Transfer of librarian file '//depot/a3.bin' failed."},
        {"content that is not the row's",
         {{"//depot/b1.bin", 3, "right\n"}},
         {{"//depot/b1.bin", "wrong\n"}},
         {},
         {"//depot/b1.bin"},
         {},
         "corrupted during transfer"},
        {"an open without the request's token",
         {{"//depot/c1.bin", 3, "one\n"}},
         {{"//depot/c1.bin", "one\n", true, "0123456789ABCDEF0123456789ABCDEF"}},
         {},
         {"//depot/c1.bin"},
         {},
         "Transfer of librarian file '//depot/c1.bin' failed."},
        {"an archive not asked for",
         {{"//depot/d1.bin", 3, "one\n"}},
         {{"//depot/zz.bin", "planted\n"}, {"//depot/d1.bin", "one\n"}},
         {"//depot/d1.bin"},
         {},
         {},
         "Archive //depot/zz.bin 1.1 (type 3) was not asked for."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(Schedule(k.rows));
        ScriptedServer &m = Master();
        WireVars asked = {{"open", "dmr-BatchedFileOpen"},
                          {"confirm", "dmr-BatchedFileWrite"},
                          {"save", "dmr-BatchedFileClose"},
                          {"user", ServiceUserOf("r1")}};
        for (size_t i = 0; i < k.rows.size() && i < 3; i++) {
            asked.emplace_back("lbrFile" + std::to_string(i), k.rows[i].file);
            asked.emplace_back("digest" + std::to_string(i), Md5(k.rows[i].content));
        }
        m.Expect("rmt-FileFetchMulti", asked).Do(AnswerBatch(k.sent)).Release().Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Pull({"-u", "--batch=3"});
        EXPECT_TRUE(m.Wait()) << m.Why();
        EXPECT_EQ(m.Last().Get("lbrFile3"), nullptr);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        for (const Row &row : k.rows) {
            LbrStatusEntry en;
            const bool pending = Pending(row.file, &en);
            if (std::find(k.saved.begin(), k.saved.end(), row.file) != k.saved.end()) {
                EXPECT_FALSE(pending) << row.file;
                EXPECT_EQ(Stored(row.file), row.content) << row.file;
            } else if (std::find(k.failed.begin(), k.failed.end(), row.file) != k.failed.end()) {
                ASSERT_TRUE(pending) << row.file;
                EXPECT_EQ(en.status, LS_ERROR) << row.file;
                EXPECT_EQ(Stored(row.file), "(none)") << row.file;
            } else {
                ASSERT_TRUE(pending) << row.file;
                EXPECT_EQ(en.status, LS_NEW) << row.file;
            }
        }
        EXPECT_EQ(Stored("//depot/zz.bin"), "(none)");
        // The next case's batch is its own rows.
        for (const Row &row : k.rows) {
            LbrStatusEntry en;
            if (!Pending(row.file, &en)) continue;
            const StrRef dir(replica.root.Dir().c_str());
            LbrStatus status(0, &dir);
            Error e;
            status.Do(LS_DELETE, en, &e);
        }
    }
}

// Revisions of one RCS archive in a batch are checked in together, and
// their texts' digests checked with them: a text that is not its row's
// fails that row alone and is not checked in, whatever its place in the
// run and whether the run is long enough to be checked side by side; the
// others go in, read back with GNU co, and their rows are done.
// A run of one archive's revisions 1.1 to 1.<revisions> in one batch, the
// wrong ones sent damaged: those fail their rows as damaged and stay out
// of the archive (rlog), the others go in and GNU co reads them. sent,
// when given, runs on the master once every text is out.
struct RunCase {
    const char *name;
    int revisions;
    std::vector<int> wrong;
};

void ExpectRunOn(PullModesTest &t, const RunCase &k, const std::string &file, const std::function<void()> &sent) {
    auto text = [](int n) { return "line one\nrevision " + std::to_string(n) + " @ here\nline three\n"; };
    std::vector<Row> rows;
    for (int n = 1; n <= k.revisions; n++) {
        rows.emplace_back(file, 0, text(n));
        rows.back().rev = "1." + std::to_string(n);
    }
    ASSERT_NO_FATAL_FAILURE(t.Schedule(rows));
    auto wrong = [&](int n) { return std::find(k.wrong.begin(), k.wrong.end(), n) != k.wrong.end(); };
    ScriptedServer &m = t.Master();
    m.Expect("rmt-FileFetchMulti", {{"lbrFile0", file}})
        .Do([&](ScriptedServer &s, std::string *why) {
            const std::string token = *s.Last().Get("func2");
            for (int n = 1; n <= k.revisions; n++)
                if (!SendRevision(s, token, file, n, wrong(n) ? "not it\n" : text(n))) {
                    *why = "send failed";
                    return false;
                }
            if (sent) sent();
            return true;
        })
        .Release()
        .Expect("release2");
    m.StartAccepting(t.listenFd);
    RunResult r = t.Pull({"-u", "--batch=" + std::to_string(k.revisions)});
    EXPECT_TRUE(m.Wait()) << m.Why();
    EXPECT_EQ(!k.wrong.empty(), r.HasMessage("corrupted during transfer")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Librarian checkin")) << r.AllText();
    const std::string archive = t.replica.root.Path(file.substr(2)) + ",v";
    const std::string log = ShellOutput("rlog '" + archive + "' 2>&1");
    const StrRef dir(t.replica.root.Dir().c_str());
    LbrStatus status(0, &dir);
    for (int n = 1; n <= k.revisions; n++) {
        const std::string rev = "1." + std::to_string(n);
        LbrStatusEntry en;
        const bool pending = RevisionPending(status, file, rev, en);
        const bool listed = log.find("revision " + rev + "\n") != std::string::npos;
        if (wrong(n)) {
            ASSERT_TRUE(pending) << rev;
            EXPECT_EQ(en.status, LS_ERROR) << rev;
            EXPECT_FALSE(listed) << rev << log;
            Error e;
            status.Do(LS_DELETE, en, &e);
            continue;
        }
        EXPECT_FALSE(pending) << rev;
        EXPECT_TRUE(listed) << rev;
        if (n % 50 == 0 || k.revisions < 10 || wrong(n - 1) || wrong(n + 1)) {
            EXPECT_EQ(text(n), ShellOutput("co -q -p" + rev + " '" + archive + "' 2>&1")) << rev;
        }
    }
}

TEST_F(PullModesTest, ARunOfOneArchivesRevisionsFailsOnlyTheTextsNotTheirRows) {
    const std::vector<RunCase> cases = {
        {"one wrong in the middle", 5, {3}},
        {"the first and the last wrong", 5, {1, 5}},
        {"a long run, two wrong", 300, {150, 300}},
        {"a long run, none wrong", 300, {}},
    };
    for (const RunCase &k : cases) {
        SCOPED_TRACE(k.name);
        ExpectRunOn(*this, k, "//depot/run" + std::to_string(&k - cases.data()) + ".txt", nullptr);
    }
}

// The texts of a long run held in files: one whose file cannot be read
// back when the run is checked in fails its row as its check-in would,
// not as a text damaged in transfer, and is not checked in; the others
// go in.
struct PullTextsInFilesTest : PullModesTest {
    ScratchDir temp{"q9spill"};
    void Configure() override {
        PullModesTest::Configure();
        SetReplica("lbr.rcs.memtext", "0");
        replicaEnv.push_back("TEMP=" + temp.Dir());
    }
    size_t Spilled() {
        size_t n = 0;
        if (DIR *d = opendir(temp.Dir().c_str())) {
            while (dirent *en = readdir(d)) n += en->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
    void RemoveSpilled() {
        if (DIR *d = opendir(temp.Dir().c_str())) {
            while (dirent *en = readdir(d))
                if (en->d_name[0] != '.') unlink(temp.Path(en->d_name).c_str());
            closedir(d);
        }
    }
};

TEST_F(PullTextsInFilesTest, ALongRunsTextWhoseFileIsGoneFailsAsItsCheckinNotAsDamaged) {
    const int revisions = 130;
    const std::string file = "//depot/spilled.txt";
    auto text = [](int k) { return "revision " + std::to_string(k) + "\n"; };
    std::vector<Row> rows;
    for (int n = 1; n <= revisions; n++) {
        rows.emplace_back(file, 0, text(n));
        rows.back().rev = "1." + std::to_string(n);
    }
    ASSERT_NO_FATAL_FAILURE(Schedule(rows));
    const int removedBefore = revisions - 2;
    ScriptedServer &m = Master();
    m.Expect("rmt-FileFetchMulti", {{"lbrFile0", file}})
        .Do([&](ScriptedServer &s, std::string *why) {
            const std::string token = *s.Last().Get("func2");
            for (int n = 1; n <= revisions; n++) {
                if (n == removedBefore) {
                    // The texts so far wait in their files: those go.
                    for (int i = 0; i < 60000 && Spilled() < (size_t)removedBefore - 1; i++) usleep(1000);
                    if (Spilled() < (size_t)removedBefore - 1) {
                        *why = "the texts were not put in files";
                        return false;
                    }
                    RemoveSpilled();
                }
                if (!SendRevision(s, token, file, n, text(n))) {
                    *why = "send failed";
                    return false;
                }
            }
            return true;
        })
        .Release()
        .Expect("release2");
    m.StartAccepting(listenFd);
    RunResult r = Pull({"-u", "--batch=" + std::to_string(revisions)});
    EXPECT_TRUE(m.Wait()) << m.Why();
    EXPECT_FALSE(r.HasMessage("corrupted during transfer")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Librarian checkin")) << r.AllText();
    const std::string archive = replica.root.Path(file.substr(2)) + ",v";
    const std::string log = ShellOutput("rlog '" + archive + "' 2>&1");
    const StrRef dir(replica.root.Dir().c_str());
    LbrStatus status(0, &dir);
    int failed = 0;
    for (int n = 1; n <= revisions; n++) {
        const std::string rev = "1." + std::to_string(n);
        LbrStatusEntry en;
        const bool pending = RevisionPending(status, file, rev, en);
        const bool listed = log.find("revision " + rev + "\n") != std::string::npos;
        if (pending) {
            failed++;
            EXPECT_EQ(en.status, LS_ERROR) << rev;
            EXPECT_FALSE(listed) << rev << log;
            continue;
        }
        EXPECT_TRUE(listed) << rev;
        EXPECT_EQ(text(n), ShellOutput("co -q -p" + rev + " '" + archive + "' 2>&1")) << rev;
    }
    // Those whose files went fail; the last ones, written after, go in.
    EXPECT_GE(failed, removedBefore - 1);
    EXPECT_LE(failed, removedBefore);
}

// The digests of a long run's texts held in files are made side by side
// as those in memory are: a damaged one among them fails only its row.
TEST_F(PullTextsInFilesTest, ALongRunsDamagedTextInAFileFailsOnlyItsRow) {
    const RunCase k = {"a long run in files, three wrong", 300, {7, 150, 300}};
    size_t spilled = 0;
    // The last text is in: the run is checked in once its close comes,
    // every text still in its file now.
    ExpectRunOn(*this, k, "//depot/spilledrun.txt", [&] {
        for (int i = 0; i < 60000 && Spilled() < (size_t)k.revisions - 1; i++) usleep(1000);
        spilled = Spilled();
    });
    EXPECT_GE(spilled, (size_t)k.revisions - 1);
}

// Single transfers: a damaged transfer fails its row, which keeps its
// retry count; a later good one saves it. Content kept as the master
// stores it (a compressed binary) skips the digest check and is held to
// its size instead.
TEST_F(PullModesTest, SingleTransfersCheckDigestOrSize) {
    const std::string good = "good content\n";
    const std::string gz10 = Gzipped("ten bytes!"), gz5 = Gzipped("short");
    struct Case {
        const char *name;
        Row row;
        std::string sent;
        const char *failure;   // null: saved
        int retries;           // the row's count after a failure
        std::string stored;
        const char *func = "dmr-FileFetch";   // what the content comes in
    };
    const std::vector<Case> cases = {
        {"damaged", {"//depot/s.bin", 3, good}, "bad content\n", "corrupted during transfer", 0, "(none)"},
        {"damaged again", {"//depot/s.bin", 3, good}, "worse\n", "corrupted during transfer", 1, "(none)"},
        // Content for a fetch file, which no request opens: not saved.
        {"for a fetch file",
         {"//depot/s.bin", 3, good},
         good,
         "Transfer of librarian file '//depot/s.bin' failed.",
         2,
         "(none)",
         "rpl-FileFetch"},
        {"good", {"//depot/s.bin", 3, good}, good, nullptr, 0, good},
        {"stored form, short",
         {"//depot/z.bin", 0x10003, "", 10, true},
         gz5,
         "5 bytes of content, 10 expected",
         0,
         "(none)"},
        {"stored form, whole", {"//depot/z.bin", 0x10003, "", 10, true}, gz10, nullptr, 0, "ten bytes!"},
    };
    bool scheduled[2] = {false, false};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        bool &once = scheduled[k.row.type == 3 ? 0 : 1];
        if (!once) { ASSERT_NO_FATAL_FAILURE(Schedule({k.row})); }
        once = true;
        ScriptedServer &m = Master();
        m.Expect("rmt-FileFetch", {{"lbrFile", k.row.file}, {"confirm", "dmr-FileFetch"}, {"save", "dmr-FileSave"}})
            .Send(k.func, {{"data", k.sent}})
            .Send("dmr-FileSave", {{"commit", ""}})
            .Release()
            .Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Pull({"-u"});
        EXPECT_TRUE(m.Wait()) << m.Why();
        LbrStatusEntry en;
        const bool pending = Pending(k.row.file, &en);
        if (k.failure) {
            EXPECT_TRUE(r.HasMessage(k.failure)) << r.AllText();
            ASSERT_TRUE(pending);
            EXPECT_EQ(en.status, LS_ERROR);
            EXPECT_EQ(en.retries, k.retries);
            EXPECT_NE(ErrorText(en.lastError).find(k.failure), std::string::npos) << ErrorText(en.lastError);
        } else {
            EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
            EXPECT_FALSE(pending);
        }
        EXPECT_EQ(Stored(k.row.file), k.stored);
    }
}

// -l lists the rows, -l -s sums them up (tagged as variables), -R makes
// every failure eligible again, -d cancels one.
TEST_F(PullModesTest, ReportsRetriesAndCancels) {
    RunResult empty = Pull({"-l", "-s"});
    EXPECT_TRUE(empty.HasMessage("File transfers: 0 active/0 total, bytes: 0 active/0 total.")) << empty.AllText();
    EXPECT_FALSE(empty.HasMessage("Oldest change")) << empty.AllText();
    EXPECT_TRUE(Pull({"-R"}).HasMessage("No file transfer failures have been found."));

    ASSERT_NO_FATAL_FAILURE(Schedule({{"//depot/r1.bin", 3, "a", 100}}, 7));
    ASSERT_NO_FATAL_FAILURE(Schedule({{"//depot/r2.bin", 3, "b", 20}, {"//depot/r3.bin", 3, "c", 5}}, 4));
    // Two failures that used up their retries, and one that has not.
    {
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        for (const char *f : {"//depot/r1.bin", "//depot/r2.bin", "//depot/r3.bin"}) {
            const int tries = std::string(f).find("r3") != std::string::npos ? 1 : 2;
            for (int i = 0; i < tries; i++) {
                LbrStatusEntry en;
                ASSERT_TRUE(Pending(f, &en));
                Error e;
                ASSERT_EQ(status.BecomeOwner(en, &e), 1);
                Error failure;
                failure.Set(ErrorId{ErrorOf(6, 999, E_FAILED, 0, 0), "no luck"});
                status.Do(LS_DONE, en, &failure);
            }
        }
    }
    SetReplica("lbr.retry.max", "1");
    RunResult list = Pull({"-l"});
    for (const char *f : {"//depot/r1.bin 1.1", "//depot/r2.bin 1.1", "//depot/r3.bin 1.1"})
        EXPECT_TRUE(list.HasMessage(f)) << list.AllText();
    RunResult sum = Pull({"-l", "-s"});
    EXPECT_TRUE(sum.HasMessage("File transfers: 0 active/3 total, bytes: 0 active/125 total.")) << sum.AllText();
    EXPECT_TRUE(sum.HasMessage("Oldest change with at least one pending file transfer: 4.")) << sum.AllText();
    RunResult tagged = Pull({"-l", "-s"}, {{"tag", ""}});
    ASSERT_EQ(tagged.records.size(), 1u) << tagged.Describe();
    EXPECT_EQ(tagged.records[0].Value("replicaTransfersTotal"), "3");
    EXPECT_EQ(tagged.records[0].Value("replicaBytesTotal"), "125");
    EXPECT_EQ(tagged.records[0].Value("replicaOldestChange"), "4");

    // A failure still waiting for its next retry is reset too, and a
    // file argument resets only its own row.
    RunResult retried = Pull({"-R", "//depot/r3.bin"});
    EXPECT_TRUE(retried.HasMessage("File content transfer will be retried for 1 file(s).")) << retried.AllText();
    LbrStatusEntry en;
    ASSERT_TRUE(Pending("//depot/r3.bin", &en));
    EXPECT_EQ(en.status, LS_NEW);
    EXPECT_EQ(en.retries, 0);
    ASSERT_TRUE(Pending("//depot/r1.bin", &en));
    EXPECT_EQ(en.status, LS_ERROR);
    retried = Pull({"-R"});
    EXPECT_TRUE(retried.HasMessage("File content transfer will be retried for 2 file(s).")) << retried.AllText();
    ASSERT_TRUE(Pending("//depot/r2.bin", &en));
    EXPECT_EQ(en.status, LS_NEW);
    EXPECT_TRUE(Pull({"-R"}).HasMessage("No file transfer failures have been found."));

    RunResult cancel = Pull({"-d", "-f", "//depot/r2.bin", "-r", "1.1"});
    EXPECT_TRUE(cancel.HasMessage("The file content transfer was cancelled.")) << cancel.AllText();
    EXPECT_FALSE(Pending("//depot/r2.bin", &en));
    cancel = Pull({"-d", "-f", "//depot/r2.bin", "-r", "1.1"});
    EXPECT_TRUE(cancel.HasMessage("File //depot/r2.bin revision 1.1 is not currently scheduled to be transferred."))
        << cancel.AllText();
    EXPECT_EQ(cancel.WorstSeverity(), 3);
}

}   // namespace

namespace {

// A site program takes the transfer list: per file the archive's path as
// the roots name it, then its path under R's root. This one copies each
// from a directory standing for the master's root, and notes each run.
struct TriggerPullTest : PullModesTest {
    ScratchDir masterRoot{"q9mroot"};
    ScratchDir listDir{"q9plist"};
    ScratchDir scripts{"q9pscript"};

    void Configure() override {
        PullModesTest::Configure();
        scripts.Write("copy.sh", "echo run >> '" + scripts.Path("runs") +
                                     "'\n"
                                     "while IFS= read -r src && IFS= read -r dst; do\n"
                                     "  mkdir -p \"$(dirname \"$dst\")\" && cp '" +
                                     masterRoot.Dir() +
                                     "'/\"$src\" \"$dst\" || exit 1\n"
                                     "done < \"$1\"\n");
        SetReplica("pull.trigger.dir", listDir.Path("lists"));
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        DmrTrigger t;
        t.TRname.Set("copier");
        t.TRtrigger = 33;   // pull-archive
        t.TRdfile.Set("pull");
        t.TRaction.Set(("/bin/sh " + scripts.Path("copy.sh") + " %archiveList%").c_str());
        DbLockSet ls(dm.Env());
        DbTable *table = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        table->Put(&t, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The master's stored form of a binary revision.
    void OnMaster(const std::string &file, const std::string &content) {
        const std::string dir = masterRoot.Path(file.substr(2) + ",d");
        ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
        masterRoot.Write(file.substr(2) + ",d/1.1", content);
        ASSERT_EQ(RunShell("gzip -n '" + dir + "/1.1'"), 0);
    }
    int Runs() {
        const std::string r = scripts.Read("runs");
        return (int)std::count(r.begin(), r.end(), '\n');
    }
    std::string Lists() { return ShellOutput("ls -A '" + listDir.Path("lists") + "' 2>/dev/null"); }
};

TEST_F(TriggerPullTest, TriggerCopiesTheListedArchives) {
    struct Case {
        const char *name;
        std::vector<Row> rows;
        std::vector<std::string> onMaster;   // files the master has
        int runs;                            // trigger runs so far
        std::vector<std::string> copied, failed, untouched;
    };
    const std::vector<Case> cases = {
        {"RCS rows only", {{"//depot/r.txt", 0, "text\n"}}, {}, 0, {}, {}, {"//depot/r.txt"}},
        {"binary rows copied, the RCS row left",
         {{"//depot/b1.bin", 3, "one\n"}, {"//depot/b2.bin", 3, "two\n"}},
         {"//depot/b1.bin", "//depot/b2.bin"},
         1,
         {"//depot/b1.bin", "//depot/b2.bin"},
         {},
         {"//depot/r.txt"}},
        {"a file the program could not copy",
         {{"//depot/m.bin", 3, "gone\n"}},
         {},
         2,
         {},
         {"//depot/m.bin"},
         {"//depot/r.txt"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(Schedule(k.rows));
        for (const Row &r : k.rows) {
            if (std::find(k.onMaster.begin(), k.onMaster.end(), r.file) != k.onMaster.end()) {
                ASSERT_NO_FATAL_FAILURE(OnMaster(r.file, r.content));
            }
        }
        RunResult res = Pull({"-u", "--trigger", "--batch=5"});
        EXPECT_EQ(Runs(), k.runs) << res.AllText() << Logs();
        EXPECT_EQ(Lists(), "") << "the transfer file is removed";
        for (const Row &r : k.rows) {
            LbrStatusEntry en;
            const bool pending = Pending(r.file, &en);
            if (std::find(k.copied.begin(), k.copied.end(), r.file) != k.copied.end()) {
                EXPECT_FALSE(pending) << r.file;
                EXPECT_EQ(Stored(r.file), r.content) << r.file;
            } else if (std::find(k.failed.begin(), k.failed.end(), r.file) != k.failed.end()) {
                ASSERT_TRUE(pending) << r.file;
                EXPECT_EQ(en.status, LS_ERROR) << r.file;
                EXPECT_NE(ErrorText(en.lastError).find("Transfer of librarian file '" + r.file + "' failed."),
                          std::string::npos);
            }
        }
        for (const std::string &f : k.untouched) {
            LbrStatusEntry en;
            ASSERT_TRUE(Pending(f, &en)) << f;
            EXPECT_EQ(en.status, LS_NEW) << f;
        }
    }
}

// The program reads the list a path a line: a name from the master's rows
// with line breaks in it, which would hand it a pair copying the master's
// file to a path outside the root, is not listed and fails as a copy not
// made (told in the log); the row beside it is copied.
TEST_F(TriggerPullTest, ANameWithLineBreaksIsNotHandedToTheProgram) {
    const std::string outside = listDir.Path("outside");
    const std::string bad = "//depot/a.bin\n" + outside + "\nz";
    ASSERT_NO_FATAL_FAILURE(OnMaster("//depot/ok.bin", "fine\n"));
    masterRoot.Write("depot/a.bin", "planted\n");
    ASSERT_NO_FATAL_FAILURE(Schedule({{bad, 3, "x\n"}, {"//depot/ok.bin", 3, "fine\n"}}));
    RunResult res = Pull({"-u", "--trigger", "--batch=5"});
    EXPECT_FALSE(Exists(outside)) << "the program was handed a path outside the root";
    EXPECT_EQ(Stored("//depot/ok.bin"), "fine\n") << res.AllText() << Logs();
    LbrStatusEntry en;
    ASSERT_TRUE(Pending(bad, &en));
    EXPECT_EQ(en.status, LS_ERROR);
    EXPECT_NE(ErrorText(en.lastError).find("Transfer of librarian file"), std::string::npos) << ErrorText(en.lastError);
    EXPECT_NE(Logs().find("is not a plain path within its depot"), std::string::npos) << Logs();
    EXPECT_EQ(Lists(), "") << "the transfer file is removed";
}

// A client's looping trigger pull ends at the failure it is told, a program
// that copied nothing: the loop goes on only while no failure is left.
TEST_F(TriggerPullTest, AClientsLoopEndsAtTheProgramsFailure) {
    ASSERT_NO_FATAL_FAILURE(Schedule({{"//depot/m.bin", 3, "gone\n"}}));
    auto c = ToReplica();
    c->SetTimeout(15000);
    RunResult res = c->Run("user-pull", {}, {"-u", "--trigger", "--batch=5", "-i", "1"});
    EXPECT_TRUE(res.Released()) << res.Describe() << Logs();
    EXPECT_EQ(Runs(), 1) << res.AllText() << Logs();
    int failures = 0;
    for (const auto &m : res.messages) failures += m.severity >= 3;
    EXPECT_EQ(failures, 1) << res.AllText();
    LbrStatusEntry en;
    ASSERT_TRUE(Pending("//depot/m.bin", &en));
    EXPECT_EQ(en.status, LS_ERROR);
}

// A looping trigger pull whose batches begin with RCS rows it cannot hand
// over passes them by in its later cycles and reaches the other rows.
struct TriggerLoopTest : TriggerPullTest {
    void Configure() override {
        TriggerPullTest::Configure();
        Schedule({{"//depot/a1.txt", 0, "x\n"}, {"//depot/a2.txt", 0, "y\n"}, {"//depot/z.bin", 3, "last\n"}});
        OnMaster("//depot/z.bin", "last\n");
        SetReplica("startup.1", "pull -u --trigger --batch=2 -i 1");
    }
};

TEST_F(TriggerLoopTest, RcsRowsAreNotHandedOutEveryCycle) {
    bool copied = false;
    for (int i = 0; i < 3000 && !copied; i++) {
        LbrStatusEntry en;
        copied = !Pending("//depot/z.bin", &en) && Stored("//depot/z.bin") == "last\n";
        if (!copied) usleep(10000);
    }
    EXPECT_TRUE(copied) << Logs();
    for (const char *f : {"//depot/a1.txt", "//depot/a2.txt"}) {
        LbrStatusEntry en;
        ASSERT_TRUE(Pending(f, &en)) << f;
        EXPECT_EQ(en.status, LS_NEW) << f << " is left for a plain -u pull";
    }
}

}   // namespace

namespace {

// What a batched request asks: a compressed binary as the master stores
// it (its type with 0x400007), never digest-checked; with "lbr.verify.in"
// 0 no row's digest goes along.
TEST_F(PullModesTest, BatchRequestTypesAndDigests) {
    struct Case {
        const char *name;
        const char *verify;
        Row row;
        const char *type, *digest;
    };
    const std::vector<Case> cases = {
        {"kept as stored", "1", {"//depot/k.bin", 0x10003, "kept\n"}, "4259847", ""},
        {"checked", "1", {"//depot/c.bin", 3, "checked\n"}, "3", nullptr},
        {"verify off", "0", {"//depot/o.bin", 3, "off\n"}, "3", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SetReplica("lbr.verify.in", k.verify);
        ASSERT_NO_FATAL_FAILURE(Schedule({k.row}));
        const std::string digest = k.digest ? k.digest : Md5(k.row.content);
        ScriptedServer &m = Master();
        m.Expect("rmt-FileFetchMulti", {{"lbrFile0", k.row.file}, {"lbrType0", k.type}, {"digest0", digest}})
            .Release()
            .Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Pull({"-u", "--batch=2"});
        EXPECT_TRUE(m.Wait()) << m.Why();
        EXPECT_TRUE(r.HasMessage("Transfer of librarian file '" + k.row.file + "' failed.")) << r.AllText();
        LbrStatusEntry en;
        ASSERT_TRUE(Pending(k.row.file, &en));
        EXPECT_EQ(en.status, LS_ERROR);
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        Error e;
        status.Do(LS_DELETE, en, &e);
    }
}

}   // namespace

namespace {

// A graph depot keeps a fetched file as its raw object, byte for byte; a
// file of a repository's objects is told to the servers replicating from
// this one by a graph archive record. Present with its digest, it is not
// fetched again.
TEST_F(PullModesTest, GraphFilesArriveAsTheirRawObjects) {
    struct Case {
        const char *name;
        std::string file;
        bool noted;
    };
    std::string raw = "PACK";
    for (int i = 0; i < 3000; i++) raw.push_back((char)((i * 37) & 0xff));
    const std::vector<Case> cases = {
        {"objects of a repository", "//graphs/r1.git/objects/pack/pack-1.pack", true},
        {"not of a repository's objects", "//graphs/loose/blob.bin", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(Schedule({Row(k.file, 3, raw)}));
        ScriptedServer &m = Master();
        m.Expect("rmt-FileFetch", {{"lbrFile", k.file}})
            .Send("dmr-FileFetch", {{"data", raw}})
            .Send("dmr-FileSave", {{"commit", ""}})
            .Release()
            .Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Pull({"-u"});
        EXPECT_TRUE(m.Wait()) << m.Why();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        LbrStatusEntry en;
        EXPECT_FALSE(Pending(k.file, &en));
        const std::string path = replica.root.Path(k.file.substr(2));
        EXPECT_TRUE(replica.root.Read(k.file.substr(2)) == raw) << "not the raw object at " << path;
        EXPECT_FALSE(Exists(path + ",d"));
        // The journal is flushed as the command ends, after its release.
        std::string journal;
        bool noted = false;
        for (int i = 0; i < 100 && !noted; i++, usleep(20000)) {
            journal = replica.root.Read("journal");
            noted = journal.find("@pk@ @graphs@ @") != std::string::npos &&
                    journal.find(" 1 @graph-change@ @" + k.file + "@") != std::string::npos;
        }
        EXPECT_EQ(noted, k.noted) << journal.substr(journal.size() > 2000 ? journal.size() - 2000 : 0);

        // Scheduled again, with the digest of what is here: done without
        // the master.
        ASSERT_NO_FATAL_FAILURE(Schedule({Row(k.file, 3, raw)}));
        r = Pull({"-u"});
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        EXPECT_FALSE(Pending(k.file, &en));
    }
}

}   // namespace

namespace {

// Too little free space for the depots or the temporary files: the
// copying modes and -R copy and change nothing but say why (a single
// transfer records it in its row); -l still reports.
TEST_F(PullModesTest, LowDiskSpaceStopsTheCopyingModes) {
    struct Case {
        const char *setting, *filesys;
    } cases[] = {{"filesys.depot.min", "depot"}, {"filesys.TEMP.min", "TEMP"}};
    // A running server takes a changed setting in a while: -R, which has
    // nothing to retry here, tells when.
    auto settle = [&](const char *said) {
        for (int i = 0; i < 300; i++) {
            if (Pull({"-R"}).HasMessage(said)) return true;
            usleep(50000);
        }
        return false;
    };
    // A depot is measured where its archives go (a directory not made
    // yet is not measured).
    ASSERT_EQ(mkdir(replica.root.Path("depot").c_str(), 0700), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.setting);
        const std::string low = std::string("The filesystem '") + k.filesys + "' has only ";
        SetReplica(k.setting, "1000000000000000");
        ASSERT_TRUE(settle(low.c_str())) << Logs();
        ASSERT_NO_FATAL_FAILURE(Schedule({{"//depot/f.bin", 3, "full\n"}}));
        LbrStatusEntry en;
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"-u", "--batch=2"}, {"-u"}}) {
            RunResult r = Pull(args);
            EXPECT_TRUE(r.HasMessage(low)) << args.size() << " " << r.AllText();
        }
        ASSERT_TRUE(Pending("//depot/f.bin", &en));
        EXPECT_EQ(en.status, LS_ERROR);
        EXPECT_NE(ErrorText(en.lastError).find(low), std::string::npos) << ErrorText(en.lastError);
        EXPECT_EQ(Stored("//depot/f.bin"), "(none)");
        RunResult l = Pull({"-l"});
        EXPECT_TRUE(l.HasMessage("//depot/f.bin")) << l.AllText();
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        Error e;
        status.Do(LS_DELETE, en, &e);
        SetReplica(k.setting, "0");
        ASSERT_TRUE(settle("No file transfer failures have been found.")) << Logs();
    }
}

// While a file of 10 MiB or more is copied, the pull's monitor row names
// it; a smaller one leaves the command's own arguments there.
TEST_F(PullModesTest, MonitorNamesABigFileWhileItIsCopied) {
    SetReplica("monitor", "1");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string file;
        size_t size;
        bool named;
    };
    const std::vector<Case> cases = {
        {"single, big", {"-u"}, "//depot/big.bin", 10485760, true},
        {"single, just below", {"-u"}, "//depot/small.bin", 10485759, false},
        {"batch, big", {"-u", "--batch=2"}, "//depot/big2.bin", 10485760, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string content(k.size, 'm');
        ASSERT_NO_FATAL_FAILURE(Schedule({Row(k.file, 3, content, (int64_t)k.size)}));
        std::vector<std::string> shown;
        auto look = [&](ScriptedServer &, std::string *) {
            auto c = ToReplica();
            RunResult r = c->Run("user-monitor", {}, {"show", "-a"});
            for (const std::string &t : r.texts)
                if (t.find(" pull") != std::string::npos) shown.push_back(t);
            if (shown.empty()) shown.push_back("no pull row: " + r.Describe());
            c->End();
            return true;
        };
        ScriptedServer &m = Master();
        if (k.args.size() == 1) {
            m.Expect("rmt-FileFetch", {{"lbrFile", k.file}})
                .Do(look)
                .Send("dmr-FileFetch", {{"data", content}})
                .Send("dmr-FileSave", {{"commit", ""}});
        } else {
            m.Expect("rmt-FileFetchMulti", {{"lbrFile0", k.file}}).Do(look).Do(AnswerBatch({{k.file, content}}));
        }
        m.Release().Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Pull(k.args);
        EXPECT_TRUE(m.Wait()) << m.Why();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown[0].find(" pull " + k.file) != std::string::npos, k.named) << shown[0];
        if (!k.named) { EXPECT_NE(shown[0].find(" pull -u"), std::string::npos) << shown[0]; }
    }
}

}   // namespace

namespace {

// A batch the master could not be asked for fails its rows, saying why:
// none is left active under the pull, which would pass it by for as long
// as it runs.
TEST_F(PullModesTest, ABatchNotAskedForFailsItsRows) {
    ASSERT_NO_FATAL_FAILURE(Schedule({{"//depot/u1.bin", 3, "one"}, {"//depot/u2.bin", 3, "two"}}));
    const int nobody = kit::FreePort();
    RunResult r = Pull({"-u", "--batch=5", "-t", "127.0.0.1:" + std::to_string(nobody)});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    for (const char *f : {"//depot/u1.bin", "//depot/u2.bin"}) {
        LbrStatusEntry en;
        ASSERT_TRUE(Pending(f, &en)) << f;
        EXPECT_EQ(en.status, LS_ERROR) << f;
        EXPECT_FALSE(ErrorText(en.lastError).empty()) << f;
    }
}

// The continuous mode (-u with an interval; here the replica's background
// pull) asks for the rows due in one batched request. A row the master
// leaves out of it, or a batch whose connection breaks (the parameter),
// is neither lost nor left active, nor does it hold up the rest: it
// fails, is taken again alone, and every archive arrives once.
struct ContinuousPullTest : PullModesTest, ::testing::WithParamInterface<bool> {
    void Configure() override {
        PullModesTest::Configure();
        SetReplica("startup.1", "pull -u -i 1");
    }
    bool Drained() {
        for (int i = 0; i < 1500; i++) {
            const StrRef dir(replica.root.Dir().c_str());
            LbrStatus status(0, &dir);
            LbrStatusEntry en;
            Error e;
            if (status.Next(en, &e) == 2 && !e.Test()) return true;
            status.Unlock();
            usleep(20000);
        }
        return false;
    }
    // One file fetched alone on the script's connection, which the pull
    // keeps for its next request.
    static void Single(ScriptedServer &m, const Row &r) {
        m.Expect("rmt-FileFetch", {{"lbrFile", r.file}})
            .Send("dmr-FileFetch", {{"data", r.content}})
            .Send("dmr-FileSave", {{"commit", ""}})
            .Release();
    }
};

TEST_P(ContinuousPullTest, RowsMissedByABatchArriveOnce) {
    const bool breaks = GetParam();
    const std::vector<Row> rows = {
        {"//depot/a.bin", 3, "alpha\n"}, {"//depot/b.bin", 3, "beta\n"}, {"//depot/c.bin", 3, "gamma\n"}};
    ScriptedServer &first = Master();
    first.Expect("rmt-FileFetchMulti",
                 {{"lbrFile0", rows[0].file}, {"lbrFile1", rows[1].file}, {"lbrFile2", rows[2].file}});
    std::vector<const Row *> alone = {&rows[1]};
    if (breaks) {
        alone = {&rows[0], &rows[1], &rows[2]};
        first.Do([](ScriptedServer &m, std::string *) {
            m.Peer().Close();
            return true;
        });
    } else {
        first.Do(AnswerBatch({{rows[0].file, rows[0].content}, {rows[2].file, rows[2].content}})).Release();
    }
    first.StartAccepting(listenFd);
    ASSERT_NO_FATAL_FAILURE(Schedule(rows));
    EXPECT_TRUE(first.Wait()) << first.Why() << Logs();
    // After a failure a new connection: each failed row alone, in the
    // table's order.
    ScriptedServer &second = Master();
    for (const Row *r : alone) Single(second, *r);
    second.StartAccepting(listenFd);
    EXPECT_TRUE(second.Wait()) << second.Why() << Logs();
    ASSERT_TRUE(Drained()) << Logs();
    for (const Row &r : rows) EXPECT_EQ(Stored(r.file), r.content) << r.file;
}

INSTANTIATE_TEST_SUITE_P(Missed, ContinuousPullTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Broken" : "LeftOut"; });

// A full claim of the continuous pull takes more rows while their texts
// are small (at most 32 KiB, size known), up to 2048 in all, into the same
// request: 512 rows first, then the small ones after them in the table's
// order. Rows of a big text, and of unknown size, wait for the next claim.
// The request lists a.txt's revisions newest first (as the master's walk
// down from the head meets them); this master answers in the table's
// order instead, and every revision still reads back with GNU co.
TEST_F(ContinuousPullTest, AFullClaimTakesMoreSmallTextsIntoItsRequest) {
    auto text = [](int r) { return "line\nrevision " + std::to_string(r) + "\nline\n"; };
    std::vector<Row> rows;
    for (int r = 1; r <= 600; r++) {
        rows.emplace_back("//depot/a.txt", 0, text(r), (int64_t)text(r).size());
        rows.back().rev = "1." + std::to_string(r);
    }
    rows.emplace_back("//depot/big.txt", 0, std::string(40000, 'b') + "\n", 40001);
    rows.emplace_back("//depot/u.txt", 0, "unknown size\n");
    // The table's key order: a.txt's revisions as strings (1.1, 1.10,
    // 1.100 ...), then the other two, which the first claim leaves.
    std::vector<const Row *> first(600), second = {&rows[600], &rows[601]};
    for (int i = 0; i < 600; i++) first[(size_t)i] = &rows[(size_t)i];
    std::sort(first.begin(), first.end(), [](const Row *x, const Row *y) { return x->rev < y->rev; });
    std::vector<const Row *> newestFirst(600);
    for (int i = 0; i < 600; i++) newestFirst[(size_t)i] = &rows[(size_t)(599 - i)];
    auto asked = [](const std::vector<const Row *> &in) {
        WireVars v;
        for (size_t i = 0; i < in.size(); i++) {
            v.emplace_back("lbrFile" + std::to_string(i), in[i]->file);
            v.emplace_back("lbrRev" + std::to_string(i), in[i]->rev);
        }
        return v;
    };
    // No row past those named, then each row's text.
    auto answer = [](const std::vector<const Row *> &in) {
        return [in](ScriptedServer &s, std::string *why) {
            if (s.Last().Get("lbrFile" + std::to_string(in.size()))) {
                *why = "more than " + std::to_string(in.size()) + " rows asked for";
                return false;
            }
            const std::string *token = s.Last().Get("func2");
            for (const Row *r : in)
                if (!token ||
                    !s.SendNow("dmr-BatchedFileOpen",
                               {{"func2", *token}, {"lbrFile", r->file}, {"lbrRev", r->rev}, {"lbrType", "0"}}) ||
                    !s.SendNow("dmr-BatchedFileWrite", {{"data", r->content}}) ||
                    !s.SendNow("dmr-BatchedFileClose", {{"commit", ""}})) {
                    *why = "send failed";
                    return false;
                }
            return true;
        };
    };
    ScriptedServer &m = Master();
    m.Expect("rmt-FileFetchMulti", asked(newestFirst)).Do(answer(first)).Release();
    m.Expect("rmt-FileFetchMulti", asked(second)).Do(answer(second)).Release();
    m.StartAccepting(listenFd);
    ASSERT_NO_FATAL_FAILURE(Schedule(rows));
    EXPECT_TRUE(m.Wait()) << m.Why() << Logs();
    ASSERT_TRUE(Drained()) << Logs();
    for (const Row &r : rows) {
        if (r.file == "//depot/a.txt" && r.rev != "1.600" && std::stoi(r.rev.substr(2)) % 37) continue;
        EXPECT_EQ(ShellOutput("co -q -p" + r.rev + " '" + replica.root.Path(r.file.substr(2)) + ",v' 2>&1"), r.content)
            << r.file << "#" << r.rev;
    }
}

// With a transfer service the master may hand the whole archive over for
// the first revision of a claim fetched: the claim's later revisions of
// that archive are then found in it, read again after it was written,
// and asked for no more.
struct XferContinuousPullTest : ContinuousPullTest {
    FakeTransferService service;
    ScriptedServer transferMaster;
    std::vector<Row> rows;
    void Configure() override {
        ContinuousPullTest::Configure();
        SetReplica("rpl", "4");
        for (int k = 1; k <= 3; k++) {
            rows.emplace_back("//depot/many.txt", 0, "text\nof revision " + std::to_string(k) + "\n");
            rows.back().rev = "1." + std::to_string(k);
        }
        service.moved = Archive(rows);
        const int masterPort = StartTransferMaster(transferMaster, service.port, "k");
        service.Start(2);
        SetReplica("net.x3.start", "127.0.0.1:" + std::to_string(masterPort));
        SetReplica("net.x3.cfg", "cfg-text");
    }
    // The RCS archive of the rows' revisions, as the master holds it.
    static std::string Archive(const std::vector<Row> &revs) {
        ScratchDir d("q9rcsx");
        const std::string f = d.Path("t");
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> in;
        Error e;
        for (const Row &r : revs) {
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(r.rev.c_str())));
            held.back()->NoStream();
            held.back()->Open(1, &e);
            held.back()->Write(r.content.data(), (int)r.content.size(), &e);
            held.back()->Close(&e);
            in.push_back(held.back().get());
        }
        LbrRcs::CheckinMany(in, nullptr, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return d.Read("t,v");
    }
};

TEST_F(XferContinuousPullTest, TheClaimsOtherRevisionsAreFoundInTheArchiveMoved) {
    const std::string archive = replica.root.Path("depot/many.txt,v");
    ScriptedServer &m = Master();
    m.Expect("rmt-FileFetch",
             {{"lbrFile", rows[0].file}, {"lbrRev", "1.1"}, {"3rd-xfer", "rpl-xfer3"}, {"file", archive}})
        .Send("rpl-xfer3", {{"token", "tok-1"},
                            {"file", archive},
                            {"ports", "cfg-text"},
                            {"size", std::to_string(service.moved.size())}})
        .Release();
    m.StartAccepting(listenFd);
    ASSERT_NO_FATAL_FAILURE(Schedule(rows));
    EXPECT_TRUE(m.Wait()) << m.Why() << Logs();
    ASSERT_TRUE(Drained()) << Logs();
    EXPECT_EQ(ReadFileBytes(archive), service.moved);
    const std::string log = replica.root.Read("log");
    auto count = [&](const std::string &what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("xfering //depot/many.txt#"), 1) << log;
    EXPECT_EQ(count("xfering //depot/many.txt#1.1 "), 1) << log;
    for (const char *rev : {"1.2", "1.3"})
        EXPECT_EQ(count(std::string("found //depot/many.txt#") + rev + " "), 1) << log;
    // Read once the archive was there, for the revisions of the claim.
    EXPECT_EQ(count("read 3 revisions of //depot/many.txt in one walk"), 1) << log;
    EXPECT_TRUE(transferMaster.Wait()) << transferMaster.Why();
    // The pull keeps its connection to the service, which would wait on it.
    replicaProc.KillWithWorkers();
}

}   // namespace
