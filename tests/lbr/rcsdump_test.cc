// The "-m" metadata dump over archives made by GNU RCS: an exact listing
// for a small history, the Attic form, and a larger history checked
// against rlog; damaged archives fail without output.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "lbr/msglbr.h"
#include "lbr/rcsdump.h"

namespace {

// Runs cmd through popen and reads its standard output to the end before pclose, so the child can
// finish writing. The result is the exit status, or -1 when the command did not exit normally,
// such as after a signal. Standard error is not collected unless cmd redirects it itself.
int Shell(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadAll(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteAll(const std::string &p, const std::string &text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Scanning resumes after the inserted text, so a replacement that contains the search string still
// terminates: turning "@" into "@@" makes "a@b" into "a@@b" and stops. An empty search string
// would match at every position, so from must not be empty.
std::string Replace(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

class RcsDump : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned. hadTz keeps "was unset" apart from "was set to an empty value", and TearDown
        // needs that to restore the environment exactly.
        if (tz) oldTz = tz, hadTz = true;
        setenv("TZ", "UTC", 1);
        // setenv alone changes only the environment; tzset makes the C library's time functions
        // take up the new zone. TearDown repeats the call for the same reason.
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    // Runs GNU RCS commands in the directory, in UTC.
    void Rcs(const std::string &script) {
        std::string out;
        // The braces group the whole script so that 2>&1 covers each command in it and the failure
        // message shows what the tools printed. The script must not end in a semicolon, since one
        // is appended here.
        int rc = Shell("cd '" + dir + "' && export TZ=UTC && { " + script + "; } 2>&1", &out);
        // A fatal assertion leaves only this helper, which must therefore return void. The calling
        // test carries on after a failure here unless it checks for one.
        ASSERT_EQ(rc, 0) << out;
    }

    // The dump of an archive path (without ",v"), with what went to
    // standard error.
    std::string Dump(const std::string &path, Error &e, std::string *stderrText = nullptr) {
        std::string outPath = dir + "/dump.out";
        std::unique_ptr<FileSys> out(FileSys::Create(FST_BINARY));
        out->Set(StrRef(outPath.c_str()));
        out->Open(FOM_WRITE, &e);
        EXPECT_FALSE(e.Test());
        // Capturing starts only after the output file is open and ends right after the dump, so
        // the text handed back holds what was written to standard error during the dump alone.
        testing::internal::CaptureStderr();
        RcsDumpMetadata(StrRef(path.c_str()), 0, out.get(), &e);
        std::string err = testing::internal::GetCapturedStderr();
        if (stderrText) *stderrText = err;
        // Closing reports into its own Error so that e still describes only the open and the dump
        // when the caller inspects it. The close has to come before ReadAll, or buffered output
        // could be missing from the result.
        Error ce;
        out->Close(&ce);
        return ReadAll(outPath);
    }

    // Must stay declared ahead of dir: members are initialised in declaration order, and dir takes
    // its value from scratch.
    ScratchDir scratch{"q9dump"};
    std::string dir = scratch.Dir();
    std::string oldTz;
    bool hadTz = false;
};

// Trunk 1.1-1.4 with 1.3 dead, REL1 on 1.2, branch BR (1.2.0.2) with
// 1.2.2.1, and a log holding "@".
const char *kSmallHistory =
    "echo one > f.c && ci -q -t-desc -d'2020-01-02 03:04:05' -walice -m'first log' -i f.c"
    " && co -q -l f.c && echo two >> f.c && ci -q -d'2020-01-03 03:04:05' -wbob -m'mail a@b' -nREL1 f.c"
    " && co -q -l f.c && echo three >> f.c && ci -q -d'2020-01-04 00:00:00' -wcarol -sdead -m'gone' f.c"
    " && co -q -l f.c && echo four >> f.c && ci -q -d'2020-01-05 00:00:00' -wdave -m'back' f.c"
    " && co -q -l -r1.2 f.c && echo br >> f.c && ci -q -r1.2.2 -d'2020-02-01 00:00:00' -weve -m'on branch' f.c"
    " && rcs -q -nBR:1.2.0.2 f.c,v";

// The expected listing: N is the depot name, S the source, H the head's
// action.
const char *kSmallListing =
    "@change@ 1577934245 -89132638 @alice@ @first log\n@\n"
    "@rev@ @//depot/main/N@ 1 0 0 1577934245 @//depot/IMPORT/S@ @1.1@ -89132638 @alice@ \n"
    "@change@ 1578020645 -1093142144 @bob@ @mail a@@b\n@\n"
    "@rev@ @//depot/main/N@ 2 0 1 1578020645 @//depot/IMPORT/S@ @1.2@ -1093142144 @bob@ \n"
    "@label@ @REL1@ @//REL1/main/N@ @//depot/main/N@ 2 1578020645 \n"
    "@change@ 1578020645 -1093142144 @bob@ @mail a@@b\n@\n"
    "@rev@ @//depot/BR/N@ 1 0 3 1578020645 @//depot/IMPORT/S@ @1.2@ -1093142144 @bob@ \n"
    "@label@ @REL1@ @//REL1/BR/N@ @//depot/BR/N@ 1 1578020645 \n"
    "@change@ 1580515200 -395109343 @eve@ @on branch\n@\n"
    "@rev@ @//depot/BR/N@ 2 1 1 1580515200 @//depot/IMPORT/S@ @1.2.2.1@ -395109343 @eve@ \n"
    "@integ@ @//depot/BR/N@ @//depot/main/N@ 0 2 1 2 1 1 0 \n"
    "@integ@ @//depot/main/N@ @//depot/BR/N@ 0 1 2 3 1 1 0 \n"
    "@change@ 1578096000 -1206342779 @carol@ @gone\n@\n"
    "@rev@ @//depot/main/N@ 3 0 2 1578096000 @//depot/IMPORT/S@ @1.3@ -1206342779 @carol@ \n"
    "@change@ 1578182400 1986300449 @dave@ @back\n@\n"
    "@rev@ @//depot/main/N@ 4 1 H 1578182400 @//depot/IMPORT/S@ @1.4@ 1986300449 @dave@ \n";

// Fills in the template one placeholder at a time. Matching "N@" and "S@" with the quote that ends
// the field avoids hitting other capitals, and " H " is matched with its spaces. Because the
// source is substituted after the name, a name ending in "S" would be altered by the second pass;
// the names used here end in "f.c".
std::string Listing(const std::string &name, const std::string &source, int headAction) {
    std::string s = Replace(kSmallListing, "N@", name + "@");
    s = Replace(s, "S@", source + "@");
    return Replace(s, " H ", " " + std::to_string(headAction) + " ");
}

TEST_F(RcsDump, SmallHistoryListing) {
    Rcs(kSmallHistory);
    Error e;
    std::string src = dir + "/f.c";
    std::string got = Dump(src, e);
    EXPECT_FALSE(e.Test());
    // The head 1.4 is expected with action 0 rather than 1 because the revision before it, 1.3, is
    // dead.
    EXPECT_EQ(got, Listing(src, src, 0));
}

TEST_F(RcsDump, AtticPathIsDeletedAtTheHead) {
    Rcs(std::string(kSmallHistory) + " && mkdir -p sub/Attic && mv f.c,v sub/Attic/f.c,v");
    Error e;
    std::string src = dir + "/sub/Attic/f.c";
    // The depot name loses the "Attic" directory while the source path keeps it. The head's action
    // becomes 2 although its state in the archive is not dead; the earlier records are the same as
    // in the plain listing.
    EXPECT_EQ(Dump(src, e), Listing(dir + "/sub/f.c", src, 2));
    EXPECT_FALSE(e.Test());

    // Only a whole "Attic" directory counts.
    Rcs("mkdir -p MyAttic && cp sub/Attic/f.c,v MyAttic/f.c,v");
    Error e2;
    src = dir + "/MyAttic/f.c";
    // "MyAttic" merely ends in the word, so the name stays unchanged and the head's action is 0 as
    // for an ordinary path.
    EXPECT_EQ(Dump(src, e2), Listing(src, src, 0));
}

TEST_F(RcsDump, WritesToStandardOutput) {
    Rcs(kSmallHistory);
    std::string src = dir + "/f.c";
    Error e;
    // Flushing first sends text already buffered to the real standard output; otherwise it could
    // land in the captured text and break the exact comparison.
    fflush(stdout);
    testing::internal::CaptureStdout();
    RcsDumpMetadata(StrRef(src.c_str()), 0, &e);
    std::string got = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(got, Listing(src, src, 0));
}

// ---- a larger history against rlog -------------------------------------------

struct Record {
    // Field 0 is the record type. A change holds time, log hash, author and log text in 1 to 4. A
    // rev holds the depot path in 1, depot revision in 2, action in 4, time in 5, source in 6, RCS
    // number in 7, hash in 8 and author in 9. A label starts with the symbol, and an integ with
    // two depot paths.
    std::vector<std::string> f;
};

// Splits the dump into records of fields (texts unquoted).
std::vector<Record> ParseRecords(const std::string &s) {
    std::vector<Record> out;
    Record r;
    size_t i = 0;
    while (i < s.size()) {
        // A newline ends a record only here, between fields. One inside a quoted text, like the
        // newline that closes a log message, is consumed by the branch below and kept as data.
        if (s[i] == '\n') {
            out.push_back(r);
            r.f.clear();
            ++i;
        } else if (s[i] == '@') {
            std::string t;
            for (++i; i < s.size(); ++i) {
                // A doubled "@" stands for one character of text and a single one closes the
                // field, so "@mail a@@b\n@" yields "mail a@b" and a newline.
                if (s[i] == '@') {
                    if (i + 1 < s.size() && s[i + 1] == '@') {
                        t += '@';
                        ++i;
                    } else {
                        break;
                    }
                } else {
                    t += s[i];
                }
            }
            ++i;
            // The space after a quoted field is optional, since a change record's log is followed
            // directly by the newline. An unquoted field does need its space: the search below
            // runs to the next one, and numbers at the end of a record are written with a trailing
            // space.
            if (i < s.size() && s[i] == ' ') ++i;
            r.f.push_back(t);
        } else {
            size_t sp = s.find(' ', i);
            r.f.push_back(s.substr(i, sp - i));
            i = sp + 1;
        }
    }
    EXPECT_TRUE(r.f.empty()) << "unterminated record";
    return out;
}

struct RlogRev {
    // State is kept as rlog prints it; the test compares it with "dead" to predict action 2.
    std::string author, state;
    int64_t time = 0;
};

struct Rlog {
    // The count rlog states for itself, kept apart from revs so that the test can tell whether the
    // parser missed a revision.
    int total = 0;
    std::map<std::string, std::string> symbols;   // name -> number
    std::map<std::string, RlogRev> revs;
};

Rlog ParseRlog(const std::string &text) {
    Rlog r;
    std::istringstream in(text);
    std::string line, current;
    bool inSymbols = false;
    while (std::getline(in, line)) {
        if (line.rfind("symbolic names:", 0) == 0) {
            inSymbols = true;
            continue;
        }
        if (inSymbols) {
            // Symbol lines are indented with a tab, so the first line without one ends the list.
            // That line is not skipped but falls through to the checks below.
            if (line.empty() || line[0] != '\t') {
                inSymbols = false;
            } else {
                size_t colon = line.find(':');
                // A line such as a tab followed by "REL1: 1.2" gives the name from after the tab
                // up to the colon, and the number from two characters past the colon.
                r.symbols[line.substr(1, colon - 1)] = line.substr(colon + 2);
                continue;
            }
        }
        if (line.rfind("total revisions: ", 0) == 0) r.total = atoi(line.c_str() + 17);
        // The number ends at a tab or space because rlog may add more to the line, such as who
        // holds a lock. It is remembered until the date line that follows.
        if (line.rfind("revision ", 0) == 0) current = line.substr(9, line.find_first_of("\t ", 9) - 9);
        if (line.rfind("date: ", 0) == 0 && !current.empty()) {
            struct tm tm = {};
            sscanf(line.c_str(), "date: %d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                   &tm.tm_min, &tm.tm_sec);
            // struct tm counts years from 1900 and months from 0, so 2021/01/05 becomes 121 and 0.
            // timegm then reads the fields as UTC whatever TZ is, which fits only because rlog is
            // run with TZ=UTC.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            RlogRev rv;
            rv.time = timegm(&tm);
            size_t a = line.find("author: ") + 8;
            rv.author = line.substr(a, line.find(';', a) - a);
            size_t st = line.find("state: ") + 7;
            rv.state = line.substr(st, line.find(';', st) - st);
            r.revs[current] = rv;
            // Clearing the number means a log message line that begins with "date: " cannot
            // overwrite the revision just stored.
            current.clear();
        }
    }
    return r;
}

TEST_F(RcsDump, LargerHistoryAgreesWithRlog) {
    // Trunk 1.1-1.12, 1.4 and 1.9 dead; tags on trunk and branch revisions;
    // branch B3 (1.3.0.2) with three revisions and a nested branch N
    // (1.3.2.2.0.2); a branch at 1.6 that no symbol names; branch V named
    // in the old form (1.7.1).
    std::string s = "echo 0 > f.c && ci -q -t-desc -d'2021-01-01 00:00:00' -wu0 -m'log 1' -i f.c";
    int day = 2;
    // Appends one check-out of from and check-in as to. Each call uses the next day, so dates rise
    // in call order. The author is computed after day has moved on: 1.2 is dated January 2 and
    // belongs to u3. The " @ x" in the log makes the archive store a doubled "@".
    auto step = [&](const std::string &from, const std::string &to, const std::string &extra) {
        char date[32];
        snprintf(date, sizeof(date), "2021-01-%02d 00:00:00", day++);
        s += " && co -q -l -r" + from + " f.c && echo " + to + " >> f.c && ci -q -f -r" + to + " -d'" + date + "' -wu" +
             std::to_string(day % 5) + " -m'log " + to + " @ x' " + extra + " f.c";
    };
    for (int i = 2; i <= 12; ++i) {
        std::string extra = (i == 4 || i == 9) ? "-sdead" : "";
        if (i == 5 || i == 11) extra += " -nT" + std::to_string(i);
        step("1." + std::to_string(i - 1), "1." + std::to_string(i), extra);
    }
    step("1.3", "1.3.2.1", "");
    step("1.3.2.1", "1.3.2.2", "-nBT");
    step("1.3.2.2", "1.3.2.3", "");
    step("1.3.2.2", "1.3.2.2.2.1", "");
    step("1.6", "1.6.1.1", "");
    step("1.7", "1.7.1.1", "");
    s += " && rcs -q -nB3:1.3.0.2 -nN:1.3.2.2.0.2 -nV:1.7.1 -nT1:1.1 f.c,v";
    Rcs(s);

    std::string rlogText;
    ASSERT_EQ(Shell("TZ=UTC rlog '" + dir + "/f.c,v'", &rlogText), 0);
    Rlog rlog = ParseRlog(rlogText);
    ASSERT_EQ(rlog.total, 18);
    // Eighteen is the 12 trunk revisions plus 6 on branches. If both counts agree, ParseRlog found
    // each revision, and the comparisons below rest on a complete list.
    ASSERT_EQ(rlog.revs.size(), 18u);

    Error e;
    std::string errText;
    std::string src = dir + "/f.c";
    std::vector<Record> recs = ParseRecords(Dump(src, e, &errText));
    EXPECT_FALSE(e.Test());
    // The unnamed branch at 1.6 is reported on standard error but is not an error: e stays clear
    // and the rest of the history is still dumped.
    EXPECT_EQ(errText, src + "/1.6.1.1 has no branch\n");

    // Every revision once (branch copies aside), with rlog's date, author
    // and state; labels follow the rev record of their symbol's revision.
    std::set<std::string> seen;
    std::map<std::string, std::string> labels;   // symbol -> revision
    std::map<std::string, int> copies, integs;   // branch -> count
    std::map<std::string, int> lastDepotRev;     // branch path -> last depot rev
    std::string lastRev;
    int lastAction = -1;
    for (size_t i = 0; i < recs.size(); ++i) {
        const std::vector<std::string> &f = recs[i].f;
        ASSERT_FALSE(f.empty());
        if (f[0] == "change") {
            ASSERT_EQ(f.size(), 5u);
            // A change record must be followed directly by its rev record, so the next element has
            // to exist before it is read.
            ASSERT_LT(i + 1, recs.size());
            const std::vector<std::string> &r = recs[i + 1].f;
            ASSERT_EQ(r.size(), 10u);
            ASSERT_EQ(r[0], "rev");
            EXPECT_EQ(f[1], r[5]);   // time
            EXPECT_EQ(f[2], r[8]);   // hash
            EXPECT_EQ(f[3], r[9]);   // author
            // ParseRecords reduced "@@" to "@", but the hash covers the text as the archive stores
            // it, so the doubling is put back before hashing.
            std::string stored = Replace(f[4], "@", "@@");
            EXPECT_EQ(f[2], std::to_string(RcsMetaDump::LogHash(stored.data(), (int64_t)stored.size())));
        } else if (f[0] == "rev") {
            const std::string &num = f[7];
            ASSERT_TRUE(rlog.revs.count(num)) << num;
            const RlogRev &rv = rlog.revs[num];
            EXPECT_EQ(f[5], std::to_string(rv.time)) << num;
            EXPECT_EQ(f[9], rv.author) << num;
            int action = std::stoi(f[4]);
            // "//depot/" is 8 characters long, so the branch name runs from there to the next
            // slash: "//depot/B3/..." gives "B3".
            std::string branch = f[1].substr(8, f[1].find('/', 8) - 8);
            int depotRev = std::stoi(f[2]);
            // Action 3 is the copy that opens a branch. It carries the RCS number of the branch
            // point, such as 1.3 for B3, which was already listed on its own branch, so it must
            // stay out of seen.
            if (action == 3) {
                EXPECT_EQ(depotRev, 1);
                ++copies[branch];
                lastDepotRev[branch] = 1;
            } else {
                EXPECT_TRUE(seen.insert(num).second) << num;
                EXPECT_EQ(action == 2, rv.state == "dead") << num;
                EXPECT_EQ(depotRev, lastDepotRev[branch] + 1) << num;
                lastDepotRev[branch] = depotRev;
                bool onTrunk = std::count(num.begin(), num.end(), '.') == 1;
                EXPECT_EQ(branch == "main", onTrunk) << num;
                if (onTrunk && action != 2) {
                    // A live trunk revision is an add (0) when it is the first or follows a dead
                    // one, and an edit (1) otherwise. With 1.4 and 1.9 dead, 1.5 and 1.10 are
                    // expected as 0.
                    int want = depotRev == 1 || lastAction == 2 ? 0 : 1;
                    EXPECT_EQ(action, want) << num;
                }
                // Updated for trunk revisions only, because the records of a branch come between
                // two trunk revisions and would otherwise hide the action of the one before.
                if (onTrunk) lastAction = action;
            }
            // Labels are written again under a branch's copy of the tagged revision, as BT is for
            // N. An empty lastRev makes the label case skip those, so each symbol is counted once.
            lastRev = action == 3 ? "" : num;
        } else if (f[0] == "label") {
            ASSERT_EQ(f.size(), 6u);
            if (!lastRev.empty()) {
                EXPECT_FALSE(labels.count(f[1])) << f[1];
                labels[f[1]] = lastRev;
            }
        } else if (f[0] == "integ") {
            ASSERT_EQ(f.size(), 10u);
            ++integs[f[1].substr(8, f[1].find('/', 8) - 8)];
            ++integs[f[2].substr(8, f[2].find('/', 8) - 8)];
        } else {
            ADD_FAILURE() << "record " << f[0];
        }
    }
    // Every revision but the one on the branch without a symbol.
    std::set<std::string> want;
    for (const auto &rv : rlog.revs)
        if (rv.first != "1.6.1.1") want.insert(rv.first);
    EXPECT_EQ(seen, want);
    std::map<std::string, std::string> revSymbols;
    for (const auto &[sym, num] : rlog.symbols)
        if (rlog.revs.count(num)) revSymbols[sym] = num;
    EXPECT_EQ(labels, revSymbols);
    EXPECT_EQ(copies, (std::map<std::string, int>{{"B3", 1}, {"N", 1}, {"V", 1}}));
    // Each named branch's pair of integ records names it twice, and its
    // branch point's branch twice.
    EXPECT_EQ(integs, (std::map<std::string, int>{{"main", 4}, {"B3", 4}, {"N", 2}, {"V", 2}}));

    // The nested branch comes out inside B3: copy of 1.3.2.2, its revision,
    // its integs, and only then B3's 1.3.2.3.
    std::vector<std::string> order;
    for (const Record &r : recs) {
        if (r.f[0] == "rev" && r.f[1].find("/main/") == std::string::npos) order.push_back(r.f[7] + ":" + r.f[4]);
        else if (r.f[0] == "integ") order.push_back("integ");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"1.3:3", "1.3.2.1:1", "1.3.2.2:1", "1.3.2.2:3", "1.3.2.2.2.1:1", "integ",
                                               "integ", "1.3.2.3:1", "integ", "integ", "1.7:3", "1.7.1.1:1", "integ",
                                               "integ"}));
}

// A long trunk with many tags: written in order, each tag once after its
// revision, without recursion over the trunk.
TEST_F(RcsDump, LongTrunkWithManyTags) {
    const int n = 30000, tags = 3000;
    std::string a = "head\t1." + std::to_string(n) + ";\naccess;\nsymbols";
    // Tag t sits on revision 1 + 7t, so T0 is on 1.1 and T2999 on 1.20994. That stays below n, so
    // no two tags share a revision.
    for (int t = 0; t < tags; ++t) a += "\n\tT" + std::to_string(t) + ":1." + std::to_string(1 + (t * 7) % n);
    a += ";\nlocks; strict;\ncomment\t@# @;\n\n";
    // RCS stores the trunk from the head down, each delta's next naming the older one and 1.1
    // ending the chain with an empty next. The dump has to come out the other way round, which
    // expectNext checks.
    for (int i = n; i >= 1; --i) {
        a += "1." + std::to_string(i) + "\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate " +
             (i % 10 == 0 ? "dead" : "Exp") + ";\nbranches;\nnext\t" + (i > 1 ? "1." + std::to_string(i - 1) : "") +
             ";\n\n";
    }
    a += "\ndesc\n@@\n";
    for (int i = n; i >= 1; --i) a += "\n1." + std::to_string(i) + "\nlog\n@@\ntext\n@" + (i == n ? "x\n" : "") + "@\n";
    WriteAll(dir + "/long,v", a);

    Error e;
    std::vector<Record> recs = ParseRecords(Dump(dir + "/long", e));
    ASSERT_FALSE(e.Test());
    int revs = 0, labels = 0, expectNext = 1, lastAction = -1;
    for (const Record &r : recs) {
        if (r.f[0] == "rev") {
            ASSERT_EQ(r.f[7], "1." + std::to_string(expectNext));
            ASSERT_EQ(r.f[2], std::to_string(expectNext));
            int action = std::stoi(r.f[4]);
            // Every tenth revision is dead, so 1.10 expects 2, 1.11 expects 0 as it follows a dead
            // one, and 1.12 expects 1.
            int want = expectNext % 10 == 0 ? 2 : (expectNext == 1 || lastAction == 2) ? 0 : 1;
            ASSERT_EQ(action, want) << r.f[7];
            lastAction = action;
            ++expectNext;
            ++revs;
        } else if (r.f[0] == "label") {
            ++labels;
        }
    }
    EXPECT_EQ(revs, n);
    EXPECT_EQ(labels, tags);
}

// ---- damaged archives -----------------------------------------------------------

std::string Archive(const std::string &deltas, const std::string &symbols = "") {
    return "head\t1.2;\naccess;\nsymbols" + symbols + ";\nlocks; strict;\ncomment\t@# @;\n\n" + deltas +
           "\ndesc\n@@\n\n1.2\nlog\n@@\ntext\n@x\n@\n\n1.1\nlog\n@@\ntext\n@@\n";
}

TEST_F(RcsDump, DamagedArchivesFailWithoutRecords) {
    // The first case sends 1.1 back to 1.2 through next. The second reaches 1.2 again through the
    // branches list of 1.1. In the third, 1.2 names 1.0 as next, and no such delta exists.
    const struct {
        const char *what;
        std::string text;
        ErrorId id;
    } cases[] = {
        {"trunk loop",
         Archive("1.2\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t1.1;\n\n"
                 "1.1\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t1.2;\n"),
         MsgLbr::Loop},
        {"branch back onto the trunk",
         Archive("1.2\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t1.1;\n\n"
                 "1.1\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches 1.2;\nnext\t;\n",
                 " B:1"),
         MsgLbr::Loop},
        {"missing next",
         Archive("1.2\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t1.0;\n\n"
                 "1.1\ndate\t2020.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t;\n"),
         MsgLbr::RevMissing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(dir + "/bad,v", c.text);
        Error e;
        std::string errText;
        std::string got = Dump(dir + "/bad", e, &errText);
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(e.CheckId(c.id));
        // The output must be empty, not cut short: a reader of the dump never gets the records
        // that precede the damage.
        EXPECT_EQ(got, "");
        // Reported to the error log (standard error by default).
        EXPECT_NE(errText.find("RCS"), std::string::npos) << errText;
    }

    // An archive that does not exist must also set the error and leave the output empty.
    Error e;
    EXPECT_EQ(Dump(dir + "/missing", e), "");
    EXPECT_TRUE(e.Test());
}

}   // namespace
