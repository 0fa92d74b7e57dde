// switch on a personal server through q9d: -i sets up the stream depot,
// //stream/main and the workspace; -c makes and populates streams; the
// open files of a stream are shelved and reverted when the workspace
// leaves it and come back when it returns; -r carries them along.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

// These tests run switch against a server with one workspace, p-ws, and compare three things: the
// messages, the rows in the server's tables and the files on disk. Init sets up //stream/main with
// a.c and b.c as change 1, and tests that need streams call it first and stop if it failed. Later
// change numbers in the tests count on from there, with the populating of a new stream taking one
// too. The derived fixtures reuse the helpers and replace Configure to vary the kind of server,
// its depots, its protections or its settings.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct SwitchTest : FormServer {
    // A personal server writes files only under its root.
    std::string wsDir;
    // wsDir is empty until SetUp fills it, so Write, Read and Exists, which go through this path,
    // are usable only after that.
    std::string WsPath(const std::string &name) const { return wsDir + "/" + name; }
    void Write(const std::string &name, const std::string &text) { WriteFileBytes(WsPath(name), text); }
    std::string Read(const std::string &name) const { return ReadFileBytes(WsPath(name)); }

    // Fixtures that extend this setup call it first to stay a personal server; one that overrides
    // it with an empty body gets the shorter option set.
    void Configure() override { ServeAs("p1", "local"); }
    void SetUp() override {
        FormServer::SetUp();
        // The base setup has to succeed first, because the workspace path is built from its root
        // directory.
        if (HasFatalFailure()) return;
        wsDir = root.Path("ws");
        RunShell("mkdir -p " + wsDir);
        c.SetWorkspace(wsDir);
        // Client() looks for this same name, and the stash rows written by hand use it as well.
        c.SetVar("client", "p-ws");
        c.SetVar("cwd", wsDir);
    }
    RunResult Switch(const std::vector<std::string> &args) {
        // Clears the tag variable before each switch so that the reply comes as plain messages,
        // which Lines and HasMessage compare.
        c.UnsetVar("tag");
        return c.Run("user-switch", {}, args);
    }
    // Passes severities 0 and 1 only, so even a warning-level reply of 2 fails. The ASSERTs return
    // from this helper alone; the calling test carries on unless it checks HasFatalFailure.
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    // Joins the messages with a newline between them and none at the end: "dev *" and "main" give
    // "dev *\nmain". No messages give an empty string.
    static std::string Lines(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) all += (all.empty() ? "" : "\n") + m.Text();
        return all;
    }
    // -i, then a.c and b.c submitted to //stream/main.
    void Init() {
        RunResult i = Switch({"-i"});
        Ok(i);
        ASSERT_EQ(Lines(i), "main");
        Write("a.c", "a\n");
        Write("b.c", "b\n");
        Ok(c.Run("user-add", {}, {"a.c", "b.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
    }
    DmrDomain Client() {
        // The domain table is shared by several kinds of records, so the type is matched as well
        // as the name. Without a match a default row comes back, and the caller's comparison
        // reports the failure.
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (d.DOtype == 'c' && S(d.DOname) == "p-ws") return d;
        return DmrDomain();
    }
    // A stream that does not exist gives a default row instead of an error, so the check of
    // STparent beside STtype helps show that a real row was found.
    DmrStream Stream(const std::string &name) {
        for (const DmrStream &s : Rows<DmrStream>(TBL_STREAM))
            if (S(s.STstream) == name) return s;
        return DmrStream();
    }
    std::vector<std::string> Files(const std::string &prefix) {
        std::vector<std::string> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile).rfind(prefix, 0) == 0) out.push_back(S(r.REdfile).substr(prefix.size()));
        // The table holds a row per revision, so a file with two revisions appears twice. unique
        // drops only adjacent duplicates, hence the sort before it.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    bool Exists(const std::string &rel) {
        struct stat st;
        return stat(WsPath(rel).c_str(), &st) == 0;
    }
};

