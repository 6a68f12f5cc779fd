// COM-style component interfaces and the engine's host objects. Replaceable parts of the
// engine (database-file providers, the optional library components, the SQL language
// component) are objects whose first three operations are the interface query, add
// reference and release; they reach the engine only through the ComponentHost and the
// small objects handed to them with each call: allocators over engine heaps, character
// classifiers over a database collation, byte streams over value buffers and the
// authorization objects of users.
//
// Thread-safety: the host's operations may be called by any task; only component loads
// take the host's lock (ComponentHost::load_lock). A HeapAllocatorObject, CharClassifier
// or ValueStreamObject belongs to one call or one task. UserAuthObject guards its text with
// its own lock and changes its use count with atomic operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/queue_lock.h"

// ---- COM conventions -------------------------------------------------------------------

using ComResult = int32_t;
inline constexpr ComResult COM_OK = 0;
inline constexpr ComResult COM_E_NOINTERFACE = int32_t(0x80004002u);
inline constexpr ComResult COM_E_FAIL = int32_t(0x80004005u);
inline constexpr ComResult COM_E_OUTOFMEMORY = int32_t(0x8007000Eu);
// The engine's own refusals.
inline constexpr ComResult HOST_E_ALREADY_REGISTERED = int32_t(0x80040011u);
inline constexpr ComResult HOST_E_KIND_RANGE = int32_t(0x80040012u);
inline constexpr ComResult HOST_E_COMPONENT_INIT = int32_t(0x80040013u);

// The one interface version a component factory accepts.
inline constexpr uint32_t COMPONENT_INTERFACE_VERSION = 2600;

// Interface ids: 20-byte records compared word by word.
struct InterfaceId {
  uint32_t words[5];
};
inline bool iid_equal(const InterfaceId& a, const InterfaceId& b) {
  for (int i = 0; i < 5; ++i) {
    if (a.words[i] != b.words[i]) return false;
  }
  return true;
}

