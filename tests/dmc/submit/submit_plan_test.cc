// The submit procedure's plan: stale, lock and transfer states, resolve
// and purge ranges, the new revision rows and the digests, on tables
// written straight into a temporary server.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// The unnamed namespace is reopened several times below, but within one source file it is the same
// namespace, so these short names, `Find` and `Md5sum` serve the later blocks too.
constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch, Integ = ActInteg,
                   MoveDelete = ActMoveDelete, MoveAdd = ActMoveAdd;

// Linear search by exact depot path. A file without a row gives nullptr, so a caller has to check
// the result before reading through it. Tests that don't depend on row order look rows up this way
// instead of by index.
const DmpSubmit *Find(DmSubmitData &d, const char *dfile) {
    for (int i = 0; i < d.Count(); i++)
        if (!strcmp(d.Row(i)->work.WOdfile.Text(), dfile)) return d.Row(i);
    return nullptr;
}

// Gets an MD5 from the system's `md5sum` tool, so the digest is compared with a result computed
// outside the tested code. The process id in the path keeps test processes that run side by side
// from sharing the file. The result is uppercase because the plan's digests are.
std::string Md5sum(const std::string &bytes) {
    std::string path = "/tmp/submitplan-md5-" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    FILE *p = popen(("md5sum " + path).c_str(), "r");
    char buf[64] = {};
    // A limit of 33 reads at most 32 characters plus the terminator, which is just the hex digest
    // and not the file name printed after it. If nothing can be read the result is an empty
    // string, and the comparison in the test then fails.
    if (!fgets(buf, 33, p)) buf[0] = 0;
    pclose(p);
    remove(path.c_str());
    std::string out(buf);
    for (auto &ch : out) ch = (char)toupper((unsigned char)ch);
    return out;
}

// One opened file over a head history: the staleState the plan gives.
TEST(SubmitPlan, StaleStateTable) {
    // The expected codes split by action. An add over an existing revision gives 1 unless the head
    // is a delete and was the revision opened. An edit gives 3 behind a live head and 2 when the
    // head is a delete. A delete gives 2 only when it is behind a moved-away head.
    struct Case {
        const char *name;
        std::vector<std::pair<int, DmAction>> history;   // (rev, action) oldest first; empty: no revision
        DmAction openAction;
        int haveRev, stale;
    } cases[] = {
        // clang-format off
        {"add over deleted head, opened at it", {{1, Add}, {2, Delete}}, Add, 2, 0},
        {"add over deleted head, opened older", {{1, Add}, {2, Delete}}, Add, 1, 1},
        {"add over live head", {{1, Add}}, Add, 1, 1},
        {"add of a new file", {}, Add, 0, 0},
        {"edit at head", {{1, Add}, {2, Edit}}, Edit, 2, 0},
        {"edit behind head", {{1, Add}, {2, Edit}}, Edit, 1, 3},
        {"edit of deleted head", {{1, Add}, {2, Delete}}, Edit, 1, 2},
        {"delete behind live head", {{1, Add}, {2, Edit}}, Delete, 1, 0},
        // clang-format on
        // Stale, but the integration pipe yields nothing for a delete: fine.
        // clang-format off
        {"delete behind deleted head", {{1, Add}, {2, Delete}}, Delete, 1, 0},
        {"delete behind moved-away head", {{1, Add}, {2, MoveDelete}}, Delete, 1, 2},
        {"delete at moved-away head", {{1, Add}, {2, MoveDelete}}, Delete, 2, 0},
        // clang-format on
    };
    for (const Case &c : cases) {
        // Each case gets its own fixture, so revisions and opened files of one case can't leak
        // into the next. `Open` files under change 1 unless told otherwise, which is why `Plan(1)`
        // finds the row.
        SubmitFixture f;
        for (auto [rev, action] : c.history) f.Rev("//depot/a.c", rev, action);
        f.Open("//depot/a.c", c.openAction, c.haveRev);
        Error e;
        auto d = f.Plan(1, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
        ASSERT_EQ(d->Count(), 1) << c.name;
        EXPECT_EQ(d->Row(0)->staleState, c.stale) << c.name;
    }
}

// With revision 1 opened and head 3, the plan yields one resolve record from the depot file to its
// own client file. The record's start is exclusive: 1 to 3 means revisions 2 and 3 are still to be
// resolved, as the report line prints them. The row's work revision is already moved up to 3.
TEST(SubmitPlan, MustResolveArmsTheIntegrationRecordAndBumpsTheWorkRevision) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, Add);
    f.Rev("//depot/a.c", 2, Edit);
    f.Rev("//depot/a.c", 3, Edit);
    f.Open("//depot/a.c", Edit, 1);
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The row has to be made current with `Next` before its records are read with `NextInteg`. The
    // nullptr from the second `NextInteg` below shows that the single range 1 to 3 covers both
    // missing revisions, instead of one record for each.
    DmpSubmit *row = d->Next(&e);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->staleState, 3);
    EXPECT_EQ(row->work.WOwrev, 3);
    DmrResolve *r = d->NextInteg();
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->RStfile.Text(), "//ws/a.c");
    EXPECT_STREQ(r->RSffile.Text(), "//depot/a.c");
    EXPECT_EQ(r->RSsfrev, 1);
    EXPECT_EQ(r->RSefrev, 3);
    EXPECT_EQ(r->RShow, 6);
    EXPECT_EQ(d->NextInteg(), nullptr);
    Error msg;
    DmSubmitData::ReportMustResolveFrom(*r, &msg);
    EXPECT_EQ(ErrorText(msg), "//depot/a.c - must resolve #2,#3");
    // The same state is reported at two levels: the record names the revisions to resolve, while
    // the row's stale line says only that a resolve has to come before the submit.
    Error stale;
    DmSubmitData::ReportStale(*row, 80, 1, &stale);
    EXPECT_EQ(ErrorText(stale), "//depot/a.c - must resolve before submitting");
}

