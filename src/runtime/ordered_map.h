// Ordered map held in a 2-3 tree, used by cursor code and by the SQL text generator.
// Keys and values are machine words: an unsigned number, or a text pointer owned by the
// caller. Memory comes from the C heap wrappers; an insertion that cannot get a node
// leaves the tree unchanged and reports status 1.
//
// Thread-safety: none; the owner serialises access.
#pragma once

#include <cstdint>

enum TreeCompareKind : uint32_t {
  TREE_KEYS_UNSIGNED = 0,    // unsigned number keys
  TREE_KEYS_TEXT_NOCASE = 1, // NUL-terminated texts, case-insensitive, multibyte-aware
  TREE_KEYS_TEXT_BYTES = 2,  // NUL-terminated texts compared byte by byte
};

enum TreeStatus : uint32_t {
  TREE_OK = 0,
  TREE_OUT_OF_MEMORY = 1,  // the tree is unchanged
  TREE_DUPLICATE_KEY = 2,
  TREE_KEY_NOT_FOUND = 3,
};

class OrderedMap {
 public:
  virtual ~OrderedMap() = default;
  // True when the key was added (or replaced under insert_or_replace).
  virtual bool insert(uintptr_t key, uintptr_t value) = 0;
  // True when a key was removed.
  virtual bool remove(uintptr_t key) = 0;
  // The value, 0 when absent.
  virtual uintptr_t find(uintptr_t key) = 0;
  virtual bool insert_or_replace(uintptr_t key, uintptr_t value) = 0;
};

struct TreeNode {
  uint32_t key_count;  // 0 to 2
  uintptr_t keys[2];
  uintptr_t values[2];
  TreeNode* children[3];  // all nullptr in a leaf
};

class TwoThreeTree : public OrderedMap {
 public:
  TreeNode* root = nullptr;
  uint32_t replace = 0;  // set only during insert_or_replace
  uint32_t compare_kind;
  uint32_t status = TREE_OK;  // result of the last operation
  uint32_t size = 0;          // keys present

  explicit TwoThreeTree(uint32_t kind) : compare_kind(kind) {}
  ~TwoThreeTree() override;

  bool insert(uintptr_t key, uintptr_t value) override;
  bool remove(uintptr_t key) override;
  uintptr_t find(uintptr_t key) override;
  bool insert_or_replace(uintptr_t key, uintptr_t value) override;

  // In-order visit; stops when the routine answers false. For tests and dumps.
  bool walk(bool (*routine)(uintptr_t key, uintptr_t value, void* arg), void* arg) const;
};

// A new empty tree, or nullptr when memory ran out or the kind is unknown.
TwoThreeTree* tree23_create(uint32_t compare_kind);
void tree23_destroy(TwoThreeTree* tree);

// The comparison functions of the three kinds (negative, 0, positive).
int tree23_compare(uint32_t kind, uintptr_t a, uintptr_t b);
