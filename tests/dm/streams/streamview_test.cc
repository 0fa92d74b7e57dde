// Stream views through the data manager: the chain's lines generated into
// a client view, saved as the client's view rows and served again while
// no stream of the chain changed its view; branch views against parents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/msgdm16.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "dm/streams/msgdmstream.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "tests/dm/dm_helper.h"

namespace {

// Generates views from chains of stored streams and compares them as text, along with what was
// saved and what was read to get there. The fixture's Stream and Client write the rows, and
// StreamView and its relatives walk from a stream through its parents. Whether a view is generated
// or served from saved rows depends on two times: the preview time stored in each stream and the
// view date passed in. The tests therefore set both around the current time. DumpOf turns a
// returned map into text and frees it, so a map passed to it must not be used again.
std::string DumpOf(ViewMap *m) {
    if (!m) return "(none)";
    StrBuf d;
    m->Dump("v", true, d);
    delete m;
    std::string s = d.Text();
    // Drops the heading line with the item count, leaving the map lines. With no newline in the
    // text, npos + 1 wraps to 0 and the whole text is returned.
    return s.substr(s.find('\n') + 1);
}

struct PathLine {
    int type;
    const char *view, *depot;
};

struct StreamViewFixture : ::testing::Test {
    // Calling this again with the same name rewrites the stream row, and so its preview time; with
    // another change number it adds a version of the spec beside the first. No domain row is
    // written for the stream. The preview time is the one the saved views are measured against.
    void Stream(const char *name, const char *parent, int type, const std::vector<PathLine> &lines, int preview,
                int change = 1) {
        DmrStream r;
        r.STstream.Set(name);
        r.STparent.Set(parent);
        r.STtype = type;
        r.STpreview = preview;
        Error e;
        dm().PutStream(r, true, &e);
        DbArray rows(*GetSchemas().template_);
        for (const PathLine &l : lines) {
            DmrTemplate t;
            t.TVpath = l.type;
            t.TVvfile.Set(l.view);
            t.TVdfile.Set(l.depot);
            rows.New(&t);
        }
        dm().PutStreamTemplate(StrRef(name), change, StrRef(parent), type, rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void Client(const char *name, const char *stream) {
        DmrDomain d = kit::WorkspaceRow(name, {.stream = stream});
        Error e;
        dm().PutDomain(d, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The update time in the client's domain row, which a generated view sets even when no view
    // rows change.
    int Update(const char *client) {
        DmrDomain d;
        Error e;
        dm().GetDomain('c', StrRef(client), d, 1, &e);
        return d.DOupdate;
    }
    // Gives access to the counters of the table that holds the specs. Reading a spec has to touch
    // it, so counters that stay at zero show that a view was not generated.
    DbTable *Templates() {
        Error e;
        return dm().Env()->GetTable(TBL_TEMPLATE, &e);
    }
    Dm &dm() { return *f.dm; }
    DmFixture f;
};

// Shows the three kinds of source in one view. The shared path maps to the stream's own depot
// path, and the type 7 line keeps the depot path it names. The import names none, so lib/... comes
// from the parent, as //depot/main/lib/.... The lines come out in another order than in the spec,
// with the import last.
TEST_F(StreamViewFixture, ClientViewOfAChain) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT,
           {{SPT_SHARE, "...", ""}, {SPT_IMPORT, "lib/...", ""}, {7, "ext/...", "//other/ext/..."}}, 1);
    Error e;
    EXPECT_EQ(DumpOf(dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), nullptr, 0, 0, nullptr, false, nullptr, &e,
                                     nullptr, nullptr)),
              "\t  //depot/dev/... -> //ws/...\n"
              "\t  //other/ext/... -> //ws/ext/...\n"
              "\t  //depot/main/lib/... -> //ws/lib/...\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(StreamViewFixture, FreshSavedViewIsServedWithoutReadingTemplates) {
    const int now = (int)DateTime::Now();
    // Lies in the future so that the parent's view counts as newer than the client's. The
    // development stream itself is old, which shows that one newer stream anywhere in the chain is
    // enough.
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, now + 5);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}}, 1);
    Client("ws", "//depot/dev");
    int date = 0, changed = 0;
    Error e;
    // The mainline's view is newer than the client: generated and saved.
    ViewMap *v = dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), &date, 0, 0, &changed, false, nullptr, &e,
                                 nullptr, nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(changed, 1);
    std::string generated = DumpOf(v);
    EXPECT_EQ(generated, "\t  //depot/dev/... -> //ws/...\n");

    // Regenerated unchanged: no rows written, the update time still set.
    ViewMap *again = dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), &date, 0, 0, &changed, false, nullptr, &e,
                                     nullptr, nullptr);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(DumpOf(again), generated);
    EXPECT_GE(Update("ws"), now);

    // Every view older than the client's last generation: served from the
    // saved rows.
    int fresh = now + 10;
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, now - 5);
    // Has to follow the Stream call, which writes to this same table and would otherwise leave
    // counts behind.
    Templates()->ClearStats();
    ViewMap *cached = dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), &fresh, 0, 0, &changed, false, nullptr, &e,
                                      nullptr, nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(DumpOf(cached), generated);
    const DbTable::Counters &c = Templates()->GetCounters();
    // Read locks are included, because even locking the table without reading a row would be a
    // cost the saved view is meant to avoid.
    EXPECT_EQ(c.gets + c.positions + c.scans + c.readLocks, 0u);

    // A view date equal to a stream's view time is stale.
    int equal = now - 5;
    Templates()->ClearStats();
    // The map itself is of no interest here, but it belongs to the caller and has to be freed.
    delete dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), &equal, 0, 0, &changed, false, nullptr, &e, nullptr,
                           nullptr);
    EXPECT_GT(Templates()->GetCounters().readLocks, 0u);
}

