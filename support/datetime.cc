/*
 * Turns seconds since 1970 into text and back. The date formats take their clock fields from Local
 * or Utc and write through Put, which bounds what reaches the caller's buffer; a failed conversion
 * gives the fallback date instead. The zone forms build on TzOffset, which compares the local
 * fields read as UTC with the time itself. ParseDate scans the fields with Scan, checks their
 * ranges and lets the C library compute the time, while ParseGit reads its own shorter form. Both
 * report a bad text through BadDate, which gives -1.
 */
#include "support/datetime.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/error.h"
#include "support/msgsupport.h"

// Eleven bytes with its NUL, so the plain strcpy calls fit a buffer that holds a formatted day.
static const char failed[] = "1970/01/01";

// Formats through a buffer wide enough for any int fields, then copies at
// most DateTimeBufSize bytes to the caller's buffer.
template <class... A>
static void Put(char *buf, const char *fmt, A... a) {
    char tmp[160];
    snprintf(tmp, sizeof(tmp), fmt, a...);
    // At most 39 characters are kept, so text and NUL fit in DateTimeBufSize bytes; "2023-11-14
    // 22:13:20.000000000 -0500" from FmtUtcZone takes 35.
    size_t n = strnlen(tmp, DateTime::DateTimeBufSize - 1);
    memcpy(buf, tmp, n);
    buf[n] = 0;
}

int64_t DateTime::Now() { return (int64_t)time(nullptr); }

static bool Local(int64_t t, struct tm &tm) {
    time_t tt = (time_t)t;
    return localtime_r(&tt, &tm) != nullptr;
}

static bool Utc(int64_t t, struct tm &tm) {
    time_t tt = (time_t)t;
    return gmtime_r(&tt, &tm) != nullptr;
}

// When the conversion failed, the caller's tm may be unset, so ok is tested before a field is
// read.
static void FmtFull(bool ok, const struct tm &tm, char *buf) {
    if (!ok) {
        strcpy(buf, failed);
        return;
    }
    Put(buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
        tm.tm_sec);
}

static void FmtDayOnly(bool ok, const struct tm &tm, char *buf) {
    if (!ok) {
        strcpy(buf, failed);
        return;
    }
    Put(buf, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void DateTime::Fmt(int64_t t, char *buf) {
    struct tm tm;
    bool ok = Local(t, tm);
    FmtFull(ok, tm, buf);
}
void DateTime::FmtDay(int64_t t, char *buf) {
    struct tm tm;
    bool ok = Local(t, tm);
    FmtDayOnly(ok, tm, buf);
}
void DateTime::FmtUtc(int64_t t, char *buf) {
    struct tm tm;
    bool ok = Utc(t, tm);
    FmtFull(ok, tm, buf);
}
void DateTime::FmtDayUtc(int64_t t, char *buf) {
    struct tm tm;
    bool ok = Utc(t, tm);
    FmtDayOnly(ok, tm, buf);
}

int DateTime::TzOffset(int64_t t, int *isDst) {
    struct tm tm;
    if (isDst) *isDst = 0;
    if (!Local(t, tm)) return 0;
    // The flag is taken before timegm, which normalises tm and may rewrite it.
    if (isDst) *isDst = tm.tm_isdst > 0;
    time_t back = timegm(&tm);
    if (back == (time_t)-1) return 0;
    // At 1700000000 in a zone 5:30 east, the local fields read as UTC give 1700019800, so the
    // result is 19800.
    return (int)((int64_t)back - t);
}

// Hours * 100 + minutes of an offset in seconds.
static int HhMm(int secs) { return secs / 3600 * 100 + secs % 3600 / 60; }

// Local clock fields with the local offset: UTC fields beside a non-zero
// offset would name another instant.
void DateTime::FmtUtcZone(int64_t t, char *buf) {
    struct tm tm;
    if (!Local(t, tm)) {
        strcpy(buf, failed);
        return;
    }
    // HhMm keeps the sign in both parts: -12600 seconds gives -300 and -30, so -330, printed as
    // "-0330". 19800 gives 530 and prints without a plus as "0530".
    Put(buf, "%04d-%02d-%02d %02d:%02d:%02d.000000000 %-.4d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
        tm.tm_min, tm.tm_sec, HhMm(TzOffset(t)));
}

void DateTime::FmtTzOffset(int64_t t, StrBuf &out) {
    char b[16];
    snprintf(b, sizeof(b), "%+05d", HhMm(TzOffset(t)));
    out.Append(b);
    struct tm tm;
    // The offset is already appended, so a missing name, or one with a byte outside 0x20 to 0x7e,
    // just ends the text there.
    if (!Local(t, tm) || !tm.tm_zone || !*tm.tm_zone) return;
    for (const char *p = tm.tm_zone; *p; ++p)
        if ((unsigned char)*p < 0x20 || (unsigned char)*p > 0x7e) return;
    out << " " << tm.tm_zone;
}

void DateTime::FmtGit(int64_t t, StrBuf &out) {
    int s = TzOffset(t);
    char b[48];
    // s / 60 counts the minutes and each full hour adds 40 more, turning 60 per hour into 100:
    // 19800 gives 330 + 5 * 40 = 530, printed as "+0530".
    snprintf(b, sizeof(b), "%ld %+05d", (long)t, s / 60 + s / 3600 * 40);
    out.Append(b);
}

static int64_t BadDate(const StrPtr &text, Error *e) {
    e->Set(MsgSupport::InvalidDate) << text;
    return -1;
}

int64_t DateTime::ParseGit(const StrPtr &text, Error *e) {
    const char *p = text.Text(), *end = text.End();
    int64_t v = 0;
    const char *d = p;
    // Testing after each digit ends the loop long before v could overflow. No sign is accepted, so
    // a time before 1970 is refused.
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > INT32_MAX) return BadDate(text, e);   // seconds are 32-bit
    }
    if (p == d || p == end || *p != ' ') return BadDate(text, e);
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') ++p, ++digits;
    if (digits != 4 || p != end) return BadDate(text, e);
    return v;
}

