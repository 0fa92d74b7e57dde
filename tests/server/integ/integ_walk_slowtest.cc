// The integration oracle: a seeded random walk over three branches (main,
// rel, dev) through q9d, checked after every step against a line model.
// Each edit owns a line of its own (every other line of a file), so a file
// is the set of edits it holds; a merge keeps what both sides hold and
// whatever one side changed from the base. A move renames a file and keeps
// its lines (they carry the name the file was added under); an integrate
// of it moves the target's file where the move resolve takes it. After every step: every file's
// head equals the model, repeating the step's integrate finds nothing,
// nothing is left to resolve, the workspace has every head, the journal
// verifies at the end, and interchanges of each branch pair names
// exactly the changes of the source revisions since the file's last copy
// that were never integrated into the target, directly or through the
// other branch, nor are copies of what the target holds (a file deleted on
// both sides owes nothing; a merge's result owes its source nothing);
// engine 3 names of those only the ones that bring the target a line it
// lacks or take away one it still has (a deletion keeps the lines it
// deleted and adds one of its own; of the two sides the later change
// stands). A failure names the seed and the steps
// up to it, the shortest prefix that fails. Q9_WALK_SEED, Q9_WALK_STEPS
// and Q9_WALK_ENGINES (the interchanges engines checked, "-3 -2")
// override; Q9_WALK_DEBUG sets the server's debug levels ("dmc=5") and
// Q9_WALK_LOG names a file that gets the server log of the walk;
// a branch or delete resolve without a base has no automatic answer and is
// taken as theirs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dmc/integ/dmhow.h"
#include "dmc/integ/dmresolve.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

constexpr int editsPerFile = 96;   // lines 2, 4, ... belong to edits
const char *const branches[] = {"main", "rel", "dev"};

struct Rev {
    bool live = false;
    std::set<int> edits;
    int change = 0;
    std::string origin;   // the revision this one is a copy of, or its own
    // What engine 3 takes the revision to hold: a live one its edits and
    // 0; a deletion what it deleted and a mark of its own (a negative
    // number), or what the deletion it took from another branch holds.
    std::set<int> lines;
    bool moved = false;   // deleted by a move
    // The lines engine 3 takes the revision to have lost by a deletion
    // before it and not to hold again.
    std::set<int> gone;
    int originLo = 0;   // a copy: where the range it copied of the origin's file starts
};