TEST_F(SwitchTest, InitCreateListAndNotChanged) {
    Init();
    if (HasFatalFailure()) return;
    std::vector<DmrDepot> depots = Rows<DmrDepot>(TBL_DEPOT);
    ASSERT_FALSE(depots.empty());
    bool stream = false;
    for (const DmrDepot &d : depots) stream = stream || (S(d.DPname) == "stream" && d.DPtype == 3);
    EXPECT_TRUE(stream);
    EXPECT_EQ(S(Stream("//stream/main").STparent), "none");
    EXPECT_EQ(Stream("//stream/main").STtype, 0);
    DmrDomain client = Client();
    EXPECT_EQ(S(client.DOstream), "//stream/main");
    EXPECT_EQ(S(client.DOmount), wsDir);
    // The mask picks five bits: 0x1000, 0x40 and 0x4 must be set, 0x2000 and 0x4000 must be clear,
    // and the others are ignored.
    EXPECT_EQ(client.DOoptions & 0x7044, 0x1044) << "allwrite rmdir, revertunchanged";

    // A development stream from the current one, populated from it.
    RunResult dev = Switch({"-c", "dev"});
    Ok(dev);
    EXPECT_TRUE(dev.HasMessage("dev")) << dev.AllText();
    EXPECT_EQ(S(Stream("//stream/dev").STparent), "//stream/main");
    EXPECT_EQ(Stream("//stream/dev").STtype, 2);
    // Both lists have their stream prefix removed, so equal lists mean the same relative file
    // names in the two streams.
    EXPECT_EQ(Files("//stream/dev/"), Files("//stream/main/"));
    // Creating a stream also moves the workspace to it, which the listing below and the other
    // tests rely on.
    EXPECT_EQ(S(Client().DOstream), "//stream/dev");

    RunResult current = Switch({});
    Ok(current);
    EXPECT_EQ(Lines(current), "dev");
    RunResult l = Switch({"-l"});
    Ok(l);
    EXPECT_EQ(Lines(l), "dev *\nmain");
    RunResult same = Switch({"dev"});
    Ok(same);
    EXPECT_EQ(Lines(same), "Stream //stream/dev not changed.");

    // A mainline with parent "none" and the share paths given.
    RunResult m = Switch({"-c", "-m", "-s", "src/...", "rel"});
    Ok(m);
    EXPECT_EQ(S(Stream("//stream/rel").STparent), "none");
    EXPECT_EQ(Stream("//stream/rel").STtype, 0);
    std::vector<std::string> paths;
    for (const DmrTemplate &t : Rows<DmrTemplate>(TBL_TEMPLATE))
        if (S(t.TVname) == "//stream/rel") paths.push_back(S(t.TVvfile));
    EXPECT_EQ(paths, std::vector<std::string>{"src/..."});

    RunResult at = Switch({"-c", "x@3"});
    EXPECT_TRUE(at.HasMessage("StreamAtChange '@' specifier not valid when creating a new stream!")) << at.AllText();
    RunResult exists = Switch({"-c", "main"});
    EXPECT_TRUE(exists.HasMessage("Stream 'main' exists already, cannot use this stream name.")) << exists.AllText();
    RunResult none = Switch({"nosuch"});
    EXPECT_TRUE(none.HasMessage("Stream 'nosuch' doesn't exist.")) << none.AllText();
}

// Open files are parked in a switch shelf when the workspace leaves a
// stream and restored when it comes back.
TEST_F(SwitchTest, OpenFilesAreShelvedAndRestored) {
    Init();
    if (HasFatalFailure()) return;
    Ok(Switch({"-c", "dev"}));
    Ok(c.Run("user-edit", {}, {"a.c"}));
    // The two files cover different cases: a.c has a submitted revision to fall back to, while
    // new.c has none and must vanish from disk on leaving.
    Write("a.c", "a on dev\n");
    Write("new.c", "new on dev\n");
    Ok(c.Run("user-add", {}, {"new.c"}));

    RunResult away = Switch({"main"});
    Ok(away);
    std::vector<DmrStash> stashes = Rows<DmrStash>(TBL_STASH);
    ASSERT_EQ(stashes.size(), 1u);
    // The stash row ties the stream that was left to the shelf: SSid names dev, and SSchange is
    // the number of the change holding the files.
    EXPECT_EQ(S(stashes[0].SSid), "//stream/dev");
    EXPECT_EQ(stashes[0].SStype, 0);
    DmrChange shelf;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == stashes[0].SSchange) shelf = ch;
    EXPECT_EQ(S(shelf.CHdesc), "Switched branch shelf\n");
    // The shelf's client is the workspace name followed directly by the stream path, not plain
    // p-ws, so a lookup by workspace name alone would not match it.
    EXPECT_EQ(S(shelf.CHclient), "p-ws//stream/dev");
    EXPECT_EQ(shelf.CHstatus & 2, 2);
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
    EXPECT_FALSE(Exists("new.c"));
    // This is main's content, which shows that the edit made on dev did not follow the workspace.
    EXPECT_EQ(Read("a.c"), "a\n");
    EXPECT_EQ(S(Client().DOstream), "//stream/main");

    RunResult back = Switch({"dev"});
    Ok(back);
    EXPECT_EQ(Read("a.c"), "a on dev\n");
    EXPECT_EQ(Read("new.c"), "new on dev\n");
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 2u);
    for (const DmrWorking &w : opened) {
        // Change 0 is the default changelist, so the files return there and not under the shelf's
        // number.
        EXPECT_EQ(w.WOchange, 0);
        EXPECT_EQ(S(w.WOdfile).rfind("//stream/dev/", 0), 0u) << S(w.WOdfile);
    }
    // The round trip uses up what it stored: no shelved file rows and no stash row remain, which
    // is why -L prints nothing next.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrStash>(TBL_STASH).empty());

    // -L lists the switch shelves of a stream at a change only.
    RunResult shelves = Switch({"-L"});
    Ok(shelves);
    EXPECT_TRUE(shelves.messages.empty()) << shelves.AllText();
    // The two rows differ only in their id. Only the one with "@2" is listed, and it is shown
    // without its "//stream/" prefix.
    for (const char *id : {"//stream/main", "//stream/main@2"}) {
        DmrStash st;
        st.SSclient.Set("p-ws");
        st.SSid.Set(id);
        st.SSseq = 1;
        st.SSchange = 9;
        PutRow(TBL_STASH, &st);
    }
    RunResult listed = Switch({"-L"});
    Ok(listed);
    EXPECT_EQ(Lines(listed), "main@2");
}