void DateTime::FmtElapsed(int64_t from, int64_t to, char *buf) {
    int64_t d = to - from;
    // A negative difference counts as no time passed. 3725 seconds gives 1 hour, 62 % 60 = 2
    // minutes and 5 seconds: "01:02:05".
    if (d < 0) d = 0;
    Put(buf, "%02lld:%02d:%02d", (long long)(d / 3600), (int)(d / 60 % 60), (int)(d % 60));
}

namespace {

// A cursor bounded by end, so the text needs no closing NUL. Num fails on no digit or on more than
// maxDigits and may leave p moved, so its callers give up at once. Lit moves p just on a match,
// which lets ParseDate probe for optional parts.
struct Scan {
    const char *p, *end;
    bool Num(int &v, int maxDigits) {
        int n = 0;
        v = 0;
        while (p < end && *p >= '0' && *p <= '9' && n < maxDigits) v = v * 10 + (*p++ - '0'), ++n;
        return n > 0 && !(p < end && *p >= '0' && *p <= '9');
    }
    bool Lit(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool AtEnd() const { return p == end; }
};

}   // namespace

static bool ParseDate(const StrPtr &text, int64_t &out, bool *dateOnly) {
    if (dateOnly) *dateOnly = false;
    if (text == "now") {
        out = DateTime::Now();
        return true;
    }
    Scan s{text.Text(), text.End()};
    int a, b, c, h = 0, mi = 0, se = 0;
    if (!s.Num(a, 4) || !s.Lit('/') || !s.Num(b, 4) || !s.Lit('/') || !s.Num(c, 4)) return false;
    int y = a, mo = b, d = c;
    // 12/31/1999 gives c = 1999, so the fields are month, day, year; in 1999/12/31 c is 31 and the
    // first order stands.
    if (c >= 32) {
        mo = a;
        d = b;
        y = c;
    }
    bool timePart = false, zone = false;
    int zoneSecs = 0;
    if (s.Lit(':') || s.Lit(' ')) {
        if (!s.Num(h, 2) || !s.Lit(':') || !s.Num(mi, 2) || !s.Lit(':') || !s.Num(se, 2)) return false;
        timePart = true;
        if (s.Lit(' ')) {
            // A zone without a sign counts as east of UTC.
            int sign = 1;
            if (s.Lit('-')) sign = -1;
            else s.Lit('+');
            const char *z = s.p;
            int hhmm;
            // Num takes up to four digits, so the pointer distance is what demands exactly four:
            // "530" is refused, and "0530" gives 5 * 3600 + 30 * 60 = 19800.
            if (!s.Num(hhmm, 4) || s.p - z != 4 || hhmm % 100 > 59) return false;
            zone = true;
            zoneSecs = sign * (hhmm / 100 * 3600 + hhmm % 100 * 60);
        }
    }
    if (!s.AtEnd()) return false;
    if (y < 1900) y += 1900;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // With -1, mktime works out for itself whether daylight time applies on that date.
    tm.tm_isdst = -1;
    time_t t = zone ? timegm(&tm) : mktime(&tm);
    // A day the month does not have (2023/02/30) comes back normalised.
    if (t == (time_t)-1 || tm.tm_mday != d || tm.tm_mon != mo - 1) return false;
    if (dateOnly) *dateOnly = !timePart;
    // timegm read the fields as if they were UTC, so the offset comes off: 12:00:00 +0530 is
    // 06:30:00 UTC. Without a zone, zoneSecs is 0.
    out = (int64_t)t - zoneSecs;
    return true;
}

int64_t DateTime::Parse(const StrPtr &text, Error *e, bool *dateOnly) {
    int64_t t;
    if (!ParseDate(text, t, dateOnly)) return BadDate(text, e);
    return t;
}

void DateTimeHighPrecision::Now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    secs = (int64_t)ts.tv_sec;
    nanos = (int)ts.tv_nsec;
}

void DateTimeHighPrecision::Fmt(char *buf) const {
    struct tm tm;
    if (!Local(secs, tm)) {
        strcpy(buf, failed);
        return;
    }
    // The clock gives nanoseconds below one billion, so %09d fills nine digits and the usual text
    // is 29 characters long.
    Put(buf, "%04d/%02d/%02d %02d:%02d:%02d %09d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
        tm.tm_sec, nanos);
}