struct WalkServer : FormServer {
    ScratchDir ws{"q9walk"};
    std::mt19937 rng;
    std::vector<std::string> log;                   // the steps taken
    std::vector<std::string> names;                 // file names, on any branch
    std::map<std::string, int> nextEdit;            // by lineage
    std::map<std::string, std::string> lineage;     // a moved file's name -> the name it was added under
    std::map<std::string, std::vector<Rev>> hist;   // "main/f1" -> revisions, [0] unused
    std::set<std::tuple<std::string, std::string, std::string, int>> credited;   // S, T, file, S rev
    std::set<std::tuple<std::string, std::string, std::string, int>> received;   // the same, by integration
    // The same, where a copy found the target as the source: engine 2
    // credits them; engine 3 sees only what the target holds now.
    std::set<std::tuple<std::string, std::string, std::string, int>> unchanged;
    std::set<std::tuple<std::string, std::string, std::string, int>> mergedBack;   // a merge result's, to its source
    // The same credit where a copy or deletion taken from the target made
    // it, with the target revision taken.
    std::map<std::tuple<std::string, std::string, std::string, int>, int> copiedBack;
    // What the target held before it took a deletion from the source:
    // engine 3 owes the source nothing of it.
    std::set<std::tuple<std::string, std::string, std::string, int>> deletedOver;
    // S, T, file, S rev: credited by a record that is no merge (a copy or
    // deletion either way, an ignore): engine 2 leaves these out at the
    // end of a range too.
    std::set<std::tuple<std::string, std::string, std::string, int>> covered;
    // S, T, file, S rev -> the T revisions that took it (or that it is a
    // copy or deletion of), directly or through another branch, each with
    // the marks below.
    std::map<std::tuple<std::string, std::string, std::string, int>, std::map<int, int>> takenAt;
    enum {
        beforeRange = 1,   // it lies before the copy's range: only a copy carries it on
        noMerge = 2,       // copies or a deletion all the way: it covers
        byDeletion = 4,    // a deletion on the way: it covers through anything
    };
    void Mark(const std::tuple<std::string, std::string, std::string, int> &k, int at, int marks) {
        auto [it, fresh] = takenAt[k].emplace(at, marks);
        if (!fresh) it->second = (it->second & marks & beforeRange) | ((it->second | marks) & ~beforeRange);
    }
    // S, T, file -> the source ranges of T's records from S, and whether
    // each is a copy.
    // (source range, kind: 0 merge, 1 copy, 2 deletion, the T revision).
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::tuple<int, int, int, int>>> takes;
    std::set<std::tuple<std::string, std::string, std::string, int>> throughOther;   // S, T, file, S rev
    // "rel/f1#3" -> the branch and range it merged: engine 2 credits such a
    // merge to a target that took that range too.
    std::map<std::string, std::tuple<std::string, int, int>> mergeOf;
    std::map<int, std::set<std::string>> changeBranches;
    int deletions = 0;
    std::vector<std::string> engines;   // the interchanges engines checked
    bool moves = true;                  // whether the walk moves files

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        if (getenv("Q9_WALK_DEBUG")) c.ProtocolVars().push_back({"debug", getenv("Q9_WALK_DEBUG")});
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
    }

    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) all += m.Text() + "\n";
        return all;
    }
    // The name a file's lines carry: the one it was added under, so a
    // moved file keeps its lines.
    std::string Lineage(const std::string &name) const {
        auto it = lineage.find(name);
        return it == lineage.end() ? name : it->second;
    }
    std::string Render(const std::string &name, const std::set<int> &edits) const {
        const std::string tag = Lineage(name);
        std::string out;
        for (int i = 1; i <= 2 * editsPerFile + 1; i++)
            out +=
                (i % 2 == 0 && edits.count(i / 2) ? tag + "e" + std::to_string(i / 2) : "L" + std::to_string(i)) + "\n";
        return out;
    }
    const Rev *Head(const std::string &path) const {
        auto it = hist.find(path);
        return it == hist.end() || it->second.size() < 2 ? nullptr : &it->second.back();
    }
    static bool Live(const Rev *r) { return r && r->live; }
    void Put(const std::string &path, const std::set<int> &edits) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(path) + ")");
        chmod(ws.Path(path).c_str(), 0644);
        ws.Write(path, Render(path.substr(path.find('/') + 1), edits));
    }
    // Submits the default change; 0 when nothing was open.
    int Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        EXPECT_TRUE(r.Released()) << r.Describe();
        // As a client would, leave submitted files read-only (the kit
        // does not).
        ShellOutput("find " + ws.Dir() + " -type f -exec chmod a-w {} +");
        for (const kit::ClientMessage &m : r.messages) {
            const std::string t = m.Text();
            if (t.find("submitted.") == std::string::npos) continue;
            const size_t at = t.rfind("Change ");
            return at == std::string::npos ? 0 : std::atoi(t.c_str() + at + 7);
        }
        ADD_FAILURE() << "not submitted: " << r.Describe();
        return 0;
    }
    // "took" is the deletion another branch made that this one takes.
    void NewRev(const std::string &path, bool live, const std::set<int> &edits, int change, const Rev *took = nullptr,
                bool moved = false) {
        std::vector<Rev> &h = hist[path];
        if (h.empty()) h.resize(1);
        std::set<int> lines = edits;
        if (live) lines.insert(0);
        else if (took && !took->lines.empty()) lines = took->lines;
        else {
            if (h.size() > 1) lines = h.back().lines;
            lines.insert(-++deletions);
        }
        std::set<int> gone;
        if (h.size() > 1) gone = h.back().live ? h.back().gone : h.back().lines;
        if (!live && took) gone.insert(took->gone.begin(), took->gone.end());
        for (int e : lines) gone.erase(e);
        h.push_back({live, edits, change, path + "#" + std::to_string(h.size()), lines, moved, gone});
        changeBranches[change].insert(path.substr(0, path.find('/')));
    }

    void Start() {
        Ok(c.Run("user-admin", {}, {"checkpoint"}));   // the seeded journal has no header
        for (int i = 1; i <= 5; i++) {
            const std::string n = "f" + std::to_string(i);
            names.push_back(n);
            Put("main/" + n, {});
            Ok(c.Run("user-add", {}, {"main/" + n}));
        }
        const int change = Submit("files");
        for (const std::string &n : names) NewRev("main/" + n, true, {}, change);
        for (const char *b : {"rel", "dev"}) {
            Ok(c.Run("user-populate", {}, {"//depot/main/...", std::string("//depot/") + b + "/..."}));
            const int pop = LatestChange();
            for (const std::string &n : names) {
                NewRev(std::string(b) + "/" + n, true, {}, pop);
                hist[std::string(b) + "/" + n].back().origin = hist["main/" + n][1].origin;
                credited.insert({b, "main", n, 1});
                credited.insert({"main", b, n, 1});
            }
        }
        Ok(c.Run("user-sync"));
    }
    int LatestChange() {
        int top = 0;
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) top = std::max(top, ch.CHchange);
        return top;
    }

    // The steps.
    void Edit(const std::string &b) {
        std::vector<std::string> live;
        // A lineage whose lines are all used is edited no more.
        for (const std::string &n : names)
            if (Live(Head(b + "/" + n)) && nextEdit[Lineage(n)] < editsPerFile) live.push_back(n);
        if (live.empty()) return;
        const std::string n = live[rng() % live.size()];
        const std::string path = b + "/" + n;
        std::set<int> edits = Head(path)->edits;
        const int e = ++nextEdit[Lineage(n)];
        ASSERT_LE(e, editsPerFile);
        edits.insert(e);
        log.push_back("edit " + path + " e" + std::to_string(e));
        Ok(c.Run("user-edit", {}, {path}));
        Put(path, edits);
        NewRev(path, true, edits, Submit("edit"));
        // Engine 3 takes an edit to keep what the revision before held.
        std::vector<Rev> &h = hist[path];
        h.back().lines.insert(h[h.size() - 2].lines.begin(), h[h.size() - 2].lines.end());
    }
    void Add(const std::string &b) {
        if (names.size() >= (moves ? 12u : 8u)) return;
        const std::string n = "f" + std::to_string(names.size() + 1);
        names.push_back(n);
        const std::string path = b + "/" + n;
        log.push_back("add " + path);
        Put(path, {});
        Ok(c.Run("user-add", {}, {path}));
        NewRev(path, true, {}, Submit("add"));
    }
    void Delete(const std::string &b) {
        std::vector<std::string> live;
        for (const std::string &n : names)
            if (Live(Head(b + "/" + n))) live.push_back(n);
        if (live.size() < 2) return;
        const std::string path = b + "/" + live[rng() % live.size()];
        log.push_back("delete " + path);
        RunResult d = c.Run("user-delete", {}, {path});
        Ok(d);
        ASSERT_TRUE(d.clientErrors.empty()) << d.Describe();
        NewRev(path, false, {}, Submit("delete"));
    }
    // Renames a live file to a new name.
    void Move(const std::string &b) {
        std::vector<std::string> live;
        for (const std::string &n : names)
            if (Live(Head(b + "/" + n))) live.push_back(n);
        if (live.empty() || names.size() >= 12) return;
        const std::string from = b + "/" + live[rng() % live.size()];
        const std::string n = "f" + std::to_string(names.size() + 1), to = b + "/" + n;
        names.push_back(n);
        lineage[n] = Lineage(from.substr(from.find('/') + 1));
        log.push_back("move " + from + " " + to);
        Ok(c.Run("user-edit", {}, {from}));
        RunResult m = c.Run("user-move", {}, {from, to});
        Ok(m);
        ASSERT_TRUE(m.clientErrors.empty()) << m.Describe();
        const std::set<int> edits = Head(from)->edits;
        const int change = Submit("move");
        NewRev(from, false, {}, change, nullptr, true);
        NewRev(to, true, edits, change);
    }

    struct Opened {
        std::string target;   // "rel/f1"
        int action = 0;
        bool hasResolve = false;
        // A target can take more than one source: its own name's and a
        // moved file's that the move search matched to it.
        std::vector<DmrResolve> resolves;
    };
    std::vector<Opened> OpenedRows() {
        std::vector<Opened> out;
        std::vector<DmrResolve> rs = Rows<DmrResolve>(TBL_RESOLVE);
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) {
            Opened o;
            o.target = S(w.WOdfile).substr(8);
            o.action = w.WOaction;
            const std::string client = "//t-ws/" + o.target;
            for (const DmrResolve &r : rs)
                // The move row beside the content row says only where
                // the file goes.
                if (S(r.RStfile) == client &&
                    (r.RSstate & ResolveKind::AllPending) != ResolveKind::Pending(ResolveKind::Move))
                    o.hasResolve = true, o.resolves.push_back(r);
            out.push_back(o);
        }
        return out;
    }
    const Rev &At(const StrPtr &depotFile, int rev) {
        static const Rev none;
        const std::string path = S(depotFile).substr(8);
        auto it = hist.find(path);
        if (rev <= 0 || it == hist.end() || rev >= (int)it->second.size()) return none;
        return it->second[(size_t)rev];
    }
    // What an opened row becomes under "resolve -am": each of its
    // resolves in turn, on what the one before left.
    Rev Predict(const Opened &o) {
        Rev out;
        const Rev *yours = Head(o.target);
        for (const DmrResolve &r : o.resolves) {
            out = PredictOne(yours, r);
            yours = &out;
        }
        return out;
    }
    // One resolve under "-am": the automatic answers for delete and
    // branch resolves, else the three-way merge.
    Rev PredictOne(const Rev *yours, const DmrResolve &r) {
        Rev out;
        const Rev &theirs = At(r.RSffile, r.RSefrev), &base = At(r.RSbfile, r.RSbrev);
        if (r.RSstate & ResolveKind::Pending(ResolveKind::Delete)) {
            const bool keep = r.RSbrev > 0 && S(r.RSbfile) == S(r.RSffile) && r.RSefrev == r.RSbrev;
            if (keep && yours) out = *yours;
            else out.lines = theirs.lines;
            return out;
        }
        if (!theirs.live) {
            out.lines = theirs.lines;
            return out;
        }
        out.live = true;
        if (!Live(yours)) {
            out.edits = theirs.edits;
            return out;
        }
        for (int e : yours->edits)
            if (theirs.edits.count(e) || !base.edits.count(e)) out.edits.insert(e);
        for (int e : theirs.edits)
            if (!yours->edits.count(e) && !base.edits.count(e)) out.edits.insert(e);
        return out;
    }
    // Integrates, resolves -am and submits; the model follows the rows the
    // server opened. "spec" is the source argument.
    void Integrate(const std::string &func, const std::string &s, const std::string &t, const std::string &spec) {
        log.push_back(func + " " + spec + " //depot/" + t + "/...");
        RunResult r = c.Run(func, {}, {spec, "//depot/" + t + "/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        ASSERT_TRUE(r.clientErrors.empty()) << r.Describe();
        std::vector<Opened> opened = OpenedRows();
        if (opened.empty()) return;
        RunResult am;
        if (func != "user-copy") {
            am = c.Run("user-resolve", {}, {"-am", "//t-ws/..."});   // may find nothing to resolve
            ASSERT_TRUE(am.Released() && am.WorstSeverity() < 3) << am.Describe();
        }
        // A branch or delete resolve without a base has no automatic
        // answer: the walk takes theirs.
        for (const Opened &o : opened)
            for (const DmrResolve &x : o.resolves) {
                const int left = x.RSstate & ResolveKind::AllPending;
                const bool action = left == ResolveKind::Pending(ResolveKind::Branch) ||
                                    left == ResolveKind::Pending(ResolveKind::Delete);
                if (!action || x.RSbrev > 0) continue;
                log.push_back("resolve -at //depot/" + o.target);
                Ok(c.Run("user-resolve", {}, {"-at", "//depot/" + o.target}));
                break;
            }
        // Nor has a move both sides made, each to a name of its own.
        for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE)) {
            if ((x.RSstate & ResolveKind::AllPending) != ResolveKind::Pending(ResolveKind::Move)) continue;
            log.push_back("resolve -at " + S(x.RStfile));
            Ok(c.Run("user-resolve", {}, {"-at", S(x.RStfile)}));
        }
        RunResult pending = c.Run("user-resolve", {}, {"-n", "//t-ws/..."});
        ASSERT_NE(Text(pending).find("no file(s) to resolve."), std::string::npos) << "after -am:\n"
                                                                                   << Text(am) << "left:\n"
                                                                                   << Text(pending);
        // Where the move resolves took the opened files: a moved one
        // leaves a move/delete behind, a deleted one opened for branch goes
        // to the new name alone (found by its source).
        std::map<std::string, std::string> movedTo;
        std::set<std::string> before, after;
        for (const Opened &o : opened) before.insert(o.target);
        const std::vector<DmrResolve> resolves = Rows<DmrResolve>(TBL_RESOLVE);
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) {
            const std::string y = S(w.WOdfile).substr(8);
            after.insert(y);
            if (before.count(y)) continue;
            std::string x = w.WOmfile.Length() ? S(w.WOmfile).substr(8) : "";
            for (const DmrResolve &x2 : resolves)
                for (const Opened &o : opened)
                    if (x.empty() && S(x2.RStfile) == "//t-ws/" + y &&
                        std::any_of(o.resolves.begin(), o.resolves.end(),
                                    [&](const DmrResolve &y2) { return x2.RSffile == y2.RSffile; }))
                        x = o.target;
            if (before.count(x)) movedTo[x] = y;
        }
        std::map<std::string, Rev> next;
        for (const Opened &o : opened) {
            const Rev *source = Head(s + o.target.substr(o.target.find('/')));
            next[o.target] = func == "user-copy" ? (source ? *source : Rev()) : Predict(o);
            next[o.target].moved = o.action == 7;   // a copy pairs what it deletes with what it adds
        }
        const int change = Submit(func);
        ASSERT_GT(change, 0);
        for (const Opened &o : opened) {
            const Rev &n = next[o.target];
            if (auto m = movedTo.find(o.target); m != movedTo.end() && func != "user-copy") {
                if (after.count(o.target)) NewRev(o.target, false, {}, change, nullptr, true);
                NewRev(m->second, n.live, n.edits, change, &n);
                continue;
            }
            NewRev(o.target, n.live, n.edits, change, &n, n.moved);
            // Credited under the source's name: a moved source's row
            // credits the source file, not the target's name.
            for (const DmrResolve &x : o.resolves) {
                const std::string from = S(x.RSffile).substr(8), file = from.substr(from.find('/') + 1);
                for (int rev = x.RSsfrev + 1; rev <= x.RSefrev; rev++) {
                    credited.insert({s, t, file, rev});
                    received.insert({s, t, file, rev});
                }
            }
        }
        if (func == "user-copy")
            for (const std::string &n : names) {
                const Rev *from = Head(s + "/" + n), *to = Head(t + "/" + n);
                if (!from) continue;
                const bool copied =
                    std::any_of(opened.begin(), opened.end(), [&](const Opened &o) { return o.target == t + "/" + n; });
                for (size_t rev = 1; rev < hist[s + "/" + n].size(); rev++) {
                    (copied ? credited : unchanged).insert({s, t, n, (int)rev});
                    if (copied) received.insert({s, t, n, (int)rev});
                }
                if (!from->live && !to) continue;
                ASSERT_TRUE(to && to->live == from->live && to->edits == from->edits)
                    << "copy left " << t << "/" << n << "\n"
                    << Text(r) << Explain(s, t);
            }
        // Engine 2 credits through other branches: what the source had
        // taken by the revision the target took, the target has taken too.
        std::vector<DmrInteged> integed = Rows<DmrInteged>(TBL_INTEGED);
        for (const DmrInteged &i : integed) {
            if (i.INchange != change || !DmHow::IsFrom(i.INhow)) continue;
            const std::string tpath = S(i.INtfile).substr(8), file = tpath.substr(tpath.find('/') + 1);
            // Only a source revision in the range carries what it took.
            const bool copy = DmHow::ClassOf(i.INhow) == DmHow::Copy;
            const bool deletion = DmHow::ClassOf(i.INhow) == DmHow::Delete;
            std::vector<std::pair<std::tuple<std::string, std::string, std::string, int>, int>> through;
            for (const auto &[key, ats] : takenAt) {
                if (std::get<1>(key) != s || std::get<2>(key) != file || std::get<0>(key) == t) continue;
                int marks = -1;
                for (auto a = ats.upper_bound(i.INsfrev); a != ats.end() && a->first <= i.INefrev; ++a) {
                    if ((a->second & beforeRange) && !copy) continue;
                    const bool del = deletion || (a->second & byDeletion);
                    const int m = (a->second & beforeRange) | (del || (copy && (a->second & noMerge)) ? noMerge : 0) |
                                  (del ? byDeletion : 0);
                    marks = marks < 0 ? m : (marks & m & beforeRange) | ((marks | m) & ~beforeRange);
                }
                if (marks >= 0) through.push_back({{std::get<0>(key), t, file, std::get<3>(key)}, marks});
            }
            for (const auto &[k, marks] : through) {
                Mark(k, i.INetrev, marks);
                throughOther.insert(k);
                if (marks & noMerge) covered.insert(k);
            }
            const int own = copy ? noMerge : deletion ? noMerge | byDeletion : 0;
            for (int rev = 1; rev <= i.INefrev; rev++)
                if (rev > i.INsfrev) Mark({s, t, file, rev}, i.INetrev, own);
                else if (copy) Mark({s, t, file, rev}, i.INetrev, beforeRange | noMerge);
            // The target's revision is the source's: what holds the source
            // revision holds it too, though only a copy carries on a copy
            // of more than one revision, and what already took it takes
            // it.
            const bool wide = i.INsfrev + 1 < i.INefrev;
            for (int rev = 1; (copy || deletion) && rev <= i.INetrev; rev++) {
                if (rev > i.INstrev) Mark({t, s, file, rev}, i.INefrev, own | (wide ? beforeRange : 0));
                else if (copy) Mark({t, s, file, rev}, i.INefrev, beforeRange | noMerge);
                else continue;
                for (const auto &[key, records] : takes) {
                    const auto &[x, u, f] = key;
                    if (x != s || u == t || f != file) continue;
                    for (const auto &[lo, hi, kind, at] : records) {
                        const bool early = rev <= i.INstrev || (wide && lo > i.INsfrev);
                        if (lo >= i.INefrev || hi < i.INefrev || (early && kind != 1)) continue;
                        throughOther.insert({t, u, file, rev});
                        if (deletion || kind == 2 || (copy && kind == 1)) covered.insert({t, u, file, rev});
                    }
                }
            }
            takes[{s, t, file}].push_back({i.INsfrev, i.INefrev, copy ? 1 : deletion ? 2 : 0, i.INetrev});
            if (copy || deletion)
                for (int rev = copy ? 1 : i.INsfrev + 1; rev <= i.INefrev; rev++) covered.insert({s, t, file, rev});
        }
        // A copy or branch made a revision of the target that is the
        // source's: it and what the target had before owe nothing back.
        for (const DmrInteged &i : integed) {
            // A merge's result holds only what the target had and what
            // came from the source: the source is owed nothing of it.
            // So is any branch the merged source revision was such a
            // result of, or a copy of.
            if (i.INchange == change && (i.INhow == 0 || i.INhow == 6)) {
                const std::string tpath = S(i.INtfile).substr(8), file = tpath.substr(tpath.find('/') + 1);
                for (int rev = i.INstrev + 1; rev <= i.INetrev; rev++)
                    mergeOf[tpath + "#" + std::to_string(rev)] = {s, i.INsfrev, i.INefrev};
                EngineMerge(hist[tpath], i);
                const std::string origin = At(i.INffile, i.INefrev).origin;
                for (const char *x : branches) {
                    const bool copyOf = origin.compare(0, strlen(x) + 1, std::string(x) + "/") == 0;
                    if (x != s && (x == t || (!mergedBack.count({s, x, file, i.INefrev}) && !copyOf))) continue;
                    // Engine 2 carries a merge result's credit on only
                    // through a merge of that one revision.
                    if (x != s && !copyOf && i.INsfrev + 1 < i.INefrev) continue;
                    for (int rev = i.INstrev + 1; rev <= i.INetrev; rev++) {
                        credited.insert({t, x, file, rev});
                        mergedBack.insert({t, x, file, rev});
                    }
                }
            }
            if (i.INchange == change && DmHow::IsFrom(i.INhow) &&
                (DmHow::ClassOf(i.INhow) == DmHow::Copy || DmHow::ClassOf(i.INhow) == DmHow::Delete)) {
                const std::string tpath = S(i.INtfile).substr(8);
                // Engine 2 credits a deletion's record with the target
                // revisions it made alone.
                const bool deletion = DmHow::ClassOf(i.INhow) == DmHow::Delete;
                for (int rev = 1; rev <= i.INetrev; rev++) {
                    const auto k = std::make_tuple(t, s, tpath.substr(tpath.find('/') + 1), rev);
                    if (deletion && rev <= i.INstrev) deletedOver.insert(k);
                    else credited.insert(k), covered.insert(k);
                    copiedBack[k] = i.INefrev;
                }
                if (DmHow::ClassOf(i.INhow) == DmHow::Copy && i.INetrev < (int)hist[tpath].size()) {
                    const Rev &from = At(i.INffile, i.INefrev);
                    Rev &copy = hist[tpath][(size_t)i.INetrev];
                    copy.origin = from.origin;
                    copy.originLo = from.origin == S(i.INffile).substr(8) + "#" + std::to_string(i.INefrev)
                                        ? i.INsfrev
                                        : from.originLo;
                    // Engine 3 takes a copy to hold what its source holds.
                    if (from.live && copy.live) copy.lines = from.lines;
                    // A copy over a revision whose losses differ keeps
                    // both; after a deletion it has lost what that held.
                    const Rev *prev = i.INetrev > 1 ? &hist[tpath][(size_t)i.INetrev - 1] : nullptr;
                    std::set<int> gone = from.gone;
                    if (prev && !prev->live) gone.insert(prev->lines.begin(), prev->lines.end());
                    else if (prev && !prev->gone.empty() && prev->gone != from.gone)
                        gone.insert(prev->gone.begin(), prev->gone.end());
                    for (int e : copy.lines) gone.erase(e);
                    copy.gone = gone;
                }
            }
        }
        // Doing it again finds nothing.
        RunResult again = c.Run(func, {}, {"-n", spec, "//depot/" + t + "/..."});
        ASSERT_TRUE(again.Released()) << again.Describe();
        const std::string txt = Text(again);
        ASSERT_TRUE(txt.find("already integrated") != std::string::npos || txt.find("up-to-date") != std::string::npos)
            << "repeated " << func << ":\n"
            << txt << "first:\n"
            << Text(r) << Explain(s, t);
    }

    // Engine 3 takes a merge to hold what the target had, with what the
    // source range brought and without what it dropped, whatever the
    // resolve made of the lines: a merge whose base held lines the source
    // end lacks drops them from the file, not from the engine's view. An
    // ignore holds what the target had.
    void EngineMerge(std::vector<Rev> &h, const DmrInteged &i) {
        if (i.INetrev < 2 || i.INetrev >= (int)h.size() || !h[(size_t)i.INetrev].live) return;
        const Rev &prev = h[(size_t)i.INetrev - 1];
        if (!prev.live) return;
        const Rev &k = At(i.INffile, i.INefrev), &j = At(i.INffile, i.INsfrev);
        const bool withJ = i.INsfrev > 0 && j.live;
        Rev &m = h[(size_t)i.INetrev];
        m.lines = prev.lines;   // an ignore keeps them as they were
        if (i.INhow == 0) {
            for (int e : k.lines)
                if (!withJ || !j.lines.count(e)) m.lines.insert(e);
            if (withJ)
                for (int e : j.lines)
                    if (!k.lines.count(e)) m.lines.erase(e);
        }
        m.gone = prev.gone;
        for (int e : m.lines) m.gone.erase(e);
    }
    // What a revision holds: its edits, and 0 while the file exists.
    static std::set<int> Holds(const Rev *r) {
        std::set<int> out;
        if (r && r->live) {
            out = r->edits;
            out.insert(0);
        }
        return out;
    }
    // Engine 2 credits by records alone: a revision that is a copy of one
    // the target received by integration is credited too, when one record
    // of the target took that revision and, unless it is a copy, all the
    // copy's range.
    bool CreditedCopy(const std::string &s, const std::string &t, const std::string &n, const Rev &r) {
        const size_t hash = r.origin.find('#');
        const std::string from = r.origin.substr(0, hash);
        // Nor is a copy back of an earlier revision of the file itself:
        // the chain would pass the file twice.
        if (from.substr(from.find('/') + 1) != n || from == s + "/" + n) return false;
        const int hi = std::atoi(r.origin.c_str() + hash + 1);
        // A copy of that one revision is credited as the revision is.
        if (r.originLo >= hi - 1 && mergedBack.count({from.substr(0, from.find('/')), t, n, hi})) return true;
        auto it = takes.find({from.substr(0, from.find('/')), t, n});
        if (it == takes.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const std::tuple<int, int, int, int> &k) {
            const auto &[lo, top, kind, at] = k;
            return lo < hi && hi <= top && (kind == 1 || lo <= r.originLo);
        });
    }
    bool TookTheMerge(const std::string &rev, const std::string &t, const std::string &n) {
        auto it = mergeOf.find(rev);
        if (it == mergeOf.end()) return false;
        const auto &[x, lo, hi] = it->second;
        if (x == t) return false;
        // One record of the target took the merged range, or a copy its
        // end.
        auto took = takes.find({x, t, n});
        if (took != takes.end() &&
            std::any_of(took->second.begin(), took->second.end(), [&](const std::tuple<int, int, int, int> &k) {
                const auto &[a, b, kind, at] = k;
                return a < hi && hi <= b && (kind == 1 || a <= lo);
            }))
            return true;
        for (int r = lo + 1; r <= hi; r++)
            if (!throughOther.count({x, t, n, r})) return false;
        return true;
    }
    // Engine 3 has no credit from a copy of a target revision the target
    // has since deleted, nor, for a target deleted at head, from what the
    // target took.
    bool CopiedBefore(const std::tuple<std::string, std::string, std::string, int> &key, size_t td) const {
        auto it = copiedBack.find(key);
        return it != copiedBack.end() && (size_t)it->second < td;
    }
    // Engine 3's reverse credit: a source revision whose only record takes
    // the target's file by a merge, ignore or delete, from a target
    // revision above the last branch or copy between the two files, owes
    // the target nothing.
    static bool ReverseCredit(const std::vector<DmrInteged> &integed, const std::string &sf, const std::string &tf,
                              int rev) {
        int copyPoint = 0, records = 0, end = 0;
        bool pure = false;
        for (const DmrInteged &i : integed) {
            const std::string to = S(i.INtfile).substr(8), from = S(i.INffile).substr(8);
            const int how = i.INhow;
            if (to == tf && from == sf && (how == 2 || how == 3 || how == 4 || how == 5 || how == 13))
                copyPoint = std::max(copyPoint, i.INetrev);
            if (to != sf || i.INetrev != rev || !DmHow::IsFrom(i.INhow)) continue;
            records++;
            pure = from == tf && (how == 0 || how == 6 || how == 8 || how == 16);
            end = i.INefrev;
        }
        return records == 1 && pure && end > copyPoint;
    }
    // The changes interchanges S T owes by the model. The copy point is
    // the last source revision the target holds a copy of (engine 3 also
    // takes a copy whose lines equal a target revision's); a copy from
    // elsewhere starts the file afresh. A revision since then brings
    // something when it brought in something the source still holds and
    // the target lacks, or took away something the source no longer holds
    // and the target still does; a file is owed when one does. Engine 2
    // owes a range: from the first revision after the copy point that was
    // not credited to the head. Engine 3 owes the revisions that bring
    // something, in runs; a source deleted at head owes nothing to a
    // target that is deleted too, not even a run before the deletion (each
    // run carries the head's action, as integrate -Rs does).
    std::string Owed(const std::string &s, const std::string &t, const std::string &engine) {
        std::set<int> changes;
        const bool two = engine == "-2";
        const std::vector<DmrInteged> integed = Rows<DmrInteged>(TBL_INTEGED);
        auto hold = [&](const Rev *r) { return two ? Holds(r) : r ? r->lines : std::set<int>(); };
        for (const std::string &n : names) {
            auto it = hist.find(s + "/" + n);
            if (it == hist.end()) continue;
            const std::vector<Rev> &h = it->second;
            const Rev *targetHead = Head(t + "/" + n);
            const std::set<int> head = hold(&h.back()), target = hold(targetHead);
            // The latest target revision of each origin, and of each set of
            // lines.
            std::map<std::string, size_t> copies;
            std::map<std::set<int>, size_t> same;
            static const std::vector<Rev> none;
            auto found = hist.find(t + "/" + n);
            const std::vector<Rev> &th = found == hist.end() ? none : found->second;
            for (size_t rev = 1; rev < th.size(); rev++) {
                copies[th[rev].origin] = rev;
                if (th[rev].live && !two) same[th[rev].lines] = rev;
            }
            size_t from = 1, base = 0;   // base: the target revision of the copy point
            // Engine 3 takes no copy point from before the target's last
            // deletion under its head.
            size_t td = 0;
            for (size_t k = 1; !two && k + 1 < th.size(); k++)
                if (!th[k].live) td = k;
            for (size_t rev = 1; rev < h.size(); rev++) {
                const bool copy = h[rev].origin != s + "/" + n + "#" + std::to_string(rev);
                // A copy point holds what the target revision holds and has
                // lost what it lost, unless it is itself a copy.
                if (copies.count(h[rev].origin) && copies[h[rev].origin] >= td &&
                    (copy || th[copies[h[rev].origin]].gone == h[rev].gone))
                    from = rev + 1, base = copies[h[rev].origin];
                else if (copy && h[rev].live && same.count(h[rev].lines) && same[h[rev].lines] >= td)
                    from = rev + 1, base = same[h[rev].lines];
                else if (rev > 1 && !h[rev - 1].live) from = rev;   // a new lineage
            }
            std::set<int> before = from > 1 ? hold(&h[from - 1]) : std::set<int>();
            // Engine 3: the later of the two sides wins; a line the target
            // took or dropped since the copy point, after the source
            // revision, stands.
            std::map<int, int> since;   // line -> the change the target's state of it began in
            if (!two && targetHead) {
                std::set<int> was = base ? th[base].lines : std::set<int>();
                for (size_t rev = base + 1; rev < th.size(); rev++) {
                    for (int e : th[rev].lines)
                        if (!was.count(e)) since[e] = th[rev].change;
                    for (int e : was)
                        if (!th[rev].lines.count(e)) since[e] = th[rev].change;
                    was = th[rev].lines;
                }
            }
            auto news = [&](int e, size_t rev) { return two || h[rev].change > since[e]; };
            std::vector<bool> brings(h.size());
            bool owed = false;
            for (size_t rev = from; rev < h.size(); rev++) {
                const std::set<int> now = hold(&h[rev]);
                // Engine 3 does not bring back what the target lost by a
                // deletion.
                for (int e : now)
                    if (!before.count(e) && head.count(e) && !target.count(e) && news(e, rev) &&
                        (two || !targetHead || !targetHead->gone.count(e)))
                        brings[rev] = true;
                for (int e : before)
                    if (!now.count(e) && !head.count(e) && target.count(e) && news(e, rev)) brings[rev] = true;
                owed = owed || brings[rev];
                before = now;
            }
            // Engine 2 knows the records, not the lines: it owes what it
            // cannot credit, but nothing of a file deleted at head to a
            // file deleted too. A file the target lacks is branched whole,
            // by either engine.
            if (two ? !h.back().live && targetHead && !targetHead->live : !owed && targetHead) continue;
            while (from < h.size() &&
                   (((credited.count({s, t, n, (int)from}) || (!two && deletedOver.count({s, t, n, (int)from}))) &&
                     (two || (!mergedBack.count({s, t, n, (int)from}) && !CopiedBefore({s, t, n, (int)from}, td) &&
                              (Live(targetHead) || !received.count({s, t, n, (int)from}))))) ||
                    (two && (CreditedCopy(s, t, n, h[from]) || throughOther.count({s, t, n, (int)from}) ||
                             TookTheMerge(s + "/" + n + "#" + std::to_string(from), t, n))) ||
                    (!two && ReverseCredit(integed, s + "/" + n, t + "/" + n, (int)from))))
                from++;
            if (!targetHead && !h.back().live) continue;
            if (two || !targetHead) {
                size_t top = h.size();
                while (two && top > from && covered.count({s, t, n, (int)top - 1})) top--;
                for (size_t rev = from; rev < top; rev++) changes.insert(h[rev].change);
                continue;
            }
            for (size_t rev = from; rev < h.size();) {
                size_t end = rev;
                while (end < h.size() && brings[end]) end++;
                if (end > rev && (h.back().live || Live(targetHead)))
                    for (size_t k = rev; k < end; k++) changes.insert(h[k].change);
                rev = end > rev ? end : rev + 1;
            }
        }
        std::string out;
        for (int ch : changes) out += (out.empty() ? "" : " ") + std::to_string(ch);
        return out;
    }
    // The model's revisions of both sides and what the server lists.
    std::string Explain(const std::string &s, const std::string &t, const std::string &engine = "-3") {
        std::string out =
            Text(c.Run("user-interchanges", {}, {engine, "-f", "//depot/" + s + "/...", "//depot/" + t + "/..."}));
        for (const std::string &b : {s, t})
            for (const std::string &n : names) {
                auto it = hist.find(b + "/" + n);
                if (it == hist.end()) continue;
                for (size_t rev = 1; rev < it->second.size(); rev++) {
                    const Rev &r = it->second[rev];
                    out += "  " + b + "/" + n + "#" + std::to_string(rev) + " change " + std::to_string(r.change) +
                           (r.live ? "" : " deleted") + " from " + r.origin + " edits";
                    for (int e : r.edits) out += " " + std::to_string(e);
                    out += "\n";
                }
            }
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
            out += "  integed " + S(i.INtfile) + " " + S(i.INffile) + " " + std::to_string(i.INsfrev) + "," +
                   std::to_string(i.INefrev) + " " + std::to_string(i.INstrev) + "," + std::to_string(i.INetrev) +
                   " how " + std::to_string(i.INhow) + " change " + std::to_string(i.INchange) + "\n";
        return out;
    }
    std::string Interchanges(const std::string &s, const std::string &t, const std::string &engine) {
        RunResult r =
            c.Run("user-interchanges", {{"tag", ""}}, {engine, "//depot/" + s + "/...", "//depot/" + t + "/..."});
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::string out;
        for (const kit::TaggedRecord &rec : r.records) out += (out.empty() ? "" : " ") + rec.Value("change");
        return out;
    }

    void Check() {
        // The heads: revision numbers and actions, then the bytes.
        RunResult files = c.Run("user-files", {{"tag", ""}}, {"//depot/..."});
        ASSERT_TRUE(files.Released()) << files.Describe();
        std::map<std::string, std::string> seen;
        for (const kit::TaggedRecord &rec : files.records)
            seen[rec.Value("depotFile").substr(8)] = rec.Value("rev") + " " + rec.Value("action");
        // No file the model does not know.
        for (const auto &[path, what] : seen) ASSERT_TRUE(hist.count(path)) << path << "#" << what;
        for (const auto &[path, h] : hist) {
            const Rev &head = h.back();
            const std::string want = std::to_string(h.size() - 1) + (head.live    ? ""
                                                                     : head.moved ? " move/delete"
                                                                                  : " delete");
            std::string got = seen[path];
            if (head.live) got = got.substr(0, got.find(' '));
            ASSERT_EQ(got, want) << path;
            if (!head.live) continue;
            RunResult p = c.Run("user-print", {}, {"-q", "//depot/" + path});
            std::string bytes;
            for (const std::string &t : p.texts) bytes += t;
            ASSERT_EQ(bytes, Render(path.substr(path.find('/') + 1), head.edits)) << path;
        }
        // The workspace has every head.
        RunResult have = c.Run("user-have", {{"tag", ""}}, {"//t-ws/..."});
        std::map<std::string, std::string> had;
        for (const kit::TaggedRecord &rec : have.records) had[rec.Value("depotFile").substr(8)] = rec.Value("haveRev");
        for (const auto &[path, h] : hist)
            ASSERT_EQ(had[path], h.back().live ? std::to_string(h.size() - 1) : "") << "have of " << path;
        for (const char *s : branches)
            for (const char *t : branches) {
                if (std::string(s) == t) continue;
                for (const std::string &engine : engines)
                    ASSERT_EQ(Interchanges(s, t, engine), Owed(s, t, engine))
                        << "interchanges " << engine << " " << s << " " << t << "\n"
                        << Explain(s, t, engine);
            }
    }

    void Step() {
        const std::string b = branches[rng() % 3];
        std::string t = branches[rng() % 3];
        while (t == b) t = branches[rng() % 3];
        const unsigned pick = rng() % 100;
        if (pick < 40) Edit(b);
        else if (pick < 65) Integrate("user-integrate", b, t, "//depot/" + b + "/...");
        else if (pick < 77) {
            std::vector<int> mine;
            for (const auto &[ch, bs] : changeBranches)
                if (bs.count(b)) mine.push_back(ch);
            const std::string at = "@" + std::to_string(mine[rng() % mine.size()]);
            Integrate("user-integrate", b, t, "//depot/" + b + "/..." + at + "," + at);
        } else if (pick < 85) Integrate("user-copy", b, t, "//depot/" + b + "/...");
        else if (!moves) pick < 92 ? Add(b) : Delete(b);
        else if (pick < 89) Add(b);
        else if (pick < 95) Delete(b);
        else Move(b);
    }

    void Walk(unsigned seed, int steps, const char *checked) {
        rng.seed(seed);
        const char *e = getenv("Q9_WALK_ENGINES");
        std::string list = e ? e : checked;
        for (size_t at = 0; (at = list.find('-', at)) != std::string::npos; at += 2)
            engines.push_back(list.substr(at, 2));
        Start();
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < steps && !HasFatalFailure(); i++) {
            Step();
            if (!HasFatalFailure()) Check();
        }
        if (!HasFatalFailure()) {
            // The journal of the walk, rotated by a checkpoint, verifies.
            ShellOutput("mkdir -p " + root.Path("x"));
            Ok(c.Run("user-admin", {}, {"checkpoint", "x/p"}));
            std::string out;
            EXPECT_EQ(RunShell("cd " + root.Dir() +
                                   " && ls x/p.jnl.* && for f in $(ls x/p.jnl.* x/p.ckp.* | grep -v md5); do " +
                                   kit::DefaultServerProgram() + " -r . -jv $f || exit 1; done 2>&1",
                               &out),
                      0)
                << out;
        }
        if (const char *keep = getenv("Q9_WALK_LOG")) ShellOutput("cp " + root.Path("log") + " " + keep);
        if (HasFatalFailure()) {
            std::string taken;
            for (const std::string &l : log) taken += "  " + l + "\n";
            ADD_FAILURE() << "seed " << seed << ", failing after " << log.size() << " steps:\n" << taken;
        }
    }
};

