/*
 * Checks revision pipes against a simple in-memory filter on randomly built depots. RunRevModel
 * draws a history, labels, have rows and sometimes a change limit from the seed, and records them
 * both in a PipeFixture and in a Depot. For each query it then compares what Run fetches from the
 * tables with what Expected computes from the Depot. The two copies must stay identical, so a row
 * added to one has to be added to the other.
 */
#include "pipemodel_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dmrevspec.h"
#include "dm/pipes/dmpiperev.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "pipe_helper.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

// What the fixture holds, kept beside it for the plain filter.
struct Depot {
    std::vector<DmrRev> revs;                                   // db.rev and, with apart, db.revtx
    std::map<std::string, std::map<std::string, int>> labels;   // label -> file -> rev
    std::map<std::string, int> have;                            // depot file -> rev (client ws)
    std::vector<std::string> files;
    // Number of the last change in the main history. Revisions kept apart can carry higher
    // numbers.
    int changes = 0;
    int changeView = 0;   // the client's limit on //depot/a/... (0 none)
    bool apart = false;   // some files' revisions are kept in db.revtx
};

// The order must match kPlanName, which is indexed by these values; P_COUNT is the bound for the
// random choice.
enum Plan { P_DEFAULT, P_INDEX_GIVES_UP, P_PEEK, P_COUNT };
const char *const kPlanName[] = {"default", "index gives up", "peek"};

// The trailing slash matters: //depot/a-b/f4 is not under //depot/a/.
bool UnderA(const std::string &f) { return f.rfind("//depot/a/", 0) == 0; }

bool Compare(int a, int op, int b) {
    switch (op) {
    case DmRevLimit::EQ: return a == b;
    case DmRevLimit::GE: return a >= b;
    case DmRevLimit::GT: return a > b;
    case DmRevLimit::LE: return a <= b;
    default: return a < b;
    }
}

// Rows ordered as the revision table: file ascending, revision descending.
void Order(std::vector<DmrRev> &rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const DmrRev &a, const DmrRev &b) {
        int c = StrPtr::SCompare(a.REdfile, b.REdfile);
        return c ? c < 0 : a.RErev > b.RErev;
    });
}

// The newest row of each file.
std::vector<DmrRev> Newest(const std::vector<DmrRev> &rows) {
    // Relies on Order having run, so a file's first row is its highest revision: f#3, f#2, g#1
    // gives f#3, g#1.
    std::vector<DmrRev> out;
    for (const DmrRev &r : rows)
        if (out.empty() || StrPtr::SCompare(out.back().REdfile, r.REdfile)) out.push_back(r);
    return out;
}

