// ChangeView limits and read-only marks, explicit revision lists, the
// committed-change snapshot and label locks, case-variant patterns, graph
// repository limits, and the views between two arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dmfileargs.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphobjects.h"
#include "dm/msgfileargs.h"
#include "kit/errortext.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "support/tunables.h"
#include "tests/dm/fileargs_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

using Lines = std::vector<std::string>;

// NotInClientView is the fallback for a map that gives no reason of its own. A reason that takes
// two arguments gets "!" as its first, any other gets an empty text, so the result shows which
// kind it was: the integration table expects "!No target file(s) in branch view." but "No source
// file(s) in branch view." without the mark.
std::string EmptyText(ViewMap *m) {
    Error e;
    StrRef one("!"), none("");
    DmMapEmptyError(&e, m, MsgFileArgs::NotInClientView,
                    m->EmptyReason() && m->EmptyReason()->ArgCount() == 2 ? &one : &none, &none);
    return ErrorText(e);
}

// Null text hands SetArg a null pointer, which stands for the whole client and is not the same as
// an empty string. Errors are recorded with EXPECT, so the bundle is still returned; a test that
// wants SetArg to fail calls Bundle and SetArg itself, as the repository limit tables do.
std::unique_ptr<DmFileArgs> Arg(FileArgsFixture &f, const char *text, int syntax = 7, DmRight permission = PB_LIST) {
    Error e;
    auto b = f.Bundle(permission, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    StrRef t(text ? text : "");
    b->SetArg(text ? &t : nullptr, syntax, &e);
    EXPECT_FALSE(e.Test()) << (text ? text : "(whole)") << ": " << ErrorText(e);
    return b;
}

// Tunables set for one test and put back after it.
struct TunableScope {
    // The old value must be read before the body overwrites it, which holds because the member
    // initialisers run first. Give the object a name: an unnamed temporary would put the old value
    // back at the end of its own statement.
    TunableScope(int r, const char *value) : row(r), old(Tunables::Get(r)) { Tunables::SetValue(r, StrRef(value)); }
    ~TunableScope() { Tunables::SetValue(row, StrRef(std::to_string(old).c_str())); }
    int row, old;
};

}   // namespace

// --- ChangeView limits ------------------------------------------------------------

TEST(ChangeView, LimitTable) {
    // The second line lies inside the first, so //depot/a/b/f matches both and the later line
    // wins. The third has a prefix that is neither a number nor "now".
    ViewMap m;
    m.Insert("//depot/a/...", "100//depot/a/...");
    m.Insert("//depot/a/b/...", "now//depot/a/b/...");
    m.Insert("//depot/c/...", "xyz//depot/c/...");
    // limit is the number in front of the deciding line, -2 for "now" and -1 when no line maps the
    // path. slot is that line's position in the map, counted from 0, or -1 for no match. The bound
    // is inclusive: against 100, changes 90 and 100 pass and 120 does not.
    struct Case {
        const char *path, *second;
        int change;
        bool pass;
        int limit;
        const char *text;
        int slot;
        const char *error;
    };
    const Case cases[] = {
        // clang-format off
        {"//depot/a/f", nullptr, 90, true, 100, "//depot/a/f@100", 0, ""},
        {"//depot/a/f", nullptr, 100, true, 100, "//depot/a/f@100", 0, ""},
        {"//depot/a/f", nullptr, 120, false, 100, "//depot/a/f@100", 0, ""},
        {"//depot/a/b/f", nullptr, 999999, true, -2, "//depot/a/b/f@now", 1, ""},
        {"//depot/x/f", nullptr, 5, true, -1, "", -1, ""},
        // clang-format on
        // The later line decides between two paths, the second on a tie.
        // clang-format off
        {"//depot/a/f", "//depot/a/b/g", 120, true, -2, "//depot/a/b/g@now", 1, ""},
        {"//depot/a/b/g", "//depot/a/f", 120, true, -2, "//depot/a/b/g@now", 1, ""},
        {"//depot/a/f", "//depot/a/g", 120, false, 100, "//depot/a/g@100", 0, ""},
        {"//depot/x/f", "//depot/a/g", 90, true, 100, "//depot/a/g@100", 0, ""},
        // clang-format on
        {"//depot/c/f", nullptr, 1, false, 0, "", 2,
         "Could not translate 'xyz//depot/c/f' into a changelist number. Change maps can only use changelist "
         "numbers or automatic labels. Please check your client or stream mappings."},
    };
    for (const Case &c : cases) {
        Error e;
        int limit = 0, slot = 0;
        StrBuf text;
        StrRef second(c.second ? c.second : "");
        bool pass = ChangeMapLimit(StrRef(c.path), c.second ? &second : nullptr, c.change, m, &limit, &text, slot, &e);
        EXPECT_EQ(pass, c.pass) << c.path << " at " << c.change;
        EXPECT_EQ(ErrorText(e), c.error) << c.path;
        EXPECT_EQ(slot, c.slot) << c.path;
        if (*c.error) continue;
        EXPECT_EQ(limit, c.limit) << c.path;
        EXPECT_STREQ(text.Text(), c.text) << c.path;
    }
    ViewMap empty;
    int slot = 7;
    Error e;
    EXPECT_TRUE(ChangeMapLimit(StrRef("//depot/a/f"), nullptr, 5, empty, nullptr, nullptr, slot, &e));
}