unsigned Env(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v && *v ? (unsigned)strtoul(v, nullptr, 10) : fallback;
}

TEST_F(WalkServer, ThreeBranchesAgreeWithTheLineModel) {
    Walk(Env("Q9_WALK_SEED", 7), (int)Env("Q9_WALK_STEPS", 300), "");
}

TEST_F(WalkServer, InterchangesAgreesWithTheLineModel) {
    moves = false;   // the model owes nothing across a move
    Walk(Env("Q9_WALK_SEED", 7), (int)Env("Q9_WALK_STEPS", 300), "-3");
}

TEST_F(WalkServer, InterchangesOfEngine2AgreesWithTheLineModel) {
    moves = false;
    Walk(Env("Q9_WALK_SEED", 7), (int)Env("Q9_WALK_STEPS", 300), "-2");
}

// More seeds the walks agree on, each a test of its own; Q9_WALK_SEED
// picks the one seed of the tests above and skips these.
struct IntegrateSeeds : WalkServer, testing::WithParamInterface<unsigned> {};
struct InterchangesSeeds : WalkServer, testing::WithParamInterface<unsigned> {};
struct Engine2Seeds : WalkServer, testing::WithParamInterface<unsigned> {};

TEST_P(IntegrateSeeds, ThreeBranchesAgreeWithTheLineModel) {
    if (getenv("Q9_WALK_SEED")) GTEST_SKIP() << "Q9_WALK_SEED is set";
    Walk(GetParam(), (int)Env("Q9_WALK_STEPS", 300), "");
}
INSTANTIATE_TEST_SUITE_P(Walk, IntegrateSeeds,
                         testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u, 12u, 13u, 14u));

TEST_P(InterchangesSeeds, InterchangesAgreesWithTheLineModel) {
    if (getenv("Q9_WALK_SEED")) GTEST_SKIP() << "Q9_WALK_SEED is set";
    moves = false;
    Walk(GetParam(), (int)Env("Q9_WALK_STEPS", 300), "-3");
}
INSTANTIATE_TEST_SUITE_P(Walk, InterchangesSeeds,
                         testing::Values(1u, 2u, 3u, 5u, 6u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u, 17u, 18u));

TEST_P(Engine2Seeds, InterchangesOfEngine2AgreesWithTheLineModel) {
    if (getenv("Q9_WALK_SEED")) GTEST_SKIP() << "Q9_WALK_SEED is set";
    moves = false;
    Walk(GetParam(), (int)Env("Q9_WALK_STEPS", 300), "-2");
}
INSTANTIATE_TEST_SUITE_P(Walk, Engine2Seeds, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 8u));

}   // namespace