// Three ways the walk up the chain fails: the first stream is missing, a parent is missing, or the
// stream is an unloaded task stream. The parent's message names both the missing stream and the
// one the walk began with, so the broken link can be found.
TEST_F(StreamViewFixture, CachedWalkMessages) {
    Stream("//depot/dev", "//depot/gone", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/un", "none", ST_UNLOADED_TASK, {{SPT_SHARE, "...", ""}}, 1);
    struct Case {
        const char *stream;
        bool checkUnloaded;
        const char *want;
    } cases[] = {
        {"//depot/nope", false, "Stream '//depot/nope' doesn't exist."},
        {"//depot/dev", false, "Missing stream '//depot/gone' in stream hierarchy for '//depot/dev'."},
        {"//depot/un", true,
         "Client ws cannot be used with unloaded stream //depot/un, switch to another stream or reload it."},
    };
    for (const Case &c : cases) {
        Error e;
        // A failed walk returns no map, so there is nothing to free here.
        EXPECT_EQ(dm().CachedStreamView(StrRef("ws"), StrRef(c.stream), nullptr, c.checkUnloaded, &e, nullptr),
                  nullptr);
        EXPECT_EQ(ErrorText(e), c.want) << c.stream;
    }
}

TEST_F(StreamViewFixture, ViewAsOfAChangeAndOpenedSpec) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1, 1);
    // Two versions of the same spec, at changes 5 and 9, with different paths, so the path in a
    // view tells which version was read.
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "a/...", ""}}, 1, 5);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "b/...", ""}}, 1, 9);
    Error e;
    // A change written after the name picks the newest version at or before it. For @6 that is the
    // one from change 5, with a/..., and not the one from 9.
    EXPECT_EQ(DumpOf(dm().StreamView(StrRef("ws"), StrRef("//depot/dev@6"), nullptr, 0, 0, nullptr, false, nullptr, &e,
                                     nullptr, nullptr)),
              "\t  //depot/dev/a/... -> //ws/a/...\n");
    DbArray rows(*GetSchemas().template_);
    DmrTemplate t;
    t.TVvfile.Set("c/...");
    rows.New(&t);
    dm().PutOpenedStreamTemplate(StrRef("ws"), StrRef("//depot/dev"), rows, 9, &e, nullptr);
    // A named variable because the call takes a pointer to the client name. Passing it selects
    // that client's opened copy, c/..., over the committed b/....
    StrRef ws("ws");
    EXPECT_EQ(DumpOf(dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), nullptr, 0, 0, nullptr, false, &ws, &e,
                                     nullptr, nullptr)),
              "\t  //depot/dev/c/... -> //ws/c/...\n");
    // Change 3 lies before the first version at 5, so there is no spec to build from. The error is
    // kept apart so that e can still be tested for the calls that should succeed.
    Error early;
    EXPECT_EQ(dm().StreamView(StrRef("ws"), StrRef("//depot/dev@3"), nullptr, 0, 0, nullptr, false, nullptr, &early,
                              nullptr, nullptr),
              nullptr);
    EXPECT_EQ(ErrorText(early), "No stream '//depot/dev' existed at change 3");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(StreamViewFixture, BranchViews) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}}, 1);
    Error e;
    // With no parent given, the stream is set against the parent in its own row. The map runs from
    // the stream on the left to the parent on the right.
    EXPECT_EQ(DumpOf(dm().StreamBranchView(StrRef("//depot/dev"), nullptr, 0, &e)),
              "\t  //depot/dev/... -> //depot/main/...\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // A parent passed in takes the place of the stored one. The word "none" and the name of a
    // missing stream are told apart: the first is reported as a parent that doesn't exist, the
    // second as a gap in the hierarchy.
    StrRef none("none"), gone("//depot/gone");
    struct Case {
        const char *stream;
        const StrPtr *parent;
        const char *want;
    } cases[] = {
        // clang-format off
        {"//depot/main", nullptr, "Stream '//depot/main' has no parent, therefore (command not allowed)."},
        {"//depot/dev", &none, "Parent 'none' doesn't exist."},
        {"//depot/dev", &gone, "Missing stream '//depot/gone' in stream hierarchy for '//depot/dev'."},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error err;
        EXPECT_EQ(DumpOf(dm().StreamBranchView(StrRef(c.stream), c.parent, false, &err)), "(none)");
        EXPECT_EQ(ErrorText(err), c.want) << c.stream;
    }
}

}   // namespace

