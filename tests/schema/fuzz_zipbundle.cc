// Fuzz target for reading zip bundles: the input as a whole zip (its
// MANIFEST and every journal entry of a bundle, read record by record into
// the server's layouts), and the input as the text of one journal entry
// inside a zip made here. Reading must fail with an error or end, never
// crash; a record read in the current layout writes back to text that
// reads to the same row.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/dbschema.h"
#include "db/zipjournal.h"
#include "schema/schemas.h"
#include "sys/zip.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

const char *const Entries[] = {"changedata.jnl", "contextdata.jnl", "shelfdata.jnl",
                               "fixdata.jnl",    "traitdata.jnl",   "integrationdata.jnl"};

const DbSchema *Chain(const StrPtr &table) {
    const DbSchemas &s = GetSchemas();
    struct {
        const char *name;
        const DbSchema *chain;
    } const known[] = {{"db.rev", s.rev},       {"db.revsh", s.rev},        {"db.change", s.change},
                       {"db.desc", s.desc},     {"db.integed", s.integed},  {"db.fixrev", s.fix},
                       {"db.traits", s.traits}, {"db.workingx", s.working}, {"db.resolvex", s.resolve}};
    for (const auto &k : known)
        if (table == k.name) return k.chain;
    return nullptr;
}

void ReadRecords(UnzipFile &zip, const char *entry) {
    Error e;
    ZipJournalReader j(&zip, StrRef(entry), &e);
    for (int n = 0; n < 2000 && !e.Test(); n++) {
        j.BeginRead();
        int op = -1, version = -1;
        StrBuf table;
        if (!j.ReadOp(op, &e)) break;
        if (op != JNL_PV && op != JNL_PUT && op != JNL_RV) break;
        if (!j.ReadTable(version, table, &e)) break;
        const DbSchema *chain = Chain(table);
        const DbSchema *v = chain ? DbSchema::FindVersion(chain, version) : nullptr;
        if (!v) break;
        const DbSchema *cur = v->Newest();
        void *row = cur->NewRecord();
        bool ok = j.ReadFields(*v, row, &e) && j.EndRead(&e);
        if (ok && v == cur) {
            DbJournalStrBufNoMX w;
            Error we;
            w.WriteRecord(table, *cur, JNL_PV, row, &we);
            StrBuf text;
            w.GetText(text, &we);
            DbJournalStrPtr in(text);
            void *back = cur->NewRecord();
            int op2, version2;
            StrBuf table2;
            Error re;
            Check(in.ReadOp(op2, &re) && in.ReadTable(version2, table2, &re) && in.ReadFields(*cur, back, &re) &&
                  in.EndRead(&re));
            DbJournalStrBufNoMX w2;
            w2.WriteRecord(table, *cur, JNL_PV, back, &we);
            StrBuf text2;
            w2.GetText(text2, &we);
            Check(text == text2);
            cur->FreeRecord(back);
        }
        cur->FreeRecord(row);
        if (!ok) break;
    }
}

const char *TempPath() {
    static char path[64] = "";
    if (!*path) {
        snprintf(path, sizeof path, "/tmp/fuzz_zipbundle.%d.zip", (int)getpid());
        atexit([] { unlink(path); });
    }
    return path;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = TempPath();
    // The input as a zip file.
    FILE *f = fopen(path, "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    {
        Error e;
        UnzipFile zip(StrRef(path), &e);
        if (!e.Test()) {
            Error me;
            zip.OpenEntry(StrRef("MANIFEST"), &me);
            if (!me.Test()) {
                char buf[10000];
                zip.Read(buf, sizeof buf, &me);
                zip.CloseEntry();
            }
            for (const char *entry : Entries) ReadRecords(zip, entry);
        }
    }
    unlink(path);
    // The input as the text of a journal entry.
    {
        Error e;
        ZipWriter w;
        w.Open(StrRef(path), &e);
        w.OpenEntry(StrRef("changedata.jnl"), &e);
        w.Write((const char *)data, (int)size, &e);
        w.CloseEntry(&e);
        w.Close(&e);
        if (!e.Test()) {
            UnzipFile zip(StrRef(path), &e);
            if (!e.Test()) ReadRecords(zip, "changedata.jnl");
        }
    }
    unlink(path);
    return 0;
}
