// Views between two file arguments: the source-to-target map of a branch
// or stream integration, limited on both sides, and the direct pairing of
// two arguments.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

void Dump(const char *name, ViewMap *m) {
    // The level is tested first, so the map is not rendered to text unless it will be printed; a
    // null map is ignored.
    if (Tunables::Get(DT_DM) <= 1 || !m) return;
    StrBuf out;
    m->Dump(name, false, out);
    DebugPrintf(DT_DM, "%s", out.Text());
}

}   // namespace

// Builds the view of the branch, else of the stream, else an empty one, and narrows it by two
// joins: source limit on its left, target limit on its right. The caller owns the returned map
// and, if asked for, the one in viewOut. A null return comes with a null viewOut.
ViewMap *DmSetupIntegView(DmFileArgs &source, DmFileArgs &target, const StrPtr *branch, const StrPtr *stream,
                          const StrPtr *parent, int forward, int reverse, int bothViews, int streamTarget,
                          int streamFlag, uint32_t *viewHash, Error *e, ViewMap **viewOut) {
    Dm *dm = source.GetDm();
    if (viewOut) *viewOut = nullptr;
    std::unique_ptr<ViewMap> view;
    const StrPtr *targetStream = nullptr;
    if (branch) {
        DmrDomain row;
        if (!dm || !dm->GetDomain('b', *branch, row, 1, e)) return nullptr;
        view.reset(dm->GetView(row.DOname, e));
    } else if (stream) {
        if (parent && !SameDepotName(*parent, *stream)) {
            e->Set(MsgFileArgs::InvalidParent) << *parent;
            return nullptr;
        }
        if (dm) view.reset(dm->StreamBranchView(*stream, parent, streamFlag, e));
        // The stream on the target side depends on direction: reverse makes it stream, forward
        // makes it parent. Forward without a parent leaves it null, and the stream limit below is
        // skipped.
        if (streamTarget) targetStream = parent ? (reverse ? stream : parent) : (reverse ? stream : nullptr);
    }
    if (e->Test()) return nullptr;
    if (!view) view = std::make_unique<ViewMap>();
    if (view->HasHaveLines()) {
        e->Set(MsgFileArgs::HavemapInView);
        return nullptr;
    }
    if (view->HasOverlays()) {
        e->Set(MsgFileArgs::OverlayInBranch);
        return nullptr;
    }

    view->Disambiguate();
    // The hash is taken before the view is turned, so it does not change with the direction.
    if (!branch && viewHash) *viewHash = view->Hash();
    if (reverse) {
        auto turned = std::make_unique<ViewMap>();
        // With forward set too, the turned map holds the lines in both directions.
        turned->InsertMap(*view, forward != 0, true);
        view = std::move(turned);
    }

    std::unique_ptr<ViewMap> t(ViewMap::Join(*view, LHS, *source.ArgLimit(), LHS, &MsgFileArgs::NoSourceInBranch));
    // The caller gets the view after turning but before the limits. This must follow the join
    // above, since view is empty from here on.
    if (viewOut) *viewOut = view.release();
    else view.reset();

    std::unique_ptr<ViewMap> result(ViewMap::Join(*t, RHS, *target.ArgLimit(), LHS, &MsgFileArgs::NoTargetInBranch));
    // An already empty result is left alone so that it keeps its NoTargetInBranch reason.
    if (targetStream && result->Count() && !target.ClientSyntax()) {
        DmCaller *caller = target.Caller();
        std::unique_ptr<ViewMap> sv(dm ? dm->ClientStreamView(kEmpty, *targetStream, nullptr, streamFlag,
                                                              caller ? caller->OpenStreamSpec(targetStream) : nullptr,
                                                              e, nullptr, nullptr)
                                       : nullptr);
        if (e->Test()) {
            // The map was handed out before this failure, so it is taken back here; otherwise the
            // caller would get a null result and still own a map.
            if (viewOut) {
                delete *viewOut;
                *viewOut = nullptr;
            }
            return nullptr;
        }
        if (!sv) sv = std::make_unique<ViewMap>();
        result.reset(ViewMap::Join(*t, RHS, *sv, LHS, &MsgFileArgs::NoTargetInBoth));
    }
    if (bothViews && result->Count() && !target.ClientSyntax())
        result.reset(ViewMap::Join(*t, RHS, *target.LimitMap(), LHS, &MsgFileArgs::NoTargetInBoth));

    Dump("integ limited dml1", source.ArgLimit());
    Dump("integ limited dml2", target.ArgLimit());
    Dump("integ branch", result.get());
    return result.release();
}

ViewMap *DmFileArgs::RelateMap(DmFileArgs &other, int protect, int clientSide, Error *e) {
    if (!argMap->Count() || !other.argMap->Count()) {
        e->Set(MsgFileArgs::RelateMapEmpty);
        return nullptr;
    }
    // Only the head line of either argument is paired, so further lines have no effect.
    const StrPtr &mine = argMap->Head()->Half(LHS).Text();
    const StrPtr &theirs = other.argMap->Head()->Half(LHS).Text();
    ViewMap::ValidateLine(mine, theirs, e);
    if (e->Test()) return nullptr;
    auto m = std::make_unique<ViewMap>();
    m->Insert(mine, theirs);

    // Client syntax lies on the right of a client map, depot syntax on its
    // left.
    const int want = clientSide ? 1 : 0;
    // clientSyntax is compared with want as a number and so must be 0 or 1. If they differ, the
    // join enters the client map on the half that has the present syntax and comes out on the
    // other: with clientSide 0, a client path enters on the right and becomes a depot path.
    if (clientSyntax != want) {
        const int side = clientSyntax ? RHS : LHS;
        m.reset(ViewMap::Join2(*clientMap, side, *m, LHS, clientMap->EmptyReason()));
    }
    if (other.clientSyntax != want) {
        const int side = other.clientSyntax ? RHS : LHS;
        m.reset(ViewMap::Join2(*m, RHS, *other.clientMap, side, other.clientMap->EmptyReason()));
    }
    // Both halves are limited by this object's listMap, including the half that came from other.
    if (protect) {
        m.reset(ViewMap::Join(*m, LHS, *listMap, LHS, listMap->EmptyReason()));
        m.reset(ViewMap::Join(*m, RHS, *listMap, LHS, listMap->EmptyReason()));
    }
    Dump("relateMap", m.get());
    return m.release();
}
