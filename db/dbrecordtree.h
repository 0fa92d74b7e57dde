// DbRecordTree: an in-memory balanced (AVL) tree of rows of one layout,
// ordered by a key order. Rows are copies that belong to the tree; a row
// put with the key of one present overwrites it.
#pragma once

#include "db/dbrecord.h"
#include "db/keepalive.h"

class DbRecordTree {
public:
    struct Node {
        void *row;
        Node *left = nullptr;
        Node *right = nullptr;
        int height = 1;
    };

    explicit DbRecordTree(const DbRecord &layout, DbKeepAlive *ka = nullptr);
    ~DbRecordTree();
    DbRecordTree(const DbRecordTree &) = delete;
    DbRecordTree &operator=(const DbRecordTree &) = delete;

    // The key order: a column specification over the layout.
    void SetOrder(const StrPtr &spec, int mode = 0);
    void SetOrder(const char *spec, int caseMode = 0) { SetOrder(StrRef(spec), caseMode); }

    // The row with an equal key, or null.
    void *Find(const void *key) const;
    // Inserts a copy, or overwrites the row with the equal key; the stored
    // row, or null when e has failed (keep-alive every 100 rows, memory
    // check every "dbarray.putcheck" rows).
    void *Put(const void *row, Error *e);

    Node *First() const;
    // The next node in key order, or null.
    Node *NextNode(const Node *n) const;
    // The node with an equal key, else the last node visited on the way.
    Node *Seek(const void *key) const;
    // Copies the first row into row and removes it; false when empty.
    bool PopFirst(void *row);
    // Removes the row with an equal key; false when none.
    bool Delete(const void *key);

    int Count() const { return count; }
    bool Empty() const { return !count; }
    void Clear();

    const DbRecord &Layout() const { return layout; }
    const DbRecord &Order() const { return order; }
    void SetMemoryCheck(int every, int64_t bytes) {
        putCheck = every;
        reserve = bytes;
    }

private:
    int Cmp(const void *a, const void *b) const { return order.Compare(a, b, mode); }
    Node *Insert(Node *n, const void *row, void **stored);
    Node *Remove(Node *n, const void *key, bool *found);
    Node *RemoveMin(Node *n, Node **min);
    void Free(Node *n);

    DbRecord layout;
    DbRecord order;
    int mode = 0;
    DbKeepAlive *keepAlive;
    Node *root = nullptr;
    int count = 0;
    int putCheck;
    int64_t reserve;
};
