// The data side of the review commands. DmReviewData: the submitted
// changes of a range of change numbers, each with its owner's user row.
// DmReviewsData: the users whose review paths (db.review) cover the files
// of a file argument, of a submitted change or opened in a client.
//
// Users and review rows come through DmServices::FetchAuthTable, so a
// server with an authorization server lists them from there.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;

struct DmpReview {
    DmrChange change;
    DmrUser user;
};

class DmReviewData {
public:
    // The range ends at the counter "change" (no change lies above it);
    // the walk polls termination and the lock-time limit every 1,000 rows,
    // and a stopped walk lists nothing.
    DmReviewData(DmFileArgs &args, int first, int last, Error *e);

    const DmpReview *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmpReview> rows;
    size_t next = 0;
};

class DmReviewsData {
public:
    // The review rows of every user, in user order, read once for a
    // command with several arguments.
    static std::vector<DmrReview> ReadReviews(DmFileArgs &args, Error *e);

    // change 0: none; client empty: none; reviews null: read here. hasArg:
    // args holds a current argument, which limits the files of a client or
    // change and, without them, is what a review map must cover.
    DmReviewsData(DmFileArgs &args, bool hasArg, int change, const StrPtr &client,
                  const std::vector<DmrReview> *reviews, Error *e);

    const DmrUser *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrUser> rows;
    size_t next = 0;
};
