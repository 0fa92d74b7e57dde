#include "db/ckpnames.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    int fd = open(path.Text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        e->Sys("open for write", path.Text());
        return;
    }
    const char *p = line.Text();
    int left = line.Length();
    while (left > 0) {
        ssize_t w = write(fd, p, (size_t)left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            e->Sys("write", path.Text());
            break;
        }
        p += w;
        left -= (int)w;
    }
    if (close(fd) < 0 && !e->Test()) e->Sys("close", path.Text());
}
