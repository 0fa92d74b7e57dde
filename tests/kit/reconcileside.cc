/*
 * Answers a server's questions about the workspace: the handlers read their arguments by name from
 * the received message, look at local files and reply through Answer or Send. Lists come as
 * numbered variables and end at the first number that is missing. The match handlers share the
 * run's matches list: opening adds an entry, writing and closing fill the last one, and the
 * acknowledgement compares its closed text with candidate files, so they must run in that order.
 * Problems go to ClientError, and a handler that owes an answer still gives one.
 */
#include "kit/reconcileside.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kit {

namespace {

// An absent variable and an empty one look alike here; callers that must tell them apart test Get
// first.
std::string Val(const WireMsg &m, const std::string &name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

// Numbering starts at 0 and may have no gap: given mapTable0, mapTable1 and mapTable3, only the
// first two are returned.
std::vector<std::string> Indexed(const WireMsg &m, const std::string &name) {
    std::vector<std::string> out;
    for (int i = 0; m.Get(name + std::to_string(i)); i++) out.push_back(Val(m, name + std::to_string(i)));
    return out;
}

}   // namespace

bool MapPatternMatches(const char *p, const char *s) {
    if (!*p) return !*s;
    if (!strncmp(p, "...", 3)) {
        for (const char *t = s;; t++) {
            if (MapPatternMatches(p + 3, t)) return true;
            // Tested after the attempt, so that the empty tail is tried too and a pattern ending
            // in "..." can match there.
            if (!*t) return false;
        }
    }
    if (*p == '*') {
        for (const char *t = s;; t++) {
            if (MapPatternMatches(p + 1, t)) return true;
            if (!*t || *t == '/') return false;
        }
    }
    // At the path's end *s is 0 while *p is not, so the recursion never steps past the terminator.
    return *p == *s && MapPatternMatches(p + 1, s + 1);
}

// The checks run from cheap to costly, and the file is read only when presence, size and time have
// not settled the answer.
bool ClientReconcileEdit(TestClient &c, const WireMsg &m) {
    const std::string path = Val(m, "path");
    struct stat st;
    // lstat looks at a link itself, so a dangling link counts as present.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) c.ClientError("cannot stat " + path);
        return c.Answer(m, true, {{"status", "missing"}});
    }
    if (Val(m, "do") == "deletes") return c.Answer(m, true, {{"status", "exists"}});
    if (m.Get("fileSize") && std::to_string((long long)st.st_size) != Val(m, "fileSize"))
        return c.Answer(m, true, {{"status", "exists"}});
    // A different time decides nothing: a file that was only touched can still be "same" by its
    // digest.
    if (m.Get("time") && std::to_string((long long)st.st_mtime) == Val(m, "time"))
        return c.Answer(m, true, {{"status", "same"}});
    if (!m.Get("digest")) return c.Answer(m, true, {{"status", "exists"}});
    std::string bytes, why;
    long long mt = 0;
    const std::string digestType = Val(m, "digestType");
    // The workspace is tested before it is used; when there is none, why stays empty and the
    // message below names the path instead.
    if (!c.Ws() || !c.Ws()->ReadForUpload(path, digestType.empty() ? Val(m, "type") : "", &bytes, &mt, &why)) {
        c.ClientError(why.empty() ? "no workspace for " + path : why);
        return c.Answer(m, true, {{"status", "exists"}});
    }
    return c.Answer(m, true,
                    {{"status", SameDigest(DigestHex(bytes, digestType), Val(m, "digest")) ? "same" : "exists"}});
}