// One plan holds a file for each lock state, so the states are also shown not to affect each
// other. The report text is built from the row alone, including the name of the other holder.
TEST(SubmitPlan, LockStateTable) {
    SubmitFixture f;
    // Order matters in this table: the exclusion takes write access to the `ro` directory away
    // again, and the last line gives back read access only. The file there can be planned but not
    // locked.
    f.Protect({"write //depot/...", "write -//depot/ro/...", "read //depot/ro/..."});
    f.Start("ws", "/home/ws");
    f.caller.user.USuser.Set("alice");
    f.Rev("//depot/a.c", 1, Add);
    f.Rev("//depot/b.c", 1, Add);
    f.Rev("//depot/c.c", 1, Add);
    f.Rev("//depot/ro/d.c", 1, Add);
    f.Open("//depot/a.c", Edit, 1);
    f.Open("//depot/b.c", Edit, 1);
    f.Open("//depot/c.c", Edit, 1);
    f.Open("//depot/ro/d.c", Edit, 1);
    // This move has no opened partner and `gone.c` has no revision either. The plan still succeeds
    // and marks the row 4, whereas a branch record with a missing source stops the pass (see
    // MissingSourceRevisionStopsThePass).
    f.Open("//depot/new.c", MoveAdd, 0, 1, 0, "//depot/gone.c");
    f.Resolved("//depot/new.c", "//depot/gone.c", 0, 1, HowMovedFrom);
    f.Lock("//depot/b.c", "ws", "alice");
    f.Lock("//depot/c.c", "other", "bob");
    // This client already holds the lock, yet the expected state is 3 and not 1: the missing
    // permission wins over a lock the client owns.
    f.Lock("//depot/ro/d.c", "ws", "alice");
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct {
        const char *file;
        int lockState;
        const char *line;
    } cases[] = {
        // clang-format off
        {"//depot/a.c", 0, "//depot/a.c - locking"},
        {"//depot/b.c", 1, "//depot/b.c - already locked"},
        {"//depot/c.c", 2, "//depot/c.c - already locked by bob@other"},
        {"//depot/ro/d.c", 3, "//depot/ro/d.c - no permission to lock file"},
        {"//depot/new.c", 4, ""},
        // clang-format on
    };
    for (auto &c : cases) {
        const DmpSubmit *row = Find(*d, c.file);
        ASSERT_TRUE(row) << c.file;
        EXPECT_EQ(row->lockState, c.lockState) << c.file;
        Error msg;
        DmSubmitData::ReportLock(*row, StrRef(""), &msg);
        EXPECT_EQ(ErrorText(msg), c.line) << c.file;
    }
}

// Covers the four ways a new revision gets its content: 3 shares the source's archive, 2 makes an
// own copy of it, 1 takes the content from the client, and 0 moves nothing, as for a delete. The
// change is 5, so archive revisions named by this submit read "1.5".
TEST(SubmitPlan, TransferTable) {
    SubmitFixture f;
    f.Rev("//depot/main/src.c", 1, Add, 0, "//depot/main/src.c", "1.1");
    f.Rev("//depot/main/big.bin", 1, Add, 0x80, "//depot/main/big.bin", "1.1", 0x80);
    f.Rev("//depot/rel/e.c", 1, Add);
    f.Open("//depot/rel/src.c", Branch, 0, 5);
    f.Resolved("//depot/rel/src.c", "//depot/main/src.c", 0, 1, HowBranchFrom);
    // Apart from its name, this branch differs from `src.c` only in the 0x80 bit on source and
    // target. That bit is enough to turn a shared archive into a copy.
    f.Open("//depot/rel/big.bin", Branch, 0, 5, 0x80);
    f.Resolved("//depot/rel/big.bin", "//depot/main/big.bin", 0, 1, HowBranchFrom);
    f.Open("//depot/rel/e.c", Edit, 1, 5);
    f.Open("//depot/rel/gone.c", Delete, 0, 5);
    // The revision is written after the file was opened. That order is free here, because the plan
    // is built from the tables later, in `Plan`.
    f.Rev("//depot/rel/gone.c", 1, Add);
    Error e;
    auto d = f.Plan(5, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    const DmpSubmit *lazy = Find(*d, "//depot/rel/src.c");
    ASSERT_TRUE(lazy);
    EXPECT_EQ(lazy->transfer, 3);
    // Bit 1 of `REalazy` marks a revision whose archive belongs to another file. The archive path
    // and revision then have to be the source's, `//depot/main/src.c` at 1.1, and not names made
    // from the target and change 5.
    EXPECT_EQ(lazy->rev.REalazy & 1, 1);
    EXPECT_STREQ(lazy->rev.REafile.Text(), "//depot/main/src.c");
    EXPECT_STREQ(lazy->rev.REarev.Text(), "1.1");
    EXPECT_EQ(lazy->rev.RErev, 1);
    EXPECT_EQ(lazy->rev.REsize, 101);   // the source's content
    EXPECT_EQ(lazy->work.WOtampered, 1);

    const DmpSubmit *copy = Find(*d, "//depot/rel/big.bin");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->transfer, 2);
    // A copied file gets an archive under its own path, unlike the shared one above. Its size
    // stays -1 in the plan, so code that reads a planned row can't take the size as known.
    EXPECT_STREQ(copy->rev.REafile.Text(), "//depot/rel/big.bin");
    EXPECT_EQ(copy->rev.REsize, -1);

    const DmpSubmit *edit = Find(*d, "//depot/rel/e.c");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->transfer, 1);
    // The archive revision is "1." followed by the change number, here 5, while the file's
    // revision number is the head plus one, 1 + 1 = 2. The two count separately.
    EXPECT_STREQ(edit->rev.REarev.Text(), "1.5");
    EXPECT_STREQ(edit->rev.REafile.Text(), "//depot/rel/e.c");
    EXPECT_EQ(edit->rev.RErev, 2);
    EXPECT_EQ(edit->rev.REatype & 0xf, 0);

    const DmpSubmit *del = Find(*d, "//depot/rel/gone.c");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->transfer, 0);

    // Four files are planned, but the estimates count one update and no adds, so the two branches
    // don't count as added files. They show up in `IntegrationFiles` instead.
    EXPECT_EQ(d->Estimates().filesUpdated, 1);
    EXPECT_EQ(d->Estimates().filesAdded, 0);
    EXPECT_EQ(d->IntegrationFiles(), 2);
}

