/*
 * Builds checkpoint and journal file names by plain concatenation and writes the digest file that
 * goes beside a checkpoint. Nothing is kept between calls, and only WriteDigestFile touches the
 * file system.
 */
#include "db/ckpnames.h"

#include <memory>

#include "sys/filesys.h"

namespace {

StrBuf Name(const StrPtr &prefix, const char *kind, const char *bare, int n, bool gz) {
    StrBuf b;
    if (prefix.Length()) b << prefix << kind;
    else b << bare;
    b << n;
    if (gz) b << ".gz";
    return b;
}

}   // namespace

StrBuf CkpNames::Checkpoint(const StrPtr &prefix, int n, bool gz) {
    return Name(prefix, ".ckp.", "checkpoint.", n, gz);
}

StrBuf CkpNames::Journal(const StrPtr &prefix, int n, bool gz) { return Name(prefix, ".jnl.", "journal.", n, gz); }

StrBuf CkpNames::DigestLine(const StrPtr &checkpoint, const StrPtr &hex) {
    StrBuf b;
    b << "MD5 (" << checkpoint << ") = " << hex << "\n";
    return b;
}

void CkpNames::WriteDigestFile(const StrPtr &checkpoint, const StrPtr &hex, Error *e) {
    StrBuf path = DigestFile(checkpoint);
    StrBuf line = DigestLine(checkpoint, hex);
    // Synced at its close: it is kept with the checkpoint it names.
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY | FST_M_SYNC);
    f->Set(path);
    f->Open(FOM_WRITE, e);
    if (e->Test()) return;
    f->Write(line.Text(), line.Length(), e);
    // Close has its own Error so that it runs after a failed write too; its failure is passed on
    // only when the write succeeded, which keeps the first cause.
    Error ce;
    f->Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
}
