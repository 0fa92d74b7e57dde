// layers: dm
// Group membership and applicable protections on a large group table:
// 10,000 groups in chains 20 deep (each group a subgroup of the next one
// up), 20,000 users each in two leaf groups, and a protections table with
// one group entry per chain top plus user and wildcard rows. Prints the
// time of one membership walk and one protections walk, averaged over
// many random users.
//
//   bench_dm_groups [groups] [depth] [lookups]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <ftw.h>
#include <unistd.h>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/ident/dmgroups.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string GroupName(int chain, int level) { return "g" + std::to_string(chain) + "-" + std::to_string(level); }

// Ends the process with status 1, so callers need no path for carrying on after an error.
void Fail(const Error &e, const char *what) {
    StrBuf b;
    e.Fmt(b);
    fprintf(stderr, "%s: %s", what, b.Text());
    exit(1);
}

}   // namespace

int main(int argc, char **argv) {
    const int groups = argc > 1 ? atoi(argv[1]) : 10000;
    const int depth = argc > 2 ? atoi(argv[2]) : 20;
    const int lookups = argc > 3 ? atoi(argv[3]) : 200;
    // Integer division drops a partial chain: 1010 groups at depth 20 make 50 chains, so the setup
    // line prints chains * depth, 1000, rather than the argument.
    const int chains = groups / depth;
    const int users = 20000;

    // A writable array, because mkdtemp replaces the X's in place; the same buffer later names the
    // tree to delete.
    char dir[] = "/tmp/q9benchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    {
        // Lives in the enclosing block so that it is destroyed before the directory under it is
        // removed.
        Dm dm(GetTableList(), dir, nullptr, nullptr);
        Error e;
        auto t0 = Clock::now();
        {
            // Scoped to the fill alone, so the lock set is gone before the protections are written
            // and the lookups start.
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::WRITE);
            if (!ls.Lock(&e)) Fail(e, "lock");
            DmrGroup g;
            // Level 0 is the leaf and depth - 1 the top. At depth 20, l runs from 0 to 18, giving
            // 19 links per chain, from g0-0 in g0-1 up to g0-18 in g0-19.
            for (int c = 0; c < chains; c++)
                for (int l = 0; l + 1 < depth; l++) {
                    g.GRuser.Set(GroupName(c, l).c_str());
                    g.GRgroup.Set(GroupName(c, l + 1).c_str());
                    g.GRtype = GT_SUBGROUP;
                    t->Put(&g, &e);
                }
            for (int u = 0; u < users; u++)
                for (int k = 0; k < 2; k++) {
                    g.GRuser.Set(("user" + std::to_string(u)).c_str());
                    // Spreads users over the chains by arithmetic: with 500 chains, user100 lands
                    // in g200-0 and g213-0.
                    g.GRgroup.Set(GroupName((u * 7 + k * 13) % chains, 0).c_str());
                    g.GRtype = GT_USER;
                    t->Put(&g, &e);
                }
            if (e.Test()) Fail(e, "groups");
        }
        DbArray protect(*GetSchemas().protect);
        for (int c = 0; c < chains; c++) {
            DmrProtect *p = (DmrProtect *)protect.New();
            p->PRgroup = 1;
            // Names the chain's top group, so a user matches this row only through the whole climb
            // from the leaf.
            p->PRuser.Set(GroupName(c, depth - 1).c_str());
            p->PRhost.Set("*");
            p->PRperm = 31;
            p->PRdfile.Set(("//chain" + std::to_string(c) + "/...").c_str());
        }
        // Of the generated names, "user1" fits one, "user*" fits all and "admin" fits none.
        for (const char *user : {"user1", "user*", "admin"}) {
            DmrProtect *p = (DmrProtect *)protect.New();
            p->PRuser.Set(user);
            p->PRhost.Set("10.0.0.0/8");
            p->PRperm = 7;
            p->PRdfile.Set("//...");
        }
        dm.PutProtectTable(protect, &e);
        if (e.Test()) Fail(e, "protections");
        printf("setup: %d groups in %d chains of %d, %d users, %d protections rows: %.2f s\n", chains * depth, chains,
               depth, users, protect.Count(), Seconds(t0));

        // The fixed seed makes repeated runs with the same arguments look up the same users.
        std::mt19937 rng(1);
        long long edges = 0, rows = 0;
        double member = 0, protections = 0;
        for (int i = 0; i < lookups; i++) {
            const std::string user = "user" + std::to_string(rng() % users);
            DbArray found(*GetSchemas().group), applies(*GetSchemas().protect);
            auto t1 = Clock::now();
            dm.GroupsOfUser(StrRef(user.c_str()), 0, found, &e);
            member += Seconds(t1);
            auto t2 = Clock::now();
            // Takes the groups just found, so the membership walk must come first; its time stays
            // out of this figure.
            dm.ApplicableProtections(applies, StrRef("10.1.2.3"), StrRef(user.c_str()), &found, nullptr, nullptr, 0,
                                     &e);
            protections += Seconds(t2);
            if (e.Test()) Fail(e, "lookup");
            edges += found.Count();
            rows += applies.Count();
        }
        printf("membership walk: %.3f ms per user (%.1f rows each)\n", member * 1000 / lookups,
               (double)edges / lookups);
        printf("applicable protections: %.3f ms per user (%.1f rows each)\n", protections * 1000 / lookups,
               (double)rows / lookups);
    }
    // FTW_DEPTH visits a directory after its contents, since remove needs it empty; FTW_PHYS keeps
    // the walk from following symbolic links.
    nftw(
        dir, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
