/*
 * Puts a checking layer in front of an inner handle. Open with a nonzero mode makes the converter,
 * and it is the converter's presence, not the mode, that turns checking on in Write; without one,
 * data passes straight through. Close must come before either checkin: only there does a character
 * cut off at the end of the content set the failed flag, and both checkins then return without
 * reporting anything more.
 */
#include "lbr/lbrutf8.h"

#include <cstring>

#include "i18n/charcvt.h"
#include "lbr/msglbrsvc.h"

namespace {
const char Mark[3] = {'\xef', '\xbb', '\xbf'};
}

LbrUTF8::LbrUTF8(Lbr *i, int m) : Lbr(StrRef(""), StrRef("")), inner(i), addMark(m) {}

LbrUTF8::~LbrUTF8() { delete inner; }

int LbrUTF8::Open(int m, Error *e) {
    inner->Open(m, e);
    mode = m;
    failed = false;
    if (m) {
        cvt = std::make_unique<CharSetCvtUTF8UTF8>(-1, CharSetCvtUTF8UTF8::NO_BOM);
        cvt->DropBom(true);
        pending.Clear();
        // Room for the longest character whatever lbr.bufsize says.
        int n = BufferSize();
        buffer.resize((size_t)(n < 16 ? 16 : n));
    }
    isOpen = !e->Test();
    return isOpen;
}

int LbrUTF8::Read(char *out, int size, Error *e) {
    if (size <= 0) return 0;
    if (addMark && markSent < 3) {
        // The whole mark comes first, however small the reads.
        int n = 3 - markSent < size ? 3 - markSent : size;
        memcpy(out, Mark + markSent, (size_t)n);
        markSent += n;
        if (n == size) return n;
        int got = inner->Read(out + n, size - n, e);
        return got < 0 ? got : got + n;
    }
    return inner->Read(out, size, e);
}

void LbrUTF8::Failed(Error *e) {
    e->Set(MsgLbrSvc::Translation) << cvt->LineCnt() << file;
    failed = true;
}

void LbrUTF8::Write(const char *data, int length, Error *e) {
    if (length <= 0 || failed) return;
    if (!cvt) {
        inner->Write(data, length, e);
        return;
    }
    cvt->ResetErr();
    const char *src = data, *end = data + length;
    // With E2 82 kept from the last write and AC arriving now, the three bytes are converted
    // together as one character.
    if (pending.Length()) {
        pending.Append(data, length);
        src = pending.Text();
        end = src + pending.Length();
    }
    while (src < end) {
        char *dst = buffer.data();
        cvt->Cvt(src, end, dst, buffer.data() + buffer.size());
        // Whatever this round converted before the invalid byte is not written; earlier rounds
        // already are.
        if (cvt->LastErr() == CharSetCvt::NOMAPPING) {
            Failed(e);
            return;
        }
        inner->Write(buffer.data(), (int)(dst - buffer.data()), e);
        if (e->Test()) return;
        // A partial character cannot advance src, so without this break the loop would never end.
        if (cvt->LastErr() == CharSetCvt::PARTIALCHAR) break;
    }
    // src may point into pending itself, so the tail is copied out before pending is overwritten.
    StrBuf rest(StrRef(src, (int)(end - src)));
    pending.Set(rest);
}

void LbrUTF8::Close(Error *e) {
    // A character cut short at the end of the content is invalid too; it
    // is reported rather than dropped.
    if (cvt && !failed && pending.Length()) Failed(e);
    isOpen = 0;
    inner->Close(e);
    cvt.reset();
}

void LbrUTF8::Checkin(Error *e) {
    // Content that failed translation is not made the revision's.
    if (failed) return;
    inner->Checkin(e);
}

void LbrUTF8::CheckinInto(LbrFlushBatch *batch, Error *e) {
    if (failed) return;
    inner->CheckinInto(batch, e);
}
