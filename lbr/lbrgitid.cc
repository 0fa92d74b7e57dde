/*
 * Computes a content's git blob id and its SHA-256 by streaming the handle through a hash one
 * buffer at a time; each pass opens and closes the handle, so it must not be open on entry.
 */
#include <cstring>
#include <vector>

#include "lbr/gitgraph.h"
#include "lbr/lbr.h"
#include "lbr/msglbr.h"
#include "support/digest.h"

namespace {

// Opens, feeds every piece to add, closes; false on any failure.
template <class Add>
bool ReadThrough(Lbr *h, std::vector<char> &buf, Add &&add, Error *e) {
    h->Open(0, e);
    if (e->Test()) return false;
    int n;
    while ((n = h->Read(buf.data(), (int)buf.size(), e)) > 0) add(buf.data(), n);
    // Runs after a failed read too; the test below covers both.
    h->Close(e);
    return !e->Test();
}

}   // namespace

void Lbr::GitBlobId(GraphSha *id, int64_t *size, Error *e) {
    if (isOpen) {
        e->Set(MsgLbr::AlreadyOpen) << (FileName() ? StrRef(FileName()) : StrRef(file));
        return;
    }
    // Cleared before any reading, so a failed pass leaves size 0.
    if (id) id->Clear();
    if (size) *size = 0;
    std::vector<char> buf((size_t)BufferSize());
    int64_t total = 0;
    // The size is hashed ahead of the content, so the first pass only counts bytes. Five bytes of
    // content give "blob 5" and a NUL, seven bytes in all.
    if (!ReadThrough(
            this, buf, [&total](const char *, int n) { total += n; }, e))
        return;
    StrBuf header("blob ");
    header << total;
    Sha1 sha;
    sha.Update(header.Text(), header.Length() + 1);   // with its NUL
    if (!ReadThrough(
            this, buf, [&sha](const char *p, int n) { sha.Update(p, n); }, e))
        return;
    GraphSha got;
    sha.Final(got.bytes);
    if (id) *id = got;
    if (size) *size = total;
}

void Lbr::ContentSha256(unsigned char digest[32], Error *e) {
    if (isOpen) {
        e->Set(MsgLbr::AlreadyOpen) << (FileName() ? StrRef(FileName()) : StrRef(file));
        return;
    }
    memset(digest, 0, 32);
    std::vector<char> buf((size_t)BufferSize());
    Sha256 sha;
    if (!ReadThrough(
            this, buf, [&sha](const char *p, int n) { sha.Update(p, n); }, e))
        return;
    sha.Final(digest);
}