// The plain filter: what the revision pipe of the argument must give.
std::vector<DmrRev> Expected(const Depot &d, DmFileArgs &args, int kind, int ceiling, int flags) {
    std::vector<DmrRev> rows;
    // Path, protections, ceiling and the client's change limit come first, so later steps choose
    // heads among visible revisions. With a ceiling of 5, a file changed at 3 and 7 has its change
    // 3 revision as newest.
    ViewMap *map = args.ArgLimit();
    for (const DmrRev &r : d.revs) {
        if (!map->Check(LHS, r.REdfile)) continue;
        if (!(flags & DMA_NO_PROTECT) && !args.AccessMap()->Check(LHS, r.REdfile)) continue;
        if (ceiling && r.REchange > ceiling) continue;
        if (d.changeView && UnderA(r.REdfile.Text()) && r.REchange > d.changeView) continue;
        rows.push_back(r);
    }
    Order(rows);
    // This kind ignores the argument's revision limits, but the filters above still apply to it.
    if (kind == DMK_NOLIMITS) return rows;

    DmLimitRev &limits = args.Limits();
    // Head limits are applied in a pass of their own before the others. For a file with changes 3
    // and 7, a head limit beside "change at most 5" keeps 7 here and drops it below, leaving
    // nothing; the other order would give 3.
    for (int i = 0; i < limits.Count(); ++i) {
        const DmRevLimit *l = limits.Get(i);
        if (l->kind == DmRevLimit::Head && (l->op == DmRevLimit::EQ || l->op == DmRevLimit::GE)) rows = Newest(rows);
    }
    for (int i = 0; i < limits.Count(); ++i) {
        const DmRevLimit *l = limits.Get(i);
        std::vector<DmrRev> kept;
        for (const DmrRev &r : rows) {
            bool keep = true;
            switch (l->kind) {
            case DmRevLimit::Revision: keep = Compare(r.RErev, l->op, l->revKey.RErev); break;
            case DmRevLimit::Change: keep = Compare(r.REchange, l->op, l->revKey.REchange); break;
            case DmRevLimit::Date: keep = Compare(r.REdate, l->op, l->revKey.REdate); break;
            case DmRevLimit::Action: keep = r.REaction == l->revKey.REaction; break;
            case DmRevLimit::Label: {
                auto lab = d.labels.find(l->labelKey->LAname.Text());
                auto at = lab == d.labels.end() ? nullptr : &lab->second;
                // For an unknown label the iterator is just a placeholder, and the test of at
                // below keeps it from being compared. A file missing from the label is dropped.
                auto it = at ? at->find(r.REdfile.Text()) : std::map<std::string, int>::iterator();
                // The label's revision against the revision: "<" keeps
                // revisions below the label's.
                keep = at && it != at->end() && Compare(r.RErev, l->op, it->second);
                break;
            }
            // Both kinds look at the same have rows, since ws is the one client the model records.
            case DmRevLimit::Client:
            case DmRevLimit::Have: {
                auto it = d.have.find(r.REdfile.Text());
                keep = it != d.have.end() && Compare(r.RErev, l->op, it->second);
                break;
            }
            default: break;
            }
            if (keep) kept.push_back(r);
        }
        rows.swap(kept);
    }
    if (kind == DMK_HEAD || kind == DMK_LIVEHEAD) rows = Newest(rows);
    // Deleted heads go after the newest row is chosen, so a file with add #1 and delete #2
    // disappears instead of falling back to #1.
    if (kind == DMK_LIVEHEAD) {
        std::vector<DmrRev> live;
        for (const DmrRev &r : rows)
            if (!DmActionDeletes(r.REaction)) live.push_back(r);
        rows.swap(live);
    }
    return rows;
}

std::vector<std::string> Texts(const std::vector<DmrRev> &rows) {
    std::vector<std::string> out;
    for (const DmrRev &r : rows) out.push_back(RevText(r));
    return out;
}

// The plan's rows; selection kind 3 is positioned at every file in turn.
std::vector<std::string> Run(PipeFixture &f, const Depot &d, DmFileArgs &args, int kind, int flags) {
    DbLockSet ls(f.dm->Env(), &f.caller);
    DbPipe *p = DmOpenAccessPipe(ls, args, args, args.ArgLimit(), flags, kind);
    // Rows locks, reads and deletes the pipe; the by-file branch below has to do all three itself.
    if (kind != DMK_BYFILE) return f.Rows(ls, p);
    std::vector<std::string> out;
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    const DbRecord &layout = *p->Layout();
    void *key = layout.NewRecord(), *row = layout.NewRecord();
    // The file list is shuffled, while Expected returns sorted rows, so the set puts the positions
    // in ascending order and the joined results line up.
    std::set<std::string> files(d.files.begin(), d.files.end());
    for (const std::string &file : files) {
        // The other key fields are set to their lowest first, so the position falls at the start
        // of the file's rows.
        layout.SetLowest(key);
        ((DmrRev *)key)->REdfile.Set(file.c_str());
        p->Position(key);
        while (p->Fetch(row, &e)) out.push_back(RevText(*(const DmrRev *)row));
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    layout.FreeRecord(key);
    layout.FreeRecord(row);
    delete p;
    return out;
}

}   // namespace

