/*
 * Turns server, stream and release words into stored numbers and back, using the constant tables
 * at the top. A parser searches a table, writes through target and reports a miss through the
 * Error; most formatters index the same table and hand the text out through DmvSlots. In the plain
 * word tables the position is the stored number, so a new word put in the middle would change the
 * meaning of the numbers after it.
 */
#include "schema/vocabserver.h"

#include <cstdio>
#include <cstring>

#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"

namespace {

// The index is the bit number and must stay in step with the SvcMask constants in the header:
// "journalcopy" is entry 15, thus 1 << 15 or 0x8000.
const char *const serviceNames[] = {
    // clang-format off
    "db-read",       "db-write",  "db-replication", "bound-clients",      "brokering",    "forwarding",
    "file-replication", "file-cacheing", "rmt-depot", "rmt-auth",         "rmt-change",   "rmt-journal",
    "local-opens",   "distributed-master", "q9zk-managed", "journalcopy", "dvcs-local",   "cluster-id",
    "zookeeper",     "vexa",      "hollowgate",
    // clang-format on
};
// Must equal the number of names above, because both the parser and the formatter loop up to it.
constexpr int ServiceCount = 21;

struct ServerType {
    const char *name;
    int64_t mask;
};

// Each mask is a sum of service bits: "standard" 0x903 is bits 0, 1, 8 and 11, that is db-read,
// db-write, rmt-depot and rmt-journal. The masks are all different, so a type name survives
// parsing and formatting.
const ServerType serverTypes[] = {
    // clang-format off
    {"standard", 0x903},          {"replica", 0x945},          {"broker", 0x30},
    {"proxy", 0xa0},              {"forwarding-replica", 0x9e5}, {"build-server", 0x94d},
    {"Q9AUTH", 0x203},            {"Q9CHANGE", 0x403},         {"edge-server", 0x19ed},
    {"commit-server", 0x2f03},    {"depot-master", 0x6f03},    {"depot-standby", 0xc945},
    {"workspace-server", 0x59ed}, {"standby", 0x8945},         {"forwarding-standby", 0x89e5},
    {"workspace-router", 0x4030}, {"local", 0x10003},          {"cluster", 0x20000},
    {"zookeeper-server", 0x40000}, {"vexa-server", 0x80000},   {"hollowgate", 0x100000},
    // clang-format on
};

// The tables handed to DmvLookupWord end in nullptr; viewTypes and stashTypes are only formatted
// and have no end mark.
const char *const specTypes[] = {"server", "proxy", "broker", "identifier", "admin", "connector", nullptr};
const char *const viewTypes[] = {"client", "depot", "archive", "authAddress"};
const char *const stashTypes[] = {"switch", "tangent"};
const char *const streamTypes[] = {"mainline", "release", "development", "virtual", "task", "task", nullptr};
const char *const pathTypes[] = {"share",   "isolate", "import",  "exclude", "Remapped",
                                 "Ignored", "xyzzy",   "import+", nullptr};

struct Release {
    const char *name;
    int level;
};

// Several releases can share a level, and the order decides which name is printed: 57 belongs to
// 2004.1, 2004.2 and 2005.1 and prints as "2004.1". Some levels, such as 7 and 69, have no
// release.
const Release releases[] = {
    // clang-format off
    {"97.1", 1},    {"97.2", 2},    {"97.3", 3},    {"98.1", 4},    {"98.2", 5},    {"99.1", 6},
    {"99.2", 8},    {"2000.1", 9},  {"2000.2", 50}, {"2001.1", 51}, {"2002.1", 54}, {"2002.2", 55},
    {"2003.1", 55}, {"2003.2", 56}, {"2004.1", 57}, {"2004.2", 57}, {"2005.1", 57}, {"2005.2", 58},
    {"2006.1", 59}, {"2006.2", 60}, {"2007.1", 60}, {"2007.2", 61}, {"2007.3", 62}, {"2008.1", 63},
    {"2008.2", 64}, {"2009.1", 65}, {"2009.2", 66}, {"2010.1", 67}, {"2010.2", 68}, {"2011.1", 70},
    {"2012.1", 71}, {"2012.2", 72}, {"2013.1", 73}, {"2013.2", 74}, {"2013.3", 75}, {"2014.1", 76},
    {"2014.2", 77}, {"2015.1", 78}, {"2015.2", 79}, {"2016.1", 80}, {"2016.2", 81}, {"2017.1", 82},
    {"2017.2", 83},
    // clang-format on
};

// A word by value, or the fallback out of range; count words are looked at.
StrPtr &WordOf(const char *const *table, int count, int v, const char *fallback) {
    return DmvSlots::Wrap(v >= 0 && v < count && table[v] ? table[v] : fallback);
}

// Takes the table size from the array type and caps count at it, so a wrong count cannot read past
// the end. A closing nullptr inside the count is harmless, since WordOf turns a null entry into
// the fallback.
template <size_t N>
StrPtr &Word(const char *const (&table)[N], int v, const char *fallback, int count = (int)N) {
    return WordOf(table, count < (int)N ? count : (int)N, v, fallback);
}

}   // namespace

