// Names of checkpoints and rotated journals, and the checkpoint digest
// file.
//
//   checkpoint N: prefix ".ckp." N, or "checkpoint." N without a prefix
//   journal N:    prefix ".jnl." N, or "journal." N without a prefix
//   either with ".gz" appended when compressed.
// Digest file: the checkpoint's name with ".md5" appended, holding one line
//   "MD5 (" name ") = " 32 upper-case hex digits "\n"
// where the digest is over the uncompressed text.
#pragma once

#include "db/journal.h"
#include "support/digest.h"

struct CkpNames {
    static StrBuf Checkpoint(const StrPtr &prefix, int n, bool gz);
    static StrBuf Journal(const StrPtr &prefix, int n, bool gz);
    static StrBuf DigestFile(const StrPtr &checkpoint) {
        StrBuf b(checkpoint);
        b << ".md5";
        return b;
    }
    static StrBuf DigestLine(const StrPtr &checkpoint, const StrPtr &hex);
    // Writes the digest file beside the checkpoint.
    static void WriteDigestFile(const StrPtr &checkpoint, const StrPtr &hex, Error *e);
};

// Running MD5 of journal text (attach with DbJournalFile::SetDigest).
class CkpDigest final : public DbJournalDigest {
public:
    void Update(const char *p, int n) override { md5.Update(p, n); }
    // 32 upper-case hex digits; the digest starts again afterwards.
    void Final(StrBuf &hex) { md5.Final(hex); }

private:
    MD5 md5;
};
