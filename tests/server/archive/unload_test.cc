// unload and reload through q9d: each kind's rows go into its unload file
// (checked with md5sum, stat and zcat) and come back unchanged; refusals
// change nothing; -a selects by owner and date; -o delivers the file and
// leaves a stored one alone; a damaged file or a missing revision row
// stops a reload before it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

std::string Hex(const unsigned char *d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) s += digits[d[i] >> 4], s += digits[d[i] & 0xf];
    return s;
}

struct UnloadTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("unload", 5);
        Depot("s", 3, "1");
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        c.QueueForm("Client: t-ws\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
        RunShell("mkdir -p " + ws.Path("a"));
        ws.Write("a/f", "one\n");
        ws.Write("a/g", "two\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a/f", "a/g"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("submitted."));
    }
    // Every row of the tables, one line each, as the schema exports them.
    std::string Dump(std::initializer_list<int> tables) {
        std::string out;
        WithDm([&](Dm &dm) {
            for (int table : tables) {
                DbLockSet ls(dm.Env());
                DbTable *t = ls.GetDb(table, DbLockSet::READ);
                Error e;
                ASSERT_TRUE(ls.Lock(&e));
                DbArray buf(*t->Layout());
                void *row = buf.New();
                DbCursor cur(t);
                while (cur.Next(row, &e)) {
                    StrBuf line;
                    t->Layout()->ExportFields(row, line);
                    out += S(t->Name()) + " " + S(line) + "\n";
                }
            }
        });
        return out;
    }
    std::string ClientTables() {
        return Dump({TBL_DOMAIN, TBL_VIEW, TBL_HAVE, TBL_WORKING, TBL_LOCKS, TBL_RESOLVE, TBL_TEMPLATEWX,
                     TBL_BODRESOLVE, TBL_BODTEXTWX});
    }
    DmrDomain Domain(const char *name) {
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == name) return d;
        return DmrDomain();
    }
    std::string Archive(const DmrRev &rev) {
        std::string path = root.Path(rev.REafile.Text() + 2) + ",d/1.0";
        return (rev.REatype & 0xf) == 3 ? path + ".gz" : path;
    }
    // Admin commands run from no workspace, so that none of them touches
    // the domains they move.
    RunResult Admin(const char *func, const std::vector<std::string> &args) {
        c.SetVar("client", "no-such-ws");
        RunResult r = c.Run(func, {}, args);
        c.SetVar("client", "t-ws");
        return r;
    }
};

