// DateTime: seconds since 1970 and their text forms.
//
// Buffers: Fmt, FmtUtc and FmtElapsed need DateTimeBufSize bytes; the day
// forms fewer. A time that local (or UTC) conversion cannot take gives
// "1970/01/01".
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class Error;

class DateTime {
public:
    static constexpr int DateTimeBufSize = 40;

    DateTime() = default;
    explicit DateTime(int64_t t) : tval(t) {}

    static int64_t Now();
    void SetNow() { tval = Now(); }
    void Set(int64_t t) { tval = t; }
    int64_t Value() const { return tval; }

    // Parses "now" or a date: year/month/day, or month/day/year when the
    // third number is 32 or more; then optionally ":" or a blank and
    // hour:minute:second; then optionally a blank and a zone offset
    // "+hhmm"/"-hhmm". Local time unless an offset is given. A year below
    // 1900 counts from 1900 (99 is 1999). Sets dateOnly when no time part
    // follows. A bad text reports "Invalid date '%date%'." (and gives -1).
    static int64_t Parse(const StrPtr &text, Error *e, bool *dateOnly = nullptr);

    // Local "%04d/%02d/%02d %02d:%02d:%02d" and "%04d/%02d/%02d".
    static void Fmt(int64_t t, char *buf);
    static void FmtDay(int64_t t, char *buf);
    // The same in UTC.
    static void FmtUtc(int64_t t, char *buf);
    static void FmtDayUtc(int64_t t, char *buf);
    void Fmt(char *buf) const { Fmt(tval, buf); }
    void FmtDay(char *buf) const { FmtDay(tval, buf); }

    // Unified-diff header time: local clock fields with the local offset,
    // "%04d-%02d-%02d %02d:%02d:%02d.000000000 %-.4d" ("-0500", "0530").
    static void FmtUtcZone(int64_t t, char *buf);

    // Seconds east of UTC at t: the local broken-down time read back as
    // UTC with the local daylight flag; 0 when conversion fails.
    static int TzOffset(int64_t t, int *isDst = nullptr);
    // "%+05d" (hours * 100 + minutes), then a blank and the zone name when
    // that name is printable ASCII: "+0530 IST".
    static void FmtTzOffset(int64_t t, StrBuf &out);
    // "%ld %+05d": seconds and zone ("1700000000 +0530").
    static void FmtGit(int64_t t, StrBuf &out);
    // Digits up to a blank (32-bit seconds), then optional "+"/"-" and
    // exactly four digits, ending the text. The zone is checked, not used.
    static int64_t ParseGit(const StrPtr &text, Error *e);

    // "%02d:%02d:%02d" of the difference of two times (hours may pass 99).
    static void FmtElapsed(int64_t from, int64_t to, char *buf);

private:
    int64_t tval = 0;
};

// Real-time clock with nanoseconds.
class DateTimeHighPrecision {
public:
    void Now();
    int64_t Seconds() const { return secs; }
    int Nanos() const { return nanos; }
    void Set(int64_t s, int ns) {
        secs = s;
        nanos = ns;
    }
    // Local "%04d/%02d/%02d %02d:%02d:%02d %09d", or "1970/01/01"
    // (DateTime::DateTimeBufSize bytes).
    void Fmt(char *buf) const;

private:
    int64_t secs = 0;
    int nanos = 0;
};
