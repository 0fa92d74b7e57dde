// istat and interchanges -S through q9d: streams of each type and flow in
// a stream depot, populated from real submits; the answers of both
// directions in one record, the status written back and read again with
// -s, answers from the cache until the parent takes a change, clearing,
// and a stream record that another command changes while the status is
// computed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

enum { TO = 0x4, FROM = 0x8, ANY = 0x10 };

struct IstatTest : FormServer {
    ScratchDir ws{"q9istat"}, mws{"q9istat-main"}, dws{"q9istat-dev"};

    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
        Stream("//s/main", "none", ST_MAINLINE, TO | FROM);
        Stream("//s/dev", "//s/main", ST_DEVELOPMENT, TO | FROM);
        Stream("//s/rel", "//s/main", ST_RELEASE, TO | FROM);
        Stream("//s/virt", "//s/main", ST_VIRTUAL, TO | FROM);
        Stream("//s/down", "//s/main", ST_DEVELOPMENT, FROM);   // notoparent
        Stream("//s/any", "//s/main", ST_DEVELOPMENT, ANY);     // mergeany
        StreamClient("m-ws", "//s/main", mws);
        StreamClient("d-ws", "//s/dev", dws);
    }
    void StreamClient(const char *name, const char *stream, ScratchDir &dir) {
        WithDm([&](Dm &dm) {
            DmrDomain d = kit::WorkspaceRow(name, {.owner = "tester", .root = dir.Dir(), .stream = stream});
            Error e;
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    void Stream(const char *name, const char *parent, int type, int options) {
        WithDm([&](Dm &dm) {
            DmrStream s;
            s.STstream.Set(name);
            s.STparent.Set(parent);
            s.STtype = type;
            Error e;
            dm.PutStream(s, true, &e);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 's';
            d.DOowner.Set("tester");
            d.DOoptions = options;
            dm.PutDomain(d, 1, &e);
            DbArray rows(*GetSchemas().template_);
            DmrTemplate t;
            t.TVpath = SPT_SHARE;
            t.TVvfile.Set("...");
            rows.New(&t);
            dm.PutStreamTemplate(StrRef(name), 1, StrRef(parent), type, rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/... //t-ws/depot/...\n\t//s/... //t-ws/s/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
        ShellOutput("mkdir -p " + ws.Path("depot/main"));
        ws.Write("depot/main/a", "a1\n");
        ws.Write("depot/main/b", "b1\n");
        Ok(c.Run("user-add", {}, {"depot/main/a", "depot/main/b"}));
        Submit();                                                               // 1
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//s/main/..."}));   // 2
        for (const char *s : {"//s/dev", "//s/rel", "//s/down", "//s/any"}) Ok(c.Run("user-populate", {}, {"-S", s}));
        c.Run("user-sync");
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Submit() {
        RunResult r = c.Run("user-submit", {}, {"-d", "change"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    // Edits a file of a stream in that stream's workspace and submits.
    void EditIn(const char *client, ScratchDir &dir, const char *file) {
        c.SetVar("client", client);
        c.SetWorkspace(dir.Dir());
        c.Run("user-sync");
        Ok(c.Run("user-edit", {}, {file}));
        ShellOutput(std::string("chmod u+w ") + dir.Path(file));
        dir.Write(file, std::string(client) + " edit\n");
        Submit();
        c.SetVar("client", "t-ws");
        c.SetWorkspace(ws.Dir());
    }
    void EditMain() { EditIn("m-ws", mws, "a"); }
    static std::string Fmt(int change) { return change ? std::to_string(change) : "default"; }
    kit::TaggedRecord Istat(const std::vector<std::string> &args) {
        RunResult r = c.Run("user-istat", {{"tag", ""}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.records.size(), 1u) << r.Describe();
        return r.records.empty() ? kit::TaggedRecord() : r.records[0];
    }
    // "name=value ..." of the variables asked for; "-" for an absent one.
    static std::string Vals(const kit::TaggedRecord &t, const std::vector<const char *> &names) {
        std::string out;
        for (const char *n : names) {
            const std::string *v = t.Get(n);
            out += std::string(out.empty() ? "" : " ") + n + "=" + (v ? *v : "-");
        }
        return out;
    }
    DmrStream Row(const char *name) {
        for (const DmrStream &s : Rows<DmrStream>(TBL_STREAM))
            if (S(s.STstream) == name) return s;
        return DmrStream();
    }
};

TEST_F(IstatTest, BothDirectionsOfEachKindOfStream) {
    struct Case {
        const char *stream;
        std::string want;
    } cases[] = {
        {"//s/dev",
         "type=development parentType=mainline firmerThanParent=false changeFlowsToParent=true "
         "changeFlowsFromParent=true integToParent=false integToParentHow=copy toResult=query "
         "integFromParent=false integFromParentHow=merge fromResult=query"},
        {"//s/rel",
         "type=release parentType=mainline firmerThanParent=true changeFlowsToParent=true "
         "changeFlowsFromParent=true integToParent=false integToParentHow=merge toResult=query "
         "integFromParent=false integFromParentHow=copy fromResult=query"},
        {"//s/down",
         "type=development parentType=mainline firmerThanParent=false changeFlowsToParent=false "
         "changeFlowsFromParent=true integToParent=false integToParentHow=none toResult=- "
         "integFromParent=false integFromParentHow=merge fromResult=query"},
        {"//s/any",
         "type=development parentType=mainline firmerThanParent=false changeFlowsToParent=false "
         "changeFlowsFromParent=false integToParent=false integToParentHow=copy toResult=query "
         "integFromParent=false integFromParentHow=merge fromResult=query"},
        {"//s/virt",
         "type=virtual parentType=mainline firmerThanParent=n/a changeFlowsToParent=true "
         "changeFlowsFromParent=true integToParent=false integToParentHow=merge toResult=query "
         "integFromParent=false integFromParentHow=merge fromResult=query"},
        {"//s/main",
         "type=mainline parentType=- firmerThanParent=n/a changeFlowsToParent=true "
         "changeFlowsFromParent=true integToParent=false integToParentHow=none toResult=- "
         "integFromParent=false integFromParentHow=none fromResult=-"},
    };
    for (const Case &k : cases) {
        kit::TaggedRecord t = Istat({"-a", k.stream});
        EXPECT_EQ(Vals(t, {"type", "parentType", "firmerThanParent", "changeFlowsToParent", "changeFlowsFromParent",
                           "integToParent", "integToParentHow", "toResult", "integFromParent", "integFromParentHow",
                           "fromResult"}),
                  k.want)
            << k.stream;
        EXPECT_EQ(t.Value("stream"), k.stream);
    }
    RunResult usage = c.Run("user-istat", {}, {"-a"});
    EXPECT_TRUE(usage.HasMessage("Usage: istat [ -a -c -C -r -s ] stream")) << usage.Describe();
    RunResult missing = c.Run("user-istat", {}, {"//s/nosuch"});
    EXPECT_TRUE(missing.HasMessage("//s/nosuch")) << missing.Describe();
}

TEST_F(IstatTest, TheStoredStatusIsReadAgainAndAnswersUntilTheParentChanges) {
    kit::TaggedRecord first = Istat({"-a", "//s/dev"});
    EXPECT_EQ(Vals(first, {"toResult", "fromResult"}), "toResult=query fromResult=query");
    const DmrStream stored = Row("//s/dev");
    EXPECT_EQ(stored.STstatus, STS_COPY_NONE | STS_MERGE_NONE);
    EXPECT_NE(stored.SThash, 0);
    EXPECT_EQ(stored.STcopychg, Row("//s/main").STchange);

    kit::TaggedRecord status = Istat({"-s", "//s/dev"});
    EXPECT_EQ(Vals(status, {"status", "copyParent", "mergeParent", "branchHash"}),
              "status=10 copyParent=" + Fmt(stored.STcopychg) + " mergeParent=" + Fmt(stored.STmergechg) +
                  " branchHash=" + std::to_string((uint32_t)stored.SThash));
    EXPECT_EQ(status.Get("integToParent"), nullptr);

    kit::TaggedRecord again = Istat({"-a", "//s/dev"});
    EXPECT_EQ(Vals(again, {"integToParent", "toResult", "integFromParent", "fromResult"}),
              "integToParent=false toResult=cache integFromParent=false fromResult=cache");
    const DmrStream same = Row("//s/dev");
    EXPECT_EQ(same.STstatus, stored.STstatus);
    EXPECT_EQ(same.STcopychg, stored.STcopychg);
    EXPECT_EQ(same.SThash, stored.SThash);

    // The parent takes a change: the merge is asked again and is needed.
    EditMain();
    kit::TaggedRecord merge = Istat({"-r", "//s/dev"});
    EXPECT_EQ(Vals(merge, {"integToParent", "integFromParent", "fromResult"}),
              "integToParent=- integFromParent=true fromResult=query");
    EXPECT_EQ(Row("//s/dev").STstatus & (STS_MERGE_NEEDED | STS_MERGE_NONE), STS_MERGE_NEEDED);
    EXPECT_EQ(Vals(Istat({"-r", "//s/dev"}), {"integFromParent", "fromResult"}),
              "integFromParent=true fromResult=cache");

    // -C clears the status and the high value before -s reads them.
    EXPECT_EQ(Vals(Istat({"-C", "-s", "//s/dev"}), {"status", "mergeHighVal"}), "status=0 mergeHighVal=default");
}

TEST_F(IstatTest, NoMergeNeededRaisesTheHighValue) {
    Istat({"-r", "//s/rel"});   // rel from main is a copy: no high value
    EXPECT_EQ(Row("//s/rel").SThighchg, 0);
    kit::TaggedRecord t = Istat({"-r", "//s/dev"});
    EXPECT_EQ(t.Value("integFromParent"), "false");
    const DmrStream dev = Row("//s/dev");
    EXPECT_GT(dev.SThighchg, 0);
    EXPECT_EQ(Istat({"-s", "//s/dev"}).Value("mergeHighVal"), std::to_string(dev.SThighchg));
}

// "istat.mimic.ichanges" splits the merge query's ranges as interchanges
// does: a split range still owes what it brings, and nothing otherwise.
TEST_F(IstatTest, MergeRangesSplitAsInterchangesGiveTheSameAnswer) {
    auto fromParent = [&] {
        kit::TestClient other;   // a new server process reads the setting
        EXPECT_TRUE(Spawn(other));
        RunResult r = other.Run("user-istat", {{"tag", ""}}, {"-r", "//s/dev"});
        EXPECT_EQ(r.records.size(), 1u) << r.Describe();
        return r.records.empty() ? std::string() : r.records[0].Value("integFromParent");
    };
    for (const char *mimic : {"1", "0"}) {
        SCOPED_TRACE(mimic);
        RunResult set = c.Run("user-configure", {}, {"set", std::string("istat.mimic.ichanges=") + mimic});
        ASSERT_LT(set.WorstSeverity(), 3) << set.Describe();
        EXPECT_EQ(fromParent(), *mimic == '1' ? "false" : "true");
        if (*mimic == '1') {
            EditMain();   // main owes dev its change
            EXPECT_EQ(fromParent(), "true");
        }
    }
}

// The status is computed, then a second connection submits to the stream
// before it is stored: the newer record stays as the submit left it.
TEST_F(IstatTest, AStreamChangedMeanwhileIsLeftAlone) {
    const std::string hold = root.Path("istat-hold");
    kit::TestClient held;
    ASSERT_TRUE(held.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir(), "Q9_ISTAT_HOLD=" + hold},
                                 root.Path("stderr")));
    held.SetVar("client", "t-ws");
    RunResult r;
    std::thread run([&] { r = held.Run("user-istat", {{"tag", ""}}, {"//s/dev"}); });
    for (int i = 0; i < 6000 && access((hold + ".held").c_str(), F_OK) != 0; i++) usleep(10000);
    ASSERT_EQ(access((hold + ".held").c_str(), F_OK), 0);

    EditIn("d-ws", dws, "b");
    const DmrStream submitted = Row("//s/dev");
    WriteFileBytes(hold, "go\n");
    run.join();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.records.size(), 1u) << r.Describe();
    const DmrStream after = Row("//s/dev");
    EXPECT_EQ(after.STchange, submitted.STchange);
    EXPECT_EQ(after.STstatus, submitted.STstatus);
    EXPECT_EQ(after.SThash, submitted.SThash);
    // Without the other command, the same istat stores its answer.
    Istat({"//s/dev"});
    EXPECT_EQ(Row("//s/dev").STstatus & (STS_COPY_NEEDED | STS_COPY_NONE), STS_COPY_NEEDED);
}

TEST_F(IstatTest, InterchangesOfAStreamFollowItsFlowAndTheCache) {
    EditMain();   // main owes dev its change
    const std::string mainChange = std::to_string(Row("//s/main").STchange);
    RunResult down = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/dev", "-r"});
    ASSERT_TRUE(down.Released()) << down.Describe();
    ASSERT_EQ(down.records.size(), 1u) << down.Describe();
    EXPECT_EQ(down.records[0].Value("change"), mainChange);
    // Up, a copy would put dev's a back over main's edit: the change that
    // made dev's a is what it carries.
    RunResult up = c.Run("user-interchanges", {{"tag", ""}, {"f", ""}}, {"-f", "-S", "//s/dev"});
    ASSERT_EQ(up.records.size(), 1u) << up.Describe();
    EXPECT_EQ(up.records[0].Value("depotFile0") + up.records[0].Value("rev0"), "//s/dev/a1");
    EXPECT_EQ(up.records[0].Get("depotFile1"), nullptr);
    // down does not flow to its parent.
    RunResult refused = c.Run("user-interchanges", {}, {"-S", "//s/down"});
    EXPECT_TRUE(refused.HasMessage("Stream //s/down not configured to 'copy' or 'merge' changes in this direction."))
        << refused.Describe();
    // -F passes by the flow rules.
    RunResult bypass = c.Run("user-interchanges", {}, {"-F", "-S", "//s/down"});
    EXPECT_FALSE(bypass.HasMessage("not configured")) << bypass.Describe();

    // The cache says no merge is needed (a stale answer the parent's
    // record has not spoilt): interchanges believes it and runs no query.
    Istat({"-r", "//s/dev"});
    WithDm([&](Dm &dm) {
        DmrStream s = Row("//s/dev");
        s.STstatus = (s.STstatus & ~STS_MERGE_NEEDED) | STS_MERGE_NONE;
        Error e;
        dm.PutStreamStatus(s, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult cached = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/dev", "-r"});
    ASSERT_TRUE(cached.Released()) << cached.Describe();
    EXPECT_TRUE(cached.records.empty()) << cached.Describe();
    EXPECT_TRUE(cached.HasMessage("All revision(s) already integrated.")) << cached.Describe();
    // With another parent named the cache is not consulted.
    RunResult named = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/dev", "-P", "//s/main", "-r"});
    EXPECT_EQ(named.records.size(), 1u) << named.Describe();

    // No cached answer, but a merge high value above main's change: only
    // the source's changes from it up are looked at.
    WithDm([&](Dm &dm) {
        DmrStream s = Row("//s/dev");
        s.STstatus &= ~(STS_MERGE_NEEDED | STS_MERGE_NONE);
        s.SThighchg = 1000;
        Error e;
        dm.PutStreamStatus(s, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult high = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/dev", "-r"});
    EXPECT_TRUE(high.records.empty()) << high.Describe();
    EXPECT_TRUE(high.HasMessage("No revision(s) above those at that changelist number.")) << high.Describe();
    WithDm([&](Dm &dm) {
        DmrStream s = Row("//s/dev");
        s.SThighchg = Row("//s/main").STchange;
        Error e;
        dm.PutStreamStatus(s, &e);
    });
    RunResult from = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/dev", "-r"});
    EXPECT_EQ(from.records.size(), 1u) << from.Describe();
}

// copy and merge -S follow the stream's flow: the command the stream
// expects in each direction, flows it does not take, a mergeany stream,
// -F, and a copy up over a merge the stream still owes.
TEST_F(IstatTest, CopyAndMergeFollowTheStreamsFlow) {
    const char *merge = "needs 'merge' not 'copy'", *copy = "needs 'copy' not 'merge'",
               *off = "not configured to 'copy' or 'merge'", *over = "cannot 'copy' over outstanding 'merge' changes.";
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *refusal;   // null: no flow refusal
    } cases[] = {
        {"user-merge", {"-n", "-S", "//s/dev"}, copy},          {"user-copy", {"-n", "-S", "//s/dev", "-r"}, merge},
        {"user-copy", {"-n", "-S", "//s/rel"}, merge},          {"user-merge", {"-n", "-S", "//s/rel", "-r"}, copy},
        {"user-copy", {"-n", "-S", "//s/down"}, off},           {"user-copy", {"-n", "-F", "-S", "//s/down"}, nullptr},
        {"user-merge", {"-n", "-S", "//s/any"}, nullptr},       {"user-copy", {"-n", "-S", "//s/dev"}, nullptr},
        {"user-merge", {"-n", "-S", "//s/dev", "-r"}, nullptr},
    };
    auto refusalOf = [&](const RunResult &r) -> std::string {
        for (const char *m : {merge, copy, off, over})
            if (r.AllText().find(m) != std::string::npos) return m;
        return "";
    };
    for (const Case &k : cases) {
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(refusalOf(r), k.refusal ? k.refusal : "") << k.func << " " << k.args[2] << "\n" << r.AllText();
        if (k.refusal) { EXPECT_NE(r.AllText().find("Stream " + k.args[2] + " "), std::string::npos) << r.AllText(); }
    }
    // main takes a change that dev has not merged: copying dev up would
    // lose it, unless -F.
    EditMain();
    RunResult up = c.Run("user-copy", {}, {"-n", "-S", "//s/dev"});
    EXPECT_EQ(refusalOf(up), over) << up.AllText();
    EXPECT_TRUE(up.HasMessage("Stream //s/dev cannot 'copy' over outstanding 'merge' changes.")) << up.AllText();
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    RunResult forced = c.Run("user-copy", {}, {"-n", "-F", "-S", "//s/dev"});
    EXPECT_EQ(refusalOf(forced), "") << forced.AllText();
}

// A task stream of main: it copies and merges with its parent only, and
// a copy from it leaves the files it lacks in the target.
struct TaskStreamTest : IstatTest {
    void Configure() override {
        IstatTest::Configure();
        Stream("//s/task", "//s/main", ST_TASK, TO | FROM);
        StreamClient("k-ws", "//s/task", kws);
    }
    ScratchDir kws{"q9istat-task"};
    void SetUp() override {
        IstatTest::SetUp();
        if (HasFatalFailure()) return;
        Ok(c.Run("user-populate", {}, {"-S", "//s/task"}));
    }
};

// Interchanges into a task stream reads the task stream's own records
// beside the others.
TEST_F(TaskStreamTest, InterchangesIntoATaskStream) {
    RunResult none = c.Run("user-interchanges", {{"tag", ""}}, {"-S", "//s/task", "-r"});
    ASSERT_TRUE(none.Released()) << none.Describe();
    EXPECT_TRUE(none.records.empty()) << none.AllText();
    EditMain();   // 9
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-f", "-S", "//s/task", "-r"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.AllText();
    EXPECT_EQ(r.records[0].Value("depotFile0") + r.records[0].Value("rev0"), "//s/main/a2");
}

// A client of the task stream merges its parent's change into it: the
// task stream's own revisions and records are the target's.
TEST_F(TaskStreamTest, ATaskStreamClientMergesFromItsParent) {
    EditMain();   // 9: main/a#2
    c.SetVar("client", "k-ws");
    c.SetWorkspace(kws.Dir());
    Ok(c.Run("user-sync"));
    RunResult preview = c.Run("user-merge", {}, {"-n"});
    ASSERT_TRUE(preview.Released()) << preview.Describe();
    EXPECT_TRUE(preview.HasMessage("//s/task/a#1 - integrate from //s/main/a#2")) << preview.AllText();
    Ok(c.Run("user-merge"));
    Ok(c.Run("user-resolve", {}, {"-am", "//k-ws/..."}));
    Submit();
    EXPECT_EQ(ReadFileBytes(kws.Path("a")), "m-ws edit\n");
    RunResult again = c.Run("user-merge", {}, {"-n"});
    EXPECT_TRUE(again.HasMessage("all revision(s) already integrated.")) << again.AllText();
}

TEST_F(TaskStreamTest, ATaskStreamCopiesAndMergesWithItsParentOnly) {
    const char *task =
        "Stream //s/task is a task stream and therefore cannot 'merge' or 'copy' to/from streams other "
        "than its parent.";
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {"user-copy", {"-n", "-S", "//s/task", "-P", "//s/dev"}, task},
        {"user-merge", {"-n", "-S", "//s/task", "-P", "//s/dev"}, task},
        {"user-merge", {"-n", "-S", "//s/dev", "-P", "//s/task"}, task},
        // Its parent passes the flow; the target wants a task-stream client.
        {"user-merge",
         {"-n", "-S", "//s/task", "-r"},
         "Target of integration '//s/task' requires an appropriate task stream client."},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.want)) << k.func << " " << k.args[2] << " " << k.args.back() << "\n" << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0);
    }
}

// The targets a copy keeps although its source lacks them: under -e, and
// from a task stream, where the parent's files the task stream never
// changed have no source outside it (its visible revisions are the ones
// it promoted); a copy by paths without -e deletes them.
TEST_F(TaskStreamTest, ACopyKeepsTheTargetsItsSourceLacks) {
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
    c.Run("user-sync");
    ws.Write("depot/rel/x", "x1\n");
    Ok(c.Run("user-add", {}, {"depot/rel/x"}));
    Submit();
    // main takes a file after the task stream was made; the task stream
    // changes a.
    c.SetVar("client", "m-ws");
    c.SetWorkspace(mws.Dir());
    c.Run("user-sync");
    mws.Write("c", "c1\n");
    Ok(c.Run("user-add", {}, {"c"}));
    Submit();
    EditIn("k-ws", kws, "a");
    c.Run("user-sync");

    const std::string copied = "//s/main/a#1 - sync/integrate from //s/task/a#2";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"-n", "//depot/main/...", "//depot/rel/..."}, {"//depot/rel/x#1 - delete from //depot/main/x#none"}},
        {{"-n", "-e", "//depot/main/...", "//depot/rel/..."}, {"//depot/main/... - file(s) up-to-date."}},
        // main's c is owed to the task stream: only -F copies over it.
        {{"-n", "-S", "//s/task"}, {"Stream //s/task cannot 'copy' over outstanding 'merge' changes."}},
        {{"-n", "-F", "-S", "//s/task"}, {copied}},
        {{"-n", "//s/task/...", "//s/main/..."}, {copied}},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-copy", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const kit::ClientMessage &m : r.messages) got.push_back(m.Text());
        EXPECT_EQ(got, k.want) << k.args[1] << " " << k.args.back();
    }
    Ok(c.Run("user-copy", {}, {"-F", "-S", "//s/task"}));
    std::vector<std::string> opened;
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) opened.push_back(S(w.WOdfile));
    EXPECT_EQ(opened, std::vector<std::string>{"//s/main/a"});
    EXPECT_EQ(ReadFileBytes(ws.Path("s/main/a")), "k-ws edit\n");
}

}   // namespace