// A branch across the Unicode boundary (exactly one of source and target
// of the Unicode family) cannot share or copy the source's archive: the
// client sends the content in the new type.
TEST(SubmitPlan, BranchAcrossTheUnicodeBoundarySendsContent) {
    const int Text = 0, Utf8 = 0x1040000, Utf16 = 0x1080000;
    struct Case {
        const char *name;
        int source, target, transfer;
    } cases[] = {
        {"text to text", Text, Text, 3},
        {"utf8 to utf16", Utf8, Utf16, 3},
        {"text to utf8", Text, Utf8, 1},
        {"utf16 to text", Utf16, Text, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SubmitFixture f;
        f.Rev("//depot/main/s.c", 1, Add, k.source, "//depot/main/s.c", "1.1");
        f.Open("//depot/rel/s.c", Branch, 0, 5, k.target);
        f.Resolved("//depot/rel/s.c", "//depot/main/s.c", 0, 1, HowBranchFrom);
        Error e;
        auto d = f.Plan(5, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const DmpSubmit *row = Find(*d, "//depot/rel/s.c");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->transfer, k.transfer);
        // The shared-archive bit has to agree with the transfer code: set for 3, clear when the
        // client sends the content. A row with one but not the other would point at the wrong
        // archive.
        EXPECT_EQ(row->rev.REalazy & 1, k.transfer == 3 ? 1 : 0);
    }
}

TEST(SubmitPlan, AutocompressStoresEditsCompressed) {
    SubmitFixture f;
    Tunables::SetValue(Tunables::Index(StrRef("lbr.autocompress")), StrRef("1"));
    f.Rev("//depot/e.c", 1, Add);
    f.Open("//depot/e.c", Edit, 1, 5);
    Error e;
    auto d = f.Plan(5, &e);
    // The tunable belongs to the whole process, not to the fixture. It is put back before the
    // first ASSERT, since a failing ASSERT returns at once and would leave it on for later tests;
    // TransferTable expects 0 in these same four bits.
    Tunables::SetValue(Tunables::Index(StrRef("lbr.autocompress")), StrRef("0"));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d->Count(), 1);
    EXPECT_EQ(d->Row(0)->rev.REatype & 0xf, 3);
}

TEST(SubmitPlan, StoredRevisionPurges) {
    // +S2: the count code 2 in bits 8-11 with the +S bit.
    const int plus = 0x80 | (2 << 8), whole = 0x80 | 4;
    // The purge list runs from newer to older. In the first case revision 5 is being submitted and
    // the list is 2, 1, so 4 and 3 are not in it. In the delete case 5 and 4 are left out, 3 is
    // purged, and the walk ends at the delete in 2, so revision 1 is not reached.
    struct Case {
        const char *name;
        std::vector<DmAction> actions;   // revisions 1.. oldest first
        int storedFrom;                  // first revision stored whole (+S)
        std::vector<int> purged;
    } cases[] = {
        // clang-format off
        {"edits keep head and new", {Add, Edit, Edit, Edit}, 1, {2, 1}},
        {"stops at an add", {Add, Edit, Add, Edit}, 1, {}},
        {"stops at a revision without +S", {Add, Edit, Edit, Edit}, 3, {}},
        {"stops at a delete", {Add, Delete, Edit, Edit, Edit}, 1, {3}},
        {"head is an add", {Edit, Add}, 1, {}},
        // clang-format on
    };
    for (const Case &c : cases) {
        SubmitFixture f;
        int n = (int)c.actions.size();
        for (int r = 1; r <= n; r++) {
            // Revisions before `storedFrom` get neither the +S type nor the whole-file storage
            // type. With `storedFrom` 3, revisions 3 and 4 carry +S, and the walk ends at revision
            // 2 with nothing to purge.
            bool s = r >= c.storedFrom;
            f.Rev("//depot/s.bin", r, c.actions[(size_t)r - 1], s ? plus : 0, nullptr, nullptr, s ? whole : 1);
        }
        // Opened at revision n, the head, so the file isn't stale and the purge list is the only
        // thing that varies between the cases.
        f.Open("//depot/s.bin", Edit, n, 1, plus);
        Error e;
        auto d = f.Plan(1, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << ErrorText(e);
        // `NextPurge` gives the purges of the row that `Next` made current, so this call has to
        // come first.
        ASSERT_TRUE(d->Next(&e));
        std::vector<int> got;
        while (DmrRev *p = d->NextPurge()) got.push_back(p->RErev);
        EXPECT_EQ(got, c.purged) << c.name;
    }
}

// The two records are of different kinds, a branch and a delete, yet they count together against
// one target. Both sources have a revision, so the error can't be the one for a missing source.
// After the error the plan holds no rows, not a partial list.
TEST(SubmitPlan, MultipleBranchOrDeleteRecordsStopThePass) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, Add);
    f.Rev("//depot/b.c", 1, Add);
    f.Open("//depot/t.c", Branch, 0);
    f.Resolved("//depot/t.c", "//depot/a.c", 0, 1, HowBranchFrom);
    f.Resolved("//depot/t.c", "//depot/b.c", 0, 1, HowDeleteFrom);
    Error e;
    auto d = f.Plan(1, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("has more than one 'branch' or 'delete' integration"), std::string::npos)
        << ErrorText(e);
    EXPECT_EQ(d->Count(), 0);
}