class ClientChangeView : public ::testing::Test {
protected:
    // The first change line is in depot syntax, the second in client syntax. Only the last line is
    // part of the view proper, and it is what carries //cv/main/x/... over to //depot/main/x/...
    // when the change map is wanted in depot syntax.
    void SetUp() override {
        f.AddDepot("depot");
        f.AddClient("cv", "/home/cv",
                    {"@//depot/main/sub/... 100//depot/main/sub/...", "@//cv/main/x/... 200//cv/main/x/...",
                     "//depot/main/... //cv/main/..."});
        f.Start("cv", "/home/cv");
    }
    FileArgsFixture f;
};

TEST_F(ClientChangeView, ReadOnlyMarksAndTheDepotSyntaxChangeMap) {
    auto b = Arg(f, nullptr);
    EXPECT_EQ(b->ChangeMapCount(), 2);
    EXPECT_EQ(FaMapLines(b->DepotChangeMap()),
              (Lines{"//depot/main/sub/... 100//depot/main/sub/...", "//depot/main/x/... 200//depot/main/x/..."}));
    // Compares addresses, not contents: the second call must return the very map the first one
    // built.
    EXPECT_EQ(b->DepotChangeMap(), b->DepotChangeMap());

    StrRef sub("//depot/main/sub/a.c"), subClient("//cv/main/sub/a.c");
    StrRef plain("//depot/main/b.c"), plainClient("//cv/main/b.c");
    StrRef x("//depot/main/x/c.c"), xClient("//cv/main/x/c.c");
    EXPECT_EQ(b->ReadOnlyMark(sub, subClient, 0), '@');
    EXPECT_EQ(b->ReadOnlyMark(x, xClient, 0), '@');
    EXPECT_EQ(b->ReadOnlyMark(plain, plainClient, 0), 0);
    {
        // With the tunable at 1 the mark goes away when the last argument is 0 but stays when it
        // is 1. The inner block ends the scope object's life and so restores the setting.
        TunableScope openable(TN_DM_CHANGEVIEW_OPENABLE, "1");
        EXPECT_EQ(b->ReadOnlyMark(sub, subClient, 0), 0);
        EXPECT_EQ(b->ReadOnlyMark(sub, subClient, 1), '@');
    }
}

TEST(ChangeViewEmpty, NoDepotChangeMapWithoutLines) {
    FileArgsFixture f;
    f.AddDepot("depot");
    f.AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
    f.Start("ws", "/home/ws");
    auto b = Arg(f, nullptr);
    // A client without "@" lines yields a null map, not an empty one, so callers of DepotChangeMap
    // have to test the pointer. ReadOnlyMark copes by itself and returns 0 even with the last
    // argument at 1.
    EXPECT_EQ(b->DepotChangeMap(), nullptr);
    EXPECT_EQ(b->ReadOnlyMark(StrRef("//depot/a"), StrRef("//ws/a"), 1), 0);
}

