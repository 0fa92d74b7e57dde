// The closure pipes (cycles, duplicates, a probe restarting the closure),
// the send-queue rows, and the job query's date bounds.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/forms/dmjobsearch.h"
#include "dm/forms/dmspec.h"
#include "dm/ident/dmgroups.h"
#include "dm/ident/dmgroupsclosure.h"
#include "dm/remote/dmsendq.h"
#include "map/pipejoin.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "support/spec.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// Start rows: the membership rows of one member, chosen by a probe.
class MemberSeed : public DbPipe {
public:
    // The rows handed out are group rows, so the pipe takes the layout of the group table.
    explicit MemberSeed(std::vector<DmrGroup> given) : all(std::move(given)) { layout = GetSchemas().group; }
    int Fetch(void *row, Error *) override {
        // The position moves past rows of other members too, so the next call goes on behind the
        // row just returned. At the end the call returns 0 and keeps doing so until a rewind.
        while (at < all.size()) {
            const DmrGroup &g = all[at++];
            if (g.GRuser == member) {
                *(DmrGroup *)row = g;
                ++rows;
                return 1;
            }
        }
        return 0;
    }
    // Only the user of the key is read. The rewind is needed because the position may stand at the
    // end after the last probe, and no row would be found.
    void Probe(const void *key) override {
        member.Set(((const DmrGroup *)key)->GRuser);
        at = 0;
    }
    // Rewinds for the same member; only Probe changes who is looked for.
    void Position(const void *) override { at = 0; }
    void Release() override {}
    int InMemory(Error *) override { return 1; }
    const ErrorId *Reason(int) override { return nullptr; }

    StrBuf member;

private:
    std::vector<DmrGroup> all;
    size_t at = 0;
};

// Writes each row as member>group in array order, so the expected text also fixes the order of the
// rows.
std::string Edges(const DbArray &a) {
    std::string s;
    for (int i = 0; i < a.Count(); i++) {
        const DmrGroup &g = *(const DmrGroup *)a.Get(i);
        if (i) s += " ";
        s += std::string(g.GRuser.Text()) + ">" + g.GRgroup.Text();
    }
    return s;
}

// For u the start row is u>a. Looking up a gives a>b, and b gives b>a and b>c. The a found this
// way leads to a>b again, which is dropped, and c is in no group, so the closure ends. This works
// only if rows found by the join go back in through back1.
TEST(JobPipes, ClosureEndsOnCyclesAndRestartsOnProbe) {
    IdentFixture f;
    Dm &dm = *f.dm;
    // a in b, b in a (a cycle), b in c; u is in a, w in c.
    for (auto [m, g] : std::vector<std::pair<const char *, const char *>>{{"a", "b"}, {"b", "a"}, {"b", "c"}}) {
        DmrGroup row = IdentGroup(m, g, GT_SUBGROUP);
        DmPutRow(dm, TBL_GROUP, &row);
    }
    auto *seed =
        new MemberSeed({IdentGroup("u", "a", GT_USER), IdentGroup("w", "c", GT_USER), IdentGroup("v", "zz", GT_USER)});
    seed->member.Set("u");
    auto *back1 = new DbPipeBack1(seed);
    DbLockSet ls(dm.Env());
    // The group of the row on the left is looked up as a member in the group table, which is one
    // step up the membership chain. The table pipe takes the lock set in its constructor, so it is
    // built before Lock is called.
    auto *join = new DbPipeJoin(back1, new DbPipeDb(&ls, TBL_GROUP, DbLockSet::READ, 0), "GRgroup/GRuser",
                                DbPipeJoin::JK_SUBST2);
    // Both columns are needed to tell rows apart, since b>a and b>c differ only in the group.
    DbPipeBack2 closure(join, back1, "GRuser,GRgroup");
    Error e;
    ASSERT_TRUE(ls.Lock(&e));
    struct Case {
        const char *member;
        const char *edges;
    } cases[] = {
        {"u", "a>b b>a b>c u>a"},   // the cycle ends; a>b found twice, listed once
        // clang-format off
        {"w", "w>c"},
        {"nobody", ""},
        {"u", "a>b b>a b>c u>a"},
        // clang-format on
    };
    // One closure serves all the cases. The second u must give the full list again, which fails if
    // rows already seen are remembered across a probe.
    for (const Case &k : cases) {
        DmrGroup key;
        key.GRuser.Set(k.member);
        closure.Probe(&key);
        DbArray out(*GetSchemas().group);
        DbPipe::FetchAll(&closure, &out, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Edges(out), k.edges) << k.member;
    }
}

