#include "dm_helper.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/env.h"
#include "db/lockset.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

DmTempRoot::DmTempRoot(const char *base) {
    struct stat st;
    // A base that is missing, not a directory or not writable falls back to /tmp, so a caller may
    // name a place that not every machine has.
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || access(base, W_OK) != 0) base = "/tmp";
    std::string t = std::string(base) + "/q9dmXXXXXX";
    dir = mkdtemp(t.data());
}

DmTempRoot::~DmTempRoot() {
    // FTW_DEPTH visits contents before their directory, since remove() fails on a directory that
    // isn't empty. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A missing file reads as an empty string, just like an empty one; DmFileExists tells them apart.
std::string DmFileText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool DmFileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void DmWriteFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

DmFixture::DmFixture() {
    stateName.Set(StrRef(Path("state").c_str()));
    dm = std::make_unique<Dm>(GetTableList(), root.dir.c_str(), &stateName, nullptr);
}

// The data manager must be gone before root's destructor deletes the files under it.
DmFixture::~DmFixture() { dm.reset(); }

// Each known name sets the bit of its place in the list, so "errors, audit" gives 4 | 8 = 12.
// Unknown names are ignored, but eventsSet is still set, which keeps Complete from applying its
// default.
void TestLogDef::SetEvents(const StrPtr &text) {
    static const char *const known[] = {"all", "commands", "errors", "audit", "track", "network"};
    eventsSet = true;
    events = 0;
    std::string s(text.Text(), (size_t)text.Length());
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        std::string w = s.substr(at, comma - at);
        size_t b = w.find_first_not_of(" \t"), e = w.find_last_not_of(" \t");
        w = b == std::string::npos ? "" : w.substr(b, e - b + 1);
        for (int i = 0; i < 6; i++)
            if (w == known[i]) events |= 1 << i;
        at = comma + 1;
    }
}

void TestLogDef::SetFormat(const StrPtr &text) {
    static const char *const names[] = {"csv", "xml", "txt", "json", "jnl"};
    for (const char *n : names)
        if (text == n) format.Set(n);
}

// Splits so that dir, base and ext joined give the path again: "logs/a.b.csv" becomes "logs/",
// "a.b" and ".csv".
void TestLogDef::SetFile(const StrPtr &path) {
    std::string p(path.Text(), (size_t)path.Length());
    size_t slash = p.rfind('/');
    std::string d = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = last.rfind('.');
    dir.Set(StrRef(d.c_str()));
    base.Set(StrRef(last.substr(0, dot).c_str()));
    ext.Set(StrRef(dot == std::string::npos ? "" : last.substr(dot).c_str()));
    hasFile = !p.empty();
}

void TestLogDef::RotatedName(StrBuf &target, int n) const {
    target.Set(dir);
    target << base;
    if (n >= 0) target << "-" << n;
    target << ext;
}

// Reverses RotatedName: for "logs/a.csv", that name itself gives -1 and "logs/a-12.csv" gives 12.
// On a result of 0, n is left alone.
int TestLogDef::ParseRotatedName(const StrPtr &name, int &n) const {
    if (base.IsEmpty()) return 0;
    StrBuf plain;
    RotatedName(plain, -1);
    if (name == plain) {
        n = -1;
        return 1;
    }
    StrBuf head(dir);
    head << base << "-";
    if (!name.StartsWith(head.Text(), head.Length())) return 0;
    const char *p = name.Text() + head.Length();
    const char *d = p;
    while (*d >= '0' && *d <= '9') d++;
    // At least one digit is required and the rest must equal the extension, so "a-1x.csv" is no
    // match.
    if (d == p || StrRef(d) != ext) return 0;
    n = atoi(p);
    return 1;
}

void TestLogDef::Complete() {
    if (!hasFile) return;
    if (format.IsEmpty()) format.Set("csv");
    if (!eventsSet) events = 1;
}

void TestEntityLocks::CheckTables(const char *what, const StrPtr &name) {
    if (!watch) return;
    const int tables[] = {
        watch->HaveTable(), watch->WorkingTable(), watch->LocksTable(), watch->ResolveTable(), TBL_EXCL, TBL_RESOLVEX,
        TBL_REVSH};
    DbLockSet probe(watch->Env());
    for (int t : tables) {
        // The per-client have table has no file without a client path.
        if (t == TBL_HAVE_PT) continue;
        Error e;
        if (probe.LockState(t, &e) != DbLockMode::None)
            outOfOrder += std::string(what) + " " + name.Text() + " while " + "db." + watch->Env()->Desc(t)->name +
                          " is locked\n";
    }
}

// A refusal returns before the log, held or counts change, so no Unlock should follow it.
void TestEntityLocks::Lock(const StrPtr &kind, const StrPtr &name, int exclusive, Error *e) {
    if (refuse) {
        e->Set(E_FAILED, "lock refused");
        return;
    }
    log += std::string("lock ") + kind.Text() + " " + name.Text() + " " + std::to_string(exclusive) + "\n";
    held++;
    // Only the take that raises the count from 0 is checked; nested takes may come while tables
    // are locked. Names are counted without their kind.
    if (counts[name.Text()]++ == 0) CheckTables("lock", name);
}

void TestEntityLocks::Unlock(const StrPtr &kind, const StrPtr &name, int, Error *) {
    log += std::string("unlock ") + kind.Text() + " " + name.Text() + "\n";
    held--;
    if (--counts[name.Text()] == 0) CheckTables("unlock", name);
}

void DmTestWorking(DmrWorking &w, const char *client, const char *cfile, const char *dfile, int type, DmAction action) {
    w = kit::WorkingRow(cfile, dfile, client, "bob", 1, action, 7);
    w.WOtype = type;
}

void DmTestRev(DmrRev &r, const char *dfile, int rev, DmAction action, int change) {
    // Starts from a fresh row, so nothing from an earlier use of r survives in fields not set
    // below.
    r = DmrRev();
    r.REdfile = dfile;
    r.RErev = rev;
    r.REaction = action;
    r.REchange = change;
    r.REdate = 1700000000;
    r.REafile = dfile;
    r.REarev = "1.";
    r.REarev.Append(rev);
}
