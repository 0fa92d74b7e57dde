// LbrDoneBatch: archive transfers received into one flush batch. Their
// outcomes wait in memory until the batch's files are durable, and then
// go into the transfer table in one commit: no row is finished while its
// archive could still be lost, and one wait for the disk serves the rows
// of the whole batch instead of two each.
#pragma once

#include <functional>
#include <vector>

#include "lbr/lbrflush.h"
#include "lbr/lbrstatus.h"
#include "support/error.h"

class LbrDoneBatch {
public:
    // status may be null: the outcomes are then recorded nowhere.
    explicit LbrDoneBatch(LbrStatus *table) : status(table) {}
    // Finishes what is left (a failure is lost: call Finish).
    ~LbrDoneBatch();
    LbrDoneBatch(const LbrDoneBatch &) = delete;
    LbrDoneBatch &operator=(const LbrDoneBatch &) = delete;

    // Where the transfers' archives are checked in.
    LbrFlushBatch *Archives() { return &archives; }
    // A check of a received archive that can only read it in place (after
    // the flush); a failure fails its row.
    using Check = std::function<void(const LbrStatusEntry &row, Error *e)>;
    void SetCheck(Check c) { check = std::move(c); }
    // The outcome of one transfer: failure empty when its archive went
    // into the batch whole.
    void Done(const LbrStatusEntry &row, const Error &failure);
    // Makes the archives durable, checks them, then records every outcome
    // in one commit. A failed flush fails every transfer still waiting
    // (their rows keep the failure, to be tried again) and is reported;
    // so is the first failed check, and a failed commit.
    void Finish(Error *e);
    size_t Waiting() const { return outcomes.size(); }

private:
    struct Outcome {
        LbrStatusEntry row;
        Error failure;
    };
    LbrStatus *status;
    LbrFlushBatch archives;
    Check check;
    std::vector<Outcome> outcomes;
};