TEST_F(SwitchTest, MoveChangesAndRefusals) {
    Init();
    if (HasFatalFailure()) return;
    Ok(Switch({"-c", "dev"}));
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Write("a.c", "carried\n");
    RunResult r = Switch({"-r", "main"});
    Ok(r);
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    // The file was opened as //stream/dev/a.c. With -r the open record moves to the path in main
    // and the edited content stays on disk, so no stash is needed.
    EXPECT_EQ(S(opened[0].WOdfile), "//stream/main/a.c");
    EXPECT_EQ(Read("a.c"), "carried\n");
    EXPECT_TRUE(Rows<DmrStash>(TBL_STASH).empty());

    // With -r an unresolved merge refuses the switch.
    DmrResolve pending;
    pending.RStfile.Set("//p-ws/a.c");
    pending.RSffile.Set("//stream/dev/a.c");
    pending.RSsfrev = 0;
    pending.RSefrev = 1;
    pending.RSstate = 1;
    PutRow(TBL_RESOLVE, &pending);
    RunResult unresolved = Switch({"-r", "dev"});
    EXPECT_TRUE(
        unresolved.HasMessage("Can't switch (-r) while files are unresolved; 'q9 resolve' files or use 'q9 "
                              "switch' without the (-r) option."))
        << unresolved.AllText();
    pending.RSstate = 2;
    PutRow(TBL_RESOLVE, &pending);

    // A file in a numbered change refuses the switch.
    c.QueueForm("Change: new\n\nClient: p-ws\n\nUser: tester\n\nStatus: new\n\nDescription:\n\tseven\n");
    // The new change gets number 3, after the submit in Init (1) and the populating of dev (2);
    // the reopen below depends on that number.
    Ok(c.Run("user-change", {}, {"-i"}));
    Ok(c.Run("user-reopen", {}, {"-c", "3", "a.c"}));
    // There is no -r here, so the refusal comes from the numbered change and not from the resolve
    // check.
    RunResult numbered = Switch({"dev"});
    ASSERT_TRUE(numbered.Released()) << numbered.Describe();
    EXPECT_TRUE(
        numbered.HasMessage("Can't switch while files are open in a numbered changelist; 'q9 revert' files or "
                            "'q9 reopen' files into the default changelist"))
        << numbered.AllText();
    // Both refused switches aimed at dev, so a workspace still on main shows that neither took
    // effect halfway.
    EXPECT_EQ(S(Client().DOstream), "//stream/main");
}

TEST_F(SwitchTest, InitRefusals) {
    Init();
    if (HasFatalFailure()) return;
    RunResult again = Switch({"-i"});
    EXPECT_TRUE(again.HasMessage("Already initialized.")) << again.AllText();
    // An extra argument makes no difference: on an initialized server the answer is the same as
    // for -i alone.
    RunResult plain = c.Run("user-switch", {}, {"-i", "x"});
    EXPECT_TRUE(plain.HasMessage("Already initialized.")) << plain.AllText();
}

// A server whose third depot is a stream depot: -i finds it, fails and
// deletes nothing.
struct SwitchDepotsTest : SwitchTest {
    void Configure() override {
        // The base setup keeps this a personal server, where -i is accepted as an option; without
        // it the usage message would answer instead.
        SwitchTest::Configure();
        Depot("aaa", 0);
        Depot("bbb", 0);
        Depot("ccc", 3);
    }
};

TEST_F(SwitchDepotsTest, StreamDepotAnywhereMeansInitialized) {
    // Init is not called, since -i itself is under test and has to fail on the depots set up
    // above.
    RunResult r = Switch({"-i"});
    EXPECT_TRUE(r.HasMessage("Already initialized.")) << r.AllText();
    std::vector<std::string> names;
    for (const DmrDepot &d : Rows<DmrDepot>(TBL_DEPOT)) names.push_back(S(d.DPname));
    for (const char *n : {"aaa", "bbb", "ccc"}) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // The failed -i must stop before it creates //stream/main, so no stream row may exist.
    EXPECT_TRUE(Rows<DmrStream>(TBL_STREAM).empty());
}

