/*
 * Picks the handle class for a type code and runs the read loops that work over any handle. Create
 * refuses a bad revision before it constructs anything, because the file and table kinds build a
 * path or key from it in their constructors. The helpers then drive a handle in a fixed order:
 * Open, pieces of BufferSize until Read returns zero or less, Close, and for the target of a copy
 * Checkin last. Read's result alone does not tell a failure from the end of the content; the Error
 * does.
 */
#include "lbr/lbr.h"

#include <vector>

#include "lbr/lbrdb.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrscript.h"
#include "lbr/msglbr.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"

bool Lbr::PlainRevision(const StrPtr &rev) {
    const int n = rev.Length();
    if (!n || rev == "." || rev == "..") return false;
    for (int i = 0; i < n; i++) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
        // control characters.
        const unsigned char c = (unsigned char)rev[i];
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool Lbr::RevisionOk(int type, const StrPtr &name, const StrPtr &rev, Error *e) {
    switch (type & 0xf) {
    case 1:
    case 3:
    case 7: break;
    case 0:
    case 2:
    case 8:
        // Only an empty revision is let off here: "1.2/3" still goes on to the plain-name test and
        // fails.
        if (rev.IsEmpty()) return true;
        break;
    default: return true;
    }
    if (PlainRevision(rev)) return true;
    e->Set(MsgLbr::BadRevision) << rev << name;
    return false;
}

std::unique_ptr<Lbr> Lbr::Create(int type, const StrPtr &name, const StrPtr &file, const StrPtr &rev, Error *e) {
    if (!RevisionOk(type, name, rev, e)) return nullptr;
    std::unique_ptr<Lbr> l;
    switch (type) {
    case 0: l = std::make_unique<LbrRcs>(file, rev); break;
    case 1: l = std::make_unique<LbrBinary>(file, rev); break;
    case 2: l = std::make_unique<LbrDb>(file, rev); break;
    case 3: l = std::make_unique<LbrCompress>(file, rev); break;
    case 4: l = std::make_unique<LbrTempobj>(file, rev); break;
    case 5: l = std::make_unique<LbrPurged>(file, rev); break;
    case 6: l = std::make_unique<LbrCompTempobj>(file, rev); break;
    case 7: l = std::make_unique<LbrUncompress>(file, rev); break;
    case 8: l = std::make_unique<LbrScript>(file, rev); break;
    case 9: l = std::make_unique<LbrGraphPackRaw>(file, rev); break;
    default: break;
    }
    if (!l) {
        e->Set(MsgLbr::BadType) << type;
        e->Set(MsgLbr::OpenFail) << file << rev;
        return nullptr;
    }
    // The constructors take neither of these, so a handle from CreateTemp keeps an empty name and
    // type 0.
    l->name.Set(name);
    l->type = type;
    return l;
}

LbrTemp *Lbr::CreateTemp(int binary) { return new LbrTemp(binary); }

int Lbr::BufferSize() { return Tunables::Get(TN_LBR_BUFSIZE); }

int Lbr::Digest(Lbr *h, StrBuf *hex, unsigned char *bin, int64_t *size, Error *e) {
    if (h->isOpen) {
        e->Set(MsgLbr::AlreadyOpen) << h->file;
        return 0;
    }
    if (size) *size = 0;
    h->Open(0, e);
    if (e->Test()) return 0;
    std::vector<char> buf((size_t)BufferSize());
    MD5 md5;
    int64_t total = 0;
    int n;
    while ((n = h->Read(buf.data(), (int)buf.size(), e)) > 0) {
        md5.Update(buf.data(), n);
        total += n;
    }
    // hex wins when both outputs are given. After a failed read this still writes a digest, of the
    // part that was read, so the outputs count only when the result is 1.
    if (hex) md5.Final(*hex);
    else if (bin) md5.Final(bin);
    h->Close(e);
    if (e->Test()) return 0;
    if (size) *size = total;
    return 1;
}

void Lbr::Copy(Lbr *target, Lbr *source, Error *e) {
    source->Open(0, e);
    if (!e->Test()) target->Open(1, e);
    if (!e->Test()) {
        std::vector<char> buf((size_t)BufferSize());
        int n;
        while (!e->Test() && (n = source->Read(buf.data(), (int)buf.size(), e)) > 0) target->Write(buf.data(), n, e);
    }
    bool failed = e->Test();
    // Either side may have failed to open, so each is closed only if it is open. The check-in
    // waits until both closes have succeeded.
    if (source->isOpen) source->Close(e);
    if (target->isOpen) target->Close(e);
    if (!failed && !e->Test()) target->Checkin(e);
}

void Lbr::CopyToFile(Lbr *source, FileSys *f, Error *e) {
    f->Open(FOM_WRITE, e);
    if (e->Test()) return;
    source->Open(0, e);
    if (!e->Test()) {
        std::vector<char> buf((size_t)BufferSize());
        int n;
        while (!e->Test() && (n = source->Read(buf.data(), (int)buf.size(), e)) > 0) f->Write(buf.data(), n, e);
    }
    f->Close(e);
    if (source->isOpen) source->Close(e);
}

int64_t Lbr::Size(Lbr *h, Error *e) {
    h->Open(0, e);
    if (e->Test()) return 0;
    std::vector<char> buf((size_t)BufferSize());
    int64_t total = 0;
    int n;
    while ((n = h->Read(buf.data(), (int)buf.size(), e)) > 0) total += n;
    h->Close(e);
    return e->Test() ? 0 : total;
}

// Stops, setting no error, at the first piece that would overrun capacity, and copies none of that
// piece. With hex each byte takes two characters: 6 bytes into a capacity of 10 would need 12, so
// nothing is stored. No terminator is added.
void Lbr::ReadInto(Lbr *h, char *memory, int capacity, int hex, Error *e) {
    h->Open(0, e);
    if (e->Test()) return;
    std::vector<char> buf((size_t)BufferSize());
    int64_t total = 0;
    int n;
    while ((n = h->Read(buf.data(), (int)buf.size(), e)) > 0) {
        int64_t before = total;
        total += n;
        if (!hex) {
            if (total > capacity) break;
            memcpy(memory + before, buf.data(), (size_t)n);
        } else {
            if (2 * total > capacity) break;
            StrBuf x;
            StrOps::OtoX((const unsigned char *)buf.data(), n, x);
            memcpy(memory + 2 * before, x.Text(), (size_t)x.Length());
        }
    }
    h->Close(e);
}