// --- Revision lists, snapshots and label locks ---------------------------------------

class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        f.AddDepot("depot");
        f.AddDepot("st", 3);
        f.AddDepot("spec", 2);
        f.AddLabel("zeta");
        f.AddLabel("alpha");
        f.AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
        f.Start("ws", "/home/ws");
    }
    FileArgsFixture f;
};

TEST_F(Snapshots, RevisionListKeepsEachFileAtItsHighestRevision) {
    auto b = Arg(f, nullptr);
    // //depot/a comes twice and //depot/0 comes last, so four arguments must shrink to three rows
    // and also be put in path order.
    StrRef args[] = {StrRef("//depot/a#3"), StrRef("//st/m/b#2"), StrRef("//depot/a#5"), StrRef("//depot/0#1")};
    int argc = 4;
    StrPtr *argv = args;
    Error e;
    b->SetRevList(argc, argv, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // On success SetRevList takes the arguments over: the caller's count becomes 1 and its array
    // pointer null, so argv can't be used to reach them any more.
    EXPECT_EQ(argc, 1);
    EXPECT_EQ(argv, nullptr);
    ASSERT_EQ(b->RevList()->Count(), 3);
    std::vector<std::string> rows;
    for (int i = 0; i < b->RevList()->Count(); i++) {
        StrBuf t0, t1;
        b->RevList()->FieldText(b->RevList()->Get(i), 0, t0);
        b->RevList()->FieldText(b->RevList()->Get(i), 1, t1);
        rows.push_back(std::string(t0.Text()) + "#" + t1.Text());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"//depot/0#1", "//depot/a#5", "//st/m/b#2"}));
    EXPECT_TRUE(b->InRevList(StrRef("//depot/a")));
    EXPECT_TRUE(b->InRevList(StrRef("//st/m/b")));
    EXPECT_FALSE(b->InRevList(StrRef("//depot/b")));
    EXPECT_FALSE(b->InRevList(StrRef("//depot/")));
}

TEST_F(Snapshots, RevisionListRefusals) {
    const struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        // clang-format off
        {{"//spec/x#1"}, "//spec/x#1 - must refer to a local depot in depot syntax."},
        {{"//nodepot/x#1"}, "//nodepot/x#1 - must refer to a local depot in depot syntax."},
        {{"//depot/a#3", "//depot/a"}, "Invalid revision number '//depot/a'."},
        {{"//depot/a#0"}, "Invalid revision number '//depot/a#0'."},
        // clang-format on
    };
    for (const auto &c : cases) {
        auto b = Arg(f, nullptr);
        std::vector<StrRef> refs;
        for (const char *a : c.args) refs.emplace_back(a);
        int argc = (int)refs.size();
        StrPtr *argv = refs.data();
        Error e;
        b->SetRevList(argc, argv, &e);
        EXPECT_EQ(ErrorText(e), c.error) << c.args[0];
        EXPECT_EQ(argc, (int)refs.size());
        // In each case the last argument is the bad one, and the rows before it stay in the list.
        // The pair //depot/a#3 and //depot/a thus leaves one row, and the single-argument cases
        // leave none.
        EXPECT_EQ(b->RevList()->Count(), (int)refs.size() - 1) << c.args[0];
    }
}

TEST_F(Snapshots, MaxCommitChangeIsReadOnceAndShared) {
    Error e;
    f.dm->SetCounterInt(StrRef("change"), 42, 1, 0, &e);
    ASSERT_FALSE(e.Test());
    auto a = Arg(f, nullptr), b = Arg(f, nullptr);
    // The first call fixes the value for this bundle: the counter moves on to 50 below, and a
    // still answers 42.
    EXPECT_EQ(a->MaxCommitChange(&e), 42);
    f.dm->SetCounterInt(StrRef("change"), 50, 1, 0, &e);
    EXPECT_EQ(a->MaxCommitChange(&e), 42);
    // b hasn't read the counter yet and would otherwise find 50. Copying lets two arguments be
    // judged against the same set of changes.
    b->CopyMaxCommitChange(*a);
    EXPECT_EQ(b->MaxCommitChange(&e), 42);
    TunableScope noPeek(TN_DB_PEEKING, "1");
    auto c = Arg(f, nullptr);
    EXPECT_EQ(c->MaxCommitChange(&e), 0);
}