// The branch record names `//depot/gone.c`, which has no revision at all. The message names the
// source and not the opened target, since the source is what the lookup failed on.
TEST(SubmitPlan, MissingSourceRevisionStopsThePass) {
    SubmitFixture f;
    f.Open("//depot/t.c", Branch, 0);
    f.Resolved("//depot/t.c", "//depot/gone.c", 0, 3, HowBranchFrom);
    Error e;
    f.Plan(1, &e);
    EXPECT_EQ(ErrorText(e), "//depot/gone.c is missing from the rev table!");
}

// An edit has to have a head to build on, so an empty history is an error here. For an add the
// same empty history is the normal case, as "add of a new file" in StaleStateTable shows.
TEST(SubmitPlan, EditOfAFileWithoutRevisionsStops) {
    SubmitFixture f;
    f.Open("//depot/x.c", Edit, 1);
    Error e;
    f.Plan(1, &e);
    EXPECT_EQ(ErrorText(e), "File //depot/x.c isn't in revisions table!");
}

// The change digest is an MD5 over each row's depot path followed by its archive path, with the
// number of rows in decimal at the end. It is checked twice: against a `DigestTally` fed with the
// same rows and against `md5sum`.
TEST(SubmitPlan, DigestEqualsTheTallyAndMd5sum) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, Add);
    f.Rev("//depot/b.c", 1, Add);
    // Opened in the order b, a, c on purpose: the byte string checked below shows that rows come
    // out sorted by depot path. The digest depends on that order, so it can't depend on the order
    // of opening.
    f.Open("//depot/b.c", Edit, 1, 3);
    f.Open("//depot/a.c", Edit, 1, 3);
    f.Open("//depot/c.c", Add, 0, 3);
    Error e;
    auto d = f.Plan(3, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d->Count(), 3);
    DigestTally t;
    std::string bytes;
    for (int i = 0; i < d->Count(); i++) {
        t.Add(d->Row(i)->rev);
        bytes += std::string(d->Row(i)->rev.REdfile.Text()) + d->Row(i)->rev.REafile.Text();
    }
    EXPECT_EQ(bytes, "//depot/a.c//depot/a.c//depot/b.c//depot/b.c//depot/c.c//depot/c.c");
    StrBuf tally;
    t.Final(nullptr, tally);
    EXPECT_STREQ(d->Digest().Text(), tally.Text());
    EXPECT_EQ(std::string(d->Digest().Text()), Md5sum(bytes + "3"));
    // Calling this a second time must give the same digest, so it has to start afresh and not add
    // the rows to the earlier sum.
    d->ComputeDigest();
    EXPECT_STREQ(d->Digest().Text(), tally.Text());

    StrBuf id1, id2, id3;
    d->ChecksumIdentity(id1);
    d->ChecksumIdentity(id2);
    EXPECT_EQ(id1.Length(), 32);
    EXPECT_STREQ(id1.Text(), id2.Text());
    // An excluded row stays in the plan, with `Count` and the indexes unchanged, but is left out
    // of the identity. That is why `expected` below takes rows 0 and 2 and ends with the count
    // "2".
    d->Row(1)->excluded = 1;
    d->ChecksumIdentity(id3);
    EXPECT_STRNE(id1.Text(), id3.Text());

    // Each row gives its file, revision, local date, digest, action and
    // archive; then the count: the same files submitted later differ.
    d->Row(0)->rev.REdate = 1700000000;
    d->Row(2)->rev.REdate = 1700000061;
    // Captures by reference and reads the rows at each call, so the second call sees the changed
    // date. The action words are fixed by index: row 0 is the edit of `a.c` and row 2 the add of
    // `c.c`.
    auto expected = [&] {
        std::string text;
        for (int i : {0, 2}) {
            const DmrRev &r = d->Row(i)->rev;
            time_t when = r.REdate;
            struct tm tmv;
            // The date text is in local time, so the expected value has to be formed in the
            // process's own time zone; a fixed string would pass in one zone only.
            localtime_r(&when, &tmv);
            char date[32], hex[33];
            strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tmv);
            // Each byte gives two digits and a terminator that the next byte overwrites. The last
            // terminator lands at index 32, which is why the buffer holds 33 characters.
            for (int k = 0; k < 16; k++) snprintf(hex + 2 * k, 3, "%02X", r.REdigest[k]);
            text += std::string(r.REdfile.Text()) + "#" + std::to_string(r.RErev) + date + hex +
                    (i == 0 ? "edit" : "add") + r.REafile.Text() + r.REarev.Text();
        }
        return Md5sum(text + "2");
    };
    StrBuf id4, id5;
    d->ChecksumIdentity(id4);
    EXPECT_EQ(std::string(id4.Text()), expected());
    // One hour on one row is enough to change the identity, while paths, revisions and contents
    // stay the same.
    d->Row(2)->rev.REdate += 3600;
    d->ChecksumIdentity(id5);
    EXPECT_EQ(std::string(id5.Text()), expected());
    EXPECT_STRNE(id4.Text(), id5.Text());
}

