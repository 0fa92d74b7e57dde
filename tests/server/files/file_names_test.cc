// File names that would leave their directory or forge output lines,
// through the real q9d: add and populate refuse them and write nothing;
// a revision that holds one anyway (replayed from a crafted journal)
// reaches no path outside any workspace, and q9d -xv reports it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/dbrecord.h"
#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "db/table.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

int ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) ? -1 : (int)(st.st_mode & 07777);
}

struct FileNames : ReportServer {
    // Every row of every table, as text.
    std::string Tables() {
        std::string out;
        WithDm([&](Dm &dm) {
            DbEnv *env = dm.Env();
            for (int t = 0; t < env->Count(); ++t) {
                DbLockSet ls(env);
                DbTable *tab = ls.GetDb(t, DbLockSet::READ);
                Error e;
                if (!tab || !tab->IsOpen() || !ls.Lock(&e)) continue;
                const DbRecord &layout = *tab->Layout();
                void *row = layout.NewRecord();
                DbCursor cur(tab);
                cur.Position(nullptr);
                StrBuf v;
                while (cur.Next(row, &e)) {
                    out += S(tab->Name());
                    for (int i = 0; i < layout.Count(); ++i) {
                        layout.FieldText(row, i, v);
                        out += "|" + S(v);
                    }
                    out += "\n";
                }
                layout.FreeRecord(row);
            }
        });
        return out;
    }
    void Submit(const std::string &file, const std::string &text) {
        ws.Write(file, text);
        Ok(c.Run("user-add", {}, {file}));
        RunResult r = c.Run("user-submit", {}, {"-d", "files"});
        ASSERT_NE(r.AllText().find("submitted."), std::string::npos) << r.AllText();
    }
};

const std::string LongName(1100, 'x');

struct BadName {
    const char *what;
    std::string name;     // after "//depot/"
    const char *reason;   // the check's message up to its quoted name
};

const BadName BadNames[] = {
    {"dot", ".", "Relative paths (., ..) not allowed in '"},
    {"dot dot", "..", "Relative paths (., ..) not allowed in '"},
    {"a/./b", "a/./b", "Relative paths (., ..) not allowed in '"},
    {"a/../b", "a/../b", "Relative paths (., ..) not allowed in '"},
    {"trailing /.", "a/.", "Relative paths (., ..) not allowed in '"},
    {"four levels up", "../../../../x", "Relative paths (., ..) not allowed in '"},
    {"newline", "a\nb", "Non-printable characters not allowed in '"},
    {"tab", "a\tb", "Non-printable characters not allowed in '"},
    {"DEL",
     "a\x7f"
     "b",
     "Non-printable characters not allowed in '"},
    {"\\x01", "\x01", "Non-printable characters not allowed in '"},
    {"over-long", LongName, "Identifiers too long.  Must not be longer than 1024 bytes of UTF-8."},
};

