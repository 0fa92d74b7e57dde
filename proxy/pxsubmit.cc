// Cache-on-submit through the proxy: a file submitted through it is kept
// in the cache as the archive the server's own "client-SendFile" named,
// never under a name the client sends. It is written into a temporary
// file while it goes to the server and takes its place in the cache only
// when the server ends the command without a failure.
#include <memory>

#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "lbr/lbrkeyed.h"
#include "proxy/px.h"
#include "proxy/pxcache.h"
#include "proxy/pxservice.h"
#include "schema/vocabfiletype.h"
#include "support/debug.h"
#include "support/handlers.h"
#include "support/tunables.h"

namespace {

bool LbrDebug() { return Tunables::Get(DT_LBR) >= 2; }

// One submitted file being written under the client's handle name.
class PxSubmitFile : public LastChance {
public:
    std::unique_ptr<Lbr> archive;
};

PxSubmitFile *FileOf(Px *px) {
    StrPtr *handle = px->GetVar("handle");
    return handle ? dynamic_cast<PxSubmitFile *>(px->Handles().Get(*handle)) : nullptr;
}

std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// What the names of the files a server asked for may hold: far above what
// a real submit's names hold (a few hundred bytes a file, each let go once
// the client sends its file). A file named past it is not cached.
constexpr size_t NamedBound = size_t(64) << 20;

// The bytes one name holds: its texts and the map's node.
size_t NamedCost(const std::string &path, const PxSubmitted &n) {
    return path.size() + (size_t)n.handle.Length() + (size_t)n.repo.Length() + (size_t)n.depotName.Length() +
           (size_t)n.lbrRev.Length() + 128;
}

// The server's archive for the file, checked as every cache path is.
std::unique_ptr<Lbr> MakeArchive(const PxSubmitted &named, int foldCase, Error *e) {
    const int type = named.lbrType;
    if (!named.repo.IsEmpty()) {
        StrBuf dir(named.repo.StartsWith("//", 2) ? StrRef(named.repo.Text() + 2, named.repo.Length() - 2)
                                                  : StrRef(named.repo));
        if (!PxCacheDirOk(dir, e)) return nullptr;
        dir.Append("/objects");
        const int kind = DmServices::GitObjectKind(type);
        if (kind < 0) {
            e->Set(MsgDmContent::FileTypeUnsupported) << DmvFileType::Fmt(type);
            return nullptr;
        }
        if (LbrDebug()) DebugPrintf("Cache-on-submit [%s] (%d)\n", dir.Text(), type);
        return std::make_unique<LbrGraphLooseWriter>(dir, kind);
    }
    if (!PxArchivePathOk(named.depotName, named.lbrRev, type, e)) return nullptr;
    if (LbrDebug()) DebugPrintf("Cache-on-submit %s#%s (%d)\n", named.depotName.Text(), named.lbrRev.Text(), type);
    std::unique_ptr<Lbr> lbr = Lbr::Create(type & 0xf, named.depotName, named.depotName, named.lbrRev, e);
    if (!lbr) return nullptr;
    if (foldCase) lbr->SetFoldCase(1);
    if (type & 0x30)
        lbr.reset(new LbrKeyed(lbr.release(), new PxKeywords(type & 0x20, nullptr, nullptr, nullptr, nullptr, 0)));
    return lbr;
}

}   // namespace

void Px::NoteSubmitted(StrDict *from) {
    if (!CacheOnSubmit()) return;
    StrPtr *path = from->GetVar("path");
    StrPtr *handle = from->GetVar("handle");
    StrPtr *lbrType = from->GetVar("lbrType");
    StrPtr *lbrRev = from->GetVar("lbrRev");
    StrPtr *depotName = from->GetVar("depotName");
    StrPtr *repo = from->GetVar("repo");
    if (!path || !handle || !lbrType || !lbrRev || (!depotName && !repo)) return;
    // Archives kept by an external script are not cached.
    if (!repo && (lbrType->Atoi() & 0xf) == 8) return;
    PxSubmitted named;
    named.handle.Set(*handle);
    if (repo) named.repo.Set(*repo);
    else named.depotName.Set(*depotName);
    named.lbrRev.Set(*lbrRev);
    named.lbrType = lbrType->Atoi();
    std::string key = Key(*path);
    auto it = submitNamed.find(key);
    if (it != submitNamed.end()) {
        submitNamedBytes -= NamedCost(it->first, it->second);
        submitNamed.erase(it);
    }
    const size_t cost = NamedCost(key, named);
    if (submitNamedBytes + cost > NamedBound) return;
    submitNamedBytes += cost;
    submitNamed.emplace(std::move(key), std::move(named));
}

void Px::OpenSubmitted() {
    StrPtr *path = GetVar("path");
    StrPtr *handle = GetVar("handle");
    if (!path || !handle) return;
    auto it = submitNamed.find(Key(*path));
    if (it == submitNamed.end()) return;
    submitNamedBytes -= NamedCost(it->first, it->second);
    PxSubmitted named = std::move(it->second);
    submitNamed.erase(it);
    if (named.handle != *handle) return;
    Error e;
    std::unique_ptr<Lbr> lbr = MakeArchive(named, CaseFolding(), &e);
    if (lbr && !e.Test()) lbr->Open(1, &e);
    if (!lbr || e.Test()) {
        if (e.Test()) LogError(&e);
        return;
    }
    auto file = std::make_unique<PxSubmitFile>();
    file->archive = std::move(lbr);
    const char *name = file->archive->FileName();
    Error me;
    monitor.StartFile(name ? StrRef(name) : StrRef(named.depotName), &me);
    Error he;
    if (!InstallHandle(*handle, file.get(), &he)) {
        LogError(&he);
        return;
    }
    file.release();
}

void Px::WriteSubmitted() {
    if (PxSubmitFile *file = FileOf(this)) {
        StrPtr *data = GetVar("data");
        if (data && !file->IsError()) {
            Error we;
            file->archive->Write(data->Text(), data->Length(), &we);
            if (we.Test()) file->SetError();
        }
    }
    server.UpdateMonitor();
}

void Px::FinishSubmitted(bool forsake) {
    PxSubmitFile *file = FileOf(this);
    if (file) {
        if (forsake) file->SetError();
        if (!file->IsError()) {
            Error ce;
            file->archive->Close(&ce);
            if (ce.Test()) file->SetError();
            else submitHeld.push_back(std::move(file->archive));
        }
        delete file;
    }
    Error me;
    monitor.EndFile(&me);
}

void Px::EndSubmitted(bool keep) {
    for (std::unique_ptr<Lbr> &lbr : submitHeld) {
        if (!keep) continue;
        if (LbrDebug()) DebugPrintf("Cache-on-submit COMPLETE %s#%s\n", lbr->File().Text(), lbr->Rev().Text());
        Error ce;
        lbr->Checkin(&ce);
        if (ce.Test()) LogError(&ce);
    }
    // Those not checked in leave the cache as it was.
    submitHeld.clear();
    submitNamed.clear();
    submitNamedBytes = 0;
}