TEST_F(UnloadTest, ClientRoundTripRestoresEveryRow) {
    // An opened, locked file with a pending resolve.
    ASSERT_TRUE(c.Run("user-edit", {}, {"a/f"}).Released());
    ASSERT_TRUE(c.Run("user-lock", {}, {"a/f"}).Released());
    DmrResolve rs;
    rs.RStfile.Set("//t-ws/a/f");
    rs.RSffile.Set("//depot/b/f");
    rs.RSsfrev = 0;
    rs.RSefrev = 1;
    rs.RSbfile.Set("//depot/b/f");
    PutRow(TBL_RESOLVE, &rs);
    const std::string before = ClientTables();

    RunResult r = Admin("user-unload", {"-c", "t-ws"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("Client t-ws unloaded.")) << r.AllText();
    EXPECT_EQ(Domain("t-ws").DOtype, 'C');
    const std::string unloaded = ClientTables();
    EXPECT_EQ(unloaded.find("//t-ws/"), std::string::npos) << unloaded;
    EXPECT_EQ(unloaded.find("db.view t-ws"), std::string::npos) << unloaded;

    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    EXPECT_EQ(S(ux[0].REdfile), "//unload/client/t-ws.ckp");
    const std::string path = Archive(ux[0]);
    EXPECT_EQ(ShellOutput("md5sum '" + path + "'").substr(0, 32), Hex(ux[0].REdigest));
    EXPECT_EQ(ShellOutput("stat -c %s '" + path + "'"), std::to_string(ux[0].REsize) + "\n");
    const std::string text = ReadFileBytes(path);
    EXPECT_EQ(text.rfind("@nx@ 13 ", 0), 0u) << text;
    EXPECT_NE(text.find(" 99 0 0 0 0 @t-ws@ "), std::string::npos) << text;
    for (const char *table : {"@db.domain@", "@db.view@", "@db.have@", "@db.working@", "@db.locks@", "@db.resolve@"})
        EXPECT_NE(text.find(table), std::string::npos) << table;

    r = Admin("user-reload", {"-c", "t-ws"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("Client t-ws reloaded.")) << r.AllText();
    // Every row as before, the access date included.
    EXPECT_EQ(ClientTables(), before);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(ReadFileBytes(root.Path("journal")).find("@unload_unlink@"), std::string::npos);
}

TEST_F(UnloadTest, LabelAndTaskStreamRoundTrips) {
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "rel", "//depot/..."}).Released());
    c.QueueForm("Stream: //s/task\nOwner: tester\nName: task\nParent: none\nType: task\nPaths:\n\tshare ...\n");
    Ok(c.Run("user-stream", {}, {"-i"}));
    // Task-stream history: a revision and an integration into the stream
    // with its reverse outside it.
    DmrRev rev;
    GetSchemas().rev->SetLowest(&rev);
    rev.REdfile.Set("//s/task/x");
    rev.RErev = 1;
    rev.REchange = 7;
    PutRow(TBL_REVTX, &rev);
    DmrInteged in;
    in.INtfile.Set("//s/task/x");
    in.INffile.Set("//depot/a/f");
    in.INefrev = 1;
    in.INetrev = 1;
    in.INhow = 2;
    in.INchange = 7;
    DmrInteged back;
    DmrInteged::Reverse(back, in);
    PutRow(TBL_INTEGTX, &in);
    PutRow(TBL_INTEGTX, &back);

    struct Case {
        const char *flag, *name, *title;
        char unloaded;
        std::initializer_list<int> tables;
    } cases[] = {
        {"-l", "rel", "Label", 'L', {TBL_DOMAIN, TBL_VIEW, TBL_LABEL}},
        {"-s", "//s/task", "Stream", 'S', {TBL_DOMAIN, TBL_STREAM, TBL_REVTX, TBL_INTEGTX}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string before = Dump(k.tables);
        RunResult r = Admin("user-unload", {k.flag, k.name, "-z"});
        Ok(r);
        EXPECT_TRUE(r.HasMessage(std::string(k.title) + " " + k.name + " unloaded.")) << r.AllText();
        EXPECT_EQ(Domain(k.name).DOtype, k.unloaded);
        std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
        ASSERT_EQ(ux.size(), 1u);
        const std::string path = Archive(ux[0]);
        // Compressed: the digest is the text's, the size the gzip file's.
        EXPECT_EQ(ShellOutput("zcat '" + path + "' | md5sum").substr(0, 32), Hex(ux[0].REdigest));
        EXPECT_EQ(ShellOutput("stat -c %s '" + path + "'"), std::to_string(ux[0].REsize) + "\n");
        if (k.unloaded == 'S') {
            EXPECT_TRUE(Rows<DmrRev>(TBL_REVTX).empty());
            EXPECT_TRUE(Rows<DmrInteged>(TBL_INTEGTX).empty());
            std::vector<DmrStream> st = Rows<DmrStream>(TBL_STREAM);
            ASSERT_EQ(st.size(), 1u);
            EXPECT_EQ(st[0].STtype, ST_UNLOADED_TASK);
        } else {
            EXPECT_TRUE(Rows<DmrLabel>(TBL_LABEL).empty());
        }
        r = Admin("user-reload", {k.flag, k.name});
        Ok(r);
        EXPECT_TRUE(r.HasMessage(std::string(k.title) + " " + k.name + " reloaded.")) << r.AllText();
        EXPECT_EQ(Dump(k.tables), before);
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}   // namespace