// Through add (as a depot path) and populate (as the target), every bad
// name is refused with the name check's message and no table changes.
TEST_F(FileNames, AddAndPopulateRefuseTheNameAndWriteNothing) {
    Submit("a.txt", "alpha\n");
    const std::string before = Tables();
    for (const BadName &b : BadNames) {
        const std::string target = "//depot/" + b.name;
        RunResult add = c.Run("user-add", {}, {target});
        ASSERT_TRUE(add.Released()) << b.what << ": " << add.Describe();
        EXPECT_TRUE(add.HasMessage(b.reason)) << b.what << ": " << add.AllText();
        EXPECT_FALSE(add.HasMessage("opened for add")) << b.what << ": " << add.AllText();

        RunResult pop = c.Run("user-populate", {}, {"//depot/a.txt", target});
        ASSERT_TRUE(pop.Released()) << b.what << ": " << pop.Describe();
        EXPECT_TRUE(pop.HasMessage(b.reason)) << b.what << ": " << pop.AllText();
        EXPECT_FALSE(pop.HasMessage("files branched")) << b.what << ": " << pop.AllText();
    }
    // The reported names are the ones given.
    RunResult pop = c.Run("user-populate", {}, {"//depot/a.txt", "//depot/../../../../x"});
    EXPECT_TRUE(pop.HasMessage("Relative paths (., ..) not allowed in '//depot/../../../../x'.")) << pop.AllText();
    EXPECT_EQ(Tables(), before);
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

// A wildcard add offers the files the client finds; those whose names
// hold control characters are refused one by one, the others opened.
TEST_F(FileNames, WildcardAddRefusesFoundFilesWithControlCharacters) {
    const char *bad[] = {"n\nl.txt", "t\tb.txt", "d\x7f.txt", "\x01.txt"};
    for (const char *name : bad) ws.Write(name, "x\n");
    ws.Write("good.txt", "x\n");
    // The client's walk finds them all.
    c.SetHandler("client-ReconcileAdd", [&](TestClient &cl, const WireMsg &m) {
        WireVars v = {{"func2", Val(m, "func2")}};
        int i = 0;
        for (const char *name : bad) v.emplace_back("file" + std::to_string(i++), ws.Path(name));
        v.emplace_back("file" + std::to_string(i), ws.Path("good.txt"));
        return cl.Send(Val(m, "confirm"), v);
    });
    RunResult r = c.Run("user-add", {}, {"..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int refused = 0;
    for (const kit::ClientMessage &m : r.messages)
        if (m.Text().find("Non-printable characters not allowed in '") != std::string::npos) refused++;
    EXPECT_EQ(refused, 4) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/good.txt#1 - opened for add")) << r.AllText();
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(S(opened[0].WOdfile), "//depot/good.txt");
}

// A root whose tables hold a revision named "//depot/../../x.txt", put
// there by replaying a crafted journal: a second workspace two levels
// below a directory with a file of that name syncs, opens for edit and
// delete, removes its files and reverts; nothing outside it is written,
// deleted or changed, each command reports the file, and -xv names the
// revision.
struct StoredBadName : FileNames {
    ScratchDir outer{"q9outer"};
    TestClient other;
    std::string ws2, victim;

    void SetUp() override {
        FileNames::SetUp();
        if (HasFatalFailure()) return;
        ws2 = outer.Path("a/b/ws2");
        victim = outer.Path("a/x.txt");
        RunShell("mkdir -p '" + ws2 + "'");
        Submit("a.txt", "alpha\n");
        ASSERT_TRUE(Spawn(other));
        // No confinement of its own: only the server keeps it inside.
        other.SetWorkspace(ws2, false);
        other.SetVar("client", "ws2");
        other.QueueForm("Client: ws2\nRoot: " + ws2 + "\nView:\n\t//depot/... //ws2/...\n");
        ASSERT_TRUE(other.Run("user-client", {}, {"-i"}).HasMessage("Client ws2 saved."));
    }
    // Rows as "pv" records in a journal file replayed by q9d -jr.
    void Replay(const std::vector<std::pair<int, const void *>> &rows) {
        const std::string file = root.Path("crafted.jnl");
        unlink(file.c_str());
        WithDm([&](Dm &dm) {
            DbJournalFile out(DbJournalFile::Append);
            StrBuf name(file.c_str());
            out.SetName(name);
            Error e;
            out.Open(1, &e);
            for (const auto &r : rows) {
                DbLockSet ls(dm.Env());
                DbTable *t = ls.GetDb(r.first, DbLockSet::READ);
                out.WriteRecord(t->Name(), *t->Layout(), JNL_PV, r.second, &e);
            }
            out.Close(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        std::string log;
        ASSERT_EQ(RunShell("TZ=UTC '" Q9_BINARY_DIR "/q9d' -r '" + root.Dir() + "' -jr '" + file + "' 2>&1", &log), 0)
            << log;
    }
    // The revision of a.txt under the bad name, sharing its archive: in
    // the revision table, its head indexes and its change index.
    void PlantRevision() {
        std::vector<std::pair<int, DmrRev>> revs;
        for (int t : {TBL_REV, TBL_REVDX, TBL_REVHX})
            for (DmrRev &r : Rows<DmrRev>(t))
                if (S(r.REdfile) == "//depot/a.txt") {
                    r.REdfile.Set("//depot/../../x.txt");
                    revs.push_back({t, r});
                }
        std::vector<DmrRevCx> cx;
        for (DmrRevCx &x : Rows<DmrRevCx>(TBL_REVCX))
            if (S(x.RXdfile) == "//depot/a.txt") {
                x.RXdfile.Set("//depot/../../x.txt");
                cx.push_back(x);
            }
        ASSERT_EQ(revs.size(), 2u);
        ASSERT_EQ(cx.size(), 1u);
        std::vector<std::pair<int, const void *>> rows;
        for (const auto &r : revs) rows.push_back({r.first, &r.second});
        rows.push_back({TBL_REVCX, &cx[0]});
        Replay(rows);
    }
    // Every path under the outer directory but the workspace's.
    std::string Outside() {
        return ShellOutput("cd '" + outer.Dir() + "' && find . -path ./a/b/ws2 -prune -o -print | sort");
    }
    void NoTouchOutside(const RunResult &r, const std::string &listing, const std::string &what) {
        ASSERT_TRUE(r.Released()) << what << ": " << r.Describe();
        EXPECT_TRUE(r.HasMessage("is not under client's root '" + ws2 + "'.")) << what << ": " << r.AllText();
        EXPECT_TRUE(r.clientErrors.empty()) << what << ": " << r.Describe();
        EXPECT_EQ(Outside(), listing) << what;
    }
};

TEST_F(StoredBadName, NothingLeavesTheWorkspaceAndCheckNamesIt) {
    std::string xv;
    EXPECT_EQ(RunShell("'" Q9_BINARY_DIR "/q9d' -r '" + root.Dir() + "' -xv 2>&1", &xv), 0) << xv;
    PlantRevision();

    const std::string empty = Outside();
    RunResult sync = other.Run("user-sync");
    NoTouchOutside(sync, empty, "sync");
    EXPECT_TRUE(sync.HasMessage("//depot/a.txt#1 - added as " + ws2 + "/a.txt")) << sync.AllText();
    EXPECT_EQ(ShellOutput("cat '" + ws2 + "/a.txt'"), "alpha\n");
    for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE)) EXPECT_NE(S(h.HAdfile), "//depot/../../x.txt");

    // A have row of the name as an older server would have written it, and
    // a file where it points.
    DmrHave have = kit::HaveRow("//ws2/../../x.txt", "//depot/../../x.txt", 1);
    Replay({{TBL_HAVE, &have}});
    WriteFileBytes(victim, "victim\n");
    chmod(victim.c_str(), 0444);
    const std::string listing = Outside();

    struct Step {
        const char *func, *arg;
        bool reported;    // the file is named in an error
        bool openFirst;   // the name opened for edit as a.txt was
    } steps[] = {
        {"user-edit", "//depot/...", true, false},   {"user-revert", "//depot/...", false, false},
        {"user-delete", "//depot/...", true, false}, {"user-revert", "//depot/...", false, false},
        {"user-sync", "//depot/...#0", true, false}, {"user-revert", "//depot/...", true, true},
    };
    DmrWorking edited;
    for (const Step &s : steps) {
        if (s.openFirst) {
            DmrWorking w = edited;
            w.WOcfile.Set("//ws2/../../x.txt");
            w.WOdfile.Set("//depot/../../x.txt");
            DmrLocks l;
            l.LOdfile.Set(w.WOdfile);
            l.LOclient.Set(w.WOclient);
            l.LOuser.Set(w.WOuser);
            l.LOaction = w.WOaction;
            l.LOchange = w.WOchange;
            Replay({{TBL_WORKING, &w}, {TBL_LOCKS, &l}});
        }
        RunResult r = other.Run(s.func, {}, {s.arg});
        const std::string what = std::string(s.func) + " " + s.arg;
        if (s.reported) {
            NoTouchOutside(r, listing, what);
        } else {
            ASSERT_TRUE(r.Released()) << what << ": " << r.Describe();
            EXPECT_EQ(Outside(), listing) << what;
        }
        EXPECT_EQ(ShellOutput("cat '" + victim + "'"), "victim\n") << what;
        EXPECT_EQ(ModeOf(victim), 0444) << what;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) {
            if (S(w.WOdfile) == "//depot/a.txt" && w.WOaction == 1) edited = w;
            if (!s.openFirst) { EXPECT_NE(S(w.WOdfile), "//depot/../../x.txt") << what; }
        }
    }
    ASSERT_EQ(S(edited.WOclient), "ws2");

    EXPECT_NE(RunShell("'" Q9_BINARY_DIR "/q9d' -r '" + root.Dir() + "' -xv 2>&1", &xv), 0) << xv;
    EXPECT_NE(xv.find("db.rev //depot/../../x.txt#1 - Relative paths (., ..) not allowed in '//depot/../../x.txt'."),
              std::string::npos)
        << xv;
    EXPECT_NE(xv.find("stored revisions have file names that commands refuse."), std::string::npos) << xv;
}

}   // namespace
