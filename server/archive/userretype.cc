// retype: the stored file type of submitted revisions.
#include <cstring>
#include <memory>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "dmc/archive/dmretype.h"
#include "dmc/archive/msgdmretype.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabfiletype.h"
#include "server/archive/dblockhold.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

constexpr int TYPE_KEYWORDS = 0x30;

// Per element, in this order: the new digest when the keyword expansion
// changes, the archive copy, the new row, the archive note and the
// deletion of the old archive. A failure leaves the revision's row as it
// was. copied tells whether the archive copy was made (or none was due).
void Apply(Rh *rh, DmRetypeElement &el, const StrPtr &arg, bool &copied, Error *e) {
    copied = !el.copy;
    if (!DmActionDeletes(el.oldRow.REaction) &&
        (el.oldRow.REtype & TYPE_KEYWORDS) != (el.newRow.REtype & TYPE_KEYWORDS)) {
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(el.newRow, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
        if (!lbr || e->Test()) return;
        unsigned char digest[16] = {};
        Lbr::Digest(lbr.get(), nullptr, digest, nullptr, e);
        if (e->Test()) return;
        memcpy(el.newRow.REdigest, digest, sizeof digest);
    }
    std::unique_ptr<Lbr> from;
    if (el.copy || el.remove) {
        if (!rh->services) {
            e->Set(MsgDmContent::NotInDepotMap) << el.oldRow.REdfile;
            return;
        }
        // Raw handles: the content moves byte for byte.
        from.reset(rh->services->MakeLbr(el.oldRow.REafile, el.oldRow.REarev, el.oldRow.REatype, e));
        if (e->Test()) return;
    }
    if (el.copy) {
        std::unique_ptr<Lbr> to(rh->services->MakeLbr(el.newRow.REafile, el.newRow.REarev, el.newRow.REatype, e));
        if (e->Test()) return;
        Lbr::Copy(to.get(), from.get(), e);
        if (e->Test()) return;
        copied = true;
    }
    rh->dm->PutRev(el.newRow, el.spec, 0, e);
    if (e->Test() || !el.remove) return;
    if (DbJournal *j = rh->dm->Journal()) {
        DbJournalArchiveNote note;
        note.name.Set(el.oldRow.REafile);
        note.rev.Set(el.oldRow.REarev);
        note.type = el.oldRow.REatype;
        note.source.Set("retype");
        note.file.Set(arg);
        j->WriteArchiveNote(note, e);
        if (e->Test()) return;
    }
    from->Delete(e);
}

}   // namespace

void userRetype(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("lnt:", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgDmRetype::Usage, e);
    if (e->Test()) return;
    const StrPtr *typeText = argList.opts['t'];
    if (!typeText) {
        e->Set(MsgDmRetype::Usage);
        return;
    }
    int type = DmvFileType::Unset;
    DmvFileType::ParseNoAuto(type, *typeText, e);
    if (e->Test()) return;
    bool lbrForm = argList.opts['l'] != nullptr;
    if (lbrForm && (type & 0x80)) {
        e->Set(MsgDmRetype::BadLbrModifier);
        return;
    }
    bool preview = argList.opts['n'] != nullptr;
    if (rh->CheckService(preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_RW), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    DbLockHold hold;
    if (!preview) hold.Take(rh->locks, e);
    if (e->Test()) return;

    bool tagged = rh->taggedOutput != 0;
    bool newForms = rh->FullFileTypes(Rh::LevelOf::Protocol);
    for (int i = 0; i < argList.argc && !rh->IsTerminated(); i++) {
        const StrPtr &arg = argList.argv[i];
        Error ae;
        args.SetArg(&arg, 9, &ae);
        if (rh->ReportIfError(&ae)) continue;
        std::unique_ptr<DmRetypeData> data;
        if (lbrForm) data = std::make_unique<DmRetypeData>(DmRetypeData::Librarian, rh->services, args, type, e);
        else data = std::make_unique<DmRetypeData>(rh->services, args, type, e);
        bool skipGroup = false;
        if (e->Test()) return;
        while (!rh->IsTerminated()) {
            DmRetypeElement *el = data->Next();
            if (!el) break;
            if (tagged) {
                rh->SetVar("depotFile", el->newRow.REdfile);
                rh->SetVar("rev", FmtRevSpec(el->newRow.RErev));
                rh->SetVar("type", DmvFileType::Fmt(el->newRow.REtype, newForms));
                rh->SetVar("lbrFile", el->newRow.REafile);
                rh->SetVar("lbrRev", el->newRow.REarev);
                rh->SetVar("lbrType", DmvFileType::Fmt(el->newRow.REatype, newForms));
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                DmRetypeData::Report(*el, newForms, &line);
                rh->ReportError(&line);
            }
            if (preview) continue;
            // The rest of a lazy-copy group whose copy failed stays as it
            // is: no row points at an archive that was never written, and
            // the old archive is kept.
            if (skipGroup) {
                if (el->remove) skipGroup = false;
                continue;
            }
            Error ee;
            bool copied = true;
            Apply(rh, *el, arg, copied, &ee);
            rh->ReportIfError(&ee);
            if (!copied && !el->remove && !el->spec) skipGroup = true;
        }
        if (!e->Test()) {
            Error none;
            data->NoFiles(arg, &none);
            if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
        }
    }
    if (e->GetSeverity() <= E_INFO && !rh->IsTerminated()) rh->Release(e);
}
