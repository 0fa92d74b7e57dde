// layers: dm
// The revision pipe of a file argument on a large depot: 100,000 files
// under //depot/big/ and as many under //depot/other/, two revisions each,
// every revision its own change, the two paths taking turns. Prints rows
// per second of
//   - the head revisions of //depot/big/... through the head indexes
//     (db.revhx, db.revdx) and through the scan plan (db.rev, newest per
//     file: a lockless read under a commit ceiling above every change);
//   - a change range of the last 1% of the changes through the change
//     index (db.revcx) and through the scan plan (the same range as dates,
//     which the index does not serve).
//
//   bench_dm_revpipe [files] [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <ftw.h>
#include <unistd.h>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpiperev.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Fail(const Error &e, const char *what) {
    StrBuf b;
    e.Fmt(b);
    fprintf(stderr, "%s: %s", what, b.Text());
    exit(1);
}

constexpr int kBaseDate = 1600000000;

std::string DateText(int change) {
    time_t t = kBaseDate + change;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "%Y/%m/%d:%H:%M:%S", &tm);
    return buf;
}

// Writes the depot: the two paths' files take turns, file i of a path
// getting #1 and then #2, so recent changes touch both paths.
void Fill(Dm &dm, int files) {
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *depot = ls.GetDb(TBL_DEPOT, DbLockSet::WRITE);
    if (!ls.Lock(&e)) Fail(e, "lock");
    DmrDepot d;
    d.DPname.Set("depot");
    d.DPmap.Set("depot/...");
    depot->Put(&d, &e);
    int change = 0;
    for (int i = 0; i < files; i++) {
        for (const char *path : {"//depot/big/", "//depot/other/"}) {
            char name[64];
            snprintf(name, sizeof name, "%sd%03d/f%06d", path, i % 500, i);
            for (int r = 1; r <= 2; r++) {
                DmrRev row;
                row.REdfile.Set(name);
                row.RErev = r;
                row.REaction = r == 1 ? ActAdd : ActEdit;
                row.REchange = ++change;
                row.REdate = kBaseDate + change;
                row.REafile.Set(name);
                row.REarev.Set(r == 1 ? "1.1" : "1.2");
                rev->Put(&row, &e);
                DmrRevCx x;
                DmrRevCx::SetFromRev(x, row);
                cx->Put(&x, &e);
                if (r == 2) hx->Put(&row, &e);
            }
        }
    }
    if (e.Test()) Fail(e, "fill");
}

struct Query {
    const char *name;
    std::string arg;
    int flags;
    int kind;
};

}   // namespace

int main(int argc, char **argv) {
    const int files = argc > 1 ? atoi(argv[1]) : 100000;
    const int repeats = argc > 2 ? atoi(argv[2]) : 3;

    char dir[] = "/tmp/q9benchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    {
        Dm dm(GetTableList(), dir, nullptr, nullptr);
        Error e;
        auto t0 = Clock::now();
        Fill(dm, files);
        printf("filled %d files x 2 paths x 2 revisions in %.2fs\n", files, Seconds(t0));

        const int lastChange = files * 4;
        dm.SetCounterInt(StrRef("maxCommitChange"), lastChange, 1, 0, &e);
        if (e.Test()) Fail(e, "counter");
        DmServices services(&dm, nullptr, &e);
        if (e.Test()) Fail(e, "services");
        DmCaller caller;
        caller.protections = std::make_unique<DbArray>(*GetSchemas().protect);
        DmrProtect p;
        p.PRperm = 31;
        p.PRdfile.Set("//...");
        caller.protections->New(&p);
        caller.user.USuser.Set("bench");

        // The last 1% of the changes.
        const int from = lastChange - lastChange / 100 + 1;
        const Query queries[] = {
            // clang-format off
            {"heads, head indexes", "//depot/big/...", 0, DMK_HEAD},
            {"heads, scan plan", "//depot/big/...", DMA_PEEK, DMK_HEAD},
            {"change range, change index", "//depot/big/...@>=" + std::to_string(from), 0, DMK_ALL},
            {"change range, scan plan", "//depot/big/...@>=" + DateText(from), 0, DMK_ALL},
            // clang-format on
        };
        for (const Query &q : queries) {
            double best = 0;
            int rows = 0;
            for (int i = 0; i < repeats; i++) {
                DmFileArgs args(&dm, &services, &caller, PB_READ, &e);
                StrRef text(q.arg.c_str());
                args.SetArg(&text, 7, &e);
                if (e.Test()) Fail(e, q.name);
                DbLockSet ls(dm.Env());
                std::unique_ptr<DbPipe> pipe(DmOpenAccessPipe(ls, args, args, args.ArgLimit(), q.flags, q.kind));
                if (!ls.Lock(&e)) Fail(e, "lock");
                auto start = Clock::now();
                rows = pipe->Count(&e);
                double s = Seconds(start);
                if (e.Test()) Fail(e, q.name);
                if (!i || s < best) best = s;
            }
            printf("%-28s %8d rows %8.3fs %12.0f rows/s\n", q.name, rows, best, rows / (best > 0 ? best : 1e-9));
        }
    }
    nftw(
        dir, [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