// A type name counts only as the whole text; inside a list it is an unknown item.
// "db-read,journalcopy" gives 0x1 | 0x8000 = 0x8001.
void DmvParseServerServices(int64_t &target, const StrPtr &text, Error *e) {
    for (const ServerType &t : serverTypes)
        if (text == t.name) {
            target = t.mask;
            return;
        }
    target = 0;
    const char *p = text.Text(), *end = text.End();
    // The test is <= so that empty text and a trailing comma still yield one empty item, which
    // matches no service and is reported. After the last item p becomes end + 1 and the loop
    // stops.
    while (p <= end) {
        const char *q = (const char *)memchr(p, ',', (size_t)(end - p));
        if (!q) q = end;
        StrRef item(p, (int)(q - p));
        int bit = -1;
        for (int i = 0; i < ServiceCount; ++i)
            if (item == serviceNames[i]) {
                bit = i;
                break;
            }
        if (bit < 0) {
            VocabReport(e, MsgSchema::InvalidWord, "server services", StrBuf(text));
            return;
        }
        target |= (int64_t)1 << bit;
        p = q + 1;
    }
    if (!target) VocabReport(e, MsgSchema::InvalidWord, "server services", StrBuf(text));
}

// 0x903 prints "standard", but 0x907 equals no type and prints
// "db-read,db-write,db-replication,rmt-depot,rmt-journal". Zero gives an empty text, and bits
// above 20 are dropped silently. The next call on the thread overwrites the result.
StrPtr &DmvFmtServerServices(int64_t mask) {
    StrBuf &out = DmvSlots::ServiceList();
    out.Clear();
    for (const ServerType &t : serverTypes)
        if (t.mask == mask) {
            out.Set(t.name);
            return out;
        }
    for (int i = 0; i < ServiceCount; ++i) {
        if (!(mask & ((int64_t)1 << i))) continue;
        if (out.Length()) out.Extend(',');
        out.Append(serviceNames[i]);
    }
    return out;
}

void DmvParseServerType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, specTypes, "server type", e);
}

StrPtr &DmvFmtServerType(int v) { return Word(specTypes, v, "invalid", 6); }
StrPtr &DmvFmtSvrViewType(int v) { return Word(viewTypes, v, "invalid"); }
StrPtr &DmvFmtStashType(int v) { return Word(stashTypes, v, "invalid"); }

// The null entry makes 1 print "T", like a value out of range; 2 and 5 both print "P".
StrPtr &FmtRunState(int v) {
    static const char *const states[] = {"R", nullptr, "P", "F", "B", "P"};
    return Word(states, v, "T");
}

StrPtr &DmvFmtReviewer(int v) { return DmvSlots::Wrap(v == 0 ? "review" : "invalid"); }

void DmvParseStreamType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, streamTypes, "stream type", e);
}

StrPtr &DmvFmtStreamType(int v) { return Word(streamTypes, v, "invalid", 6); }

void DmvParseStreamPathType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, pathTypes, "stream path", e);
}

StrPtr &DmvFmtStreamPathType(int v) { return Word(pathTypes, v, "?", 8); }

int StreamFirmness(int t) {
    switch (t) {
    case 1: return 1;
    case 0:
    case 3: return 0;
    case 2:
    case 4:
    case 5: return -1;
    // Negative types also land here and give 0.
    default: return t > 5 ? t : 0;
    }
}

const char *FmtFirmerThanParent(int t) {
    // Must come before the call: StreamFirmness returns 6 for 6, which would otherwise print as
    // "n/a".
    if (t > 5) return "UNKNOWN";
    int f = StreamFirmness(t);
    return f == 1 ? "true" : f == -1 ? "false" : "n/a";
}

// Target is written only on success. With clientLevel 70, "2012.1" (level 71) is refused; a
// clientLevel of 0 or less skips that test.
void ParseMinClientRelease(StrBuf &target, const StrPtr &text, int clientLevel, Error *e) {
    StrBuf t(text);
    long long n = t.Atoi64();
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", n);
    // Only text that prints back identically is a level. "2004.1" reads as 2004 but differs from
    // "2004", so it can match by name alone.
    bool bare = text == digits;
    for (const Release &r : releases) {
        if (!(text == r.name || (bare && n == r.level))) continue;
        if (clientLevel > 0 && clientLevel < r.level) {
            VocabReport(e, MsgVocab::NewerRelease);
            return;
        }
        target.Set((int64_t)r.level);
        return;
    }
    VocabReport(e, MsgVocab::NoRelease, t);
}

// The level is read before target is cleared, so both may be the same buffer. "57" gives "2004.1:
// 57", "7" gives "unknown: 7".
void FmtClientRelease(const StrPtr &level, StrBuf &target) {
    int n = StrBuf(level).Atoi();
    target.Clear();
    const char *name = "unknown";
    for (const Release &r : releases)
        if (r.level == n) {
            name = r.name;
            break;
        }
    target << name << ": " << n;
}

// Flags 10 (8 + 2) give "WaDl/10". Bits above 8 have no letter and show only in the number.
StrPtr &FmtJnlAckFlags(int flags) {
    char *t = DmvSlots::Text();
    int n;
    if (!flags) n = snprintf(t, DmvSlots::TextSize, "wadl/0");
    else
        n = snprintf(t, DmvSlots::TextSize, "%c%c%c%c/%d", flags & 8 ? 'W' : 'w', flags & 4 ? 'A' : 'a',
                     flags & 2 ? 'D' : 'd', flags & 1 ? 'L' : 'l', flags);
    return DmvSlots::Wrap(t, n);
}