// With no rows the digest is the MD5 of the text "0". The change number here is 9, so this also
// shows that the text at the end is the row count and not the change; in the test above both
// happen to be 3.
TEST(SubmitPlan, EmptyChangeHasTheDigestOfZero) {
    SubmitFixture f;
    Error e;
    auto d = f.Plan(9, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(d->Count(), 0);
    EXPECT_STREQ(d->Digest().Text(), "CFCD208495D565EF66E7DFF9F98764DA");
    EXPECT_EQ(d->Next(&e), nullptr);
    EXPECT_EQ(d->Next(&e), nullptr);
}

TEST(SubmitPlan, WalkCursorsAndRestart) {
    SubmitFixture f;
    f.Rev("//depot/a.c", 1, Add);
    f.Open("//depot/a.c", Edit, 1);
    f.Open("//depot/b.c", Add, 0);
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_TRUE(d->Next(&e));
    ASSERT_TRUE(d->Next(&e));
    EXPECT_EQ(d->Next(&e), nullptr);
    // Asking again past the end keeps giving nullptr and doesn't wrap around to the first row.
    // Only `SetRowCursor(0)` starts the walk again.
    EXPECT_EQ(d->Next(&e), nullptr);
    d->SetRowCursor(0);
    DmpSubmit *first = d->Next(&e);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->work.WOdfile.Text(), "//depot/a.c");
}

