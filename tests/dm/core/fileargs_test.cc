// File arguments: the bundle's set-up from protections, client view and
// depots; arguments in depot, client and local syntax with their maps and
// errors; the joined limit, depot-side and have maps with their empty
// reasons; the list and access maps from protections; depot lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/fileargs_helper.h"

namespace {

using Lines = std::vector<std::string>;

// A server with a local depot, a second local depot outside the client's
// view, a graph depot and a spec depot; a client "ws" rooted at /home/ws
// mapping //depot/main/... without its secret directory, with one have
// line.
class FileArgs : public ::testing::Test {
protected:
    // Start makes "ws" the caller's client and /home/ws/main its current directory, so a relative
    // a.c turns into //ws/main/a.c. It follows the depots and clients it works on; a test that
    // adds more of them calls Start again before it builds a bundle.
    void SetUp() override {
        f.AddDepot("depot");
        f.AddDepot("other");
        f.AddDepot("graph", 7);
        f.AddDepot("spec", 2);
        // The third line, marked with $, is the have line. It is kept apart from the ordinary view
        // lines, so //depot/old/a.c counts as mapped only where the have map is asked.
        f.AddClient("ws", "/home/ws",
                    {"//depot/main/... //ws/main/...", "-//depot/main/secret/... //ws/main/secret/...",
                     "$//depot/old/a.c //ws/old/a.c"});
        f.Start("ws", "/home/ws/main");
    }