// Only a super user initializes.
struct SwitchProtectedTest : SwitchTest {
    void Configure() override {
        SwitchTest::Configure();
        DmrProtect p;
        p.PRseq = 1;
        p.PRuser.Set("admin");
        p.PRhost.Set("*");
        p.PRperm = 255;
        p.PRmapflag = 0;
        p.PRdfile.Set("//...");
        PutRow(TBL_PROTECT, &p);
        // The copy keeps the host and path of the first row, and only the sequence, user and
        // permission change. Everyone thus gets 31 on the whole depot tree, while 255 stays with
        // admin.
        DmrProtect w = p;
        w.PRseq = 2;
        w.PRuser.Set("*");
        w.PRperm = 31;
        PutRow(TBL_PROTECT, &w);
    }
};

TEST_F(SwitchProtectedTest, NonSuperUserIsRefused) {
    RunResult r = Switch({"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    // The refusal has to come before any stream is made, so the error alone is not enough to pass.
    EXPECT_TRUE(Rows<DmrStream>(TBL_STREAM).empty());
}

// Other servers take the short option set.
struct SwitchSharedTest : SwitchTest {
    // The empty body drops the ServeAs call of the base fixture, so this server is not set up as a
    // personal one.
    void Configure() override {}
};

TEST_F(SwitchSharedTest, OnlyTheListingOptionsElsewhere) {
    for (const char *opt : {"-c", "-i", "-m"}) {
        RunResult r = Switch({opt, "x"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        // The option is added to the failure text because the loop runs the same check for three
        // of them.
        EXPECT_TRUE(r.HasMessage("Usage: switch [ -l -L -r -v ] stream")) << opt << r.AllText();
    }
}

// A target at a change syncs the workspace to that change; -P names the
// parent of a new development stream.
TEST_F(SwitchTest, TargetAtAChangeAndAGivenParent) {
    Init();
    if (HasFatalFailure()) return;
    Ok(c.Run("user-edit", {}, {"a.c"}));
    // This second revision makes the later check meaningful: a.c is "a\n" at change 1 and "a
    // two\n" at change 2, so reading "a\n" after main@1 proves the older state was synced.
    Write("a.c", "a two\n");
    Ok(c.Run("user-submit", {}, {"-d", "second"}));
    Ok(Switch({"-c", "dev"}));
    RunResult at = Switch({"main@1"});
    Ok(at);
    // The client keeps the "@1" suffix in its stream field, so it differs from a plain switch to
    // main.
    EXPECT_EQ(S(Client().DOstream), "//stream/main@1");
    EXPECT_EQ(Read("a.c"), "a\n");
    // The workspace is on main@1 here, so the parent dev can come only from -P. Its short name is
    // stored as the full path //stream/dev.
    RunResult parented = Switch({"-c", "-P", "dev", "feature"});
    Ok(parented);
    EXPECT_EQ(S(Stream("//stream/feature").STparent), "//stream/dev");
    RunResult bad = Switch({"-c", "-P", "//other/x", "f2"});
    EXPECT_TRUE(bad.HasMessage("Invalid parent field '//other/x'. Check stream, parent and type.")) << bad.AllText();
}

// resubmit offers a change of another stream after switching the
// workspace's client form to it.
struct SwitchRewriteTest : SwitchTest {
    void Configure() override {
        SwitchTest::Configure();
        // This is added to the personal server setup, because the test below both creates streams
        // and unsubmits a change.
        Config("any", "server.allowrewrite", "1");
    }
};

TEST_F(SwitchRewriteTest, ResubmitSwitchesToTheStreamOfTheChange) {
    Init();
    if (HasFatalFailure()) return;
    Ok(Switch({"-c", "dev"}));
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Write("a.c", "a on dev\n");
    // Becomes change 3, after the submit in Init and the populating of dev, and is the number
    // unsubmitted below.
    Ok(c.Run("user-submit", {}, {"-d", "on dev"}));
    // The workspace has to leave dev first; otherwise the final check would pass without resubmit
    // switching anything.
    Ok(Switch({"main"}));
    RunResult u = c.Run("user-unsubmit", {}, {"-c", "3"});
    ASSERT_TRUE(u.HasMessage("Change 3 unsubmitted and shelved.")) << u.AllText();
    // resubmit -i asks what to do with the change, so the answer must be queued before the command
    // runs.
    c.QueueAnswer("q");
    RunResult r = c.Run("user-resubmit", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Current change:")) << r.AllText();
    // Quitting at the prompt does not undo the switch: the workspace stays on the stream of the
    // offered change.
    EXPECT_EQ(S(Client().DOstream), "//stream/dev");
}

}   // namespace
