#include "runtime/ordered_map.h"

#include <cstring>
#include <new>

#include "runtime/memory.h"
#include "runtime/strings_paths.h"

namespace {

// Yields the bytes of a text one at a time: single-byte characters in their lower-case
// form, the bytes of multibyte characters unchanged, so that a trail byte is never folded.
struct FoldCursor {
  const unsigned char* p;
  uint32_t trail = 0;

  unsigned next() {
    unsigned c = *p;
    if (c == 0) return 0;
    ++p;
    if (trail > 0) {
      --trail;
      return c;
    }
    int len = mbcs_char_length(static_cast<unsigned char>(c));
    if (len >= 2) {
      trail = static_cast<uint32_t>(len - 1);
      return c;
    }
    return mbcs_to_lower(static_cast<unsigned char>(c));
  }
};

int compare_text_nocase(const char* a, const char* b) {
  FoldCursor x{reinterpret_cast<const unsigned char*>(a)};
  FoldCursor y{reinterpret_cast<const unsigned char*>(b)};
  for (;;) {
    unsigned ca = x.next();
    unsigned cb = y.next();
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

TreeNode* new_node() {
  void* p = mem_alloc_zeroed(sizeof(TreeNode));  // soft failure: the insertion is undone
  return static_cast<TreeNode*>(p);
}

void destroy_node(TreeNode* n) {
  if (n == nullptr) return;
  for (uint32_t i = 0; i <= n->key_count && i < 3; ++i) destroy_node(n->children[i]);
  mem_free(n);
}

inline bool is_leaf(const TreeNode* n) { return n->children[0] == nullptr; }

// Nodes taken before an insertion changes anything, so that running out of memory never
// leaves a half-split tree.
struct NodePool {
  TreeNode* nodes[40];
  uint32_t count = 0;
  TreeNode* take() { return nodes[--count]; }
};

struct Promotion {
  uintptr_t key;
  uintptr_t value;
  TreeNode* right;
};

// Inserts into the subtree; returns true when the node split and `up` must go to the parent.
bool insert_into(TreeNode* n, uint32_t pos, uintptr_t key, uintptr_t value, TreeNode* right,
                 NodePool& pool, Promotion& up) {
  // `pos` is where the key goes among n's keys; `right` (leaf: nullptr) becomes child pos+1.
  if (n->key_count == 1) {
    if (pos == 0) {
      n->keys[1] = n->keys[0];
      n->values[1] = n->values[0];
      n->children[2] = n->children[1];
    }
    n->keys[pos] = key;
    n->values[pos] = value;
    n->children[pos + 1] = right;
    n->key_count = 2;
    return false;
  }
  // Three keys and four children: keep the lowest, promote the middle, the highest with
  // its children forms a new node.
  uintptr_t k[3], v[3];
  TreeNode* c[4];
  uint32_t j = 0;
  c[0] = n->children[0];
  for (uint32_t i = 0; i < 3; ++i) {
    if (i == pos) {
      k[i] = key;
      v[i] = value;
      c[i + 1] = right;
    } else {
      k[i] = n->keys[j];
      v[i] = n->values[j];
      c[i + 1] = n->children[j + 1];
      ++j;
    }
  }
  TreeNode* r = pool.take();
  r->key_count = 1;
  r->keys[0] = k[2];
  r->values[0] = v[2];
  r->children[0] = c[2];
  r->children[1] = c[3];
  r->children[2] = nullptr;
  n->key_count = 1;
  n->keys[0] = k[0];
  n->values[0] = v[0];
  n->children[0] = c[0];
  n->children[1] = c[1];
  n->children[2] = nullptr;
  up = {k[1], v[1], r};
  return true;
}

}  // namespace

int tree23_compare(uint32_t kind, uintptr_t a, uintptr_t b) {
  switch (kind) {
    case TREE_KEYS_UNSIGNED:
      return a < b ? -1 : (a > b ? 1 : 0);
    case TREE_KEYS_TEXT_NOCASE:
      return compare_text_nocase(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    default: {
      int r = std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
  }
}

TwoThreeTree* tree23_create(uint32_t kind) {
  if (kind > TREE_KEYS_TEXT_BYTES) return nullptr;
  void* p = mem_realloc(nullptr, sizeof(TwoThreeTree));
  return p == nullptr ? nullptr : new (p) TwoThreeTree(kind);
}

void tree23_destroy(TwoThreeTree* tree) {
  if (tree == nullptr) return;
  tree->~TwoThreeTree();
  mem_free(tree);
}

TwoThreeTree::~TwoThreeTree() {
  destroy_node(root);
  root = nullptr;
}

uintptr_t TwoThreeTree::find(uintptr_t key) {
  for (TreeNode* n = root; n != nullptr;) {
    uint32_t i = 0;
    int c = 1;
    while (i < n->key_count && (c = tree23_compare(compare_kind, key, n->keys[i])) > 0) ++i;
    if (i < n->key_count && c == 0) {
      status = TREE_OK;
      return n->values[i];
    }
    n = n->children[i];
  }
  status = TREE_KEY_NOT_FOUND;
  return 0;
}

bool TwoThreeTree::insert_or_replace(uintptr_t key, uintptr_t value) {
  replace = 1;
  bool r = insert(key, value);
  replace = 0;
  return r;
}

bool TwoThreeTree::insert(uintptr_t key, uintptr_t value) {
  if (root == nullptr) {
    TreeNode* n = new_node();
    if (n == nullptr) {
      status = TREE_OUT_OF_MEMORY;
      return false;
    }
    n->key_count = 1;
    n->keys[0] = key;
    n->values[0] = value;
    root = n;
    ++size;
    status = TREE_OK;
    return true;
  }
  // Descend, remembering the path; a hit is handled before anything changes.
  TreeNode* path[40];
  uint32_t pos[40];
  uint32_t depth = 0;
  for (TreeNode* n = root; n != nullptr;) {
    uint32_t i = 0;
    int c = 1;
    while (i < n->key_count && (c = tree23_compare(compare_kind, key, n->keys[i])) > 0) ++i;
    if (i < n->key_count && c == 0) {
      if (replace) {
        n->values[i] = value;
        status = TREE_OK;
        return true;
      }
      status = TREE_DUPLICATE_KEY;
      return false;
    }
    path[depth] = n;
    pos[depth] = i;
    ++depth;
    n = n->children[i];
  }
  // Every full node from the leaf upwards splits; a split root needs a new root too.
  uint32_t splits = 0;
  while (splits < depth && path[depth - 1 - splits]->key_count == 2) ++splits;
  NodePool pool;
  uint32_t needed = splits + (splits == depth ? 1 : 0);
  for (uint32_t i = 0; i < needed; ++i) {
    TreeNode* n = new_node();
    if (n == nullptr) {
      while (pool.count > 0) mem_free(pool.take());
      status = TREE_OUT_OF_MEMORY;
      return false;
    }
    pool.nodes[pool.count++] = n;
  }
  Promotion up{key, value, nullptr};
  bool split = true;
  for (uint32_t d = depth; d-- > 0 && split;) {
    split = insert_into(path[d], pos[d], up.key, up.value, up.right, pool, up);
  }
  if (split) {
    TreeNode* r = pool.take();
    r->key_count = 1;
    r->keys[0] = up.key;
    r->values[0] = up.value;
    r->children[0] = root;
    r->children[1] = up.right;
    r->children[2] = nullptr;
    root = r;
  }
  ++size;
  status = TREE_OK;
  return true;
}

namespace {

// Child i of n has no keys (and at most its child 0): repair it from a sibling or merge it.
// Returns true when n is left without keys.
bool repair_child(TreeNode* n, uint32_t i) {
  TreeNode* c = n->children[i];
  TreeNode* left = i > 0 ? n->children[i - 1] : nullptr;
  TreeNode* right = i < n->key_count ? n->children[i + 1] : nullptr;
  if (left != nullptr && left->key_count == 2) {
    c->keys[0] = n->keys[i - 1];
    c->values[0] = n->values[i - 1];
    c->children[1] = c->children[0];
    c->children[0] = left->children[2];
    c->key_count = 1;
    n->keys[i - 1] = left->keys[1];
    n->values[i - 1] = left->values[1];
    left->children[2] = nullptr;
    left->key_count = 1;
    return false;
  }
  if (right != nullptr && right->key_count == 2) {
    c->keys[0] = n->keys[i];
    c->values[0] = n->values[i];
    c->children[1] = right->children[0];
    c->key_count = 1;
    n->keys[i] = right->keys[0];
    n->values[i] = right->values[0];
    right->keys[0] = right->keys[1];
    right->values[0] = right->values[1];
    right->children[0] = right->children[1];
    right->children[1] = right->children[2];
    right->children[2] = nullptr;
    right->key_count = 1;
    return false;
  }
  // Merge two neighbours (the left one keeps the result) with the parent key between them.
  uint32_t k = left != nullptr ? i - 1 : i;  // separating key
  TreeNode* a = n->children[k];
  TreeNode* b = n->children[k + 1];
  if (a == c) {  // the empty node is on the left: it takes b's key after the parent key
    a->keys[0] = n->keys[k];
    a->values[0] = n->values[k];
    a->keys[1] = b->keys[0];
    a->values[1] = b->values[0];
    a->children[1] = b->children[0];
    a->children[2] = b->children[1];
  } else {  // the empty node is on the right: a gains the parent key and c's only child
    a->keys[1] = n->keys[k];
    a->values[1] = n->values[k];
    a->children[2] = b->children[0];
  }
  a->key_count = 2;
  mem_free(b);
  for (uint32_t j = k; j + 1 < n->key_count; ++j) {
    n->keys[j] = n->keys[j + 1];
    n->values[j] = n->values[j + 1];
  }
  for (uint32_t j = k + 1; j < n->key_count; ++j) n->children[j] = n->children[j + 1];
  n->children[n->key_count] = nullptr;
  --n->key_count;
  return n->key_count == 0;
}

// Removes the smallest key of the subtree into key/value; true when n was left empty.
bool remove_min(TreeNode* n, uintptr_t& key, uintptr_t& value) {
  if (is_leaf(n)) {
    key = n->keys[0];
    value = n->values[0];
    n->keys[0] = n->keys[1];
    n->values[0] = n->values[1];
    --n->key_count;
    return n->key_count == 0;
  }
  if (remove_min(n->children[0], key, value)) return repair_child(n, 0);
  return false;
}

// 0 removed (n still has keys), 1 removed and n left empty, 2 not found.
int remove_from(TreeNode* n, uint32_t kind, uintptr_t key) {
  uint32_t i = 0;
  int c = 1;
  while (i < n->key_count && (c = tree23_compare(kind, key, n->keys[i])) > 0) ++i;
  if (i < n->key_count && c == 0) {
    if (is_leaf(n)) {
      for (uint32_t j = i; j + 1 < n->key_count; ++j) {
        n->keys[j] = n->keys[j + 1];
        n->values[j] = n->values[j + 1];
      }
      --n->key_count;
      return n->key_count == 0 ? 1 : 0;
    }
    // Replace by the in-order successor, which is then removed from its leaf.
    if (remove_min(n->children[i + 1], n->keys[i], n->values[i])) {
      return repair_child(n, i + 1) ? 1 : 0;
    }
    return 0;
  }
  if (is_leaf(n)) return 2;
  int r = remove_from(n->children[i], kind, key);
  if (r == 1) return repair_child(n, i) ? 1 : 0;
  return r;
}

}  // namespace

bool TwoThreeTree::remove(uintptr_t key) {
  if (root == nullptr) {
    status = TREE_KEY_NOT_FOUND;
    return false;
  }
  int r = remove_from(root, compare_kind, key);
  if (r == 2) {
    status = TREE_KEY_NOT_FOUND;
    return false;
  }
  if (r == 1) {  // a root without keys is replaced by its only child
    TreeNode* old = root;
    root = old->children[0];
    mem_free(old);
  }
  --size;
  status = TREE_OK;
  return true;
}

namespace {

bool walk_node(const TreeNode* n, bool (*routine)(uintptr_t, uintptr_t, void*), void* arg) {
  if (n == nullptr) return true;
  for (uint32_t i = 0; i < n->key_count; ++i) {
    if (!walk_node(n->children[i], routine, arg)) return false;
    if (!routine(n->keys[i], n->values[i], arg)) return false;
  }
  return walk_node(n->children[n->key_count], routine, arg);
}

}  // namespace

bool TwoThreeTree::walk(bool (*routine)(uintptr_t, uintptr_t, void*), void* arg) const {
  return walk_node(root, routine, arg);
}