// Ids of the base interface (answered by every object) and of the engine's objects. The
// first word spells "ROWN"; the second names the object.
inline constexpr InterfaceId IID_COMPONENT_BASE = {{0x524F574Eu, 0x0000u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_COMPONENT_HOST = {{0x524F574Eu, 0x0001u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_HEAP_ALLOCATOR = {{0x524F574Eu, 0x0002u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_CHAR_CLASSIFIER = {{0x524F574Eu, 0x0003u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_VALUE_STREAM = {{0x524F574Eu, 0x0004u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_USER_AUTH = {{0x524F574Eu, 0x0005u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_VALUE_SERVICE = {{0x524F574Eu, 0x0006u, 0x2600u, 0x1u, 0x0u}};
inline constexpr InterfaceId IID_SQL_COMPONENT = {{0x524F574Eu, 0x0007u, 0x2600u, 0x1u, 0x0u}};

// The first three operations of every component-facing object.
class ComObject {
 public:
  virtual ComResult query_interface(const InterfaceId& id, void** out) = 0;
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;

 protected:
  ~ComObject() = default;
};

// ---- HeapAllocatorObject ---------------------------------------------------------------

class HeapAllocatorObject : public ComObject {
 public:
  // Reference count 0, caller flag 0, the current task heap (heap_alloc's "0").
  void init_current();
  // Caller flag set, no heap yet.
  void init(uint32_t flag);
  // nullptr: the current task heap.
  void set_heap(void* heap);
  // Ends the object without freeing anything.
  void destroy() {}

  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  // At zero the final release runs; the storage belongs to the creator (a stack object of
  // one call, or the server's shared object) unless the object was made by
  // heap_allocator_create.
  uint32_t release() override;
  virtual void* alloc(size_t size, uint32_t tag);
  virtual void free(void* block);
  virtual void* realloc(void* block, size_t size);
  virtual ~HeapAllocatorObject() = default;

  int32_t ref_count = 0;
  uint32_t caller_flag = 0;
  void* heap = nullptr;  // nullptr: the current task's heap
  bool frees_itself = false;
};

// A HeapAllocatorObject on the C run-time heap that frees itself at its last release.
HeapAllocatorObject* heap_allocator_create(void* heap, uint32_t flag);

// ---- CharClassifier --------------------------------------------------------------------

// What a database collation supplies to its classifier (filled by the value layer).
struct ClassifierCollation {
  uintptr_t first_word;  // passed to the bounded compare as its user data
  int (*compare)(const char* a, const char* b, const uint8_t* weights);
  int (*compare_bounded)(const char* a, const char* b, size_t n, const void* extra);
  const uint8_t* weights;  // 256 sort weights
  const uint8_t* classes;  // 256 class bytes: bits 0-1 trail bytes, 0x20 letter, 0x40 digit, 0x80 blank
  uint32_t flags;          // nonzero for multi-byte character sets
};

inline constexpr uint8_t COLL_CLASS_TRAIL_MASK = 0x03;
inline constexpr uint8_t COLL_CLASS_LETTER = 0x20;
inline constexpr uint8_t COLL_CLASS_DIGIT = 0x40;
inline constexpr uint8_t COLL_CLASS_BLANK = 0x80;

class CharClassifier : public ComObject {
 public:
  explicit CharClassifier(const ClassifierCollation* collation) : collation_(collation) {}
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;  // at zero the object deletes itself (made with new)

  virtual int compare(const char* a, const char* b) const;
  virtual int compare_with_user_data(const char* a, const char* b, size_t n) const;
  virtual int compare_bounded(const char* a, const char* b, size_t n) const;
  virtual int trail_bytes(unsigned char c) const { return collation_->classes[c] & COLL_CLASS_TRAIL_MASK; }
  virtual int is_letter(unsigned char c) const { return (collation_->classes[c] & COLL_CLASS_LETTER) != 0; }
  virtual int is_digit(unsigned char c) const { return (collation_->classes[c] & COLL_CLASS_DIGIT) != 0; }
  virtual int is_letter_or_digit(unsigned char c) const { return is_letter(c) || is_digit(c) ? 1 : 0; }
  virtual unsigned char set_class(unsigned char c, uint8_t v) {
    own_classes_[c] = v;
    return c;
  }
  virtual uint8_t get_class(unsigned char c) const { return own_classes_[c]; }
  virtual uint32_t flags() const { return collation_->flags; }
  virtual ~CharClassifier() = default;

  const ClassifierCollation* collation() const { return collation_; }

 private:
  std::atomic<int32_t> ref_count_{0};
  const ClassifierCollation* collation_;
  uint8_t own_classes_[256] = {};
};

// ---- ValueStreamObject -----------------------------------------------------------------

struct ValueBuffer;  // values/value_buffer.h

// The byte stream over a value buffer through which the SQL language component reads SQL
// text and writes generated text. The value layer, which owns value buffers, defines its
// methods (values/value_stream_object.cpp); the runtime never calls them.
class ValueStreamObject : public ComObject {
 public:
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;  // the creator owns the storage

  // Open and writable over a new buffer sized for n bytes near owner.
  virtual ComResult begin_write(size_t n, const void* owner);
  virtual ComResult put_char(char c);
  virtual ComResult write(const void* bytes, size_t n);
  virtual ComResult drop_buffer();
  virtual ComResult open_read();
  virtual ComResult attach(ValueBuffer* buffer);
  virtual ComResult get_char(char* out);
  // Exactly n bytes, else E_FAIL (after consuming what remained).
  virtual ComResult read(void* out, size_t n);
  virtual uint32_t length() const;
  virtual ComResult end_read();
  virtual ~ValueStreamObject();

  ValueBuffer* buffer() const { return buffer_; }
  // Hands the buffer to the caller; the stream no longer releases it.
  ValueBuffer* take_buffer();

 private:
  int32_t ref_count_ = 0;
  bool open_ = false;
  bool writable_ = false;
  uint32_t read_offset_ = 0;
  ValueBuffer* buffer_ = nullptr;
};

// ---- UserAuthObject --------------------------------------------------------------------

inline constexpr uint32_t TAG_USER_AUTH = 329;

class UserAuthObject : public ComObject {
 public:
  UserAuthObject(void* text_heap, ComObject* first, ComObject* second);
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override { return uint32_t(add_use()); }
  uint32_t release() override { return uint32_t(drop_use()); }
  int32_t add_use() { return use_count_.fetch_add(1) + 1; }
  int32_t drop_use() { return use_count_.fetch_sub(1) - 1; }
  // Keeps the first text stored; a later call frees its copy.
  void set_text_once(const char* text, size_t length);
  void clear_text();
  const char* text() const { return text_; }
  // 0 when the user (or one of its groups) holds the bits, else E_FAIL.
  virtual ComResult has_privilege(const void* table, int32_t column, uint32_t privilege_bits,
                                  uint32_t grant_bits);
  virtual ~UserAuthObject();

 private:
  QueueLock lock_;  // guards text_
  void* heap_;
  std::atomic<int32_t> use_count_{0};
  char* text_ = nullptr;  // guarded by lock_
  ComObject* first_;
  ComObject* second_;
};

// ---- ComponentHost ---------------------------------------------------------------------

struct ComponentRecord;
struct ServerExtensionRecord;

// The engine's value service as the SQL language component sees it (owned by the engine).
class ValueService : public ComObject {
 public:
  virtual int32_t lookup_function(const char* name, uint16_t* number, int32_t* min_args,
                                  int32_t* max_args, int32_t* aggregate, int32_t* further,
                                  int32_t* check_routine, int32_t* call_bit2,
                                  int32_t* keyword_first_arg, int32_t* call_bit4,
                                  int32_t* requires_extra) = 0;
  virtual int32_t digest_secret(char* out, uint32_t capacity, uint32_t* out_length,
                                const char* name, const char* secret, uint32_t length,
                                int32_t flag) = 0;
  virtual const char* number_to_text(uint32_t low, uint32_t high) = 0;
  virtual void note_number(int32_t number) = 0;
  virtual void note_text(const char* text) = 0;
  virtual void note_done() = 0;

 protected:
  ~ValueService() = default;
};

// The record that holds the SQL language component's interface and its library data.
struct SqlComponentRecord {
  ComObject* component;  // the registered interface
  uint32_t registration_value;
};

class ComponentHost : public ComObject {
 public:
  ComponentHost();
  ComResult query_interface(const InterfaceId& id, void** out) override;
  uint32_t add_ref() override { return 1; }   // embedded in the server: never freed by count
  uint32_t release() override { return 1; }

  // Adds a ComponentRecord for a provider of kinds 0-2.
  virtual ComResult register_provider(ComObject* provider, uintptr_t value, void* library, uint32_t kind);
  // Registers a component's interface (the SQL language component's factory calls it).
  virtual ComResult register_component(ComObject* component, uint32_t value);
  virtual ComResult query_allocator(const InterfaceId& id, void** out);
  // The local date and time: the DateTime32 in the high word, the microseconds within the
  // minute in the low word.
  virtual uint64_t now();
  // "yyyy-mm-dd hh:nn:ss.uuuuuu" into buffer (at least 27 bytes), NUL-terminated; the length.
  virtual int format_timestamp(uint32_t microseconds, uint32_t date_time, char* buffer);
  virtual void make_uint64(uint32_t high, uint32_t low, uint64_t* out) { *out = (uint64_t(high) << 32) | low; }
  virtual void store_uint64_pair(uint32_t high, uint32_t low, uint64_t* out) { *out = (uint64_t(high) << 32) | low; }
  // Reported as a fatal internal error of a component; never returns.
  [[noreturn]] virtual void report_assertion(const char* source, int line, const char* text);
  virtual ComResult query_value_service(const InterfaceId& id, void** out);
  virtual void* server_counters() { return server_counters_; }
  virtual void* page_cache() { return page_cache_; }
  virtual void* page_io() { return page_io_; }
  virtual void* server() { return server_; }
  // Unloads every component, shuts the kind-4 component down and unloads its library,
  // frees the SQL component's record and clears the last word.
  virtual void destroy();
  virtual ~ComponentHost();

  QueueLock load_lock;                        // serialises component loads
  ComponentRecord* components = nullptr;      // newest first; guarded by load_lock
  SqlComponentRecord* sql_component = nullptr;
  uint32_t alive_word = 1;                    // cleared by destroy

  // Kept by the server for the host.
  ServerExtensionRecord* kind4 = nullptr;     // guarded by load_lock
  HeapAllocatorObject* shared_allocator = nullptr;
  ValueService* value_service = nullptr;      // set by the engine before components start
  void* server_counters_ = nullptr;
  void* page_cache_ = nullptr;
  void* page_io_ = nullptr;
  void* server_ = nullptr;

 private:
  HeapAllocatorObject shared_allocator_storage_;
};

// The host given to the SQL language component by its factory (process-wide).
extern ComponentHost* g_component_host;