    // For tests that expect the set-up to succeed. One that expects an error calls f.Bundle
    // itself, since this helper would report the error as a failure.
    std::unique_ptr<DmFileArgs> Bundle(DmRight permission = PB_LIST) {
        Error e;
        auto b = f.Bundle(permission, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return b;
    }

    FileArgsFixture f;
};

// The message of an empty map as a command reports it.
std::string EmptyText(ViewMap *m, const char *argc = "") {
    Error e;
    StrRef one("!"), count(argc);
    const ErrorId *r = m->EmptyReason();
    // The alternative messages take two arguments. The "!" given as the first of them shows up in
    // the text, so a test can tell which set was used. A null reason falls to the branch with one
    // argument.
    if (r && r->ArgCount() == 2) DmMapEmptyError(&e, m, MsgFileArgs::NotInClientView, &one, &count);
    else DmMapEmptyError(&e, m, MsgFileArgs::NotInClientView, &count, nullptr);
    return ErrorText(e);
}

}   // namespace

TEST_F(FileArgs, SetUpMaps) {
    auto b = Bundle();
    // FaMapLines joins the two sides of a line with a blank. A line with only a left side
    // therefore ends in a blank, and one with only a right side, as in the check map below, begins
    // with one.
    EXPECT_EQ(FaMapLines(b->DepotMap()), (Lines{"//depot/... ", "//graph/... ", "//other/... ", "//spec/... "}));
    EXPECT_EQ(FaMapLines(b->CheckMap()), Lines{" //ws/..."});
    EXPECT_EQ(b->HavemapLines(), 1);
    EXPECT_EQ(b->ClientMap()->CountType(MapHave), 0);
    // The whole map holds the three view lines, the have line included, while the client map has
    // no line of that type.
    EXPECT_EQ(b->WholeMap()->Count(), 3);
    EXPECT_EQ(b->GraphVisible(), 1);
    // The view reaches a local depot only.
    EXPECT_EQ(f.caller.clientKind, DmCaller::KIND_OTHER);
}

TEST_F(FileArgs, ArgumentSyntaxTable) {
    struct Case {
        const char *arg;   // null: the whole client
        // The number decides how special characters are read. Under 7, the #3 is split off the
        // path. Under 3, the @ and # of //depot/a@b#1 belong to the name and become %40 and %23.
        // Under 4, %xx escapes are checked and kept, and #2 is split off.
        int syntax;
        // An error does not always mean an empty result: //x/... and the path with too many
        // wildcards still fill the map and the path, while a file outside the client's root leaves
        // both empty.
        const char *error;
        int clientSyntax;
        Lines argMap;
        const char *path;
    };
    const Case cases[] = {
        // clang-format off
        {nullptr, 7, "", 0, {}, ""},
        {"//depot/main/...", 7, "", 0, {"//depot/main/... "}, "//depot/main/..."},
        {"//depot/main/...#3", 7, "", 0, {"//depot/main/... "}, "//depot/main/..."},
        {"//ws/main/a.c", 7, "", 1, {"//ws/main/a.c "}, "//ws/main/a.c"},
        {"a.c", 7, "", 1, {"//ws/main/a.c "}, "//ws/main/a.c"},
        {"../x/...", 7, "", 1, {"//ws/x/... "}, "//ws/x/..."},
        // clang-format on
        // Under a depot's name, not the client's: depot syntax even
        // where the client view does not map it.
        // clang-format off
        {"//other/a", 7, "", 0, {"//other/a "}, "//other/a"},
        {"//x/...", 7, "//x/... - must refer to client 'ws'.", 0, {"//x/... "}, "//x/..."},
        {"/elsewhere/a.c", 7, "Path '/elsewhere/a.c' is not under client's root '/home/ws'.", 0, {}, ""},
        {"", 7, "An empty string is not allowed as a file name.", 0, {}, ""},
        // clang-format on
        {"//depot/a@b",
         2,
         "The file named '//depot/a@b' contains wildcards [@#%*].\nCan't add filenames with wildcards [@#%*] in "
         "them.\nUse -f option to force add.",
         0,
         {},
         ""},
        // clang-format off
        {"//depot/a@b#1", 3, "", 0, {"//depot/a%40b%231 "}, "//depot/a%40b%231"},
        {"//depot/a%41", 4, "Target file has illegal escape sequence [%xx].", 0, {}, ""},
        {"//depot/a%40b#2", 4, "", 0, {"//depot/a%40b "}, "//depot/a%40b"},
        // clang-format on
        {"//depot/.../.../.../...",
         7,
         "Only three ... permitted in '//depot/.../.../.../...'.",
         0,
         {"//depot/.../.../.../... "},
         "//depot/.../.../.../..."},
    };
    for (const Case &c : cases) {
        // Each case gets its own bundle, so no argument, map or error carries over from the one
        // before.
        auto b = Bundle();
        Error e;
        StrRef text(c.arg ? c.arg : "");
        // A null pointer and an empty string are different requests: null stands for the whole
        // client, while the empty string is refused as a file name.
        b->SetArg(c.arg ? &text : nullptr, c.syntax, &e);
        const std::string what = std::string(c.arg ? c.arg : "(whole)") + " syntax " + std::to_string(c.syntax);
        EXPECT_EQ(ErrorText(e), c.error) << what;
        EXPECT_EQ(b->ClientSyntax(), c.clientSyntax) << what;
        EXPECT_EQ(FaMapLines(b->ArgMap()), c.argMap) << what;
        EXPECT_EQ(std::string(b->Path().Text()), c.path) << what;
        // The count must agree with the map's lines, which for the whole client means 0.
        EXPECT_EQ(b->ArgMapCount(), (int)c.argMap.size()) << what;
    }
}

TEST_F(FileArgs, WholeClientArgumentReachesEveryListableDepotAndTheClient) {
    auto b = Bundle();
    Error e;
    b->SetArg(nullptr, 7, &e);
    ASSERT_FALSE(e.Test());
    // Without an argument nothing is narrowed, so the left side is the full depot map and the
    // right side the client's check map.
    EXPECT_EQ(FaMapLines(b->PathLHS()), FaMapLines(b->DepotMap()));
    EXPECT_EQ(FaMapLines(b->PathRHS()), FaMapLines(b->CheckMap()));
    // The join of both sides gives back the view with its exclusion, but without the have line.
    EXPECT_EQ(FaMapLines(b->LimitMap()),
              (Lines{"//depot/main/... //ws/main/...", "-//depot/main/secret/... //ws/main/secret/..."}));
}

// A revision parsed from a text of its own (no argument set) gives the
// limits and leaves the argument's path empty.
TEST_F(FileArgs, RevisionOfATextWithoutAnArgument) {
    auto b = Bundle();
    Error e;
    b->SetArg(nullptr, 7, &e);
    ASSERT_FALSE(e.Test());
    // The text is far longer than the argument, which is empty. A path length taken from the text
    // instead of the argument would show as non-zero in the last check.
    const StrBuf text("//depot/main/a/path/longer/than/the/argument/a.c#3,#4");
    b->ParseRevision(text, 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The text ends in two revisions, #3,#4, and so forms a range.
    EXPECT_TRUE(b->Limits().HasRange());
    EXPECT_EQ(b->ArgPath().Length(), 0);
}

TEST_F(FileArgs, ClientSyntaxOnUnloadedClient) {
    // The capital 'C' marks the client as unloaded. It is still found and can be started, and is
    // refused only where an argument needs its view.
    f.AddClient("gone", "/home/gone", {"//depot/... //gone/..."}, "", 'C');
    f.Start("gone", "/home/gone");
    auto b = Bundle();
    Error e;
    StrRef depotArg("//depot/x");
    // Depot syntax does not go through the client, so the argument is accepted. The same Error is
    // used again below, which works only because it is still unset here.
    b->SetArg(&depotArg, 7, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    StrRef clientArg("//gone/x");
    b->SetArg(&clientArg, 7, &e);
    EXPECT_EQ(ErrorText(e), "Client gone has been unloaded, and must be reloaded to be used.");
}

TEST_F(FileArgs, LimitMapsAndTheirEmptyReasons) {
    auto b = Bundle();
    Error e;
    // A fatal assertion inside the lambda leaves only the lambda, not the test. The Error is
    // shared by all steps, so one failed argument makes the later ones fail as well.
    auto set = [&](const char *a) {
        StrRef t(a);
        b->SetArg(&t, 7, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };

    set("//depot/main/x/...");
    ViewMap *limit = b->LimitMap();
    EXPECT_EQ(FaMapLines(limit), Lines{"//depot/main/x/... //ws/main/x/..."});
    // Asking again for the same argument returns the same map object. After a new argument the
    // steps below fetch the map anew and do not use this pointer.
    EXPECT_EQ(b->LimitMap(), limit);
    EXPECT_EQ(FaMapLines(b->LimitLHS()), Lines{"//depot/main/x/... "});

    // The view does not map it, but the depot side still does.
    set("//other/...");
    EXPECT_EQ(FaMapLines(b->LimitMap()), Lines{});
    EXPECT_EQ(EmptyText(b->LimitMap(), "//other/..."), "//other/... - file(s) not in client view.");
    // The left-hand limit comes from depots and protections without the view, so //other/... stays
    // whole here although the joined map is empty.
    EXPECT_EQ(FaMapLines(b->LimitLHS()), Lines{"//other/... "});

    // Have lines: only the have map honours them.
    set("//depot/old/...");
    // //depot/old/... is named in the view by the have line alone. The limit map leaves that line
    // out and is empty, while the have map returns it.
    EXPECT_EQ(FaMapLines(b->LimitMap()), Lines{});
    EXPECT_EQ(FaMapLines(b->HaveMaps()), Lines{"$//depot/old/a.c //ws/old/a.c"});

    // Client syntax: the client side limits.
    set("//ws/main/y.c");
    EXPECT_EQ(FaMapLines(b->LimitMap()), Lines{"//depot/main/y.c //ws/main/y.c"});

    // Set before the next argument, and it applies to the reason of the map built from it. The
    // leading "!" in the expected text is the first argument that EmptyText passes to a message of
    // this set.
    b->SetAltMessages();
    set("//other/...");
    EXPECT_EQ(EmptyText(b->LimitMap()), "!File(s) not in client view.");
}

TEST_F(FileArgs, NoClientLimitsByDepotAndProtectionsOnly) {
    f.Start("", "");
    // No client is started, but the caller keeps a name, which the last message of this test
    // quotes.
    f.caller.client.DOname.Set("nows");
    auto b = Bundle();
    Error e;
    StrRef t("//depot/main/...");
    b->SetArg(&t, 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Without a client the view has no lines, so a join with it is empty for any argument. The
    // depot side below still answers.
    EXPECT_EQ(b->ClientMap()->Count(), 0);
    EXPECT_EQ(EmptyText(b->LimitMap()), "File(s) not in client view.");
    EXPECT_EQ(FaMapLines(b->LimitLHS()), Lines{"//depot/main/... "});
    // A relative name can be placed only through a client's root, so it fails here where the depot
    // path above did not.
    StrRef local("a.c");
    b->SetArg(&local, 7, &e);
    EXPECT_EQ(ErrorText(e), "a.c - must create client 'nows' to access local files.");
}

TEST_F(FileArgs, ProtectionsDecideListingEvenWhereTheViewMaps) {
    // Access is given below //depot/a only, while the argument lies in //depot/main, which the
    // view maps.
    f.Protect({"write //depot/a/..."});
    auto b = Bundle(PB_READ);
    Error e;
    StrRef t("//depot/main/x/...");
    b->SetArg(&t, 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(FaMapLines(b->LimitMap()), Lines{});
    // The view would map the path, so the reason given is the protection and not the view. Without
    // an argument text the message starts with a capital; with one, as below, it starts with the
    // argument.
    EXPECT_EQ(EmptyText(b->LimitMap()), "Protected namespace - access denied.");
    EXPECT_EQ(EmptyText(b->LimitLHS(), "//depot/main/x/..."),
              "//depot/main/x/... - protected namespace - access denied.");
    // Only listable depots enter the depot map.
    EXPECT_EQ(FaMapLines(b->DepotMap()), (Lines{"//depot/... ", "//graph/... "}));
}

TEST_F(FileArgs, SetUpStopsOnAPermissionFailure) {
    // The only line is an exclusion, so nothing is left that the caller could read.
    f.Protect({"read -//depot/..."});
    Error e;
    auto b = f.Bundle(PB_READ, &e);
    EXPECT_EQ(ErrorText(e), "You don't have permission for this operation.");
    // Still usable: every question answers empty.
    b->SetArg(nullptr, 7, &e);
    // The call above ran with the Error already set. The map is still an object that can be asked,
    // only without lines.
    EXPECT_EQ(b->LimitMap()->Count(), 0);
}

// The list and access maps of a command, for (protections, wanted) pairs,
// asked for paths: "L" listed, "A" accessible.
TEST_F(FileArgs, ProtectMapsTable) {
    struct Case {
        // Later lines override earlier ones. "list -" takes away every right on its path, so
        // //depot/a/secret/x is neither listed nor accessible. "=write -" takes away the write
        // right alone: the same path stays listed and accessible for read, but for write it is
        // only listed.
        std::vector<std::string> rows;
        DmRight wanted;
        const char *path;
        // The two letters are independent. "=read" grants reading without listing and gives "A"; a
        // write line on //depot/... gives a graph path "L" when read is wanted, and only a super
        // line raises that to "LA".
        const char *expect;   // "LA", "L", "A", "" or "fail"
    };
    const Case cases[] = {
        // clang-format off
        {{}, PB_WRITE, "//depot/a/x", "LA"},
        {{}, PB_WRITE, "//graph/r/x", "LA"},
        {{"write //depot/a/...", "list -//depot/a/secret/..."}, PB_READ, "//depot/a/x", "LA"},
        {{"write //depot/a/...", "list -//depot/a/secret/..."}, PB_READ, "//depot/a/secret/x", ""},
        {{"write //depot/a/...", "=write -//depot/a/secret/..."}, PB_READ, "//depot/a/secret/x", "LA"},
        {{"write //depot/a/...", "=write -//depot/a/secret/..."}, PB_WRITE, "//depot/a/secret/x", "L"},
        {{"write //depot/a/...", "=write -//depot/a/secret/..."}, PB_WRITE, "//depot/a/x", "LA"},
        {{"=read //depot/a/..."}, PB_READ, "//depot/a/x", "A"},
        {{"=read //depot/a/..."}, PB_WRITE, "//depot/a/x", "fail"},
        {{"write //depot/..."}, PB_READ, "//graph/r/x", "L"},
        {{"super //depot/..."}, PB_READ, "//graph/r/x", "LA"},
        {{"read //depot/a/..."}, DmFileArgs::NamesOnly, "//other/z", "LA"},
        {{"read -//depot/a/..."}, DmFileArgs::NamesOnly, "//other/z", "fail"},
        // clang-format on
    };
    for (const Case &c : cases) {
        // The expectations hold only if Protect replaces the lines of the case before; a write
        // line left over would let the "=read" case with write wanted succeed.
        f.Protect(c.rows);
        ViewMap access, list;
        // Starts at a value the call does not return, so the check for 1 proves that it was set,
        // even in the cases that fail.
        int graph = -1;
        Error e;
        // The null stands for no graph permissions, so the result rests on the protection lines
        // alone. The next test passes real ones.
        f.services->BuildProtectMaps(f.caller.protections.get(), nullptr, c.wanted, access, list, graph, &e);
        const std::string what = std::string(c.path) + " wanted " + std::to_string(c.wanted.Level()) + " first row " +
                                 (c.rows.empty() ? "(none)" : c.rows[0]);
        EXPECT_EQ(graph, 1) << what;
        if (std::string(c.expect) == "fail") {
            EXPECT_EQ(ErrorText(e), "You don't have permission for this operation.") << what;
            // After a refusal only the message is checked; the contents of the two maps are not
            // relied on.
            continue;
        }
        EXPECT_FALSE(e.Test()) << what << ": " << ErrorText(e);
        StrRef p(c.path);
        // Check returns null where no line matches. The letters are joined in the order L, A, the
        // order the expected texts use.
        std::string got = std::string(list.Check(LHS, p) ? "L" : "") + (access.Check(LHS, p) ? "A" : "");
        EXPECT_EQ(got, c.expect) << what;
    }
}

TEST_F(FileArgs, GraphPermissionsReachRepositoriesUnderBothNames) {
    // The line covers //depot only, so access found below //graph comes from the two grants.
    f.Protect({"write //depot/..."});
    f.GraphPerm("//graph/app.git", 1);
    f.GraphPerm("//graph/admin-only", 2);
    // The second pass wants an administrator's right, which neither grant holds. The same checks
    // then expect null, since read is false.
    for (DmRight wanted : {PB_READ, DmFileArgs::RepoAdmin}) {
        ViewMap access, list;
        int graph = 0;
        Error e;
        f.services->BuildProtectMaps(f.caller.protections.get(), f.caller.graphPerms.get(), wanted, access, list, graph,
                                     &e);
        const bool read = wanted == PB_READ;
        // The grant names //graph/app.git. A path must match both with the ".git" ending and, as
        // the next check asks, without it.
        EXPECT_EQ(read, access.Check(LHS, StrRef("//graph/app.git/f")) != nullptr) << wanted.Level();
        EXPECT_EQ(read, access.Check(LHS, StrRef("//graph/app/f")) != nullptr) << wanted.Level();
        // The read bit is what a "write-ref" grant holds too.
        EXPECT_EQ(read, access.Check(LHS, StrRef("//graph/admin-only/f")) != nullptr) << wanted.Level();
    }
}

TEST_F(FileArgs, DepotLookups) {
    f.AddDepot("rem", 1, "//theirs/...");
    f.AddDepot("st", 3);
    DmrDepot s;
    // Written as a row of its own because the depth goes into DPextra; with "2" a stream of this
    // depot is two names deep.
    s.DPname.Set("deep");
    s.DPtype = 3;
    s.DPextra.Set("2");
    s.DPmap.Set("deep/...");
    DmPutRow(*f.dm, TBL_DEPOT, &s);
    // Three depots were added after SetUp had called Start, so it is called again before the
    // lookups.
    f.Start("ws", "/home/ws");
    DmServices &svc = *f.services;
    // A path in an unknown depot gives type 0 and no error; FindDepot answers null for it.
    EXPECT_EQ(svc.DepotType(StrRef("//nowhere/x")), 0);
    EXPECT_EQ(svc.FindDepot(StrRef("//nowhere/x")), nullptr);
    EXPECT_EQ(svc.DepotType(StrRef("//graph/r/x")), 7);
    EXPECT_EQ(svc.SpecDepot()->DPname, StrRef("spec"));
    // Seven depots exist by now, and four of them enter this map.
    EXPECT_EQ(FaMapLines(svc.LocalDepotsMap()).size(), 4u);
    // A remote depot maps to its path on the remote server and has no
    // archive line.
    StrBuf out;
    EXPECT_TRUE(svc.DepotMap()->Translate(LHS, StrRef("//rem/a"), out));
    EXPECT_EQ(out, StrRef("//theirs/a"));
    StrBuf archive;
    EXPECT_FALSE(svc.ArchiveMap()->Translate(LHS, StrRef("//rem/a"), archive));
    // The archive path is relative: the depot's two leading slashes go and the rest stays, ",v"
    // included.
    EXPECT_TRUE(svc.ArchiveMap()->Translate(LHS, StrRef("//depot/a,v"), archive));
    EXPECT_EQ(archive, StrRef("depot/a,v"));

    StrBuf stream, name;
    // The result is the stream's depth, and 0 means that the path holds no stream. A stream's own
    // path, as in //st/main, gives 0, because a name below the stream is needed.
    EXPECT_EQ(svc.StreamFromPath(StrRef("//st/main/a.c"), stream), 1);
    EXPECT_EQ(stream, StrRef("//st/main"));
    EXPECT_EQ(svc.StreamFromPath(StrRef("//st/main"), stream), 0);
    // With depth 2 the stream takes a and b, and c.c is the file below it.
    EXPECT_EQ(svc.StreamFromPath(StrRef("//deep/a/b/c.c"), stream), 2);
    EXPECT_EQ(stream, StrRef("//deep/a/b"));
    // The depth belongs to the depot, so a path too short to hold a stream still gives 2 along
    // with the depot's name.
    EXPECT_EQ(svc.StreamDepth(StrRef("//deep/x"), &name), 2);
    EXPECT_EQ(name, StrRef("deep"));
    // //depot is no stream depot, so a path of the same shape as //st/main/a.c gives 0.
    EXPECT_EQ(svc.StreamFromPath(StrRef("//depot/main/a.c"), stream), 0);
}

namespace {

// Writes a single protection row. seq gives its place among the lines, which matters because a
// later line can override an earlier one.
void PutProtect(Dm &dm, int seq, const char *level, const char *user, const char *path, int group = 0) {
    DmrProtect p;
    p.PRseq = seq;
    p.PRgroup = group;
    p.PRuser.Set(user);
    p.PRhost.Set("*");
    Error e;
    int perm = 0;
    DmvParsePerm(perm, StrRef(level), &e);
    p.PRperm = perm;
    // The table keeps an exclusion as a flag, not in the path: "-//depot/secret/..." is stored as
    // MapExclude with //depot/secret/....
    if (*path == '-') {
        p.PRmapflag = MapExclude;
        path++;
    }
    p.PRdfile.Set(path);
    DmPutRow(dm, TBL_PROTECT, &p);
}

}   // namespace

TEST(OtherUsers, ProtectMapFromTheTable) {
    FileArgsFixture f;
    f.AddDepot("depot");
    Error e;
    auto b = f.Bundle(PB_LIST, &e);
    // An empty table gives everybody everything.
    std::unique_ptr<ViewMap> all(b->ProtectMap(StrRef("anyone"), 0, PB_WRITE, nullptr, nullptr, &e));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(FaMapLines(all.get()), Lines{"... ..."});

    // The bundle was built before these rows exist, yet the calls below see them, so ProtectMap
    // does not answer from what the bundle loaded at set-up.
    PutProtect(*f.dm, 0, "write", "bob", "//depot/...");
    PutProtect(*f.dm, 1, "list", "bob", "-//depot/secret/...");
    PutProtect(*f.dm, 2, "super", "root", "//...");
    std::unique_ptr<ViewMap> bob(b->ProtectMap(StrRef("bob"), 0, PB_WRITE, nullptr, nullptr, &e));
    ASSERT_NE(bob, nullptr) << ErrorText(e);
    // Only bob's lines appear, in sequence order and without root's. The "list -" line counts for
    // write too, as losing list means losing the rights above it.
    EXPECT_EQ(FaMapLines(bob.get()), (Lines{"//depot/... ", "-//depot/secret/... "}));
    std::unique_ptr<ViewMap> bobSuper(b->ProtectMap(StrRef("bob"), 0, PB_SUPER, nullptr, nullptr, &e));
    // A user with lines but without the wanted level gets a map together with an error. A user
    // with no line at all, as below, gets null and a different message.
    ASSERT_NE(bobSuper, nullptr);
    EXPECT_EQ(ErrorText(e), "You don't have permission for this operation.");
    // Without this the next message would be added to an Error that already holds one.
    e.Clear();
    std::unique_ptr<ViewMap> nobody(b->ProtectMap(StrRef("nobody"), 0, PB_WRITE, nullptr, nullptr, &e));
    EXPECT_EQ(nobody, nullptr);
    EXPECT_EQ(ErrorText(e), "Access for user 'nobody' has not been enabled by 'q9 protect'.");
}

TEST(OtherUsers, RepositoryPermission) {
    FileArgsFixture f;
    f.AddDepot("graph", 7);
    // The depot's domain row is what gives it an owner, here gowner. The repository row below has
    // a separate owner, and both pass as owners in the cases.
    DmrDomain d;
    d.DOname.Set("graph");
    d.DOtype = 'd';
    d.DOowner.Set("gowner");
    DmPutRow(*f.dm, TBL_DOMAIN, &d);
    DmrRepo r;
    // Stored with the ".git" ending, while most cases ask for //graph/r, so both forms have to
    // reach this row.
    r.RPrepo.Set("//graph/r.git");
    r.RPowner.Set("rowner");
    DmPutRow(*f.dm, TBL_REPO, &r);
    PutProtect(*f.dm, 0, "write", "*", "//depot/...");
    // No line gives anyone but root a right on //graph, so the others depend on ownership or on
    // the permission row below.
    PutProtect(*f.dm, 1, "super", "root", "//...");
    DmrGraphPerm g;
    g.GPname.Set("graph");
    g.GPrepo.Set("//graph/r.git");
    g.GPref.Set("*");
    g.GPtype = 1;
    g.GPuser.Set("bob");
    // bob holds 1 and nothing more, so he is granted 1 and refused 4.
    g.GPperm = 1;
    DmPutRow(*f.dm, TBL_GRAPHPERM, &g);

    Error se;
    auto b = f.Bundle(PB_LIST, &se);
    const struct {
        // user is the one who acts and owner the one acted for. Where they are equal only one
        // person's rights are asked; where they differ both must pass.
        const char *repo, *user, *owner;
        int wanted;
        bool granted;
        // A plain refusal leaves the Error unset, so callers have to look at the result. Only the
        // unknown depot gives a message.
        const char *error;
    } cases[] = {
        // clang-format off
        {"//graph/r", "gowner", "gowner", 4, true, ""},
        {"//graph/r.git", "rowner", "rowner", 256, true, ""},
        {"//graph/r", "root", "root", 256, true, ""},
        {"//graph/r", "bob", "bob", 1, true, ""},
        {"//graph/r", "bob", "bob", 4, false, ""},
        {"//graph/r", "carol", "carol", 1, false, ""},
        // clang-format on
        // Acting for another: the owner's own permission rows are asked
        // too, even for an owner who administers the repository.
        // clang-format off
        {"//graph/r", "bob", "rowner", 1, false, ""},
        {"//graph/r", "root", "rowner", 1, true, ""},
        {"//graph/r", "root", "bob", 1, true, ""},
        {"//graph/r", "root", "bob", 4, false, ""},
        {"//graph/...", "gowner", "gowner", 1, true, ""},
        {"//nograph/r", "bob", "bob", 1, false, "There is no graph depot named nograph."},
        // clang-format on
    };
    for (const auto &c : cases) {
        Error e;
        // For bob acting for rowner, bob's own 1 is not enough, because rowner has no permission
        // row. root acting for bob gets 1 but not 4, because bob's row holds only 1.
        bool ok = DmCheckRepoPermission(*b, StrRef(c.repo), StrRef(c.user), StrRef(c.owner), c.wanted, nullptr, &e);
        EXPECT_EQ(ok, c.granted) << c.repo << " " << c.user << " for " << c.owner << " wants " << c.wanted;
        EXPECT_EQ(ErrorText(e), c.error) << c.repo << " " << c.user;
    }
}

TEST(GraphClients, KindsOfDepotsAndGraphOnlyArguments) {
    FileArgsFixture f;
    f.AddDepot("depot");
    f.AddDepot("graph", 7);
    f.AddRepo("//graph/app.git");
    f.AddClient("mixed", "/home/m", {"//depot/... //mixed/depot/...", "//graph/... //mixed/graph/..."});
    f.Start("mixed", "/home/m");
    Error e;
    auto b = f.Bundle(PB_LIST, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The view reaches an ordinary depot and a graph depot, so both bits are set.
    EXPECT_EQ(f.caller.clientKind, DmCaller::KIND_GRAPH | DmCaller::KIND_OTHER);
    EXPECT_EQ(b->ClientRepoCount(), 1);
    // Both sides of a repository's line are its depot path, not the client path. The strip map has
    // the same line without ".git".
    EXPECT_EQ(FaMapLines(b->ClientRepoMap()), Lines{"//graph/app.git/... //graph/app.git/..."});
    EXPECT_EQ(FaMapLines(b->ClientRepoStripMap()), Lines{"//graph/app/... //graph/app/..."});

    const struct {
        const char *arg;
        bool graphOnly;
        // The first graph path is in depot syntax, even for an argument in client syntax:
        // //mixed/graph/app/... gives //graph/app/.... It can be filled while graphOnly is false,
        // as //mixed/... reaches both depots.
        const char *first;
    } cases[] = {
        // clang-format off
        {nullptr, false, ""},
        {"//graph/app/...", true, "//graph/app/..."},
        {"//mixed/graph/app/...", true, "//graph/app/..."},
        {"//depot/a/...", false, ""},
        {"//mixed/...", false, "//graph/..."},
        // clang-format on
    };
    for (const auto &c : cases) {
        StrRef t(c.arg ? c.arg : "");
        b->SetArg(c.arg ? &t : nullptr, 7, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Fresh for each case, so an empty result was not simply left from the case before.
        StrBuf first;
        EXPECT_EQ(b->GraphOnly(&first), c.graphOnly) << (c.arg ? c.arg : "(whole)");
        EXPECT_STREQ(first.Text(), c.first) << (c.arg ? c.arg : "(whole)");
    }
}

TEST(GraphClients, NoGraphDepotsNoRepositories) {
    FileArgsFixture f;
    f.AddDepot("depot");
    // The repository row is there, but no depot of the graph type is, so the counts below stay 0.
    f.AddRepo("//graph/app.git");
    f.AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
    f.Start("ws", "/home/ws");
    Error e;
    auto b = f.Bundle(PB_LIST, &e);
    EXPECT_EQ(b->GraphVisible(), 0);
    EXPECT_EQ(b->ClientRepoCount(), 0);
    EXPECT_EQ(f.caller.hasRepos, 0);
}

namespace {

// The case variants of an argument: every case of the first three
// initials below the depot, later names any; arguments it cannot fold
// stand alone. For files the last name is no part of them.
TEST(CaseVariants, Table) {
    struct Case {
        const char *arg, *lower;
        Lines variants;
        bool files = false;
    } cases[] = {
        {"//depot/Ab/x.C", "//depot/ab/x.c", {"//depot/a*", "//depot/A*"}, true},
        {"//depot/A/b/c/D/e.txt",
         "//depot/a/b/c/d/e.txt",
         {"//depot/a*/b*/c*/*", "//depot/A*/b*/c*/*", "//depot/a*/B*/c*/*", "//depot/A*/B*/c*/*", "//depot/a*/b*/C*/*",
          "//depot/A*/b*/C*/*", "//depot/a*/B*/C*/*", "//depot/A*/B*/C*/*"},
         true},
        {"//depot/X.c", "//depot/x.c", {"//depot/"}, true},
        {"//depot/A/...", "//depot/a/...", {"//depot/a*", "//depot/A*"}, true},
        {"//depot/A/x...", "//depot/a/x...", {"//depot/a*", "//depot/A*"}, true},
        {"//depot/.../X", "//depot/.../x", {"//depot/.../X"}, true},
        {"//depot/1/*", "//depot/1/*", {"//depot/1*"}, true},
        {"//depot/Ab*", "//depot/ab*", {"//depot/a*", "//depot/A*"}},
        {"//depot/A/b/*",
         "//depot/a/b/*",
         {"//depot/a*/b*/*", "//depot/A*/b*/*", "//depot/a*/B*/*", "//depot/A*/B*/*"}},
        {"//depot/a/b/c/D/e",
         "//depot/a/b/c/d/e",
         {"//depot/a*/b*/c*/*/*", "//depot/A*/b*/c*/*/*", "//depot/a*/B*/c*/*/*", "//depot/A*/B*/c*/*/*",
          "//depot/a*/b*/C*/*/*", "//depot/A*/b*/C*/*/*", "//depot/a*/B*/C*/*/*", "//depot/A*/B*/C*/*/*"}},
        {"//Depot/1x/*", "//depot/1x/*", {"//Depot/1*/*"}},
        {"//depot", "//depot", {"//depot"}},
        {"//depot/A*@5", "//depot/a*@5", {"//depot/A*@5"}},
        {"//depot/A/...", "//depot/a/...", {"//depot/A/..."}},
        {"Rel/*", "rel/*", {"Rel/*"}},
    };
    for (const Case &k : cases) {
        StrBuf lower;
        std::vector<StrBuf> got;
        // A static call on the text alone, so no fixture or depot is needed.
        DmFileArgs::CaseVariants(StrRef(k.arg), lower, got, k.files);
        EXPECT_STREQ(lower.Text(), k.lower) << k.arg;
        Lines texts;
        for (const StrBuf &v : got) texts.push_back(v.Text());
        EXPECT_EQ(texts, k.variants) << k.arg;
    }
}

}   // namespace