// Gathers path and size pairs first, then builds the reply from the echoed variables. A size of -1
// marks a "dir/..." entry, which gets no "fileSize".
bool ClientReconcileAdd(TestClient &c, const WireMsg &m) {
    const std::vector<std::string> lines = Indexed(m, "mapTable");
    const std::vector<std::string> dirsList = Indexed(m, "depotDirs");
    const std::vector<std::string> filesList = Indexed(m, "depotFiles");
    const std::set<std::string> depotDirs(dirsList.begin(), dirsList.end());
    const bool traverse = m.Get("traverse") != nullptr;
    const bool summary = m.Get("summary") != nullptr;
    const bool skipCurrent = m.Get("skipCurrent") != nullptr;
    const bool honourIgnore = !m.Get("skipIgnore");
    const bool digests = m.Get("sendDigest") != nullptr;
    const std::string top = Val(m, "dir");

    // Every line is tried, since a later one overrides: after "/ws/..." and "-/ws/tmp/...", the
    // path "/ws/tmp/x" matches both and ends up excluded. A path no line matches stays out.
    auto admitted = [&](const std::string &path) {
        bool in = false;
        for (const std::string &l : lines) {
            bool exclude = !l.empty() && l[0] == '-';
            if (MapPatternMatches(exclude ? l.c_str() + 1 : l.c_str(), path.c_str())) in = !exclude;
        }
        return in && !(honourIgnore && c.ignored && c.ignored(path));
    };
    // The slash is part of the comparison, so "/ws/ab/f" does not count as lying under "/ws/a".
    auto holdsOpened = [&](const std::string &dir) {
        for (const std::string &f : filesList)
            if (f.compare(0, dir.size() + 1, dir + "/") == 0) return true;
        return false;
    };
    std::vector<std::pair<std::string, long long>> found;
    // Returns whether an admitted file lies anywhere below dir. With collect false it adds nothing
    // to found and serves as a probe for the summary entry.
    std::function<bool(const std::string &, bool)> walk = [&](const std::string &dir, bool collect) {
        DIR *d = opendir(dir.c_str());
        if (!d) return false;
        bool any = false;
        std::vector<std::string> names;
        while (dirent *ent = readdir(d)) {
            std::string name = ent->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // Closed before the recursion, so a deep tree does not hold one open directory per level.
        closedir(d);
        // readdir promises no order; sorting keeps the numbers in the reply repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string path = dir + "/" + name;
            struct stat st;
            // A name that vanished since it was read is passed over. Links to directories are not
            // descended into, so a loop of links cannot trap the walk.
            if (lstat(path.c_str(), &st)) continue;
            if (S_ISDIR(st.st_mode)) {
                if (!traverse) continue;
                // A directory the depot knows nothing under is one entry.
                if (summary && collect && !depotDirs.count(name) && !holdsOpened(path)) {
                    if (walk(path, false)) found.emplace_back(path + "/...", -1);
                    continue;
                }
                // The call stands left of the "||" on purpose: the other way round, a true value
                // would skip the walk and lose that subtree's files.
                any = walk(path, collect) || any;
                continue;
            }
            if (!admitted(path)) continue;
            any = true;
            if (collect && !(skipCurrent && dir == top)) found.emplace_back(path, (long long)st.st_size);
        }
        return any;
    };
    struct stat topStat;
    // A single file's argument names the file itself.
    if (lstat(top.c_str(), &topStat) == 0 && !S_ISDIR(topStat.st_mode)) {
        if (admitted(top)) found.emplace_back(top, (long long)topStat.st_size);
    } else {
        walk(top, true);
    }

    WireVars v = TestClient::Echo(m);
    // The input lists are taken out of the echo so that they do not travel back. The loop looks
    // for the end in m, because v shrinks as it goes.
    for (const char *name : {"mapTable", "depotDirs", "depotFiles"})
        for (size_t i = 0;; i++) {
            std::string n = name + std::to_string(i);
            if (!m.Get(n)) break;
            TestClient::Remove(v, n);
        }
    for (size_t i = 0; i < found.size(); i++) {
        const std::string n = std::to_string(i);
        v.emplace_back("file" + n, found[i].first);
        if (digests) {
            std::string bytes, why;
            long long mt = 0;
            if (c.Ws() && c.Ws()->ReadForUpload(found[i].first, "", &bytes, &mt, &why))
                v.emplace_back("digest" + n, Md5Hex(bytes));
        } else if (found[i].second >= 0) {
            v.emplace_back("fileSize" + n, std::to_string(found[i].second));
        }
    }
    const std::string *confirm = m.Get("confirm");
    if (!confirm) return true;
    return c.Send(*confirm, v);
}

