#include "dm/dmcaller.h"

#include <cstring>

#include "dm/msgfileargs.h"
#include "schema/vocabnames.h"

DmCaller::DmCaller() = default;
DmCaller::~DmCaller() = default;

bool DmCaller::SetClient(const DmrDomain &row, const StrPtr &os, Error *e) {
    std::unique_ptr<PathSys> p(PathSys::Create(os, e));
    if (!p) return false;
    client = row;
    MakeDepotPath(clientPrefix, client.DOname);
    root.Set(client.DOmount);
    pathSyntax = std::move(p);
    return true;
}

bool DmCaller::LocalToClientPath(const StrPtr &arg, StrBuf &out, Error *e) {
    if (IsDepotSyntax(arg)) {
        out.Set(arg);
        return true;
    }
    if (!pathSyntax) {
        e->Set(MsgFileArgs::MustCreateClient) << arg << client.DOname;
        return false;
    }
    pathSyntax->SetLocal(cwd, arg);
    StrBuf rel;
    if (!pathSyntax->GetCanon(root, rel)) {
        e->Set(MsgFileArgs::NotUnderRoot) << *pathSyntax << root;
        return false;
    }
    out.Set(clientPrefix);
    if (!rel.IsEmpty()) out << "/" << rel;
    return true;
}

const StrPtr *DmCaller::ClientToLocal(const StrPtr &clientPath, Error *e) {
    if (!pathSyntax) {
        e->Set(MsgFileArgs::NoClientToLocal) << clientPath;
        return nullptr;
    }
    const int n = clientPrefix.Length();
    if (clientPath.Length() < n || StrPtr::SCompareN(clientPrefix, clientPath) ||
        (clientPath.Length() > n && clientPath[n] != '/')) {
        e->Set(MsgFileArgs::NotUnderClient) << clientPath << clientPrefix;
        return nullptr;
    }
    if (clientPath.Length() > n + 1) pathSyntax->SetCanon(root, StrRef(clientPath.Text() + n + 1, clientPath.Length() - n - 1));
    else pathSyntax->Set(root);
    pathSyntax->Normalise();
    return pathSyntax.get();
}

const StrPtr *DmCaller::OpenStreamSpec(const StrPtr *stream) const {
    if (stream && StrPtr::SCompare(*stream, client.DOstream)) return nullptr;
    return (client.DOoptions & CLIENT_STREAM_SPEC_OPEN) ? &client.DOname : nullptr;
}

bool DmCaller::StreamAtChange() const {
    return IsDepotSyntax(client.DOstream) && memchr(client.DOstream.Text(), '@', (size_t)client.DOstream.Length()) != nullptr;
}

bool DmCaller::InGroup(const StrPtr &group) const {
    if (!groups) return false;
    for (int i = 0; i < groups->Count(); i++)
        if (!StrPtr::SCompare(((const DmrGroup *)groups->Get(i))->GRgroup, group)) return true;
    return false;
}
