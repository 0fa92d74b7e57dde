// Opened stream specs: open, revert, commit, shelve and unshelve of a
// client's copy of its stream's spec, with the client-entity barrier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dmbody.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "dm/streams/dmstreamspec.h"
#include "dm/streams/msgdmstream.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocaboptions.h"
#include "support/datetime.h"
#include "tests/dm/dm_helper.h"

namespace {

// Runs the opened-spec calls of the data manager against a small world built afresh for each test:
// a mainline, a development stream whose spec is at change 7, a task stream, and client ws on the
// development stream. Two things record an open spec and the tests read both back: Open looks at a
// flag in the client's domain row, Opened at the rows of the copy. Writes sums the tables' write
// counters, so a call that should do nothing is shown to store nothing, rather than merely to
// leave the same rows behind.
struct StreamOpenFixture : ::testing::Test {
    StreamOpenFixture() {
        DmBodies::SetSpecMaker(DmStreamSpecMaker);
        // The three specs get different change numbers, so a number in a result tells which spec
        // it came from: a copy that begins with 7 was taken from //s/dev.
        Stream("//s/main", "none", ST_MAINLINE, {"..."}, 5);
        Stream("//s/dev", "//s/main", ST_DEVELOPMENT, {"...", "lib/..."}, 7);
        Stream("//s/task", "//s/main", ST_TASK, {"..."}, 8);
        Client("ws", "//s/dev");
    }
    // A usable stream takes three records: the stream row, the template rows of its spec at the
    // given change, and a domain row of type 's' under the same name. The preview and update times
    // are both 1, far below any current time, so a later test can tell whether an operation moved
    // them.
    void Stream(const char *name, const char *parent, int type, const std::vector<const char *> &views, int change) {
        DmrStream r;
        r.STstream.Set(name);
        r.STparent.Set(parent);
        r.STtype = type;
        r.STpreview = 1;
        Error e;
        dm().PutStream(r, true, &e);
        DbArray rows(*GetSchemas().template_);
        for (const char *v : views) {
            DmrTemplate t;
            t.TVvfile.Set(v);
            rows.New(&t);
        }
        dm().PutStreamTemplate(StrRef(name), change, StrRef(parent), type, rows, &e);
        DmrDomain d;
        d.DOname.Set(name);
        d.DOtype = 's';
        d.DOupdate = 1;
        dm().PutDomain(d, 1, &e);
        // One Error runs through the three puts and is tested once here. A failing ASSERT returns
        // from this helper and not from its caller, so the test body would still run, already
        // marked as failed.
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void Client(const char *name, const char *stream) {
        DmrDomain d = kit::WorkspaceRow(name, {.stream = stream});
        Error e;
        dm().PutDomain(d, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The lookup error is dropped on purpose of the callers' convenience: they get the row as
    // GetDomain left it. RefusedOpens relies on this for the client nobody, where the flag must
    // simply read as not set.
    DmrDomain Domain(const char *name, char type = 'c') {
        DmrDomain d;
        Error e;
        dm().GetDomain(type, StrRef(name), d, 1, &e);
        return d;
    }
    bool Open(const char *client) { return (Domain(client).DOoptions & CLIENT_STREAM_OPEN) != 0; }
    // "base:view,view" of the client's opened copy, "" when none.
    std::string Opened(const char *client, const char *stream) {
        DbArray rows(*GetSchemas().template_);
        Error e;
        dm().GetOpenedStreamTemplate(StrRef(client), StrRef(stream), &rows, &e, nullptr);
        std::string s;
        for (int i = 0; i < rows.Count(); i++) {
            const DmrTemplate *r = (const DmrTemplate *)rows.Get(i);
            // The change number is taken from the first row and the later rows add just a comma
            // and their path. Rows "..." and "lib/..." at change 7 give "7:...,lib/...".
            s += i ? "," : std::to_string(r->TVchange) + ":";
            s += r->TVvfile.Text();
        }
        return s;
    }
    // Replaces the rows of the opened copy directly, as an edit of the spec would. The 0 passed
    // for the change does not become the copy's base: the shelving test edits this way and still
    // reads back a copy that begins with 7.
    void EditOpened(const char *client, const char *stream, const std::vector<const char *> &views) {
        DbArray rows(*GetSchemas().template_);
        for (const char *v : views) {
            DmrTemplate t;
            t.TVvfile.Set(v);
            t.TVparent.Set("//s/main");
            t.TVtype = ST_DEVELOPMENT;
            rows.New(&t);
        }
        Error e;
        dm().PutOpenedStreamTemplate(StrRef(client), StrRef(stream), rows, 0, &e, nullptr);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The counters run on from the start of the fixture, so a caller takes the sum before and
    // after a step and compares. Puts and deletes both add to it, so a row written and then
    // removed again still shows, which a comparison of rows would miss.
    uint64_t Writes() {
        uint64_t n = 0;
        for (int t : {TBL_DOMAIN, TBL_TEMPLATEWX, TBL_BODTEXTWX, TBL_TEMPLATE}) {
            Error e;
            const DbTable::Counters &c = dm().Env()->GetTable(t, &e)->GetCounters();
            n += c.puts + c.dels;
        }
        return n;
    }
    Dm &dm() { return *f.dm; }
    DmFixture f;
};

TEST_F(StreamOpenFixture, OpenWritesTheCopyOnceAndRevertClearsIt) {
    Error e;
    dm().OpenStream(StrRef("ws"), nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(Open("ws"));
    EXPECT_EQ(Opened("ws", "//s/dev"), "7:...,lib/...");

    // Taken after the first open, so that open's own writes are not charged to the second one.
    const uint64_t before = Writes();
    dm().OpenStream(StrRef("ws"), nullptr, &e);
    // Stricter than a check that Test() is false: opening what is already open must leave the
    // error empty, without even an informational message.
    EXPECT_EQ(e.GetSeverity(), E_EMPTY) << ErrorText(e);
    EXPECT_EQ(Writes(), before);

    // A pending field resolve goes with the copy.
    DmrBodResolve r;
    r.BRtype = 's';
    r.BRclient.Set("ws");
    r.BRtokey.Set("//s/dev");
    r.BRattr = 710;
    dm().PutBodResolve(r, &e);
    // Shows that the row was stored and is found by client. Without this, the 0 expected after the
    // revert would prove nothing.
    EXPECT_EQ(dm().HasStreamResolve(StrRef("ws"), &e), 1);
    dm().RevertOpenedStream(StrRef("ws"), nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(Open("ws"));
    EXPECT_EQ(Opened("ws", "//s/dev"), "");
    EXPECT_EQ(dm().HasStreamResolve(StrRef("ws"), &e), 0);

    // The first revert cleared the flag, so this one has nothing to revert and must be refused. It
    // gets its own Error to keep the message apart from the earlier calls.
    Error again;
    dm().RevertOpenedStream(StrRef("ws"), nullptr, &again);
    EXPECT_TRUE(again.CheckId(MsgDmStream::NotOpen));
    EXPECT_EQ(ErrorText(again), "Client ws does not have an open stream.");
}

TEST_F(StreamOpenFixture, RefusedOpens) {
    Client("bare", "");
    Client("tasked", "//s/task");
    // An unloaded task stream is refused with the same text as a loaded one: the message says
    // 'task' for both types.
    Stream("//s/gone", "//s/main", ST_UNLOADED_TASK, {"..."}, 9);
    Client("unloaded", "//s/gone");
    struct Case {
        const char *client, *want;
    } cases[] = {
        // clang-format off
        {"bare", "No such stream."},
        {"tasked", "Not permitted to open stream spec with type 'task'."},
        {"unloaded", "Not permitted to open stream spec with type 'task'."},
        {"nobody", "Client 'nobody' doesn't exist."},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        dm().OpenStream(StrRef(c.client), nullptr, &e);
        EXPECT_EQ(ErrorText(e), c.want) << c.client;
        // A refusal must leave the client as it was. The flag is checked as well as the message,
        // since an open that failed halfway could set it and still report the error.
        EXPECT_FALSE(Open(c.client)) << c.client;
    }
}

TEST_F(StreamOpenFixture, CommitMakesTheCopyTheNextSpec) {
    Error e;
    // Fixes the number the submit will hand out: with 41 as the highest committed change and 0
    // passed in, change comes back as 42.
    dm().SetMaxCommitChange(41, &e);
    dm().OpenStream(StrRef("ws"), nullptr, &e);
    EditOpened("ws", "//s/dev", {"...", "doc/..."});
    // Read before the submit, so both times that the submit sets must be at or after it. A time
    // read afterwards could be a second later and fail the comparison.
    const int now = (int)DateTime::Now();
    int change = 0;
    dm().SubmitOpenedStream(StrRef("ws"), change, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(change, 42);
    DbArray rows(*GetSchemas().template_);
    dm().GetStreamTemplate(StrRef("//s/dev"), rows, 0, true, &e);
    // Has to be an ASSERT, because the lines below dereference rows 0 and 1.
    ASSERT_EQ(rows.Count(), 2);
    EXPECT_EQ(((const DmrTemplate *)rows.Get(0))->TVchange, 42);
    EXPECT_STREQ(((const DmrTemplate *)rows.Get(1))->TVvfile.Text(), "doc/...");
    DmrStream s;
    dm().GetStream(StrRef("//s/dev"), s, 1, &e);
    // The commit moves both the stream's preview time and its domain's update time, which the
    // fixture had set to 1. Submitting a shelf, tested further down, moves neither.
    EXPECT_GE(s.STpreview, now);
    EXPECT_GE(Domain("//s/dev", 's').DOupdate, now);
    EXPECT_FALSE(Open("ws"));
    EXPECT_EQ(Opened("ws", "//s/dev"), "");

    Error closed;
    // Even with a change number supplied, the second submit is refused, because the first one
    // closed the spec.
    int c2 = 50;
    dm().SubmitOpenedStream(StrRef("ws"), c2, &closed);
    EXPECT_TRUE(closed.CheckId(MsgDmStream::NotOpen)) << ErrorText(closed);
}

TEST_F(StreamOpenFixture, ShelveUnshelveAndSubmitTheShelf) {
    Error e;
    dm().OpenStream(StrRef("ws"), nullptr, &e);
    EditOpened("ws", "//s/dev", {"...", "shelved/..."});
    // Shelving stores a copy under change 30 and leaves the spec open in the client, so the client
    // can go on editing it.
    dm().ShelveOpenedStream(StrRef("ws"), 30, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(Open("ws"));

    // Into the client that shelved it: the same copy, nothing written.
    uint64_t before = Writes();
    // The return value 1 means the client now has the shelved spec, not that something was
    // written: here the copy already matches and the write count stays put.
    EXPECT_EQ(dm().UnshelveStream(StrRef("ws"), 30, nullptr, &e), 1);
    EXPECT_EQ(Writes(), before);

    // Into a fresh client of the stream, twice: the second time is a no-op.
    Client("ws2", "//s/dev");
    EXPECT_EQ(dm().UnshelveStream(StrRef("ws2"), 30, nullptr, &e), 1);
    EXPECT_TRUE(Open("ws2"));
    // The base change travels with the shelf. ws2 never opened the spec itself, yet its copy says
    // 7, the version that ws had opened.
    EXPECT_EQ(Opened("ws2", "//s/dev"), "7:...,shelved/...");
    before = Writes();
    EXPECT_EQ(dm().UnshelveStream(StrRef("ws2"), 30, nullptr, &e), 1);
    EXPECT_EQ(Writes(), before);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // A different open copy is not overwritten.
    EditOpened("ws2", "//s/dev", {"mine/..."});
    Error busy;
    EXPECT_EQ(dm().UnshelveStream(StrRef("ws2"), 30, nullptr, &busy), 0);
    EXPECT_EQ(ErrorText(busy), "Stream //s/dev is already open on this client.");

    // Other streams' clients and empty shelves.
    Client("bare", "");
    Client("mainws", "//s/main");
    // Three separate errors, so that each message checked below can come from its own call alone.
    Error none, other, empty;
    EXPECT_EQ(dm().UnshelveStream(StrRef("bare"), 30, nullptr, &none), 0);
    EXPECT_EQ(ErrorText(none), "Shelved stream //s/dev does not match client stream (none).");
    EXPECT_EQ(dm().UnshelveStream(StrRef("mainws"), 30, nullptr, &other), 0);
    EXPECT_EQ(ErrorText(other), "Shelved stream //s/dev does not match client stream //s/main.");
    // Change 31 has no shelved stream. The result is 0 with an empty error, although mainws is on
    // another stream than the shelf above: no shelf means no mismatch to report.
    EXPECT_EQ(dm().UnshelveStream(StrRef("mainws"), 31, nullptr, &empty), 0);
    EXPECT_EQ(empty.GetSeverity(), E_EMPTY);

    // Submitting the shelf: a new version; preview and domain date stay.
    int change = 60;
    // A change number that is passed in is used as it is: the new version is 60. Compare the
    // commit test, where 0 asks for the next number.
    dm().SubmitShelvedStream(30, change, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DbArray rows(*GetSchemas().template_);
    dm().GetStreamTemplate(StrRef("//s/dev"), rows, 0, true, &e);
    ASSERT_EQ(rows.Count(), 2);
    EXPECT_EQ(((const DmrTemplate *)rows.Get(0))->TVchange, 60);
    EXPECT_STREQ(((const DmrTemplate *)rows.Get(1))->TVvfile.Text(), "shelved/...");
    DmrStream s;
    dm().GetStream(StrRef("//s/dev"), s, 1, &e);
    EXPECT_EQ(s.STpreview, 1);
    EXPECT_EQ(Domain("//s/dev", 's').DOupdate, 1);
    // The shelf is used up by the submit, so a second lookup under change 30 finds nothing.
    EXPECT_EQ(dm().GetShelvedStreamTemplate(30, nullptr, &e, nullptr), 0);
}

TEST_F(StreamOpenFixture, ShelveWithoutAnOpenSpec) {
    Error e;
    dm().ShelveOpenedStream(StrRef("ws"), 30, &e);
    EXPECT_EQ(ErrorText(e), "Client ws does not have an open stream.");
}

TEST_F(StreamOpenFixture, BarrierTakesAndLetsGoTheClientEntity) {
    TestEntityLocks locks;
    Error e;
    dm().OpenStream(StrRef("ws"), &locks, &e);
    dm().RevertOpenedStream(StrRef("ws"), &locks, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Both operations take the client's entity and release it before they return. If the open kept
    // it, the second lock line would follow the first without an unlock between them.
    EXPECT_EQ(locks.log,
              "lock clientEntity ws 1\nunlock clientEntity ws\nlock clientEntity ws 1\n"
              "unlock clientEntity ws\n");
    // The revert above left the client closed, so a flag found set below could come just from the
    // refused open. The lock has to be taken before the first write for this to hold.
    locks.refuse = true;
    Error refused;
    dm().OpenStream(StrRef("ws"), &locks, &refused);
    EXPECT_TRUE(refused.Test());
    EXPECT_FALSE(Open("ws"));
}

}   // namespace
