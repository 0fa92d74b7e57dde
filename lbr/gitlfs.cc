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

#include "lbr/gitobjectstore.h"
#include "support/digest.h"
#include "sys/filesys.h"

const char *LbrGit::LfsVersionLine() { return "version https://git-lfs.github.com/spec/v1"; }

void LbrGit::ScanContent(const char *bytes, int n) {
    if (scanned) return;
    scanned = true;
    if (n > 5 && !memcmp(bytes, "%PDF-", 5)) {
        binary = true;
        return;
    }
    for (int i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (c <= 0x08 || (c >= 0x0e && c <= 0x1f) || c == 0x7f) {
            binary = true;
            return;
        }
    }
    const char *end = bytes + n;
    const char *nl = (const char *)memchr(bytes, '\n', (size_t)n);
    if (!nl) return;
    if (StrPtr::SCompare(StrRef(bytes, (int)(nl - bytes)), StrRef(LfsVersionLine()))) return;
    const char *line = nl + 1;
    const char *lineEnd = (const char *)memchr(line, '\n', (size_t)(end - line));
    if (!lineEnd) lineEnd = end;
    static const char oid[] = "oid sha256:";
    const int k = (int)sizeof(oid) - 1;
    if (lineEnd - line != k + 64 || memcmp(line, oid, (size_t)k)) return;
    // The id names a file under the LFS directory: hex digits only.
    if (!GitPaths::IsHex(line + k, 64)) return;
    lfsOid.Set(line + k, 64);
    for (int i = 0; i < 64; ++i) lfsOid.Text()[i] = (char)tolower((unsigned char)lfsOid.Text()[i]);
}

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
        t->Close(e->Test() ? &ce : e);
        if (!e->Test()) GitRenameInto(t.get(), path, e);
    }
    in->Close(&ce);
}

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
