// Fuzz target for journal replay: any input replays without a crash;
// whether it fails, and when it does not, what the table holds afterwards,
// does not depend on the replay mode (batch sizes, transaction-bounded
// batches, locks taken up front). Input: journal text for the table "db.t"
// (key, value).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "db/env.h"
#include "db/lockset.h"

// The test value kinds (the fuzz target links only the db layer).
#include "record_kinds_helper.cc"

namespace {

struct Row {
    StrBuf key;
    StrBuf val;
};

const DbColumnDecl cols[] = {{"Tkey", testkind::Text(), 1}, {"Tval", testkind::Text(), 1}};

struct Tables {
    DbSchema layout{2, cols, 1, 1};
    DbRecordDb key{layout, (int)sizeof(Row), "Tkey"};
    DbTableDesc list[2] = {DbTableDesc{"t", &key, &layout}, DbTableDesc{nullptr, nullptr, nullptr}};
};

void Empty(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) abort();
    while (dirent *en = readdir(d))
        if (en->d_name[0] != '.') unlink((dir + "/" + en->d_name).c_str());
    closedir(d);
}

// One directory for the run, removed when the run ends (kept past the
// static destructors, which run before the removal).
const std::string &Dir() {
    static const std::string *dir = [] {
        const char *tmp = getenv("TMPDIR");
        auto *t = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/q9fuzzreplay.XXXXXX");
        if (!mkdtemp(t->data())) abort();
        atexit([] {
            Empty(Dir());
            rmdir(Dir().c_str());
        });
        return t;
    }();
    return *dir;
}

struct Outcome {
    std::map<std::string, std::string> rows;
    bool failed;
    // A failing write ends its batch part-way, and batches differ by mode.
    bool operator==(const Outcome &o) const { return failed == o.failed && (failed || rows == o.rows); }
};

Outcome Replay(Tables &t, const StrBuf &text, int flags, int batch) {
    Empty(Dir());
    Outcome o;
    DbEnv env(t.list, Dir().c_str());
    DbJournalStrPtr in(text);
    Error e;
    env.Replay(&in, flags, batch, nullptr, nullptr, nullptr, nullptr, &e);
    o.failed = e.Test();
    DbLockSet ls(&env);
    DbTable *tab = ls.GetDb(0, DbLockSet::READ);
    Error re;
    if (!ls.Lock(&re, 2)) abort();
    DbCursor c(tab);
    c.Position(nullptr);
    Row r;
    while (c.Next(&r, &re)) o.rows[std::string(r.key.View())] = std::string(r.val.View());
    if (re.Test()) abort();
    return o;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;   // the modes differ in batching, not in scale
    static Tables t;
    StrBuf text((const char *)data, (int)size);
    Outcome first = Replay(t, text, 0, 1);
    const struct {
        int flags, batch;
    } modes[] = {{0, 3}, {0, 5000}, {DbEnv::RF_TRANSACTIONS, 1}, {DbEnv::RF_UPFRONT | DbEnv::RF_TRANSACTIONS, 2}};
    for (const auto &m : modes)
        if (!(Replay(t, text, m.flags, m.batch) == first)) abort();
    return 0;
}