// Deletes by row and by task, and checks that task 8 keeps its row when task 7 is emptied.
TEST(JobPipes, SendQueueRowsOfATask) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    // A task with no rows: nothing to do.
    DmSendQueue::DelTask(&dm, 7, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    for (auto [task, seq] : std::vector<std::pair<int, int>>{{7, 1}, {7, 2}, {7, 3}, {8, 1}}) {
        DmrSendQ r;
        r.SQtaskid = task;
        r.SQseq = seq;
        r.SQdepotfile.Set(("//depot/f" + std::to_string(seq)).c_str());
        DmSendQueue::PutRow(&dm, r, &e);
    }
    // The task and the sequence number are enough to name a row, so the file is left unset.
    DmrSendQ one;
    one.SQtaskid = 7;
    one.SQseq = 2;
    DmSendQueue::DelRow(&dm, one, &e);
    DmSendQueue::DelRow(&dm, one, &e);   // already gone: no error
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Four rows less one: the repeated deletion must not take a neighbouring row.
    EXPECT_EQ(DmTableRows(dm, TBL_SENDQ).size(), 3u);
    DmSendQueue::DelTask(&dm, 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> left = DmTableRows(dm, TBL_SENDQ);
    ASSERT_EQ(left.size(), 1u);
    // Neither the sequence number 1 nor "//depot/f1" contains an 8, so the digit points to the
    // task.
    EXPECT_NE(left[0].find("8"), std::string::npos) << left[0];
}

// Turns a local calendar time into seconds, so the expected bounds do not depend on the time zone
// of the machine. The tm structure counts years from 1900 and months from 0.
int64_t Local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // With -1 mktime works out itself whether daylight saving time applies. A fixed 0 would move
    // summer dates such as 1 June 2041 by an hour in some zones.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// A date without a time stands for the whole day, from 00:00:00 to 23:59:59, so "<=" still matches
// at 18:00 of that day. A date with a time matches that second only.
TEST(JobPipes, QueryDateBounds) {
    Error e;
    const SpecKind *k = SpecKindByIndex(SPK_JOB, &e);
    ASSERT_TRUE(k);
    Spec spec(k->definition, "", &e);
    ASSERT_FALSE(e.Test());
    struct Case {
        const char *expr;
        int64_t date;
        bool match;
    } cases[] = {
        // clang-format off
        {"date=2016/01/15", Local(2016, 1, 15, 0, 0, 0), true},
        {"date=2016/01/15", Local(2016, 1, 15, 23, 59, 59), true},
        {"date=2016/01/15", Local(2016, 1, 16, 0, 0, 0), false},
        // clang-format on
        {"date~=2016/01/15", Local(2016, 1, 16, 0, 0, 0), false},   // the next midnight is the next day
        {"date=2016/01/15:12:00:00", Local(2016, 1, 15, 12, 0, 0), true},
        {"date=2016/01/15:12:00:00", Local(2016, 1, 15, 12, 0, 1), false},
        {"date>2040/01/01", Local(2041, 6, 1, 0, 0, 0), true},   // past 2038
        // clang-format off
        {"date<2040/01/01", Local(2041, 6, 1, 0, 0, 0), false},
        {"date<=2016/01/15", Local(2016, 1, 15, 18, 0, 0), true},
        {"date>=2016/01/16", Local(2016, 1, 15, 18, 0, 0), false},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error qe;
        DmJobQuery q(StrRef(c.expr), &spec, &qe);
        ASSERT_FALSE(qe.Test()) << c.expr;
        StrBuf text;
        // The query reads field values as text, so the seconds are written in decimal. The code
        // 104 has to be that of the date field in the job definition.
        text << c.date;
        std::vector<DmJobQuery::Field> fields = {{104, &text}};
        EXPECT_EQ(q.Matches(fields), c.match) << c.expr << " " << c.date;
    }
    Error bad;
    // A field the definition does not have is refused when the query is built, before any
    // matching.
    DmJobQuery q(StrRef("nosuch=1"), &spec, &bad);
    EXPECT_TRUE(bad.Test());
}

}   // namespace
