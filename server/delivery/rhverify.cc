// Whole-revision reads checked against the revision's digest: damaged
// archive text is reported instead of being sent as the revision.
#include <algorithm>
#include <memory>
#include <vector>

#include "dm/dmservices.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

constexpr int KindUtf8 = 0x1040000;
constexpr int KindMask = 0x010d0000;
constexpr int StorageTrigger = 8;
// Content up to this size is checked and sent from one read.
constexpr int64_t HeldLimit = 1 << 20;

// Content already read, served as an archive opened for reading.
class LbrHeld : public Lbr {
public:
    LbrHeld(const StrPtr &archive, const StrPtr &revision, std::vector<char> bytes)
        : Lbr(archive, revision), content(std::move(bytes)) {}
    int Open(int mode, Error *) override {
        at = 0;
        return isOpen = mode == 0;
    }
    void Write(const char *, int, Error *) override {}
    int Read(char *buffer, int size, Error *) override {
        size_t n = std::min(content.size() - at, (size_t)size);
        std::copy(content.begin() + (long)at, content.begin() + (long)(at + n), buffer);
        at += n;
        return (int)n;
    }
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 1; }
    void Checkin(Error *) override {}
    void Delete(Error *) override {}

private:
    std::vector<char> content;
    size_t at = 0;
};

}   // namespace

bool RhCheckedContent(Rh *rh, const DmrRev &rev, std::unique_ptr<Lbr> &held, Error *e) {
    held.reset();
    if (!Tunables::Get(TN_LBR_VERIFY_OUT) || !DmvDigest::IsSet(rev.REdigest) || (rev.REtype & 0x30) ||
        (rev.REatype & 0xf) == StorageTrigger || !rh->services)
        return true;
    std::unique_ptr<Lbr> lbr(rh->services->OpenRevArchive(rev, e));
    if (!lbr || e->Test()) return false;
    // A replica lacking the archive fetches it before the check, as the
    // send after it would.
    if (!rh->OpenLbrOrFetch(lbr.get(), 0, 1, nullptr, 0, e) || e->Test()) return false;
    MD5 md5;
    std::vector<char> kept;
    std::vector<char> buf((size_t)Lbr::BufferSize());
    bool holding = true;
    int n;
    while ((n = lbr->Read(buf.data(), (int)buf.size(), e)) > 0) {
        md5.Update(buf.data(), n);
        holding = holding && (int64_t)(kept.size() + (size_t)n) <= HeldLimit;
        if (holding) kept.insert(kept.end(), buf.begin(), buf.begin() + n);
        else kept.clear();
    }
    Error ce;
    lbr->Close(&ce);
    if (e->Test()) return false;
    unsigned char got[DmvDigest::Size];
    md5.Final(got);
    if (DmvDigest::Differs(got, rev.REdigest)) {
        e->Set(MsgRhContent::Damaged) << rev.REdfile << FmtRevSpec(rev.RErev) << rev.REafile << rev.REarev;
        Error logged(*e);
        rh->LogError(&logged);
        return false;
    }
    // An older client's utf8 text is translated on its way out: only the
    // archive's own bytes can be sent as read.
    if (holding && !((rev.REtype & KindMask) == KindUtf8 && rh->clientLevel < ClientLevels::Utf8Files)) {
        held = std::make_unique<LbrHeld>(lbr->File(), lbr->Rev(), std::move(kept));
    }
    return true;
}
