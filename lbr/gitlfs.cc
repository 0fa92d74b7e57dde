// Git LFS: pointer recognition in the first piece of a blob, and the
// store of LFS contents (objects/lfs/aa/bb/<60 hex>, uncompressed) with
// their pointer blobs.
//
// Pointer text (each line ends "\n"):
//   version https://git-lfs.github.com/spec/v1
//   oid sha256:<64 lower-case hex digits>
//   size <content size in decimal>
#include <cctype>
#include <cstring>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "lbr/gitobjectstore.h"
#include "support/digest.h"
#include "sys/filesys.h"

const char *LbrGit::LfsVersionLine() { return "version https://git-lfs.github.com/spec/v1"; }

// Judges a blob by the first piece delivered: scanned is set before any test, so an early return
// is final. An empty piece counts too and leaves the content neither binary nor a pointer.
void LbrGit::ScanContent(const char *bytes, int n) {
    if (scanned) return;
    scanned = true;
    if (n > 5 && !memcmp(bytes, "%PDF-", 5)) {
        binary = true;
        return;
    }
    // Control bytes other than tab, line ends and form feed, sixteen at a
    // time where the machine can.
    auto control = [](unsigned char c) { return c <= 0x08 || (unsigned char)(c - 0x0e) <= 0x11 || c == 0x7f; };
    const unsigned char *u = (const unsigned char *)bytes;
    int at = 0;
#ifdef __SSE2__
    const __m128i k8 = _mm_set1_epi8(0x08), k0e = _mm_set1_epi8(0x0e), k11 = _mm_set1_epi8(0x11),
                  k7f = _mm_set1_epi8(0x7f);
    for (; at + 16 <= n; at += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(u + at));
        // SSE2 has no unsigned byte "less or equal", so max(v, k) == k stands for v <= k.
        __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, k8), k8);
        // Smaller bytes wrap round to large values, so one compare covers 0x0e to 0x1f: 0x1b gives
        // 0x0d and matches, tab 0x09 gives 0xfb and does not.
        __m128i t = _mm_sub_epi8(v, k0e);
        __m128i mid = _mm_cmpeq_epi8(_mm_max_epu8(t, k11), k11);
        __m128i del = _mm_cmpeq_epi8(v, k7f);
        // A hit ends the fast loop with at still on this block; the loop below finds the byte
        // again and sets binary.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, mid), del))) break;
    }
#endif
    for (; at < n; ++at)
        if (control(u[at])) {
            binary = true;
            return;
        }
    const char *end = bytes + n;
    const char *nl = (const char *)memchr(bytes, '\n', (size_t)n);
    if (!nl) return;
    if (StrPtr::SCompare(StrRef(bytes, (int)(nl - bytes)), StrRef(LfsVersionLine()))) return;
    const char *line = nl + 1;
    const char *lineEnd = (const char *)memchr(line, '\n', (size_t)(end - line));
    // The piece may stop right after the id, so this line needs no newline.
    if (!lineEnd) lineEnd = end;
    static const char oid[] = "oid sha256:";
    const int k = (int)sizeof(oid) - 1;
    if (lineEnd - line != k + 64 || memcmp(line, oid, (size_t)k)) return;
    // The id names a file under the LFS directory: hex digits only.
    if (!GitPaths::IsHex(line + k, 64)) return;
    lfsOid.Set(line + k, 64);
    for (int i = 0; i < 64; ++i) lfsOid.Text()[i] = (char)tolower((unsigned char)lfsOid.Text()[i]);
}

// Reads the staged file twice, for the SHA-256 that names the file and then to copy the bytes.
// Sets lfsOid and contentSize, which WritePointer needs.
void LbrGraphLooseWriter::StoreLfs(Error *e) {
    std::unique_ptr<FileSys> in(FileSys::Create(FST_BINARY));
    in->Set(*temp->Path());
    in->Open(FOM_READ, e);
    if (e->Test()) return;
    contentSize = in->GetSize();
    Sha256 sha;
    std::vector<char> buf(4096);
    int n;
    while ((n = in->Read(buf.data(), (int)buf.size(), e)) > 0) sha.Update(buf.data(), n);
    Error ce;
    if (e->Test()) {
        in->Close(&ce);
        return;
    }
    unsigned char digest[Sha256::Size];
    sha.Final(digest);
    lfsOid.Clear();
    Sha256::FmtHex(digest, lfsOid);
    StrBuf path = GitPaths::Lfs(objectsDir, lfsOid);
    if (FileSys::FileExists(path.Text())) {
        in->Close(&ce);
        return;
    }
    std::unique_ptr<FileSys> t(GitMakeTempBeside(path, e));
    if (t) in->Seek(0, e);
    if (t && !e->Test()) t->Open(FOM_WRITE, e);
    if (t && !e->Test()) {
        while ((n = in->Read(buf.data(), (int)buf.size(), e)) > 0) {
            t->Write(buf.data(), n, e);
            if (e->Test()) break;
        }
        // After good writes a failing close counts, as buffered data may be lost, and prevents the
        // rename. After a failed write it goes to ce, keeping the first error.
        t->Close(e->Test() ? &ce : e);
        if (!e->Test()) GitRenameInto(t.get(), path, e);
    }
    in->Close(&ce);
}

// The pointer is stored as an ordinary blob, so blobId is the pointer's id, not the content's. For
// a content size of 12345 the text has 42 + 12 + 64 + 6 + 5 + 1 = 130 bytes and the header is
// "blob 130" plus a zero byte.
void LbrGraphLooseWriter::WritePointer(Error *e) {
    StrBuf text(LbrGit::LfsVersionLine());
    text << "\noid sha256:" << lfsOid << "\nsize " << contentSize << "\n";
    StrBuf header("blob ");
    header << text.Length();
    header.Extend('\0');
    Sha1 sha;
    sha.Update(header);
    sha.Update(text);
    unsigned char digest[Sha1::Size];
    sha.Final(digest);
    blobId.Clear();
    Sha1::FmtHex(digest, blobId);
    StrBuf path = GitPaths::Loose(objectsDir, blobId);
    if (FileSys::FileExists(path.Text())) return;
    GitWriteLoose(path, header, nullptr, text, e);
}