TEST_F(Snapshots, LabelsOfTheSpecifiersAreLockedInNameOrder) {
    // The specifiers name zeta first, the log must show alpha first. Taking locks in one fixed
    // order keeps two commands that name the same labels in opposite orders from waiting on each
    // other.
    auto b = Arg(f, "//depot/...@zeta,@alpha");
    TestEntityLocks locks;
    Error e;
    b->LockLabels(&locks, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(locks.log, "lock labelEntity alpha 0\nlock labelEntity zeta 0\n");
    b->LockLabels(nullptr, &e);
    TunableScope noPeek(TN_DB_PEEKING, "1");
    TestEntityLocks none;
    b->LockLabels(&none, &e);
    EXPECT_EQ(none.log, "");
}

// --- Graph repository limits ------------------------------------------------------------

namespace {

// Answers from three flags instead of stored objects. The base gets a null pointer and empty
// strings, so a base method that isn't overridden here has nothing real to work on.
class FakeCommitish : public DmCommitish {
public:
    FakeCommitish(bool isSha, bool zeroSha, bool hasRefs)
        : DmCommitish(nullptr, StrRef(""), StrRef(""), StrRef(""), StrRef("")),
          sha(isSha),
          zero(zeroSha),
          refs(hasRefs) {
        for (int i = 0; i < 20; i++) id[i] = zero ? 0 : (unsigned char)(i + 1);
    }
    bool NamesSha() const override { return sha; }
    const unsigned char *FirstSha() const override { return id; }
    const GraphCommit *Commit(Error *) override {
        // The address of stored serves as a non-null marker for "the commit exists". There is no
        // GraphCommit behind it, so the result may be compared with null but never read through.
        // An id answers null, which leads to the "No commit named" error.
        static int stored;
        return sha ? nullptr : reinterpret_cast<const GraphCommit *>(&stored);
    }
    bool HasRefs() const override { return refs; }
    bool SingleRef() const override { return zero; }

private:
    bool sha, zero, refs;
    unsigned char id[20];
};

const char *const kSha = "0123456789abcdef0123456789abcdef01234567";

// app.git knows "main", "tag1" (a commit, no reference list) and "zero"
// (a reference whose commit is all zeros); every repository takes a
// 40-digit commit id but holds no such commit.
DmCommitish *Resolve(void *, const DmrRepo &repo, const StrPtr &, const StrPtr &ref, Error *) {
    // The id is tested before the repository, so //graph/lib gets an object for it too. Null means
    // the reference isn't known in that repository, which is how a bare "main" ends up limited to
    // app.git.
    if (ref == kSha) return new FakeCommitish(true, false, false);
    if (repo.RPrepo != "//graph/app.git") return nullptr;
    if (ref == "main") return new FakeCommitish(false, false, true);
    if (ref == "tag1") return new FakeCommitish(false, false, false);
    if (ref == "zero") return new FakeCommitish(false, true, true);
    return nullptr;
}

}   // namespace

TEST(RepoLimits, Table) {
    FileArgsFixture f;
    f.AddDepot("depot");
    f.AddDepot("graph", 7);
    f.AddRepo("//graph/app.git");
    f.AddRepo("//graph/lib");
    f.AddClient("gw", "/home/gw", {"//graph/... //gw/...", "//depot/... //gw/depot/..."});
    f.Start("gw", "/home/gw");
    // Kinds as the cases produce them: 11 for a whole repository, for #head and for the reference
    // whose commit is all zeros, 10 for #have, 17 for a name with references and 16 for one
    // without. A bare word that no repository resolves is read as a path in the client, hence
    // //gw/nosuch in that message. An argument may leave ".git" out (//graph/app/... finds
    // app.git) but not add it: //graph/lib.git/... does not find //graph/lib.
    const struct {
        const char *arg;
        int syntax;
        const char *limits;   // "name kind | ..." or the error
    } cases[] = {
        // clang-format off
        {nullptr, 13, "//graph/app.git 11 | //graph/lib 11"},
        {"main", 13, "//graph/app.git 17"},
        {"tag1", 14, "//graph/app.git 16"},
        {"zero", 13, "//graph/app.git 11"},
        {"nosuch", 13, "//gw/nosuch - No matching repos."},
        {"/elsewhere/x", 13, "//... - No matching repos."},
        {kSha, 13, "No commit named 0123456789abcdef0123456789abcdef01234567"},
        {"//graph/...", 13, "//graph/app.git 11 | //graph/lib 11"},
        {"//graph/app/...", 13, "//graph/app.git 11"},
        {"//graph/app.git/...", 13, "//graph/app.git 11"},
        {"//gw/app/...", 13, "//graph/app.git 11"},
        {"//graph/lib.git/...", 13, "//graph/lib.git/... - No matching repos."},
        {"//graph/app/...#have", 13, "//graph/app.git 10"},
        {"//graph/app/...#head", 15, "//graph/app.git 11"},
        {"//graph/app/...@@main", 13, "//graph/app.git 17"},
        {"//graph/lib/...@@nosuch", 13, "Reference nosuch does not exist."},
        {"//graph/lib/...@@main", 13, "Reference main does not exist."},
        // clang-format on
    };
    for (const auto &c : cases) {
        Error e;
        auto b = f.Bundle(PB_LIST, &e);
        // The resolver has to be in place before SetArg, which is where references get resolved.
        b->SetCommitishResolver(Resolve, nullptr);
        StrRef t(c.arg ? c.arg : "");
        b->SetArg(c.arg ? &t : nullptr, c.syntax, &e);
        std::string got;
        if (e.Test()) {
            got = ErrorText(e);
        } else {
            RepoLimits &l = b->GetRepoLimits();
            for (int i = 0; i < l.Count(); i++)
                got += (i ? " | " : "") + std::string(l.Get(i)->name.Text()) + " " + std::to_string(l.Get(i)->kind);
            EXPECT_EQ(l.active, 1);
            // The graph forms but the last go on with the whole client.
            if (c.syntax != 15) { EXPECT_EQ(b->ArgMapCount(), 0) << c.arg; }
        }
        EXPECT_EQ(got, c.limits) << (c.arg ? c.arg : "(whole)") << " syntax " << c.syntax;
    }
}

TEST(RepoLimits, ListOperationsAndDump) {
    RepoLimits l;
    l.Add(StrRef("//graph/app.git"), 11, nullptr, nullptr, 1, nullptr);
    l.Add(StrRef("//graph/lib"), 16, nullptr, nullptr, 0, new ViewMap);
    // The name is already listed, so this replaces the first entry's kind, 11 becoming 10, and the
    // count stays at 2.
    l.Add(StrRef("//graph/app.git"), 10, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l.Find(StrRef("//graph/app.git"))->kind, 10);
    l.Get(1)->excluded = 1;
    StrBuf d;
    l.Dump("limitRepos", d);
    EXPECT_STREQ(d.Text(), "limitRepos: 2 limits\n\t//graph/app (10)\n\t!//graph/lib (16)\n");
    l.Remove(StrRef("//graph/app.git"));
    EXPECT_EQ(l.Count(), 1);
    EXPECT_EQ(l.Find(StrRef("//graph/app.git")), nullptr);
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
}

// --- Views between two arguments ----------------------------------------------------------

class IntegViews : public ::testing::Test {
protected:
    // b1 sends all of //depot/main to //depot/rel, while the client sees only the a directory of
    // the target; the bothViews case rests on that gap. over and haves each add one line of a kind
    // a branch view may not hold.
    void SetUp() override {
        f.AddDepot("depot");
        f.AddClient("ws", "/home/ws", {"//depot/main/... //ws/main/...", "//depot/rel/a/... //ws/rel/a/..."});
        f.AddBranch("b1", {"//depot/main/... //depot/rel/..."});
        f.AddBranch("over", {"//depot/main/... //depot/rel/...", "+//depot/x/... //depot/rel/x/..."});
        f.AddBranch("haves", {"//depot/main/... //depot/rel/...", "$//depot/x/a //depot/rel/x/a"});
        f.Start("ws", "/home/ws");
    }

    // The result's lines, or the error, or the empty reason.
    std::string Integ(const char *branch, const char *src, const char *tgt, int reverse = 0, int bothViews = 0,
                      ViewMap **viewOut = nullptr) {
        auto s = Arg(f, src), t = Arg(f, tgt);
        Error e;
        StrRef b(branch);
        std::unique_ptr<ViewMap> r(
            DmSetupIntegView(*s, *t, &b, nullptr, nullptr, 1, reverse, bothViews, 0, 1, nullptr, &e, viewOut));
        // The order matters: a null map means the error is set, and EmptyText reads through its
        // pointer, so null has to be ruled out first. A map without include lines carries its
        // reason instead of lines.
        if (!r) return ErrorText(e);
        if (!r->HasIncludes()) return EmptyText(r.get());
        std::string out;
        for (const std::string &l : FaMapLines(r.get())) out += (out.empty() ? "" : " | ") + l;
        return out;
    }

    FileArgsFixture f;
};

TEST_F(IntegViews, Table) {
    EXPECT_EQ(Integ("b1", "//depot/main/...", "//depot/rel/..."), "//depot/main/... //depot/rel/...");
    EXPECT_EQ(Integ("b1", "//depot/main/x/...", "//depot/rel/..."), "//depot/main/x/... //depot/rel/x/...");
    EXPECT_EQ(Integ("b1", "//depot/other/...", "//depot/rel/..."), "No source file(s) in branch view.");
    EXPECT_EQ(Integ("b1", "//depot/main/...", "//depot/zzz/..."), "!No target file(s) in branch view.");
    // reverse reads the branch line from right to left, so the source argument is matched against
    // its //depot/rel side.
    EXPECT_EQ(Integ("b1", "//depot/rel/...", "//depot/main/...", 1), "//depot/rel/... //depot/main/...");
    // bothViews keeps only what the client maps on both sides. All of main is in the client, but
    // of rel only the a directory, so both sides of the line shrink to a/... here.
    EXPECT_EQ(Integ("b1", "//depot/main/...", "//depot/rel/...", 0, 1), "//depot/main/a/... //depot/rel/a/...");
    EXPECT_EQ(Integ("over", "//depot/main/...", "//depot/rel/..."),
              "Overlay (+) mappings are not allowed in branch views.");
    EXPECT_EQ(Integ("haves", "//depot/main/...", "//depot/rel/..."), "Havemap entries found in non-client view!");
    EXPECT_EQ(Integ("nob", "//depot/main/...", "//depot/rel/..."), "Branch 'nob' doesn't exist.");
}

TEST_F(IntegViews, ViewOutBelongsToTheCaller) {
    // By the time view is read, Integ has returned and its unique_ptr has freed the result, so
    // this has to be a separate map. Nothing else deletes it.
    ViewMap *view = nullptr;
    EXPECT_EQ(Integ("b1", "//depot/main/...", "//depot/rel/...", 0, 0, &view), "//depot/main/... //depot/rel/...");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(FaMapLines(view), Lines{"//depot/main/... //depot/rel/..."});
    delete view;
}

TEST_F(IntegViews, StreamParentInAnotherDepot) {
    auto s = Arg(f, "//depot/main/..."), t = Arg(f, "//depot/rel/...");
    Error e;
    StrRef stream("//s1/main"), parent("//s2/dev");
    EXPECT_EQ(DmSetupIntegView(*s, *t, nullptr, &stream, &parent, 1, 0, 0, 1, 1, nullptr, &e, nullptr), nullptr);
    EXPECT_EQ(ErrorText(e), "Invalid parent field '//s2/dev'. Check stream, parent and type.");
}

TEST_F(IntegViews, RelateMap) {
    const struct {
        const char *src, *tgt;
        // clientSide picks the syntax of the result's two sides: //depot/main/... with
        // //ws/main/... comes out as //ws/main/... twice for 1 and as //depot/main/... twice for
        // 0. The arguments themselves may be in either syntax.
        int protect, clientSide;
        const char *result;
    } cases[] = {
        // clang-format off
        {"//ws/main/...", "//depot/rel/...", 0, 0, "//depot/main/... //depot/rel/..."},
        {"//depot/main/...", "//ws/main/...", 0, 1, "//ws/main/... //ws/main/..."},
        {"//depot/main/...", "//ws/main/...", 0, 0, "//depot/main/... //depot/main/..."},
        // clang-format on
        // Joined stars come out as positional wildcards.
        {"//depot/main/a/*", "//depot/rel/a/*", 1, 0, "//depot/main/a/%%1 //depot/rel/a/%%1"},
    };
    for (const auto &c : cases) {
        auto s = Arg(f, c.src), t = Arg(f, c.tgt);
        Error e;
        std::unique_ptr<ViewMap> m(s->RelateMap(*t, c.protect, c.clientSide, &e));
        ASSERT_NE(m, nullptr) << c.src << ": " << ErrorText(e);
        std::string got;
        for (const std::string &l : FaMapLines(m.get())) got += (got.empty() ? "" : " | ") + l;
        EXPECT_EQ(got, c.result) << c.src << " -> " << c.tgt;
    }

    // An argument for the whole client has no map of its own to join, so the call is refused
    // whichever side it is on.
    auto whole = Arg(f, nullptr), one = Arg(f, "//depot/main/...");
    Error e;
    EXPECT_EQ(whole->RelateMap(*one, 0, 0, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "RelateMap has empty maps!");
    EXPECT_TRUE(e.IsFatal());
    e.Clear();
    EXPECT_EQ(one->RelateMap(*whole, 0, 0, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "RelateMap has empty maps!");

    // Each wildcard needs a partner of its own kind: "..." crosses directories while "*" stops at
    // a slash, so no line can join these two.
    auto dots = Arg(f, "//depot/main/..."), star = Arg(f, "//depot/rel/*");
    e.Clear();
    EXPECT_EQ(dots->RelateMap(*star, 0, 0, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Incompatible wildcards '//depot/main/...' <-> '//depot/rel/*'.");
}

// The same limits through the data manager's own resolution: references
// and ids of a repository git made.
TEST(RepoLimits, ResolvedReferencesAndIds) {
    FileArgsFixture f;
    f.AddDepot("graph", 7);
    f.AddRepo("//graph/app.git");
    f.AddClient("gw", "/home/gw", {"//graph/... //gw/..."});
    f.Start("gw", "/home/gw");
    GraphGitRepo git;
    // With two commits in the repository, the checks on the limit's commit can tell the branch's
    // newest commit from its parent.
    git.Commit("f", "1\n", "one");
    const std::string head = git.Commit("f", "2\n", "two");
    GraphLoadObjects(*f.dm, git.GitDir());
    Error e;
    unsigned char id[20];
    Sha1::FromHex(StrRef(head.c_str()), id);
    f.dm->PutBranch(StrRef("//graph/app.git"), StrRef("refs/heads/main"), id, &e);
    // A branch gives 17 whether it is written with one "@" or two. The first 12 digits of the id
    // are enough to find the commit, and with no reference involved the kind is 16.
    const struct {
        std::string arg;
        const char *limits;
    } cases[] = {
        {"//graph/app/...@main", "//graph/app.git 17"},
        {"//graph/app/...@@main", "//graph/app.git 17"},
        {"//graph/app/...@" + head.substr(0, 12), "//graph/app.git 16"},
        {"//graph/app/...@@nosuch", "Reference nosuch does not exist."},
    };
    for (const auto &c : cases) {
        Error ae;
        auto b = f.Bundle(PB_LIST, &ae);
        StrRef t(c.arg.c_str());
        b->SetArg(&t, 13, &ae);
        std::string got;
        if (ae.Test()) {
            got = ErrorText(ae);
        } else {
            RepoLimits &l = b->GetRepoLimits();
            for (int i = 0; i < l.Count(); i++)
                got += (i ? " | " : "") + std::string(l.Get(i)->name.Text()) + " " + std::to_string(l.Get(i)->kind);
            if (l.Count() == 1 && l.Get(0)->commit) {
                EXPECT_EQ(l.Get(0)->commit->IdHex(), StrRef(head.c_str())) << c.arg;
            }
        }
        EXPECT_EQ(got, c.limits) << c.arg;
    }
}
