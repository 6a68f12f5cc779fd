// The component host and the small COM-style objects handed to components.
#include "runtime/component_host.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/component_loader.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/grant_services.h"
#include "runtime/memory.h"
#include "runtime/date_time.h"

// Implements the objects through which components reach the engine: a reference-counted allocator,
// a collation-based classifier, a user authorization object and the host that ties them together.
// Interface queries share one helper that hands out a counted pointer, but what a last release
// does differs by object, so the creator must know who owns the storage. The host keeps the
// provider list, the single SQL component record and an embedded shared allocator, and its
// teardown runs once, either through an explicit call or from the destructor.
ComponentHost* g_component_host = nullptr;

namespace {

// On success the caller receives a counted reference and must release it; for an unknown id *out
// becomes null and no count changes.
template <class T>
ComResult answer_two_ids(T* self, const InterfaceId& id, const InterfaceId& own, void** out) {
  if (iid_equal(id, IID_COMPONENT_BASE) || iid_equal(id, own)) {
    self->add_ref();
    *out = self;
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

}  // namespace

// ---- HeapAllocatorObject ---------------------------------------------------------------

void HeapAllocatorObject::init_current() {
  ref_count = 0;
  caller_flag = 0;
  heap = nullptr;
}

void HeapAllocatorObject::init(uint32_t flag) {
  ref_count = 0;
  caller_flag = flag;
  heap = nullptr;
}

void HeapAllocatorObject::set_heap(void* new_heap) { heap = new_heap; }

ComResult HeapAllocatorObject::query_interface(const InterfaceId& id, void** out) {
  return answer_two_ids(this, id, IID_HEAP_ALLOCATOR, out);
}

uint32_t HeapAllocatorObject::add_ref() { return uint32_t(++ref_count); }

uint32_t HeapAllocatorObject::release() {
  // The count is copied to a local because the object may be gone before the return.
  int32_t n = --ref_count;
  if (n == 0 && frees_itself) {
    // The storage came from mem_alloc, so the destructor is run by hand and the block goes back
    // through mem_free; delete would use the wrong heap.
    this->~HeapAllocatorObject();
    mem_free(this);
  }
  return uint32_t(n);
}

// The heap matters only here: free and realloc pass just the block, so set_heap does not affect
// blocks already handed out.
void* HeapAllocatorObject::alloc(size_t size, uint32_t tag) { return heap_alloc(heap, tag, size); }
void HeapAllocatorObject::free(void* block) { heap_free(block); }
void* HeapAllocatorObject::realloc(void* block, size_t size) { return heap_realloc(block, size); }

// The new object has a count of 0, so the caller must take a reference first; its matching release
// then brings 1 back to 0 and frees the object.
HeapAllocatorObject* heap_allocator_create(void* heap, uint32_t flag) {
  void* storage = mem_alloc(sizeof(HeapAllocatorObject));
  auto* object = new (storage) HeapAllocatorObject();
  object->init(flag);
  object->set_heap(heap);
  object->frees_itself = true;
  return object;
}

// ---- CharClassifier --------------------------------------------------------------------

ComResult CharClassifier::query_interface(const InterfaceId& id, void** out) {
  return answer_two_ids(this, id, IID_CHAR_CLASSIFIER, out);
}

uint32_t CharClassifier::add_ref() { return uint32_t(++ref_count_); }

uint32_t CharClassifier::release() {
  int32_t n = --ref_count_;
  if (n == 0) delete this;
  return uint32_t(n);
}

int CharClassifier::compare(const char* a, const char* b) const {
  return collation_->compare(a, b, collation_->weights);
}

int CharClassifier::compare_with_user_data(const char* a, const char* b, size_t n) const {
  // Calls the same collation function as compare_bounded; only the last argument differs,
  // first_word instead of the weights.
  return collation_->compare_bounded(a, b, n, reinterpret_cast<const void*>(collation_->first_word));
}

int CharClassifier::compare_bounded(const char* a, const char* b, size_t n) const {
  return collation_->compare_bounded(a, b, n, collation_->weights);
}

// ---- UserAuthObject --------------------------------------------------------------------

UserAuthObject::UserAuthObject(void* text_heap, ComObject* first, ComObject* second)
    : heap_(text_heap), first_(first), second_(second) {
  if (first_ != nullptr) first_->add_ref();
  if (second_ != nullptr) second_->add_ref();
}

ComResult UserAuthObject::query_interface(const InterfaceId& id, void** out) {
  return answer_two_ids(this, id, IID_USER_AUTH, out);
}

void UserAuthObject::set_text_once(const char* text, size_t length) {
  // The copy is made before taking the lock, which then covers only the pointer test and store.
  // The extra byte holds the terminator, so text itself needs none.
  char* copy = static_cast<char*>(heap_alloc(heap_, 1, length + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  {
    QueueLockGuard guard(&lock_);
    if (text_ == nullptr) {
      text_ = copy;
      copy = nullptr;
    }
  }
  // Still set only if another text was already stored; the losing copy is freed outside the lock.
  if (copy != nullptr) heap_free(copy);
}

void UserAuthObject::clear_text() {
  char* old;
  {
    QueueLockGuard guard(&lock_);
    // Detaching the pointer under the lock lets just one of two concurrent callers free the text.
    old = text_;
    text_ = nullptr;
  }
  if (old != nullptr) heap_free(old);
}

ComResult UserAuthObject::has_privilege(const void* table, int32_t column, uint32_t privilege_bits,
                                        uint32_t grant_bits) {
  return grant_has_privilege(this, table, column, privilege_bits, grant_bits) != 0 ? COM_OK : COM_E_FAIL;
}

UserAuthObject::~UserAuthObject() {
  if (text_ != nullptr) heap_free(text_);
  if (first_ != nullptr) first_->release();
  if (second_ != nullptr) second_->release();
}

// ---- ComponentHost ---------------------------------------------------------------------

ComponentHost::ComponentHost() { shared_allocator_storage_.init_current(); }

ComResult ComponentHost::query_interface(const InterfaceId& id, void** out) {
  return answer_two_ids(this, id, IID_COMPONENT_HOST, out);
}

// Accepts one provider per kind: a second of kind 1 is refused, as is any kind of 3 or above. The
// list is walked and changed without locking here, so the caller must hold load_lock.
ComResult ComponentHost::register_provider(ComObject* provider, uintptr_t value, void* library,
                                           uint32_t kind) {
  if (kind > 2) return HOST_E_KIND_RANGE;
  for (ComponentRecord* r = components; r != nullptr; r = r->next) {
    if (r->kind == kind) return HOST_E_ALREADY_REGISTERED;
  }
  auto* record = static_cast<ComponentRecord*>(mem_alloc_zeroed(sizeof(ComponentRecord)));
  record->library = library;
  record->kind = kind;
  record->provider = provider;
  record->provider_value = value;
  record->next = components;
  components = record;
  return COM_OK;
}

ComResult ComponentHost::register_component(ComObject* component, uint32_t value) {
  if (component == nullptr) return COM_E_FAIL;
  // The slot stays taken until destroy frees the record.
  if (sql_component != nullptr) return HOST_E_ALREADY_REGISTERED;
  sql_component = static_cast<SqlComponentRecord*>(mem_alloc_zeroed(sizeof(SqlComponentRecord)));
  sql_component->component = component;
  sql_component->registration_value = value;
  return COM_OK;
}

ComResult ComponentHost::query_allocator(const InterfaceId& id, void** out) {
  // Made by the start-up path before any component runs, so no lock is needed.
  if (shared_allocator == nullptr) {
    // A null heap makes this allocator serve each caller from its current task's heap. Since
    // frees_itself stays false, a release to zero leaves the embedded storage alone.
    shared_allocator_storage_.init_current();
    shared_allocator = &shared_allocator_storage_;
  }
  return shared_allocator->query_interface(id, out);
}

uint64_t ComponentHost::now() {
  Timestamp64 t{};
  date_now_timestamp(&t);
  // Widened before the shift so the minutes survive: 2 minutes and 5 microseconds give
  // 0x0000000200000005.
  return uint64_t(t.minutes) << 32 | t.microseconds;
}

int ComponentHost::format_timestamp(uint32_t microseconds, uint32_t date_time, char* buffer) {
  Timestamp64 t{date_time, microseconds};
  DateParts p{};
  date_timestamp_to_parts(t, &p);
  // The text is always 26 characters for a four-digit year, plus the terminator, hence 27. Months
  // count from 0 in DateParts, so 0 prints as 01.
  return std::snprintf(buffer, 27, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned(p.year), unsigned(p.month) + 1,
                       unsigned(p.day), unsigned(p.hour), unsigned(p.minute), unsigned(p.second),
                       unsigned(p.microseconds));
}

void ComponentHost::report_assertion(const char* source, int line, const char* text) {
  char line_text[16];
  std::snprintf(line_text, sizeof line_text, "%d", line);
  fatal_component_assert(source, line_text, text);
}

ComResult ComponentHost::query_value_service(const InterfaceId& id, void** out) {
  if (value_service == nullptr) {
    *out = nullptr;
    return COM_E_FAIL;
  }
  return value_service->query_interface(id, out);
}

void ComponentHost::destroy() {
  prov_unload_all(this);
  if (sql_component != nullptr) {
    mem_free(sql_component);
    sql_component = nullptr;
  }
  // Cleared last so that the destructor, which tests this word, does not unload everything a
  // second time.
  alive_word = 0;
}

ComponentHost::~ComponentHost() {
  if (alive_word != 0) destroy();
}