void RunRevModel(unsigned seed, int queries, RevModelStats &stats) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and for n of 1 or less gives 0 without drawing from rng. Adding, removing
    // or reordering calls changes the depot and queries that a seed stands for.
    auto pick = [&](int n) { return n <= 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng); };

    PipeFixture f;
    f.AddDepot("other");
    Depot d;
    std::vector<std::string> pool = {"//depot/a/f1", "//depot/a/f2", "//depot/a/x/f3", "//depot/a-b/f4",
                                     "//depot/b/f5", "//depot/b/g6", "//depot/c/f7",   "//other/o/f8"};
    std::shuffle(pool.begin(), pool.end(), rng);
    // Takes three to eight of the eight shuffled names.
    d.files.assign(pool.begin(), pool.begin() + 3 + pick(6));

    // History: each change touches one to three files.
    std::map<std::string, std::pair<int, bool>> state;   // rev, live
    d.changes = 3 + pick(8);
    for (int change = 1; change <= d.changes; ++change) {
        std::vector<std::string> touched = d.files;
        std::shuffle(touched.begin(), touched.end(), rng);
        touched.resize((size_t)std::min<int>(1 + pick(3), (int)touched.size()));
        for (const std::string &file : touched) {
            // A file's first touch creates the entry as 0 and false, so it starts at revision 1
            // with one of the starting actions.
            auto &[rev, live] = state[file];
            static const DmAction starts[] = {A_ADD, A_ADD, A_BRANCH, A_MOVEADD};
            static const DmAction changes[] = {A_EDIT, A_EDIT, A_INTEGRATE, A_DELETE, A_MOVEDEL, A_PURGE};
            const DmAction action = live ? changes[pick(6)] : starts[pick(4)];
            // Numbers continue over a deletion: add #1, delete #2, add #3.
            ++rev;
            live = !DmActionDeletes(action);
            DmrRev r;
            DmTestRev(r, file.c_str(), rev, action, change);
            // The extra is less than an hour and changes are a day apart, so dates rise in the
            // same order as change numbers.
            r.REdate = PipeDate(change) + pick(3600);
            // The finished row is pushed directly instead of through Rev, so fixture and model
            // share the same random date.
            f.revs.push_back(r);
            d.revs.push_back(r);
        }
    }
    // Files known only by their revisions kept apart.
    if (pick(4) == 0) {
        d.apart = true;
        // Like every file's, its revisions come from ascending changes.
        for (int rev = 1, n = 1 + pick(3), change = 0; rev <= n; ++rev) {
            change += 1 + pick(3);
            DmrRev r;
            DmTestRev(r, "//depot/t/f9", rev, rev == 1 ? A_ADD : A_EDIT, change);
            r.REdate = PipeDate(r.REchange);
            // Put writes just this table, so these revisions get no change or head index rows from
            // Flush. The file is not in state either, so it gets no label or have row.
            f.Put(TBL_REVTX, r);
            d.revs.push_back(r);
        }
        d.files.push_back("//depot/t/f9");
    }
    for (int n = 0, labels = pick(3); n < labels; ++n) {
        std::string name = "lab" + std::to_string(n);
        f.AddLabel(name.c_str());
        // Creates the entry even if no file is chosen below, so an empty label is still queried.
        d.labels[name];
        for (auto &[file, st] : state) {
            if (pick(2)) continue;
            // Picks from 1 to the file's last revision, so the label names a revision that exists.
            int rev = 1 + pick(st.first);
            f.Label(name.c_str(), file.c_str(), rev);
            d.labels[name][file] = rev;
        }
    }
    for (auto &[file, st] : state) {
        // A nonzero rfind means the prefix is absent, which skips files of the other depot, as the
        // client's view does not map them.
        if (file.rfind("//depot/", 0) || pick(2)) continue;
        int rev = 1 + pick(st.first);
        // The prefix "//depot/" is 8 characters long, so //depot/a/f1 becomes //ws/a/f1.
        f.Have(("//ws/" + file.substr(8)).c_str(), file.c_str(), rev);
        d.have[file] = rev;
    }
    if (pick(4) == 0) {
        d.changeView = 1 + pick(d.changes);
        std::string cv = "@//depot/a/... " + std::to_string(d.changeView) + "//depot/a/...";
        // Replaces the view given by the fixture's constructor, and does so before the first Arg
        // call starts the services.
        f.AddClient("ws", "/home/ws", {cv, "//depot/... //ws/..."});
    }
    f.Flush();
    ++stats.depots;

    // Arguments and specifiers.
    std::vector<std::string> args = {"//...",        "//depot/...", "//depot/a/...",
                                     "//depot/*/f*", "//other/...", d.files[(size_t)pick((int)d.files.size())]};
    auto randomSpec = [&]() -> std::string {
        // Change numbers run to one past the last change, and revisions below from 0 to 4, so
        // specifiers that match nothing are tried too. The pairs are drawn independently, so a
        // range may have its ends reversed.
        const std::string n = std::to_string(1 + pick(d.changes + 1)), m = std::to_string(1 + pick(d.changes + 1));
        const std::string r = std::to_string(pick(5)), s = std::to_string(pick(5));
        // The offset is 0, 1800 or 3600 seconds against revision times 0 to 3599 seconds past the
        // change's date, so the limit can fall before, among or after them.
        const std::string date = PipeDateText(1 + pick(d.changes), pick(3) * 1800);
        std::vector<std::string> specs = {// clang-format off
            "", "#" + r, "#>=" + r, "#>" + r, "#<=" + r, "#<" + r, "#none", "@" + n, "@>=" + n, "@>" + n,
            "@<=" + n, "@<" + n, "@=" + n, "#head", "#have", "@ws", "#>have", "#<=have", "#add", "#edit", "#delete",
            "@" + date, "@>" + date, "@<" + date, "@>=" + date, "#" + r + ",#" + s, "@" + n + ",@" + m,
                                          // clang-format on
                                          "@" + n + ",#head", "#" + r + ",@" + n, "@>=" + n + ",#head", "@ws,@>" + n};
        // Each label adds six specifiers, so depots with labels ask about them more often.
        for (auto &[name, rows] : d.labels) {
            for (const char *op : {"", ">=", ">", "<=", "<"}) specs.push_back(std::string("@") + op + name);
            specs.push_back("@" + name + ",#head");
        }
        return specs[(size_t)pick((int)specs.size())];
    };

    int failures = 0;
    for (int q = 0; q < queries; ++q) {
        const std::string arg = args[(size_t)pick((int)args.size())] + randomSpec();
        const int kind = pick(5);
        const int plan = pick(P_COUNT);
        // The model counts the revisions kept apart in every query, so the flag is set whenever
        // the depot has some.
        int flags = d.apart ? DMA_ALL_REVTX : 0;
        if (pick(6) == 0) flags |= DMA_NO_PROTECT;

        // Declared outside the branches so that the settings last through Arg and Run and are put
        // back when the iteration ends, also on continue.
        std::unique_ptr<PipeTunable> budget, threshold, peeking;
        int ceiling = 0;
        // Expected is not told of this plan: giving up on the index may change how rows are found,
        // but not which rows come out.
        if (plan == P_INDEX_GIVES_UP) {
            budget = std::make_unique<PipeTunable>(TN_DM_REVCX_THRESH1, "1");
            threshold = std::make_unique<PipeTunable>(TN_DM_REVCX_THRESH2, "100000");
        }
        if (plan == P_PEEK) {
            peeking = std::make_unique<PipeTunable>(TN_DB_PEEKING, "2");
            f.dm->Env()->SetPeeking(2);
            // The same number goes to the counter and to Expected, which drops revisions from
            // later changes.
            ceiling = 1 + pick(d.changes + 1);
            Error e;
            f.dm->SetCounterInt(StrRef("maxCommitChange"), ceiling, 1, 0, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            flags |= DMA_PEEK;
        }

        auto b = f.Arg(arg.c_str());
        if (!b) {
            // Arg has already reported the refusal. It uses up one of the detailed reports below
            // but does not count as a query.
            ++failures;
            continue;
        }
        std::vector<std::string> want = Texts(Expected(d, *b, kind, ceiling, flags));
        std::vector<std::string> got = Run(f, d, *b, kind, flags);
        if (plan == P_PEEK) f.dm->Env()->SetPeeking(Tunables::Get(TN_DB_PEEKING));
        ++stats.queries;
        stats.rows += (int)got.size();
        // The vectors are compared whole, so a wrong order or a repeated row is a mismatch as
        // well.
        if (got == want) continue;
        ++stats.mismatches;
        // The first three failures are described in full; later mismatches show up in stats alone.
        if (++failures > 3) continue;
        // Lists each revision as file#rev/action@change, so a failure can be worked through by
        // hand.
        std::string history;
        for (const DmrRev &r : d.revs)
            history += " " + RevText(r) + "/" + std::to_string(r.REaction) + "@" + std::to_string(r.REchange);
        ADD_FAILURE() << "seed " << seed << " " << arg << " kind " << kind << " plan " << kPlanName[plan] << " flags "
                      << flags << " ceiling " << ceiling << " changeView " << d.changeView
                      << "\n got:" << ::testing::PrintToString(got) << "\nwant:" << ::testing::PrintToString(want)
                      << "\nhistory:" << history;
    }
}
