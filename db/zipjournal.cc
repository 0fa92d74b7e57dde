/*
 * Carries journal text between DbJournalBuf and a zip: the writer passes each block straight on,
 * while the reader holds its entry open from construction to destruction and refills the buffer on
 * demand.
 */
#include "db/zipjournal.h"

#include "support/debug.h"
#include "support/tunables.h"
#include "sys/zip.h"

ZipJournaler::ZipJournaler(ZipWriter *z, int lvl) : zip(z) {
    name.Set("server zip exporter");
    markers = false;
    if (lvl) SetLevel(lvl);
}

ZipJournaler::~ZipJournaler() = default;

void ZipJournaler::WriteBuffer(const StrPtr &block, Error *e) { zip->Write(block.Text(), block.Length(), e); }

ZipJournalReader::ZipJournalReader(UnzipFile *z, const StrPtr &entry, Error *e) : zip(z) {
    markers = false;
    zip->OpenEntry(entry, e);
    if (e->Test()) return;
    open = true;
    if (Tunables::Get(DT_DVCS) >= 3) DebugPrintf("Reading journal %s:\n", entry.Text());
}

ZipJournalReader::~ZipJournalReader() {
    if (Tunables::Get(DT_DVCS) >= 3) DebugPrintf("\n");
    if (open) zip->CloseEntry();
}

int ZipJournalReader::FillBuffer(StrBuf &b, Error *e) {
    // Passing the bound is final, -1 on each later call; an entry that failed to open reads as
    // empty.
    if (!open || over) return over ? -1 : 0;
    int want = Tunables::Get(TN_DBJOURNAL_WORDSIZE);
    if (want <= 0) want = 4096;
    int had = b.Length();
    char *p = b.Alloc(want);
    int got = zip->Read(p, want, e);
    b.SetLength(had + (got > 0 ? got : 0));
    if (got > 0 && used) {
        *used += got;
        // The dropped bytes stay counted: with max 100 and 90 counted, a read of 20 leaves 110, so
        // readers sharing counter and max fail at their next bytes too.
        if (max > 0 && *used > max) {
            over = true;
            b.SetLength(had);
            return -1;
        }
    }
    if (got > 0 && Tunables::Get(DT_DVCS) >= 3) DebugPrintf("%.*s", got, p);
    return got;
}
