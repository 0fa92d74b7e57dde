// fstat through q9d on a depot made by real submits: the exact tagged
// record of each file state, the options, sorts and the passes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// A record as "name=value" words in wire order; times as "T", the
// workspace root as "WS".
std::string Rec(const kit::TaggedRecord &r, const std::string &root) {
    std::string out;
    for (const auto &[name, value] : r.vars) {
        if (name == "func") continue;
        bool time = name == "headTime" || name == "headModTime" || name == "revtime";
        std::string v = time ? "T" : value;
        if (!root.empty() && v.compare(0, root.size(), root) == 0) v = "WS" + v.substr(root.size());
        out += (out.empty() ? "" : " ") + name + "=" + v;
    }
    return out;
}

struct FstatTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        ws.Write("a.c", "one\n");
        ws.Write("b.c", "two\n");
        Ok(c.Run("user-add", {}, {"a.c", "b.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
    }
    RunResult Fstat(const std::vector<std::string> &args) { return c.Run("user-fstat", {{"tag", ""}}, args); }
    std::vector<std::string> Records(kit::TestClient &tc, const std::vector<std::string> &args) {
        RunResult r = tc.Run("user-fstat", {{"tag", ""}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const kit::TaggedRecord &t : r.records) out.push_back(Rec(t, ws.Dir()));
        return out;
    }
    std::vector<std::string> Records(const std::vector<std::string> &args) { return Records(c, args); }
    // A second connection of the workspace with protocol variables of
    // its own.
    void Connect(kit::TestClient &tc, const WireVars &protocol = {}) {
        for (const auto &v : protocol) tc.ProtocolVars().push_back(v);
        ASSERT_TRUE(Spawn(tc));
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
    }
    void Subdir(const char *d) { mkdir(ws.Path(d).c_str(), 0755); }
};

const std::string Head1 = "headAction=add headType=text headTime=T headRev=1 headChange=1 headModTime=T";

// Each state of a file gives its own record, variable by variable.
TEST_F(FstatTest, FileStates) {
    ws.Write("n.c", "new\n");
    ws.Write("d.c", "del\n");
    ws.Write("m.c", "move\n");
    Ok(c.Run("user-add", {}, {"d.c", "m.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    Ok(c.Run("user-delete", {}, {"d.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "third"}));
    Ok(c.Run("user-add", {}, {"n.c"}));
    Ok(c.Run("user-edit", {}, {"m.c"}));
    Ok(c.Run("user-move", {}, {"m.c", "m2.c"}));
    const std::string head2 = "headAction=add headType=text headTime=T headRev=1 headChange=2 headModTime=T";
    const std::string open = "change=default type=text actionOwner=tester workRev=1";
    struct Case {
        std::string arg;
        std::vector<std::string> want;
    } cases[] = {
        // clang-format off
        {"//depot/a.c", {"depotFile=//depot/a.c clientFile=WS/a.c isMapped= " + Head1 + " haveRev=1"}},
        {"//depot/n.c", {"depotFile=//depot/n.c clientFile=WS/n.c isMapped= action=add " + open}},
        {"//depot/d.c", {"depotFile=//depot/d.c clientFile=WS/d.c isMapped= headAction=delete headType=text headTime=T headRev=2 headChange=3 headModTime=T"}},
        {"//depot/m.c", {"depotFile=//depot/m.c movedFile=//depot/m2.c clientFile=WS/m.c isMapped= " + head2 + " haveRev=1 action=move/delete " + open}},
        {"//depot/m2.c", {"depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= movedRev=1 haveRev=1 action=move/add " + open + " resolved="}},
        {"//depot/nosuch.c", {}},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Records({k.arg}), k.want) << k.arg;
    RunResult none = Fstat({"//depot/nosuch.c"});
    EXPECT_EQ(none.AllText(), "//depot/nosuch.c - no such file(s).");

    // Below level 65 a move/add shows neither its source's head nor a
    // have revision (and its action in the older words).
    struct Level {
        const char *api;
        std::string want;
    } levels[] = {
        {"64",
         "depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= action=add " + open + " resolved="},
        {"65",
         "depotFile=//depot/m2.c movedFile=//depot/m.c clientFile=WS/m2.c isMapped= movedRev=1 haveRev=1 "
         "action=move/add " +
             open + " resolved="},
    };
    for (const Level &l : levels) {
        kit::TestClient tc;
        Connect(tc, {{"api", l.api}});
        EXPECT_EQ(Records(tc, {"//depot/m2.c"}), std::vector<std::string>{l.want}) << l.api;
    }
}

// File types in the modifier form above level 78.
TEST_F(FstatTest, TypeNamesByLevel) {
    ws.Write("k.c", "k\n");
    Ok(c.Run("user-add", {}, {"-t", "text+kx", "k.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "typed"}));
    struct Case {
        const char *api;
        const char *type;
    } cases[] = {{"78", "kxtext"}, {"79", "text+kx"}};
    for (const Case &k : cases) {
        kit::TestClient tc;
        Connect(tc, {{"api", k.api}});
        RunResult r = tc.Run("user-fstat", {{"tag", ""}}, {"//depot/k.c"});
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        EXPECT_EQ(r.records[0].Value("headType"), k.type) << k.api;
    }
}

// An overlay line gives "remap"; an additional ("&") line a second record
// with "andmap", unless the client leaves such lines to the server.
TEST_F(FstatTest, OverlayAndAdditionalLines) {
    Subdir("p");
    Subdir("q");
    ws.Write("p/x.c", "x\n");
    ws.Write("q/y.c", "y\n");
    Ok(c.Run("user-add", {}, {"p/x.c", "q/y.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                "\nView:\n\t//depot/... //t-ws/...\n\t+//depot/p/... //t-ws/p2/...\n\t&//depot/q/... //t-ws/q2/...\n");
    Ok(c.Run("user-client", {}, {"-i"}));
    Ok(c.Run("user-sync", {}, {"-f"}));
    const std::string head = "headAction=add headType=text headTime=T headRev=1 headChange=2 headModTime=T";
    const std::string x = "depotFile=//depot/p/x.c clientFile=WS/p2/x.c isMapped= remap= " + head + " haveRev=1";
    const std::string y = "depotFile=//depot/q/y.c clientFile=WS/q/y.c isMapped= " + head + " haveRev=1";
    const std::string y2 = "depotFile=//depot/q/y.c clientFile=WS/q2/y.c isMapped= andmap= " + head;
    struct Case {
        const char *expand;
        std::vector<std::string> want;
    } cases[] = {
        {"1", {x, y, y2}},
        {"no", {x, y}},
    };
    for (const Case &k : cases) {
        kit::TestClient tc;
        Connect(tc, {{"expandAndmaps", k.expand}});
        EXPECT_EQ(Records(tc, {"//depot/p/...", "//depot/q/..."}), k.want) << k.expand;
    }
}

// Other workspaces' opens and locks, our own lock, and the resolve
// records of -Or.
TEST_F(FstatTest, OtherClientsLocksAndResolves) {
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::unique_ptr<kit::TestClient>> others;
    for (const char *name : {"w2", "w3"}) {
        dirs.push_back(std::make_unique<ScratchDir>("q9ws"));
        others.push_back(std::make_unique<kit::TestClient>());
        kit::TestClient &tc = *others.back();
        ASSERT_TRUE(Spawn(tc));
        tc.SetWorkspace(dirs.back()->Dir());
        tc.SetVar("client", name);
        tc.QueueForm(std::string("Client: ") + name + "\nRoot: " + dirs.back()->Dir() + "\nView:\n\t//depot/... //" +
                     name + "/...\n");
        Ok(tc.Run("user-client", {}, {"-i"}));
        Ok(tc.Run("user-sync", {}, {}));
        Ok(tc.Run("user-edit", {}, {"//depot/a.c"}));
    }
    Ok(others[0]->Run("user-lock", {}, {"//depot/a.c"}));
    Ok(c.Run("user-edit", {}, {"b.c"}));
    Ok(others[1]->Run("user-edit", {}, {"//depot/b.c"}));
    Ok(c.Run("user-lock", {}, {"b.c"}));
    DmrResolve res;
    res.RStfile.Set("//t-ws/b.c");
    res.RSffile.Set("//depot/a.c");
    res.RSsfrev = 0;
    res.RSefrev = 1;
    res.RSstate = 1;
    res.RSbfile.Set("//depot/a.c");
    res.RSbrev = 1;
    PutRow(TBL_RESOLVE, &res);
    const std::string others2 =
        "otherOpen0=tester@w2 otherAction0=edit otherChange0=default otherLock0=tester@w2 "
        "otherOpen1=tester@w3 otherAction1=edit otherChange1=default otherOpen=2 otherLock=";
    EXPECT_EQ(Records({"//depot/a.c"}), std::vector<std::string>{"depotFile=//depot/a.c clientFile=WS/a.c isMapped= " +
                                                                 Head1 + " haveRev=1 " + others2});
    const std::string b = "depotFile=//depot/b.c clientFile=WS/b.c isMapped= " +
                          std::string(
                              "headAction=add headType=text headTime=T headRev=1 headChange=1 "
                              "headModTime=T haveRev=1 action=edit change=default type=text "
                              "actionOwner=tester workRev=1 unresolved= ");
    const std::string other = "otherOpen0=tester@w3 otherAction0=edit otherChange0=default otherOpen=1 ourLock=";
    EXPECT_EQ(Records({"//depot/b.c"}), std::vector<std::string>{b + other});
    EXPECT_EQ(Records({"-Or", "//depot/b.c"}),
              std::vector<std::string>{b +
                                       "resolveAction0=unresolved resolveBaseFile0=//depot/a.c resolveBaseRev0=1 "
                                       "resolveFromFile0=//depot/a.c resolveStartFromRev0=1 resolveEndFromRev0=1 "
                                       "resolveType0=content " +
                                       other});
    // Fields that need no lock pass: none of its variables.
    EXPECT_EQ(Records({"-T", "depotFile,otherOpen", "//depot/a.c"}),
              (std::vector<std::string>{"depotFile=//depot/a.c otherOpen=2"}));
    EXPECT_EQ(Records({"-T", "depotFile", "//depot/a.c"}), (std::vector<std::string>{"depotFile=//depot/a.c"}));
}

// The files each option lets through, in order, or the message it gives.
TEST_F(FstatTest, Options) {
    // b.c: #2 submitted, the workspace back at #1 and opened there; a.c
    // opened at head; n.c opened for add; c.c only in the depot (its
    // have row gone).
    Ok(c.Run("user-edit", {}, {"b.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    ws.Write("c.c", "three\n");
    Ok(c.Run("user-add", {}, {"c.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "third"}));
    Ok(c.Run("user-sync", {}, {"b.c#1", "c.c#none"}));
    Ok(c.Run("user-edit", {}, {"a.c", "b.c"}));
    ws.Write("n.c", "new\n");
    Ok(c.Run("user-add", {}, {"-t", "binary", "n.c"}));
    auto resolve = [&](const char *target, int state) {
        DmrResolve res;
        res.RStfile.Set(target);
        res.RSffile.Set("//depot/c.c");
        res.RSefrev = 1;
        res.RSstate = state;
        PutRow(TBL_RESOLVE, &res);
    };
    resolve("//t-ws/a.c", 1);
    resolve("//t-ws/b.c", 2);
    struct Case {
        std::vector<std::string> args;
        std::string files;   // depotFile of each record, or the message
    } cases[] = {
        // clang-format off
        {{"//depot/..."}, "a.c b.c c.c n.c"},
        {{"-Rh", "//depot/..."}, "a.c b.c"},
        {{"-H", "//depot/..."}, "a.c b.c"},
        {{"-Ro", "//depot/..."}, "a.c b.c n.c"},
        {{"-W", "//depot/..."}, "a.c b.c n.c"},
        {{"-Rn", "//depot/..."}, "b.c"},
        {{"-Rr", "//depot/..."}, "b.c"},
        {{"-Ru", "//depot/..."}, "a.c"},
        {{"-Rc", "//depot/..."}, "a.c b.c c.c n.c"},
        {{"-c", "2", "//depot/..."}, "b.c c.c"},
        {{"-e", "2", "//depot/..."}, "b.c"},
        {{"-m", "2", "//depot/..."}, "a.c b.c"},
        {{"-Of", "//depot/b.c"}, "b.c b.c"},
        {{"-Sr", "//depot/..."}, "b.c a.c c.c n.c"},
        {{"-r", "-Sr", "//depot/..."}, "n.c a.c c.c b.c"},
        {{"-r", "//depot/..."}, "n.c c.c b.c a.c"},
        {{"-Sf", "//depot/..."}, "a.c b.c c.c n.c"},
        {{"-S", "REsize=d,REdfile", "//depot/..."}, "c.c a.c b.c n.c"},
        {{"-S", "REdfile=d,RErev", "//depot/..."}, "n.c c.c b.c a.c"},
        {{"-S", "NEtype,REdfile", "//depot/..."}, "n.c a.c b.c c.c"},
        {{"-S", "NEtype=d, REdfile", "//depot/..."}, "a.c b.c c.c n.c"},
        {{"-m", "2", "-Rr", "//depot/..."}, "b.c"},
        {{"-F", "headRev=2", "-m", "1", "//depot/..."}, "b.c"},
        {{"-Ro", "//depot/c.c"}, "//depot/c.c - file(s) not opened on this client."},
        {{"-c", "5", "-e", "5", "//depot/..."}, "Usage: fstat [ -F filter -T fields -m max -r ] [ -c | -e changelist# ] [ -Ox -Rx -Sx ] [-A pattern] [-U] file[rev]..."},
        {{"-T", ", ,", "//depot/..."}, "The list of fields may not be empty."},
        {{"-T", "nosuch", "//depot/a.c"}, "Field nosuch doesn't exist."},
        {{"-S", "attr-a,attr-b,attr-c", "//depot/..."}, "Too many sort attributes (only 2 allowed)."},
        {{"-S", "REsize,bogus", "//depot/..."}, "bogus is not a valid sort attribute name."},
        {{"//depot/nosuch", "//depot/a.c"}, "//depot/nosuch - no such file(s). a.c"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Fstat(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string got;
        for (const kit::ClientMessage &m : r.messages) {
            std::string line = m.Text();
            while (!line.empty() && line.back() == '\n') line.pop_back();
            got += (got.empty() ? "" : " ") + line;
        }
        for (const kit::TaggedRecord &t : r.records) {
            std::string d = t.Value("depotFile");
            if (d.size() > 8) got += (got.empty() ? "" : " ") + d.substr(8);
        }
        EXPECT_EQ(got, k.files) << k.args.front() << " " << k.args.back();
    }
    // -e ends with the change's description.
    RunResult d = Fstat({"-e", "2", "//depot/..."});
    ASSERT_EQ(d.records.size(), 2u) << d.Describe();
    EXPECT_EQ(d.records[1].Value("desc"), "second\n");
    EXPECT_EQ(d.records[1].Get("depotFile"), nullptr);
    // With -m and a letter sort the first record tells the files found.
    RunResult m = Fstat({"-m", "2", "-Sr", "//depot/..."});
    ASSERT_EQ(m.records.size(), 2u) << m.Describe();
    EXPECT_EQ(m.records[0].Value("totalFileCount"), "4");
    EXPECT_EQ(m.records[1].Get("totalFileCount"), nullptr);
}

// Sizes, digests and contents against outside tools: md5sum and wc of
// the revision that co prints from the archive, xxd for the hex form.
TEST_F(FstatTest, ContentsAgainstOutsideTools) {
    const std::string archive = root.Path("depot/a.c,v");
    const std::string text = Shell("co -q -p1.1 '" + archive + "' 2>/dev/null");
    ASSERT_EQ(text, "one\n");
    std::string md5 = Shell("co -q -p1.1 '" + archive + "' 2>/dev/null | md5sum | cut -c1-32 | tr a-f A-F");
    md5.pop_back();
    const std::string hex = Shell("printf 'one\\n' | xxd -p -u | tr -d '\\n'");
    struct Case {
        std::vector<std::string> args;
        const char *var;
        std::string want;
    } cases[] = {
        {{"-Ol", "//depot/a.c"}, "digest", md5},
        {{"-Ol", "//depot/a.c"}, "fileSize", std::to_string(text.size())},
        {{"-Og", "//depot/a.c"}, "headContent", text},
        {{"-Og", "-Oe", "//depot/a.c"}, "headContent", hex},
        {{"-Oc", "//depot/a.c"}, "lbrFile", "//depot/a.c"},
        {{"-Oc", "//depot/a.c"}, "lbrRev", "1.1"},
        {{"-Oc", "//depot/a.c"}, "lbrIsLazy", "0"},
    };
    for (const Case &k : cases) {
        RunResult r = Fstat(k.args);
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        EXPECT_EQ(r.records[0].Value(k.var), k.want) << k.args.front() << " " << k.var;
    }
    // A deleted head has neither size nor digest nor archive details.
    Ok(c.Run("user-delete", {}, {"b.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "gone"}));
    RunResult gone = Fstat({"-Ol", "-Oc", "//depot/b.c"});
    ASSERT_EQ(gone.records.size(), 1u) << gone.Describe();
    for (const char *v : {"fileSize", "digest", "lbrFile", "headContent"})
        EXPECT_EQ(gone.records[0].Get(v), nullptr) << v;
}

// Attributes of the head revision in each form.
TEST_F(FstatTest, Attributes) {
    auto trait = [&](const char *name, int type, const char *value) {
        DmrTraits t;
        t.TTtraitlot = 7;
        t.TTname.Set(name);
        t.TTtype = type;
        t.TTvalue.Set(value);
        PutRow(TBL_TRAITS, &t);
    };
    trait("x", 2, "val");
    trait("h", 0, "hid");
    DmrRev r = Rows<DmrRev>(TBL_REV).front();
    ASSERT_EQ(std::string(r.REdfile.Text()), "//depot/a.c");
    r.REtraitlot = 7;
    PutRow(TBL_REV, &r);
    PutRow(TBL_REVHX, &r);
    std::string md5 = Shell("printf val | md5sum | cut -c1-32 | tr a-f A-F");
    md5.pop_back();
    struct Case {
        std::vector<std::string> args;
        std::string attrs;   // the attribute variables in order
    } cases[] = {
        {{"-Oa"}, "attr-x=val attrProp-x="},
        {{"-Od"}, "attrDigest-x=" + md5 + " attrProp-x="},
        {{"-Oe"}, "attr-x=76616C attrProp-x="},
        {{"-Oi"}, "attr7-h=hid attrProp7-x=val attrProp-x="},
        {{"-Oa", "-A", "h*"}, ""},
        {{"-Oa", "-A", "x"}, "attr-x=val attrProp-x="},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = k.args;
        args.push_back("//depot/a.c");
        RunResult res = Fstat(args);
        ASSERT_EQ(res.records.size(), 1u) << res.Describe();
        std::string got;
        for (const auto &[name, value] : res.records[0].vars)
            if (name.rfind("attr", 0) == 0) got += (got.empty() ? "" : " ") + name + "=" + value;
        EXPECT_EQ(got, k.attrs) << k.args.front();
    }
}

// -e N -Rs: the files shelved in change N, flagged, with the shelved
// file's time, size and digest; the description last.
TEST_F(FstatTest, ShelvedFiles) {
    Change(5, 5, 0x02, "tester", "shelf five\n");
    DmrWorking w = kit::WorkingRow("//5/depot/b.c", "//depot/b.c", "5", "tester");
    w.WOhrev = 1;
    w.WOwrev = 1;
    w.WOaction = ActEdit;
    w.WOchange = 5;
    w.WOmodtime = 1700000100;
    w.WOsize = 9;
    for (int i = 0; i < 16; i++) w.WOdigest[i] = (unsigned char)(0xa0 + i);
    PutRow(TBL_WORKINGX, &w);
    RunResult r = Fstat({"-e", "5", "-Rs", "-Ol", "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(
        Rec(r.records[0], ws.Dir()),
        "depotFile=//depot/b.c clientFile=WS/b.c shelved= isMapped= " +
            std::string("headAction=add headType=text "
                        "headTime=T headRev=1 headChange=1 headModTime=T haveRev=1 action=edit change=5 type=text "
                        "actionOwner=tester workRev=1 revtime=T fileSize=9 digest=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
    EXPECT_EQ(r.records[1].Value("desc"), "shelf five\n");
    // Without -e the restriction means nothing.
    EXPECT_EQ(Fstat({"-Rs", "//depot/b.c"}).records.at(0).Get("shelved"), nullptr);
}

// -Oz names the other files that use a revision's archive; a revision
// that is itself a lazy copy lists none.
TEST_F(FstatTest, LazyCopies) {
    DmrRev a = Rows<DmrRev>(TBL_REV).front();
    ASSERT_EQ(std::string(a.REdfile.Text()), "//depot/a.c");
    DmrRev copy = a;
    copy.REdfile.Set("//depot/z.c");
    copy.REaction = ActBranch;
    copy.REalazy = 1;
    PutRow(TBL_REV, &copy);
    PutRow(TBL_REVHX, &copy);
    DmrArchMap m;
    m.AMafile.Set("//depot/a.c");
    m.AMdfile.Set("//depot/z.c");
    PutRow(TBL_ARCHMAP, &m);
    auto lazy = [&](const char *file) {
        RunResult r = Fstat({"-Oz", "-Oc", file});
        EXPECT_EQ(r.records.size(), 1u) << r.Describe();
        std::string got;
        for (const auto &[name, value] : r.records.at(0).vars)
            if (name.rfind("lazyCopy", 0) == 0 || name == "lbrIsLazy")
                got += (got.empty() ? "" : " ") + name + "=" + value;
        return got;
    };
    EXPECT_EQ(lazy("//depot/a.c"), "lbrIsLazy=0 lazyCopyFile0=//depot/z.c lazyCopyRev0=#1");
    EXPECT_EQ(lazy("//depot/z.c"), "lbrIsLazy=1");
}

// -Ob: the archive's full path and its path under the server root.
TEST_F(FstatTest, ArchivePaths) {
    RunResult r = Fstat({"-Ob", "//depot/a.c"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(root.Dir().c_str(), real));
    EXPECT_EQ(r.records[0].Value("lbrRelPath"), "depot/a.c,v");
    EXPECT_EQ(r.records[0].Value("lbrPath"), std::string(real) + "/depot/a.c,v");
    EXPECT_EQ(access(r.records[0].Value("lbrPath").c_str(), R_OK), 0);
}

// -U reports the unloaded revisions instead of the depot's.
TEST_F(FstatTest, UnloadedRevisions) {
    DmrRev u = Rows<DmrRev>(TBL_REV).front();
    u.REdfile.Set("//depot/u.c");
    PutRow(TBL_REVUX, &u);
    EXPECT_EQ(Records({"-U", "-T", "depotFile,headRev", "//depot/..."}),
              std::vector<std::string>{"depotFile=//depot/u.c headRev=1"});
}

// -L takes depot files with revisions only.
TEST_F(FstatTest, FileListArguments) {
    RunResult r = Fstat({"-L", "//depot/a.c#1", "//depot/b.c", "//depot/b.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string got;
    for (const kit::ClientMessage &m : r.messages) got += m.Text() + ";";
    for (const kit::TaggedRecord &t : r.records) got += t.Value("depotFile") + "#" + t.Value("headRev") + ";";
    EXPECT_EQ(got, "//depot/b.c - must refer to a local depot in depot syntax.;//depot/a.c#1;//depot/b.c#1;");
}

// A file list names files of local depots only: a spec depot's file is
// refused and the next argument follows. The depot is made once the
// workspace exists, whose form it would otherwise archive.
TEST_F(FstatTest, FileListRefusesASpecDepot) {
    Depot("spec", 2);
    kit::TestClient tc;   // a connection that knows the new depot
    Connect(tc);
    RunResult r = tc.Run("user-fstat", {{"tag", ""}}, {"-L", "//spec/client/t-ws#1", "//depot/a.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string got;
    for (const kit::ClientMessage &m : r.messages) got += m.Text() + ";";
    for (const kit::TaggedRecord &t : r.records) got += t.Value("depotFile") + "#" + t.Value("headRev") + ";";
    EXPECT_EQ(got, "//spec/client/t-ws#1 - must refer to a local depot in depot syntax.;//depot/a.c#1;");
}

// Character sets show above level 73 when the server keeps them.
struct FstatCharsetTest : FstatTest {
    void Configure() override { Config("any", "server.filecharset", "1"); }
};

TEST_F(FstatCharsetTest, CharsetAboveLevel73) {
    DmrRev r = Rows<DmrRev>(TBL_REV).front();
    r.REalazy = 1 << 24;
    PutRow(TBL_REV, &r);
    PutRow(TBL_REVHX, &r);
    struct Case {
        const char *api;
        bool shown;
    } cases[] = {{"73", false}, {"74", true}};
    for (const Case &k : cases) {
        kit::TestClient tc;
        Connect(tc, {{"api", k.api}});
        RunResult res = tc.Run("user-fstat", {{"tag", ""}}, {"//depot/a.c"});
        ASSERT_EQ(res.records.size(), 1u) << res.Describe();
        EXPECT_EQ(res.records[0].Get("headCharset") != nullptr, k.shown) << k.api;
    }
}

// The content limit compares the size as sent: a 4-byte file under -Oe
// is 8 bytes and too big for a limit of 5.
struct FstatContentLimitTest : FstatTest {
    void Configure() override { Config("any", "dm.fstat.maxcontent", "5"); }
};

TEST_F(FstatContentLimitTest, HexContentCountsDouble) {
    EXPECT_EQ(Fstat({"-Og", "//depot/a.c"}).records.at(0).Value("headContent"), "one\n");
    EXPECT_EQ(Fstat({"-Og", "-Oe", "//depot/a.c"}).records.at(0).Value("headContent"), "<too big>");
}

// Each record carries its own file's content: one that -F drops takes its
// content with it, and a file whose archive cannot be read has none and
// ends the command with the failure.
TEST_F(FstatTest, ContentStaysWithItsRecord) {
    RunResult r = Fstat({"-Og", "-F", "depotFile=//depot/b.c", "//depot/..."});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("headContent"), "two\n");
    ASSERT_EQ(unlink(root.Path("depot/a.c,v").c_str()), 0);
    r = Fstat({"-Og", "//depot/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[0].Get("headContent"), nullptr);
    EXPECT_EQ(r.records[1].Value("headContent"), "two\n");
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
}

// Directory records follow the file records; "..." has no directories.
TEST_F(FstatTest, DirectoryPass) {
    Subdir("p");
    ws.Write("p/x.c", "x\n");
    Ok(c.Run("user-add", {}, {"p/x.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    RunResult r = Fstat({"-Dx", "//depot/*"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string got;
    for (const kit::TaggedRecord &t : r.records)
        got += (got.empty() ? "" : " ") + (t.Get("dir") ? "dir:" + t.Value("dir") : t.Value("depotFile"));
    EXPECT_EQ(got, "//depot/a.c //depot/b.c dir://depot/p");
    r = Fstat({"-Dx", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("Wildcard ... not allowed by 'q9 dirs'.  Use * instead.")) << r.AllText();
}

// The client's have and opened rows are read under its shared entity
// lock: while another process holds it exclusively, fstat waits.
TEST_F(FstatTest, WaitsForTheClientEntityLock) {
    kit::TestClient other;
    Connect(other);
    LockHolder holder;
    HoldLock(holder, "clientEntity", "t-ws");
    std::atomic<bool> done{false};
    std::vector<std::string> got;
    std::thread reader([&] {
        got = Records(other, {"//depot/a.c"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done);
    holder.Release();
    reader.join();
    EXPECT_EQ(got,
              std::vector<std::string>{"depotFile=//depot/a.c clientFile=WS/a.c isMapped= " + Head1 + " haveRev=1"});
}

// Lockless reads ("db.peeking" 3) see no revision above the highest
// committed change, though its rows are in place.
struct FstatLocklessTest : FstatTest {
    void Configure() override { Config("any", "db.peeking", "3"); }
};

TEST_F(FstatLocklessTest, SnapshotHidesARevisionStillBeingCommitted) {
    auto committed = [&](const char *value) {
        DmrCounter row;
        row.COname.Set("maxCommitChange");
        row.COvalue.Set(value);
        PutRow(TBL_COUNTERS, &row);
    };
    committed("1");
    DmrRev r = Rows<DmrRev>(TBL_REV).front();
    r.RErev = 2;
    r.REchange = 5;
    r.REaction = ActEdit;
    PutRow(TBL_REV, &r);
    PutRow(TBL_REVHX, &r);
    auto headRev = [&] {
        RunResult res = Fstat({"//depot/a.c"});
        return res.records.empty() ? std::string() : res.records[0].Value("headRev");
    };
    EXPECT_EQ(headRev(), "1");
    committed("5");
    EXPECT_EQ(headRev(), "2");
}

// A reservation of an exclusive file by a workspace of another server is
// shown, from db.excl alone, as that workspace's open without a lock, but
// only by a server that keeps reservations: a commit server, not a
// standalone one.
struct FstatCommitTest : FstatTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
};

void ReservationShows(FstatTest &t, bool shown) {
    t.ws.Write("x.c", "x\n");
    t.Ok(t.c.Run("user-add", {}, {"-t", "text+l", "x.c"}));
    t.Ok(t.c.Run("user-submit", {}, {"-d", "exclusive"}));
    DmrExcl x;
    x.EXdfile.Set("//depot/x.c");
    x.EXclient.Set("e2-ws");
    x.EXuser.Set("bob");
    t.PutRow(TBL_EXCL, &x);
    const std::string base =
        "depotFile=//depot/x.c clientFile=WS/x.c isMapped= headAction=add headType=text+l "
        "headTime=T headRev=1 headChange=2 headModTime=T haveRev=1";
    const std::string other = " otherOpen0=bob@e2-ws otherAction0=edit otherChange0=default otherOpen=1";
    EXPECT_EQ(t.Records({"//depot/x.c"}), std::vector<std::string>{base + (shown ? other : "")});
}

TEST_F(FstatCommitTest, ReservationOfAnotherServersWorkspace) { ReservationShows(*this, true); }
TEST_F(FstatTest, ReservationIgnoredByAStandaloneServer) { ReservationShows(*this, false); }

}   // namespace