namespace {

TEST_F(StreamViewFixture, ShelvedSpecReplacesTheFirstStreamAndSavesNothing) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}}, 1);
    Client("ws", "//depot/dev");
    DbArray rows(*GetSchemas().template_);
    DmrTemplate t;
    t.TVvfile.Set("only/...");
    // PutShelvedStreamTemplate takes no parent or type argument, so the rows have to carry them.
    // Without the parent the walk would have no next stream to go to.
    t.TVparent.Set("//depot/main");
    t.TVtype = ST_DEVELOPMENT;
    rows.New(&t);
    Error e;
    dm().PutShelvedStreamTemplate(40, StrRef("//depot/dev"), rows, &e);
    // changed starts at 7 so that the 0 expected below must have been written by the call. Started
    // at 0, it would pass even if the call left it alone.
    int date = 0, changed = 7;
    EXPECT_EQ(
        DumpOf(dm().StreamView(StrRef("ws"), StrRef(""), &date, 0, 40, &changed, false, nullptr, &e, nullptr, nullptr)),
        "\t  //depot/dev/only/... -> //ws/only/...\n");
    EXPECT_EQ(changed, 0);
    // A missing map and an empty one both count as nothing saved. Saving would put a view made
    // from a shelf in place of the client's own.
    ViewMap *saved = dm().GetView(StrRef("ws"), &e, nullptr);
    EXPECT_EQ(saved ? saved->Count() : 0, 0);
    delete saved;
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A type 7 line without a depot path takes its source from further up. The parent here is a
// virtual stream, so lib/... lands in //depot/main and not in //depot/virt. The mainline's own
// line adds //tools/..., and the shared paths do not appear at all.
TEST_F(StreamViewFixture, AncestryMapsImportPlusPaths) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}, {7, "tools/...", "//tools/..."}}, 1);
    Stream("//depot/virt", "//depot/main", ST_VIRTUAL, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/virt", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}, {7, "lib/...", ""}}, 1);
    Error e;
    EXPECT_EQ(DumpOf(dm().StreamAncestry(StrRef("//depot/dev"), &e)),
              "\t  //depot/main/lib/... -> //depot/main/lib/...\n"
              "\t  //tools/... -> //tools/...\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace

namespace {

TEST_F(StreamViewFixture, RevisionMapPutsAncestorsFirst) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT,
           {{SPT_SHARE, "...", ""}, {SPT_IMPORT, "a/...", "//a/..."}, {7, "b/...", "//b/..."}}, 1);
    // Pin the imports: rewrite the versions with revision texts.
    auto pin = [&](const char *stream, const char *parent, int type,
                   std::vector<std::pair<PathLine, const char *>> ls) {
        DbArray rows(*GetSchemas().template_);
        for (auto &p : ls) {
            DmrTemplate r;
            r.TVpath = p.first.type;
            r.TVvfile.Set(p.first.view);
            r.TVdfile.Set(p.first.depot);
            r.TVcmap.Set(p.second);
            rows.New(&r);
        }
        Error e;
        dm().PutStreamTemplate(StrRef(stream), 1, StrRef(parent), type, rows, &e);
        ASSERT_FALSE(e.Test());
    };
    // The mainline gets an import it did not have before, so that an ancestor also contributes to
    // the revision map.
    pin("//depot/main", "none", ST_MAINLINE, {{{SPT_SHARE, "...", ""}, ""}, {{SPT_IMPORT, "m/...", "//m/..."}, "@3"}});
    pin("//depot/dev", "//depot/main", ST_DEVELOPMENT,
        {{{SPT_SHARE, "...", ""}, ""}, {{SPT_IMPORT, "a/...", "//a/..."}, "@5"}, {{7, "b/...", "//b/..."}, "@7"}});
    Error e;
    ViewMap rev;
    // The view is discarded; what counts is rev, which the call fills on the way.
    delete dm().StreamView(StrRef("ws"), StrRef("//depot/dev"), nullptr, 0, 0, nullptr, false, nullptr, &e, &rev,
                           nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrBuf d;
    // Dumped directly, because DumpOf would delete the map and this one lives on the stack.
    rev.Dump("r", true, d);
    // The parent's @3 comes before the stream's own @5 and @7. Later lines of a map take
    // precedence, so a stream's own revision overrides an ancestor's for the same path. Shared
    // lines have no revision and add nothing: five lines went in and three come out.
    EXPECT_STREQ(d.Text(),
                 "map r: 3 items, joinError 0, emptyReason 0\n"
                 "\t  //m/... -> @3//m/...\n"
                 "\t  //a/... -> @5//a/...\n"
                 "\t  //b/... -> @7//b/...\n");
}

}   // namespace

namespace {

TEST_F(StreamViewFixture, RewrittenViewCarriesTheHaveMap) {
    const int now = (int)DateTime::Now();
    // In the future, so that the first call below generates and saves the view instead of looking
    // for a saved one.
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, now + 5);
    Client("ws", "//depot/main");
    {
        DbLockSet ls(dm().Env());
        // The table is named to the lock set, with its mode, before Lock is called; the put comes
        // after the lock is held.
        DbTable *t = ls.GetDb(dm().HaveTable(), DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // A file the client already has. The rewritten view must still account for it, and this
        // row is the reason for the extra line marked $ below.
        DmrHave h = kit::HaveRow("//ws/old.c", "//depot/main/old.c", 1);
        t->Put(&h, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    int date = 0, changed = 0;
    Error e;
    std::string v = DumpOf(dm().StreamView(StrRef("ws"), StrRef("//depot/main"), &date, 0, 0, &changed, false, nullptr,
                                           &e, nullptr, nullptr));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(changed, 1);
    // The first line is the generated view. The second covers the file from the have row, widened
    // from old.c to its whole directory with *.
    EXPECT_EQ(v, "\t  //depot/main/... -> //ws/...\n\t$ //depot/main/* -> //ws/*\n");
    // Unchanged: the saved have lines come back with the view.
    EXPECT_EQ(DumpOf(dm().StreamView(StrRef("ws"), StrRef("//depot/main"), &date, 0, 0, &changed, false, nullptr, &e,
                                     nullptr, nullptr)),
              v);
    EXPECT_EQ(changed, 0);
}

}   // namespace

namespace {

TEST_F(StreamViewFixture, TaskStreamIsRecordedWhenItsClientViewIsLookedUp) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/task", "//depot/main", ST_TASK, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT, {{SPT_SHARE, "...", ""}}, 1);
    Error e;
    // Without a view date (a form's view, not the client's own) nothing
    // is recorded.
    delete dm().CachedStreamView(StrRef("ws"), StrRef("//depot/task"), nullptr, 0, &e, nullptr);
    EXPECT_EQ(dm().RevtxMap(), nullptr);

    int date = 0;
    // The same stream with a view date: this is now the client's own view, and the task stream is
    // recorded.
    delete dm().ClientStreamView(StrRef("ws"), StrRef("//depot/task"), &date, 0, nullptr, &e, nullptr, nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(std::string(dm().TaskStream().Text()), "//depot/task");
    ASSERT_NE(dm().RevtxMap(), nullptr);
    EXPECT_NE(dm().RevtxMap()->Check(LHS, StrRef("//depot/task/a.c")), nullptr);
    // The recorded map must end at the slash. A match on the bare name would also take in
    // //depot/taskx, a different stream.
    EXPECT_EQ(dm().RevtxMap()->Check(LHS, StrRef("//depot/taskx/a.c")), nullptr);
    EXPECT_EQ(dm().RevtxMap()->Check(LHS, StrRef("//depot/main/a.c")), nullptr);

    // Another client's ordinary stream records nothing over it; the client
    // set-up clears it.
    delete dm().ClientStreamView(StrRef("ws2"), StrRef("//depot/dev"), &date, 0, nullptr, &e, nullptr, nullptr);
    EXPECT_EQ(std::string(dm().TaskStream().Text()), "//depot/task");
    // Removes the name and the map together; one without the other would leave half a record.
    dm().ClearTaskStream();
    EXPECT_EQ(dm().RevtxMap(), nullptr);
    EXPECT_TRUE(dm().TaskStream().IsEmpty());
}

TEST_F(StreamViewFixture, RefreshTellsWhetherTheSavedViewChanged) {
    const int now = (int)DateTime::Now();
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, now - 5);
    Client("ws", "//depot/main");
    int date = 0;
    Error e;
    // The date 0 is older than the stream's preview time, so the view is generated. Nothing was
    // saved before, which makes this a change and the result 1.
    EXPECT_EQ(dm().RefreshStreamView(StrRef("ws"), StrRef("//depot/main"), &date, &e), 1);
    EXPECT_EQ(dm().RefreshStreamView(StrRef("ws"), StrRef("//depot/main"), &date, &e), 0);
    // Fresh: served from the saved rows.
    int fresh = now + 10;
    EXPECT_EQ(dm().RefreshStreamView(StrRef("ws"), StrRef("//depot/main"), &fresh, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// One line per row: the map flag as a number, then the view side, then the depot side. An ordinary
// line reads "0 //ws/... //depot/dev/...".
std::string RowsText(const DbArray &rows) {
    std::string out;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrView *r = (const DmrView *)rows.Get(i);
        out += std::to_string(r->VImapflag) + " " + r->VIvfile.Text() + " " + r->VIdfile.Text() + "\n";
    }
    return out;
}

// A form's view: a client's, a branch's (the stream against its parent),
// or the saved rows of a domain that has no stream.
TEST_F(StreamViewFixture, DomainViewByKindAndStreamField) {
    Stream("//depot/main", "none", ST_MAINLINE, {{SPT_SHARE, "...", ""}}, 1);
    Stream("//depot/dev", "//depot/main", ST_DEVELOPMENT,
           {{SPT_SHARE, "...", ""}, {SPT_IMPORT, "lib/...", "//lib/...@7"}}, 1);
    // Import revision texts travel in TVcmap.
    {
        DbArray rows(*GetSchemas().template_);
        Error e;
        // The rows come back in the order they were stored, so row 1 is the import. Its revision
        // is moved out of the depot path into TVcmap, and the spec is put back at the same change.
        dm().GetStreamTemplate(StrRef("//depot/dev"), rows, 0, true, &e);
        DmrTemplate *t = (DmrTemplate *)rows.Get(1);
        t->TVdfile.Set("//lib/...");
        t->TVcmap.Set("@7");
        dm().PutStreamTemplate(StrRef("//depot/dev"), 1, StrRef("//depot/main"), ST_DEVELOPMENT, rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // A saved view for a domain without a stream. The result for plain must be this very row, not
    // something generated.
    DbArray saved(*GetSchemas().view);
    DmrView line;
    line.VIvfile.Set("//plain/...");
    line.VIdfile.Set("//depot/...");
    saved.New(&line);
    Error e;
    dm().PutView(StrRef("plain"), saved, &e);

    // The same stream gives different rows by kind. For the client, lib/... comes from //lib/...,
    // and the pinned revision goes to the extra rows as "@7//lib/..." with flag 4. For the branch,
    // the import shows up with flag 1 between the parent's path and the stream's own, and there
    // are no extra rows.
    struct Case {
        char kind;
        const char *name, *field, *parent;
        int number;
        const char *rows, *extra;
    } cases[] = {
        {'c', "ws", "//depot/dev", nullptr, 0, "0 //ws/... //depot/dev/...\n0 //ws/lib/... //lib/...\n",
         "4 @7//lib/... //lib/...\n"},
        {'b', "br", "//depot/dev", nullptr, 0,
         "0 //depot/main/... //depot/dev/...\n1 //depot/main/lib/... //depot/dev/lib/...\n", ""},
        {'c', "plain", "", nullptr, -2, "0 //plain/... //depot/...\n", ""},
    };
    for (const Case &c : cases) {
        DbArray rows(*GetSchemas().view), extra(*GetSchemas().view);
        // Built in any case, but its address is passed just when the case names a parent. An empty
        // name and no parent at all are not the same to the call.
        StrRef parent(c.parent ? c.parent : "");
        dm().DomainStreamView(c.kind, StrRef(c.name), StrRef(c.field), c.parent ? &parent : nullptr, nullptr, c.number,
                              nullptr, rows, &e, &extra, nullptr);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(RowsText(rows), c.rows) << c.kind << " " << c.name;
        EXPECT_EQ(RowsText(extra), c.extra) << c.kind << " " << c.name;
    }
}

}   // namespace