// Both halves of a move are in the change, so no move is broken. When the moved file's content
// equals the old head's, `CheckMoves(1)` lets the add point at the old archive, "1.1" of `old.c`,
// and the client needn't send the file.
TEST(SubmitPlan, MovePairsAndArchiveReuse) {
    SubmitFixture f;
    f.Rev("//depot/old.c", 1, Add, 0, "//depot/old.c", "1.1");
    f.Open("//depot/old.c", MoveDelete, 1, 4, 0, "//depot/new.c");
    DmrWorking w = f.Open("//depot/new.c", MoveAdd, 1, 4, 0, "//depot/old.c");
    f.Resolved("//depot/new.c", "//depot/old.c", 0, 1, HowMovedFrom);
    // The opened content equals the old head's: moved, not changed.
    Error e;
    {
        auto d = f.Plan(4, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(d->MoveCount(), 2);
        EXPECT_EQ(d->CheckMoves(0), 0);
    }
    // Writes the same revision again only to get its row back. Its digest is then copied into the
    // opened file, and that equality is what allows the archive to be reused.
    DmrRev old = f.Rev("//depot/old.c", 1, Add, 0, "//depot/old.c", "1.1");
    for (int i = 0; i < 16; i++) w.WOdigest[i] = old.REdigest[i];
    DmPutRow(*f.dm, f.dm->WorkingTable(), &w);
    auto d = f.Plan(4, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // A copy is taken because `CheckMoves(1)` changes the plan's digest: the archive path of
    // `new.c` is part of the digested text. A digest read before that call is out of date after
    // it.
    StrBuf before(d->Digest());
    EXPECT_EQ(d->CheckMoves(1), 0);
    const DmpSubmit *add = Find(*d, "//depot/new.c");
    const DmpSubmit *del = Find(*d, "//depot/old.c");
    ASSERT_TRUE(add && del);
    EXPECT_EQ(add->transfer, 3);
    EXPECT_STREQ(add->rev.REafile.Text(), "//depot/old.c");
    EXPECT_STREQ(add->rev.REarev.Text(), "1.1");
    EXPECT_STREQ(del->rev.REafile.Text(), "//depot/old.c");
    // The deleted half keeps its own path but gets the archive revision of this submit, "1." plus
    // change 4. It therefore doesn't claim "1.1", which now serves the add.
    EXPECT_STREQ(del->rev.REarev.Text(), "1.4");
    EXPECT_EQ(del->rev.REsize, -1);
    EXPECT_STRNE(before.Text(), d->Digest().Text());
}

TEST(SubmitPlan, MoveAddWithoutItsPartnerIsBroken) {
    SubmitFixture f;
    f.Rev("//depot/old.c", 1, Add);
    f.Open("//depot/new.c", MoveAdd, 1, 1, 0, "//depot/old.c");
    f.Resolved("//depot/new.c", "//depot/old.c", 0, 1, HowMovedFrom);
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The return value is the number of broken moves, and 1 stands for the add whose fromfile
    // isn't opened in this change. The row itself carries lock state 4, which has no lock line of
    // its own.
    EXPECT_EQ(d->CheckMoves(0), 1);
    EXPECT_EQ(d->Row(0)->lockState, 4);
    Error msg;
    DmSubmitData::ReportNeedsMove(*d->Row(0), &msg);
    EXPECT_EQ(ErrorText(msg), "//depot/new.c - needs fromfile //depot/old.c");
}

// Decides which resolve records count as integrations. A merge from another file counts in state 2
// but not in state 0. From the file itself an undo counts, and a branch counts only if it ends
// past the work revision 2: end 3 does, end 2 doesn't. A merge from itself or from a `//5/` path
// doesn't count.
TEST(SubmitPlan, ResolveIsIntegrationTable) {
    struct {
        const char *from;
        int efrev;
        DmIntegHow how;
        int state, expect;
    } cases[] = {
        // clang-format off
        {"//depot/other.c", 3, HowMergeFrom, 2, 1}, {"//depot/a.c", 3, HowUndid, 2, 1}, {"//depot/a.c", 2, HowBranchFrom, 2, 0},
        {"//depot/a.c", 3, HowBranchFrom, 2, 1},     {"//depot/a.c", 3, HowMergeFrom, 2, 0},  {"//depot/other.c", 3, HowMergeFrom, 0, 0},
        {"//5/a.c", 3, HowMergeFrom, 2, 0},
        // clang-format on
    };
    // The function is static and reads just the two rows it is given, so this test needs no
    // fixture and no tables.
    DmrWorking w;
    w.WOdfile.Set("//depot/a.c");
    w.WOwrev = 2;
    for (auto &c : cases) {
        DmrResolve r;
        r.RSffile.Set(c.from);
        r.RSefrev = c.efrev;
        r.RShow = c.how;
        r.RSstate = c.state;
        EXPECT_EQ(DmSubmitData::ResolveIsIntegration(w, r), c.expect) << c.from << " " << c.how;
    }
}

}   // namespace

namespace {

// Refusals a later test overrides: Unicode types, stream depots from a
// classic client, ChangeView restrictions.
TEST(SubmitPlan, RefusalTable) {
    SubmitFixture f;
    f.AddDepot("str", 3);
    f.AddClient("ws", "/home/ws",
                {"@//depot/cv/... 100//depot/cv/...", "//depot/... //ws/...", "//str/... //ws/str/..."});
    f.Start("ws", "/home/ws");
    f.caller.user.USuser.Set("alice");
    struct {
        const char *file;
        int type;
        int lockState, staleState;
        const char *line;
    } cases[] = {
        {"//depot/u8.txt", 0x80000, 5, 0, "//depot/u8.txt - cannot submit unicode type file using non-unicode server"},
        {"//depot/u16.txt", 0x1080000, 0, 0, "//depot/u16.txt - locking"},
        {"//depot/cv/a.c", 0, 9, 0,
         "//depot/cv/a.c - warning: cannot submit file that is restricted by client's ChangeView mapping"},
        {"//str/main/s.c", 0, 7, 0, "//str/main/s.c - warning: cannot submit from non-stream client"},
        {"//depot/plain.c", 0, 0, 0, "//depot/plain.c - locking"},
    };
    for (auto &c : cases) {
        StrBuf cfile;
        // Builds the client path the view gives: the text after the depot name, with `str/` in
        // front for the stream depot. `//depot/cv/a.c` becomes `//ws/cv/a.c`, and `//str/main/s.c`
        // becomes `//ws/str/main/s.c`.
        cfile << "//ws/" << (c.file[2] == 's' ? "str/" : "") << (strchr(c.file + 2, '/') + 1);
        DmrWorking w = kit::WorkingRow(cfile, c.file, "ws", "alice", 0, ActAdd, 1);
        w.WOtype = c.type;
        DmPutRow(*f.dm, f.dm->WorkingTable(), &w);
    }
    Error e;
    auto d = f.Plan(1, &e);   // a client that knows UTF-16, a server without Unicode
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (auto &c : cases) {
        const DmpSubmit *row = Find(*d, c.file);
        ASSERT_TRUE(row) << c.file;
        EXPECT_EQ(row->lockState, c.lockState) << c.file;
        EXPECT_EQ(row->staleState, c.staleState) << c.file;
        Error msg;
        DmSubmitData::ReportLock(*row, StrRef(""), &msg);
        EXPECT_EQ(ErrorText(msg), c.line) << c.file;
    }
}

TEST(SubmitPlan, OldClientsCannotSubmitUtf16) {
    SubmitFixture f;
    f.Open("//depot/u16.txt", Add, 0, 1, 0x1080000);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    StrRef none("");
    // Compared with the other direct constructions in this file, the third and fourth numbers are
    // swapped, 1 and 0 where those pass 0 and 1. The same type 0x1080000 that RefusalTable lets
    // through is refused with 6 here.
    DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 1, 0, 1, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d.Count(), 1);
    EXPECT_EQ(d.Row(0)->lockState, 6);
}

// Rows are filled in by hand, so the text depends only on the stale state, the action, the work
// revision and the client flag. For an edit of a deleted file, a newer client is also offered
// "sync & add -d", an older one just the revert. A delete has only the revert even for a newer
// client.
TEST(SubmitPlan, StaleLines) {
    struct {
        int stale;
        DmAction action;
        int newClient;
        const char *line;
    } cases[] = {
        // clang-format off
        {0, Edit, 1, "//depot/a.c - opened at head rev #4"},
        {1, Add, 1, "//depot/a.c - add of added file; must revert"},
        {2, Edit, 1, "//depot/a.c - edit of deleted file; must sync & add -d or revert"},
        {2, Edit, 0, "//depot/a.c - edit of deleted file; must revert"},
        {2, Delete, 1, "//depot/a.c - delete of deleted file; must revert"},
        // clang-format on
    };
    for (auto &c : cases) {
        DmpSubmit row;
        row.work.WOdfile.Set("//depot/a.c");
        row.work.WOwrev = 4;
        row.work.WOaction = c.action;
        row.staleState = c.stale;
        Error msg;
        DmSubmitData::ReportStale(row, 80, c.newClient, &msg);
        EXPECT_EQ(ErrorText(msg), c.line);
    }
}

}   // namespace