bool ClientReconcileFlush(TestClient &, const WireMsg &) { return true; }

bool ClientExactMatch(TestClient &c, const WireMsg &m) {
    const std::string digest = Val(m, "digest");
    for (int i = 0; m.Get("toFile" + std::to_string(i)); i++) {
        std::string bytes, why;
        long long mt = 0;
        if (!c.Ws() || !c.Ws()->ReadForUpload(Val(m, "toFile" + std::to_string(i)), Val(m, "type"), &bytes, &mt, &why))
            continue;
        // The answer carries the message's own "index" value, which need not equal the loop's
        // counter.
        if (Md5Hex(bytes) == digest) return c.Answer(m, true, {{"index", Val(m, "index" + std::to_string(i))}});
    }
    return c.Answer(m, true);
}

bool ClientOpenMatch(TestClient &c, const WireMsg &m) {
    DiffStream d;
    d.path = Val(m, "path");
    d.type = Val(m, "type");
    d.flags = Val(m, "diffFlags");
    c.Current().matches.push_back(d);
    return true;
}

bool ClientWriteMatch(TestClient &c, const WireMsg &m) {
    auto &matches = c.Current().matches;
    if (matches.empty() || matches.back().closed) c.ClientError("match data without an open");
    else matches.back().data += Val(m, "data");
    return true;
}

bool ClientCloseMatch(TestClient &c, const WireMsg &m) {
    auto &matches = c.Current().matches;
    if (matches.empty() || matches.back().closed) {
        c.ClientError("match close without an open");
        return true;
    }
    // The closing message may bring a last piece of text; without "data" nothing is added.
    matches.back().data += Val(m, "data");
    matches.back().closed = true;
    return true;
}

namespace {

// For " a b\r\n\nc" this gives "ab", an empty line and "c".
std::vector<std::string> BlankFreeLines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n') {
            // At the end of the text only a non-empty rest counts, so "a\n" is one line and not
            // two.
            if (i < text.size() || !line.empty()) out.push_back(line);
            line.clear();
        } else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            line += text[i];
        }
    }
    return out;
}

}   // namespace

// Counts lines regardless of order, pairing each occurrence once: "x x y" against "x y y", one
// letter a line, shares 2 and has an upper of 3.
void SharedLines(const std::string &a, const std::string &b, long long *lower, long long *upper) {
    std::vector<std::string> la = BlankFreeLines(a), lb = BlankFreeLines(b);
    std::map<std::string, long long> count;
    for (const std::string &l : la) count[l]++;
    long long shared = 0;
    for (const std::string &l : lb)
        if (count[l] > 0) {
            count[l]--;
            shared++;
        }
    *lower = shared;
    *upper = (long long)std::max(la.size(), lb.size());
}

bool ClientAckMatch(TestClient &c, const WireMsg &m) {
    const auto &matches = c.Current().matches;
    if (matches.empty() || !matches.back().closed) {
        c.ClientError("match acknowledgement without a text");
        return c.Answer(m, true);
    }
    const std::string &text = matches.back().data;
    // -1 means that no candidate could be read yet; the first readable one becomes the best even
    // if it shares no line.
    long long bestLower = -1, bestUpper = 0;
    std::string best;
    for (int i = 0; m.Get("toFile" + std::to_string(i)); i++) {
        std::string bytes, why;
        long long mt = 0;
        if (!c.Ws() || !c.Ws()->ReadForUpload(Val(m, "toFile" + std::to_string(i)), "", &bytes, &mt, &why)) continue;
        long long lower = 0, upper = 0;
        SharedLines(text, bytes, &lower, &upper);
        // The best share of lines: lower / upper compared crosswise.
        if (bestLower < 0 || (upper && lower * bestUpper > bestLower * upper)) {
            bestLower = lower;
            bestUpper = upper;
            best = Val(m, "index" + std::to_string(i));
        }
    }
    if (bestLower < 0) return c.Answer(m, true);
    return c.Answer(m, true,
                    {{"index", best}, {"lower", std::to_string(bestLower)}, {"upper", std::to_string(bestUpper)}});
}

}   // namespace kit
