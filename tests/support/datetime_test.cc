/*
 * Checks the date and time formatters, the date parsers and the elapsed-time printing against
 * fixed expected texts. Tests that depend on the local zone first put a ZoneScope in place, since
 * the same seconds print differently in each zone. The formatters fill a char buffer of
 * DateTimeBufSize or a StrBuf, while the parsers return seconds and report a refusal through the
 * Error they are handed. The Timer tests cover the unit of the stored start and the way
 * milliseconds are shortened for printing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "kit/scratch.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/msgsupport.h"
#include "support/timer.h"

namespace {

using Zone = ZoneScope;

// Takes the length from the string itself, so a NUL inside it does not cut the comparison short.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

const int64_t kT = 1700000000;   // 2023-11-14 22:13:20 UTC

}   // namespace

// The zones lie on both sides of UTC, two of them half an hour off a whole hour. In Kolkata
// 22:13:20 plus 5:30 is 03:43:20 on the next day, so the date has to move along with the time. For
// St John's the sign covers hours and minutes together: -0330 is -(3 * 3600 + 30 * 60) = -12600
// seconds.
TEST(DateTime, FormsUnderThreeZones) {
    struct {
        const char *tz;
        const char *local, *day, *unified, *offset, *git;
        int secs;
    } zones[] = {
        {"UTC", "2023/11/14 22:13:20", "2023/11/14", "2023-11-14 22:13:20.000000000 0000", "+0000 UTC",
         "1700000000 +0000", 0},
        {"Asia/Kolkata", "2023/11/15 03:43:20", "2023/11/15", "2023-11-15 03:43:20.000000000 0530", "+0530 IST",
         "1700000000 +0530", 19800},
        {"America/St_Johns", "2023/11/14 18:43:20", "2023/11/14", "2023-11-14 18:43:20.000000000 -0330", "-0330 NST",
         "1700000000 -0330", -12600},
    };
    for (auto &z : zones) {
        SCOPED_TRACE(z.tz);
        Zone zone(z.tz);
        char buf[DateTime::DateTimeBufSize];
        DateTime::Fmt(kT, buf);
        EXPECT_STREQ(buf, z.local);
        DateTime::FmtDay(kT, buf);
        EXPECT_STREQ(buf, z.day);
        // The UTC forms are compared with literals because they must not change with the zone in
        // force.
        DateTime::FmtUtc(kT, buf);
        EXPECT_STREQ(buf, "2023/11/14 22:13:20");
        DateTime::FmtDayUtc(kT, buf);
        EXPECT_STREQ(buf, "2023/11/14");
        DateTime::FmtUtcZone(kT, buf);
        EXPECT_STREQ(buf, z.unified);
        EXPECT_EQ(DateTime::TzOffset(kT), z.secs);
        StrBuf off, git;
        DateTime::FmtTzOffset(kT, off);
        EXPECT_EQ(S(off), z.offset);
        DateTime::FmtGit(kT, git);
        EXPECT_EQ(S(git), z.git);
        DateTimeHighPrecision hp;
        // The second argument is a count of nanoseconds, printed as nine digits with leading
        // zeros: 5 becomes 000000005.
        hp.Set(kT, 5);
        hp.Fmt(buf);
        EXPECT_EQ(std::string(buf), std::string(z.local) + " 000000005");
    }
}

// INT64_MAX seconds lies so far ahead that its year does not fit the int in struct tm. The
// formatters then fall back to a fixed date without a time of day, even those that normally print
// one, and the zone offset falls back to 0.
TEST(DateTime, UnconvertibleTimes) {
    Zone zone("UTC");
    char buf[DateTime::DateTimeBufSize];
    DateTime::Fmt(INT64_MAX, buf);
    EXPECT_STREQ(buf, "1970/01/01");
    DateTime::FmtDay(INT64_MAX, buf);
    EXPECT_STREQ(buf, "1970/01/01");
    DateTimeHighPrecision hp;
    hp.Set(INT64_MAX, 0);
    hp.Fmt(buf);
    EXPECT_STREQ(buf, "1970/01/01");
    EXPECT_EQ(DateTime::TzOffset(INT64_MAX), 0);
}

TEST(DateTime, ParseAcceptedForms) {
    struct {
        const char *text;
        int64_t utc;   // seconds when read as UTC (no zone in the text)
        bool zoned;    // the text carries its own offset
        // No time of day in the text; Parse reports this through its third argument.
        bool dateOnly;
    } cases[] = {
        // clang-format off
        {"2023/12/25", 1703462400, false, true},
        {"12/25/2023", 1703462400, false, true},
        {"2023/12/25:10:11:12", 1703499072, false, false},
        {"2023/12/25 10:11:12", 1703499072, false, false},
        {"2023/12/25 10:11:12 +0100", 1703499072 - 3600, true, false},
        {"2023/12/25 10:11:12 -0330", 1703499072 + 12600, true, false},
        {"99/12/25", 946080000, false, true},
        {"2024/2/29", 1709164800, false, true},
        // clang-format on
    };
    // A text without an offset is read in the local zone, so its result shifts: 2023/12/25 is
    // 1703462400 in UTC and 1703462400 - 19800 = 1703442600 in Kolkata. A text with its own offset
    // gives the same seconds in both.
    for (const char *tz : {"UTC", "Asia/Kolkata"}) {
        Zone zone(tz);
        int off = std::string(tz) == "UTC" ? 0 : 19800;
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(tz) + " " + c.text);
            Error e;
            // Starts as the opposite of the expected answer, so the check passes only if Parse
            // writes the flag in both cases.
            bool dateOnly = !c.dateOnly;
            int64_t t = DateTime::Parse(StrRef(c.text), &e, &dateOnly);
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(t, c.zoned ? c.utc : c.utc - off);
            EXPECT_EQ(dateOnly, c.dateOnly);
        }
        Error e;
        // The clock moves during the call, so the result is held between a reading before it and
        // one after it.
        int64_t before = DateTime::Now();
        int64_t now = DateTime::Parse(StrRef("now"), &e);
        EXPECT_GE(now, before);
        EXPECT_LE(now, DateTime::Now());
    }
}

TEST(DateTime, ParseRefusedForms) {
    Zone zone("Asia/Kolkata");
    for (const char *bad : {"tomorrow", "", "2023/13/01", "2023/02/30", "2023/12/25 25:00:00", "2023/12/25:10:11",
                            "2023/12/25x", "2023-12-25", "2023/12", "2023/12/25 10:11:12 +01",
                            "2023/12/25 10:11:12 +0160", "2023/12/25 10:11:12 junk", "12345/1/1", "NOW"}) {
        Error e;
        DateTime::Parse(StrRef(bad), &e);
        // Stops at the first text that is let through, since the checks below need the message of
        // this very refusal.
        ASSERT_TRUE(e.CheckId(MsgSupport::InvalidDate)) << bad;
        StrBuf m;
        e.Fmt(m, Error::EF_PLAIN);
        EXPECT_EQ(S(m), std::string("Invalid date '") + bad + "'.");
        EXPECT_EQ(e.GetSeverity(), E_FAILED);
        EXPECT_EQ(e.GetGeneric(), EV_USAGE);
    }
}

// The form is seconds, one space and a zone of four digits with an optional sign. The zone is
// checked but does not shift the result: "1700000000 +0530" stays 1700000000. Seconds end at
// 2147483647, and a want of -1 marks a text that must be refused.
TEST(DateTime, ParseGit) {
    struct {
        const char *text;
        int64_t want;
    } cases[] = {
        // clang-format off
        {"1700000000 +0530", 1700000000}, {"12 -0100", 12}, {"0 0000", 0}, {"2147483647 +0000", 2147483647},
        {"12x +0100", -1}, {"12 +01", -1}, {"12", -1}, {"12 ", -1}, {"12 +01000", -1}, {" 12 +0100", -1},
        {"2147483648 +0000", -1}, {"12 +01x0", -1}, {"", -1},
        // clang-format on
    };
    for (auto &c : cases) {
        Error e;
        int64_t t = DateTime::ParseGit(StrRef(c.text), &e);
        if (c.want < 0) {
            EXPECT_TRUE(e.CheckId(MsgSupport::InvalidDate)) << c.text;
        } else {
            EXPECT_FALSE(e.Test()) << c.text;
            EXPECT_EQ(t, c.want) << c.text;
        }
    }
}

// 3723 is 3600 + 2 * 60 + 3. Hours are not carried over into days: 400000 is 111 * 3600 + 6 * 60 +
// 40.
TEST(DateTime, Elapsed) {
    char buf[DateTime::DateTimeBufSize];
    DateTime::FmtElapsed(100, 100 + 3723, buf);
    EXPECT_STREQ(buf, "01:02:03");
    DateTime::FmtElapsed(0, 400000, buf);
    EXPECT_STREQ(buf, "111:06:40");
}

// Three digits are kept and the rest is cut, not rounded, so 9999 ms prints 9.99 and 99999 ms
// prints 99.9. Below one second there is no leading zero, and a negative time prints as zero.
TEST(Timer, AppendSecondsCutsDigits) {
    struct {
        int64_t ms;
        const char *want;
    } cases[] = {
        {0, ".000"},     {56, ".056"},    {999, ".999"},   {1000, "1.00"},  {1234, "1.23"},  {9999, "9.99"},
        {10000, "10.0"}, {12345, "12.3"}, {99999, "99.9"}, {100000, "100"}, {123456, "123"}, {-5, ".000"},
    };
    for (auto &c : cases) {
        StrBuf out;
        AppendSeconds(out, c.ms);
        EXPECT_EQ(S(out), c.want) << c.ms;
    }
}

TEST(Timer, StartIsStoredAsMicroseconds) {
    Timer t;
    t.Start();
    int64_t us = t.StartMicros();
    // The cast comes before the multiplication because the product does not fit a 32-bit int.
    EXPECT_GT(us, (int64_t)1700000000 * 1000000);
    Timer u;
    // The start is put 1.5 seconds into the past, so Time, which counts in milliseconds, gives at
    // least 1500. The upper bound leaves a slow machine a full minute.
    u.SetStartMicros(Timer::NowMicros() - 1500000);
    EXPECT_GE(u.Time(), 1500);
    EXPECT_LT(u.Time(), 1500 + 60000);
}