namespace {

// In a task stream an edit's new revision is marked for promotion; a
// branch whose only record is its branch record is not.
TEST(SubmitPlan, TaskStreamMarksEditsForPromotion) {
    SubmitFixture f;
    f.Rev("//depot/main/a.c", 1, Add);
    f.Rev("//depot/task/e.c", 1, Add);
    f.Open("//depot/task/e.c", Edit, 1);
    f.Open("//depot/task/a.c", Branch, 0);
    f.Resolved("//depot/task/a.c", "//depot/main/a.c", 0, 1, HowBranchFrom);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    StrRef none("");
    // The sixth number is 1 only in this construction, and the promotion marks below appear with
    // it.
    DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 1, 0, 0, 1, 1, 1, 0, 0, nullptr, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DmpSubmit *edit = Find(d, "//depot/task/e.c");
    const DmpSubmit *branch = Find(d, "//depot/task/a.c");
    ASSERT_TRUE(edit && branch);
    // Bit 2 of `REalazy` is the promotion mark. The mask keeps it apart from bit 1, the
    // shared-archive mark that TransferTable checks, as one revision's field can hold both.
    EXPECT_EQ(edit->rev.REalazy & 2, 2);
    EXPECT_EQ(edit->taskPromote, 1);
    EXPECT_EQ(branch->rev.REalazy & 2, 0);
    EXPECT_EQ(branch->taskPromote, 0);
}

}   // namespace

