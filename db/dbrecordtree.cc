/*
 * Keeps rows in key order in a height-balanced binary tree whose nodes own separately allocated
 * copies of the rows. Insertion and removal recurse down by comparison and rebalance on the way
 * back, each call returning the subtree's new root for the parent to link in. Rotations relink
 * nodes without moving rows, so a pointer from Put or Find holds until that row is removed or the
 * tree is cleared.
 */
#include "db/dbrecordtree.h"

#include "db/dbarray.h"
#include "support/tunables.h"

namespace {

using Node = DbRecordTree::Node;

int H(const Node *n) { return n ? n->height : 0; }
void Fix(Node *n) { n->height = 1 + (H(n->left) > H(n->right) ? H(n->left) : H(n->right)); }

Node *RotateRight(Node *n) {
    Node *l = n->left;
    n->left = l->right;
    l->right = n;
    // n is now a child of l, so its height must be settled before l's can be computed.
    Fix(n);
    Fix(l);
    return l;
}

Node *RotateLeft(Node *n) {
    Node *r = n->right;
    n->right = r->left;
    r->left = n;
    Fix(n);
    Fix(r);
    return r;
}

Node *Balance(Node *n) {
    Fix(n);
    int b = H(n->left) - H(n->right);
    if (b > 1) {
        // With child heights 3 and 1, and the left child's own subtrees at 1 and 2, a single right
        // rotation would leave 1 against 3. Turning the left child first avoids that.
        if (H(n->left->left) < H(n->left->right)) n->left = RotateLeft(n->left);
        return RotateRight(n);
    }
    if (b < -1) {
        if (H(n->right->right) < H(n->right->left)) n->right = RotateRight(n->right);
        return RotateLeft(n);
    }
    return n;
}

}   // namespace

DbRecordTree::DbRecordTree(const DbRecord &l, DbKeepAlive *ka) : layout(l), keepAlive(ka) {
    // Default: ordered by every column.
    order = layout;
    putCheck = Tunables::Get(TN_DBARRAY_PUTCHECK);
    reserve = Tunables::Get(TN_DBARRAY_RESERVE);
}

DbRecordTree::~DbRecordTree() { Clear(); }

// Nodes already stored are not rearranged, so the order must be set while the tree is empty.
void DbRecordTree::SetOrder(const StrPtr &spec, int m) {
    order.SetOrder(layout, spec);
    mode = m;
}

void *DbRecordTree::Find(const void *key) const {
    Node *n = root;
    while (n) {
        int c = Cmp(key, n->row);
        if (!c) return n->row;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

Node *DbRecordTree::Insert(Node *n, const void *row, void **stored) {
    if (!n) {
        Node *x = new Node;
        x->row = layout.NewRecord();
        layout.CopyRecord(x->row, row);
        *stored = x->row;
        ++count;
        return x;
    }
    int c = Cmp(row, n->row);
    if (!c) {
        layout.CopyRecord(n->row, row);
        *stored = n->row;
        return n;
    }
    if (c < 0) n->left = Insert(n->left, row, stored);
    else n->right = Insert(n->right, row, stored);
    return Balance(n);
}

void *DbRecordTree::Put(const void *row, Error *e) {
    if (e->Test()) return nullptr;
    // A count of 0 passes too, so the limit is checked before the first row, then at 100, 200 and
    // so on.
    if (keepAlive && count % 100 == 0) {
        keepAlive->CheckLimit(DbKeepAlive::Results, count, e);
        if (e->Test()) return nullptr;
    }
    if (putCheck > 0 && count && count % putCheck == 0) {
        // Room for the next putCheck rows: 1000 rows of 200 bytes with a 32-byte Node need 232000
        // bytes beyond the reserve.
        size_t grow = (size_t)putCheck * (sizeof(Node) + (size_t)layout.Size());
        if (reserve < 0 || !DbMemoryAvailable((size_t)reserve + grow)) {
            e->Set(MsgDbArray::TooLarge);
            return nullptr;
        }
    }
    void *stored = nullptr;
    root = Insert(root, row, &stored);
    return stored;
}

Node *DbRecordTree::First() const {
    Node *n = root;
    while (n && n->left) n = n->left;
    return n;
}

Node *DbRecordTree::NextNode(const Node *x) const {
    // The smallest node above x: found from the root (no parent links).
    Node *n = root, *best = nullptr;
    while (n) {
        if (Cmp(x->row, n->row) < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

// The result may lie on either side of the key: with 20 above 10 and 30, both 25 and 35 end at 30,
// so callers must compare again. Null means an empty tree.
Node *DbRecordTree::Seek(const void *key) const {
    Node *n = root, *last = nullptr;
    while (n) {
        last = n;
        int c = Cmp(key, n->row);
        if (!c) return n;
        n = c < 0 ? n->left : n->right;
    }
    return last;
}

Node *DbRecordTree::RemoveMin(Node *n, Node **min) {
    // The detached node keeps its old links, so the caller must reset them or delete it.
    if (!n->left) {
        *min = n;
        return n->right;
    }
    n->left = RemoveMin(n->left, min);
    return Balance(n);
}

Node *DbRecordTree::Remove(Node *n, const void *key, bool *found) {
    if (!n) return nullptr;
    int c = Cmp(key, n->row);
    if (c < 0) {
        n->left = Remove(n->left, key, found);
    } else if (c > 0) {
        n->right = Remove(n->right, key, found);
    } else {
        *found = true;
        Node *l = n->left, *r = n->right;
        // The key is not read after the match, so it may point to the very row freed here.
        layout.FreeRecord(n->row);
        delete n;
        --count;
        if (!r) return l;
        Node *min;
        r = RemoveMin(r, &min);
        min->right = r;
        min->left = l;
        return Balance(min);
    }
    return Balance(n);
}

bool DbRecordTree::Delete(const void *key) {
    bool found = false;
    root = Remove(root, key, &found);
    return found;
}

bool DbRecordTree::PopFirst(void *row) {
    // RemoveMin dereferences its node, so an empty tree has to be caught first.
    Node *f = First();
    if (!f) return false;
    layout.CopyRecord(row, f->row);
    Node *min;
    root = RemoveMin(root, &min);
    layout.FreeRecord(min->row);
    delete min;
    --count;
    return true;
}

void DbRecordTree::Free(Node *n) {
    if (!n) return;
    Free(n->left);
    Free(n->right);
    layout.FreeRecord(n->row);
    delete n;
}

void DbRecordTree::Clear() {
    Free(root);
    root = nullptr;
    count = 0;
}
