// Fuzz target: revision specifiers and file-argument syntax. The first
// byte picks the argument syntax (0-15), the second whether the argument
// goes through a bundle with a data manager (names resolved against a
// small server: a depot, a client, labels, an automatic label that names
// itself, changes) or through the specifier list alone; the rest is the
// argument.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <ftw.h>
#include <unistd.h>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmservices.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// Empty until the Server constructor sets it; RemoveRoot does nothing while it is empty.
std::string rootDir;

void RemoveRoot() {
    if (rootDir.empty()) return;
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove finds it
    // empty; FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(
        rootDir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void Put(Dm &dm, int table, const void *row) {
    Error e;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    // A row whose lock fails is left out silently: the error is local and goes nowhere.
    if (ls.Lock(&e)) t->Put(row, &e);
}

void PutDomain(Dm &dm, const char *name, char type, const char *extra, const char *view) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOextra.Set(extra);
    d.DOmount.Set("/home/ws");
    Put(dm, TBL_DOMAIN, &d);
    if (!*view) return;
    DmrView v;
    v.VIname.Set(name);
    v.VIdfile.Set(view);
    v.VIvfile.Set("//ws/...");
    Put(dm, TBL_VIEW, &v);
}

// One small database that the inputs share; it is filled once and only queried afterwards.
struct Server {
    Server() {
        char t[] = "/tmp/q9fuzzrevXXXXXX";
        // mkdtemp writes the final name over the Xs in place, so t has to be a writable array.
        rootDir = mkdtemp(t);
        // Registered before this constructor ends, so at exit the handler runs after the static
        // Server is destroyed and the Dm no longer uses the directory.
        atexit(RemoveRoot);
        dm = std::make_unique<Dm>(GetTableList(), rootDir.c_str(), nullptr, nullptr);
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        Put(*dm, TBL_DEPOT, &d);
        PutDomain(*dm, "ws", 'c', "", "//depot/...");
        PutDomain(*dm, "rel", 'l', "", "");
        PutDomain(*dm, "auto", 'l', "@5", "");
        PutDomain(*dm, "self", 'l', "@self,@self", "//depot/...");
        PutDomain(*dm, "gone", 'C', "", "");
        DmrChange c;
        c.CHchange = 5;
        c.CHkey = 5;
        c.CHstatus = 1;
        Put(*dm, TBL_CHANGE, &c);
        c.CHchange = c.CHkey = 7;
        c.CHstatus = 2;
        Put(*dm, TBL_CHANGE, &c);
        Error e;
        services = std::make_unique<DmServices>(dm.get(), nullptr, &e);
        DmrDomain row;
        dm->GetDomain('c', StrRef("ws"), row, 0, &e);
        caller.SetClient(row, StrRef("UNIX"), &e);
        caller.cwd.Set("/home/ws/sub");
    }
    std::unique_ptr<Dm> dm;
    // Declared after dm and so destroyed before it; it was built from dm's raw pointer.
    std::unique_ptr<DmServices> services;
    DmCaller caller;
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Server server;
    // Both selector bytes must be there, or size - 2 below would wrap. Bytes 0x13 0x02 give syntax
    // 3 and, with the low bit clear, no bundle.
    if (size < 2) return 0;
    const int syntax = data[0] % 16;
    const bool bundle = data[1] & 1;
    StrBuf text((const char *)data + 2, (int)size - 2);

    if (!bundle) {
        DmLimitRev l;
        l.Reset(nullptr, nullptr, syntax);
        Error e;
        l.Parse(text, &e);
        StrBuf d;
        l.Dump(d);
        return 0;
    }
    Error e;
    DmFileArgs args(server.dm.get(), server.services.get(), &server.caller, PB_LIST, &e);
    args.SetArg(&text, syntax, &e);
    // A refused argument does not end the run: its error is cleared and the maps are still asked
    // for.
    e.Clear();
    args.LimitMap();
    args.HaveMaps();
    args.LimitLHS();
    return 0;
}