namespace {

// Writes an opened row with a client path given by the caller, so a test can pair it with a depot
// path the view doesn't map, or use another table such as `TBL_WORKINGX`. Without a have revision
// the row is an add, otherwise an edit.
void PutOpened(SubmitFixture &f, int table, const char *cfile, const char *dfile, int change, int haveRev = 0) {
    DmrWorking w = kit::WorkingRow(cfile, dfile, "ws", "alice", haveRev, haveRev ? Edit : Add, change);
    DmPutRow(*f.dm, table, &w);
}

// A client in a stream (its view as written here): a file whose depot
// path the view no longer maps (its client path now comes from elsewhere)
// is not in the stream; a file an additional ("&") view line maps cannot
// be submitted either.
TEST(SubmitPlan, StreamAndAdditionalViewRefusals) {
    SubmitFixture f;
    f.AddDepot("str", 3);
    f.AddClient("ws", "/home/ws",
                {"//str/main/a/... //ws/a/...", "//str/main/c/... //ws/b/...", "&//str/main/a/... //ws/extra/..."});
    f.Start("ws", "/home/ws");
    f.caller.user.USuser.Set("alice");
    PutOpened(f, f.dm->WorkingTable(), "//ws/a/y.c", "//str/main/a/y.c", 1);
    PutOpened(f, f.dm->WorkingTable(), "//ws/b/x.c", "//str/main/b/x.c", 1);
    PutOpened(f, f.dm->WorkingTable(), "//ws/extra/z.c", "//str/main/a/z.c", 1);
    Error e;
    auto args = f.Bundle(PB_WRITE, &e);
    args->SetArg(nullptr, 7, &e);
    auto viewArgs = f.Bundle(PB_WRITE, &e);
    viewArgs->SetArg(nullptr, 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrRef stream("//str/main"), root("//str/main/");
    // Only this construction passes a second argument bundle and a real stream and root; the
    // others pass nullptr and empty strings. The root ends in a slash, the stream name does not.
    DmSubmitData d(args.get(), viewArgs.get(), &stream, &root, nullptr, 1, 0, 0, 1, 1, 0, 0, 0, nullptr, nullptr,
                   nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct {
        const char *file;
        int lockState;
        const char *line;
    } cases[] = {
        {"//str/main/a/y.c", 0, "//str/main/a/y.c - locking"},
        {"//str/main/b/x.c", 8, "//str/main/b/x.c - warning: file not mapped in stream //str/main client"},
        {"//str/main/a/z.c", 11,
         "//str/main/a/z.c - warning: cannot submit file that is additionally mapped in client's View"},
    };
    for (auto &c : cases) {
        const DmpSubmit *row = Find(d, c.file);
        ASSERT_TRUE(row) << c.file;
        EXPECT_EQ(row->lockState, c.lockState) << c.file;
        Error msg;
        DmSubmitData::ReportLock(*row, stream, &msg);
        EXPECT_EQ(ErrorText(msg), c.line) << c.file;
    }
    // Refused files stay in the plan as rows with a lock state. Even `b/x.c`, which the view
    // doesn't map, isn't moved to the list of files outside the limit.
    EXPECT_TRUE(d.OutsideLimit().empty());
}

// A shelf submitted on the commit server for an edge: a lock the edge's
// client holds is this submit's (10), a lock of the shelf's change too
// (1), any other client's lock refuses the file. Without the edge flag the
// edge client's lock is another client's.
TEST(SubmitPlan, ShelfLocksOnAnEdgeSubmit) {
    for (int edge : {1, 0}) {
        SubmitFixture f;
        const char *files[] = {"//depot/e.c", "//depot/s.c", "//depot/o.c"};
        // The holder "5" is the shelf's change number standing where a client name normally does.
        // All three locks belong to user alice, so the client name decides whose lock it is:
        // `alice@other` still refuses the file.
        const char *holders[] = {"edgews", "5", "other"};
        for (int i = 0; i < 3; i++) {
            f.Rev(files[i], 1, Add);
            StrBuf cfile;
            // Skips the eight characters of `//depot/`, so `//depot/e.c` becomes `//5/e.c`, the
            // path with the change number in the client's place.
            cfile << "//5/" << (files[i] + 8);
            PutOpened(f, TBL_WORKINGX, cfile.Text(), files[i], 5, 1);
            DmrRev shelved;
            shelved.REdfile.Set(files[i]);
            shelved.RErev = 1;
            shelved.REaction = Edit;
            shelved.REchange = 5;
            shelved.REafile.Set(files[i]);
            shelved.REarev.Set("1.5");
            DmPutRow(*f.dm, TBL_REVSH, &shelved);
            f.Lock(files[i], holders[i], "alice");
        }
        Error e;
        auto args = f.Bundle(PB_WRITE, &e);
        args->SetArg(nullptr, 7, &e);
        StrRef none(""), current("edgews");
        // `current` names the edge client on both passes; only the edge flag changes. The move of
        // `e.c` from 10 to 2 therefore comes from the flag and not from a missing name.
        DmSubmitData d(args.get(), nullptr, &none, &none, nullptr, 5, 0, 0, 1, 1, 0, 1, edge, nullptr, &current,
                       nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        struct {
            const char *file;
            int lockState;
            const char *lock;
        } cases[] = {
            {"//depot/e.c", edge ? 10 : 2,
             edge ? "//depot/e.c - already locked" : "//depot/e.c - already locked by alice@edgews"},
            {"//depot/s.c", 1, "//depot/s.c - already locked"},
            {"//depot/o.c", 2, "//depot/o.c - already locked by alice@other"},
        };
        for (auto &c : cases) {
            const DmpSubmit *row = Find(d, c.file);
            ASSERT_TRUE(row) << c.file;
            EXPECT_EQ(row->lockState, c.lockState) << c.file << " edge " << edge;
            EXPECT_EQ(row->transfer, DmpSubmit::FromShelf) << c.file;
            Error lock;
            DmSubmitData::ReportLock(*row, none, &lock);
            EXPECT_EQ(ErrorText(lock), c.lock) << c.file;
        }
    }
}

// Opened files of the change the query's limit cannot see are named, not
// silently left out of the rows.
TEST(SubmitPlan, FilesOutsideTheViewAreKeptApart) {
    SubmitFixture f;
    f.AddClient("ws", "/home/ws", {"//depot/in/... //ws/in/..."});
    f.Start("ws", "/home/ws");
    f.caller.user.USuser.Set("alice");
    f.Open("//depot/in/a.c", Add, 0);
    f.Open("//depot/out/b.c", Add, 0);
    // This file is outside the view as well but belongs to change 2. Its absence from the list
    // below shows that only files of the planned change are named.
    f.Open("//depot/out/other.c", Add, 0, 2);
    Error e;
    auto d = f.Plan(1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d->Count(), 1);
    EXPECT_STREQ(d->Row(0)->work.WOdfile.Text(), "//depot/in/a.c");
    ASSERT_EQ(d->OutsideLimit().size(), 1u);
    EXPECT_STREQ(d->OutsideLimit()[0].WOdfile.Text(), "//depot/out/b.c");
}

}   // namespace

namespace {

// The plan's row of an edit still holds the head's digest; the revision
// written takes the opened file's digest, or none when the client sent
// none, never the head's.
TEST(SubmitWrite, NewRevisionTakesTheOpenedDigestOrNone) {
    for (bool sent : {true, false}) {
        SubmitFixture f;
        // This test goes on to write the plan with `DmSubmitWrite`, so it first creates the change
        // and its description, both under number 1. The tests that only plan need neither.
        f.AddChange(1, 0, "ws");
        DmrDesc desc;
        desc.DEkey = 1;
        desc.DEdesc.Set("edit\n");
        DmPutRow(*f.dm, TBL_DESC, &desc);
        f.Rev("//depot/a.c", 1, Add);
        DmrWorking w = f.Open("//depot/a.c", Edit, 1);
        if (!sent) {
            // An all-zero digest stands for "none sent". The changed row has to be put back into
            // the table, because the plan reads the table and not this local copy.
            std::fill(std::begin(w.WOdigest), std::end(w.WOdigest), 0);
            DmPutRow(*f.dm, f.dm->WorkingTable(), &w);
        }
        Error e;
        auto d = f.Plan(1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(d->Count(), 1);
        // A copy of the rows goes into the write, so whatever the write changes in them leaves the
        // plan as it was.
        std::vector<DmpSubmit> rows = d->Rows();
        ASSERT_EQ(rows[0].transfer, DmpSubmit::FromClient);
        std::vector<DmrRev> purged;
        DmSubmitExtra none;
        DmSubmitWrite(f.dm.get(), rows, 1, 1, 1700000100, StrRef("//depot/*"), 0, nullptr, purged, {}, &e, none);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        DmrRev r;
        r.REdfile.Set("//depot/a.c");
        // The head was 1, so the submit writes revision 2. File and revision are the key of the
        // lookup, which fills in the rest of the row.
        r.RErev = 2;
        ASSERT_TRUE(f.dm->GetRev(r, &e)) << ErrorText(e);
        unsigned char want[16];
        // The fixture's opened files carry the bytes 0xa0 to 0xaf as their digest, so a digest
        // taken from the head would be noticed. The size is 7 in both passes: a missing digest
        // doesn't drop the size.
        for (int i = 0; i < 16; i++) want[i] = sent ? (unsigned char)(0xa0 + i) : 0;
        EXPECT_TRUE(std::equal(want, want + 16, r.REdigest)) << "sent " << sent;
        EXPECT_EQ(r.REsize, 7);
        EXPECT_EQ(r.REchange, 1);
    }
}

}   // namespace
