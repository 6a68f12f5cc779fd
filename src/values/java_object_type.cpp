// The Java object type: see java_object_type.h.
#include "values/java_object_type.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "runtime/strings_paths.h"
#include "values/conversion.h"
#include "values/operator_environment.h"
#include "values/value_buffer.h"
#include "values/value_stream.h"

namespace {

const TypeDescriptor* serialized_type() { return type_descriptor_for(TYPE_LONG_BINARY_ALT); }

// Ends in a fatal error and never returns, which is why the value-returning operations that
// consist of this call have no return statement.
[[noreturn]] void unsupported(const TypeDescriptor* d, const char* operation) {
  char detail[96];
  std::snprintf(detail, sizeof detail, "type %d has no operation %s", int(d->type_code()),
                operation);
  fatal_internal_error(JAVA_CHECK_UNSUPPORTED, detail);
}

// A NULL counts as evaluated. Only the node's flags change; a record and its object may stay
// behind the flag until they are released or replaced.
void java_mark_null(ExprNode* node) { node->flags |= EXPR_NULL | EXPR_EVALUATED; }
void java_mark_value(ExprNode* node) { node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED; }

// Needs an entered VM, as both pointers of the entry are passed on.
const JavaClassNode* class_node_of(const ExprNode* node, JavaEntry* e) {
  return jvm_class_of_type(e->env, e->jni, node->type.user_type_id);
}

// After reading the serialized form: it rules, the object is stale, and the node's NULL
// flag follows the serialized node's.
void serialized_read(ExprNode* node, JavaValueRecord* r) {
  r->flags = JAVA_VALUE_STALE | JAVA_VALUE_SERIALIZED;
  if ((r->serialized->flags & EXPR_NULL) != 0) java_mark_null(node);
  else java_mark_value(node);
}

// Makes the serialized form current before the serialized node is stored or streamed.
// A value that was read and not changed since needs no VM.
JavaValueRecord* serialized_current(const JavaObjectType* t, ExprNode* node) {
  JavaValueRecord* r = java_value_ensure_record(node);
  if (r == nullptr) return nullptr;
  // Passing the record's own node lets java_convert set JAVA_VALUE_SERIALIZED. A stored_size
  // followed by write_row on an unchanged, non-NULL value therefore serializes once.
  if ((r->flags & JAVA_VALUE_SERIALIZED) == 0) t->java_convert(node, r->serialized, JAVA_SERIALIZE_ROW);
  return r;
}

// Declared ahead because drop_object needs the cleanup form, which java_enter_vm does not offer.
bool enter_vm(JavaEntry* entry, bool for_cleanup);

void drop_object(JavaValueRecord* r) {
  if (r->object == nullptr) return;
  JavaEntry e;
  // A live object exists only where the VM was entered before; leaving it behind would
  // leak the global reference, so the VM is entered again to delete it.
  if (enter_vm(&e, true)) {
    jvm_delete_global_ref(e.jni, r->object);
    java_leave_vm(&e);
  }
  // Cleared even when the VM could not be entered, so the pointer is not used again. The record's
  // flags are untouched: a caller that keeps the record must bring them in line with its new
  // content.
  r->object = nullptr;
}

int order_of(int java_order) {
  // Only the sign of the Java result counts: -7 becomes TYPE_CMP_LESS, 0 TYPE_CMP_EQUAL and 12
  // TYPE_CMP_GREATER.
  return java_order < 0 ? TYPE_CMP_LESS : (java_order == 0 ? TYPE_CMP_EQUAL : TYPE_CMP_GREATER);
}

// The record behind a value slot of this type.
JavaValueRecord* slot_record(const ValueSlot* slot) {
  return static_cast<JavaValueRecord*>(slot->ptr);
}

// Makes the object of a record's node current; the record's node is not at hand in the
// comparison operations, so a temporary holder stands for it.
bool ensure_record_object(JavaValueRecord* r, JavaEntry* e) {
  if (r == nullptr) return false;
  // The usual case on repeated comparisons: a live, current object needs no rebuilding.
  if ((r->flags & JAVA_VALUE_STALE) == 0 && r->object != nullptr) return true;
  ExprNode holder{};
  holder.type.descriptor = type_descriptor_for(TYPE_JAVA_OBJECT);
  holder.type.user_type_id = r->class_id;
  holder.value.ptr = r;
  // EXPR_OWNS_VALUE is essential: without it java_value_ensure_record would give the holder a new
  // record, and the rebuilt object would not land in r. The holder is never released, so r
  // outlives it.
  holder.flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
  return java_value_ensure_object(&holder, e->env, e->jni);
}

bool class_entry_ready(JavaValueRecord* r, JavaEntry* e) {
  // The class entry is cached in the record, so after one successful lookup later comparisons go
  // straight to its methods.
  if (r->class_entry.vm_class != nullptr) return true;
  return jvm_lookup_class_entry(e->env, e->jni, &r->class_entry, r->class_id) != 0;
}

}  // namespace

// ---- VM entry -----------------------------------------------------------------------------

namespace {

// Entering for cleanup goes ahead even while an error is pending, so that a global
// reference is never left behind.
bool enter_vm(JavaEntry* entry, bool for_cleanup) {
  *entry = JavaEntry{};
  // The entry has been cleared by now, so after any failed return its jni is null and
  // java_leave_vm does nothing with it. No new error is raised here, as one is already pending.
  if (!for_cleanup && err_pending()) return false;
  Connection* connection = op_current_connection();
  Database* db = db_current();
  if (db == nullptr || !jvm_ensure_for_database(db)) {
    err_raise(ERR_JAVA_VM_UNAVAILABLE);
    return false;
  }
  JavaHolder* holder = jvm_connection_holder(connection);
  entry->env = jvm_holder_get_env(holder, db, 1);
  // A missing environment leaves jni null, so both kinds of failure end in the single test below.
  if (entry->env != nullptr) entry->jni = jvm_enter(entry->env, connection, 1);
  if (entry->jni == nullptr) {
    err_raise(ERR_JAVA_VM_UNAVAILABLE);
    return false;
  }
  entry->loader = jvm_holder_get_loader(holder, entry->env, entry->jni);
  return true;
}

}  // namespace

bool java_enter_vm(JavaEntry* entry) { return enter_vm(entry, false); }

void java_leave_vm(JavaEntry* entry) {
  // A null jni marks an entry that never succeeded or was already left. Clearing the entry
  // afterwards makes a second leave harmless.
  if (entry->jni != nullptr) jvm_leave(entry->env, entry->jni);
  *entry = JavaEntry{};
}

// ---- Records ------------------------------------------------------------------------------

JavaValueRecord* java_value_ensure_record(ExprNode* node) {
  JavaValueRecord* r = java_value_record(node);
  // A record the node does not own is never modified: the node gets a fresh one of its own, and
  // the old one is not freed here.
  if (r == nullptr || (node->flags & EXPR_OWNS_VALUE) == 0) {
    void* block = heap_alloc(nullptr, HEAP_TAG_JAVA_VALUE, sizeof(JavaValueRecord));
    if (block == nullptr) return nullptr;
    r = new (block) JavaValueRecord{};
    r->class_id = node->type.user_type_id;
    // STALE without SERIALIZED means that neither form holds a value yet.
    r->flags = JAVA_VALUE_STALE;
    node->value.ptr = r;
    node->flags |= EXPR_OWNS_VALUE;
  }
  // Tested apart from the allocation above, so a record left without its serialized node by an
  // earlier failure gets one on the next call. Until then the node already owns the record, and
  // release_value copes with the missing part.
  if (r->serialized == nullptr) {
    r->serialized = expr_new_null_detached(nullptr, TYPE_LONG_BINARY_ALT);
    if (r->serialized == nullptr) return nullptr;
    r->serialized->flags |= EXPR_NULL;
  }
  return r;
}

// Makes the node hold its own global reference to the object. The caller keeps the reference it
// passed in and must delete it if it is a local one.
bool java_value_set_reference(ExprNode* node, JniEnv* jni, JavaRef object) {
  JavaValueRecord* r = java_value_ensure_record(node);
  if (r == nullptr) return false;
  if (r->object != nullptr) jvm_delete_global_ref(jni, r->object);
  // Cleared before the new reference is requested, so that a failure does not leave the deleted
  // one in the record.
  r->object = nullptr;
  JavaRef global = jvm_new_global_ref(jni, object);
  if (global == nullptr) {
    err_raise(ERR_JAVA_REFERENCE);
    java_mark_null(node);
    return false;
  }
  r->object = global;
  r->flags = 0;  // the object is current, the serialized form is not
  java_mark_value(node);
  return true;
}

// Rebuilds the object from serialized bytes and stores it in the node. True means no failure, not
// that an object exists: a NULL input makes the node NULL and also returns true, so callers that
// need an object must check for it.
bool java_value_deserialize(ExprNode* node, ExprNode* serialized, JavaEnvironment* env,
                            JniEnv* jni) {
  auto* buffer = static_cast<ValueBufferCore*>(serialized->value.ptr);
  if ((serialized->flags & EXPR_NULL) != 0 || buffer == nullptr) {
    java_mark_null(node);
    return true;
  }
  // The stream is built in place on the stack, which avoids a heap allocation but requires the
  // explicit destructor call below. Both close and destructor come before the result test, so the
  // failure path runs them too.
  alignas(ValueInputStream) unsigned char storage[sizeof(ValueInputStream)];
  Connection* connection = op_current_connection();
  ValueInputStream* stream = vbuf_read_stream_init(storage, buffer, connection);
  JavaRef local = jvm_read_object(env, jni, connection, stream);
  stream->close();
  stream->~ValueInputStream();
  if (local == nullptr) {
    err_raise(ERR_JAVA_OBJECT_REBUILD);
    return false;
  }
  bool ok = java_value_set_reference(node, jni, local);
  // The record has its own global reference by now, or has failed to get one; the local reference
  // is finished with in both cases.
  jvm_delete_local_ref(jni, local);
  return ok;
}

// Rebuilds the object only when it is stale. The answer is whether an object exists, so a NULL
// value gives false without an error being raised.
bool java_value_ensure_object(ExprNode* node, JavaEnvironment* env, JniEnv* jni) {
  JavaValueRecord* r = java_value_record(node);
  if (r == nullptr) return false;
  if ((r->flags & JAVA_VALUE_STALE) == 0) return r->object != nullptr;
  // Saved beforehand because java_value_set_reference, reached through the deserialization, resets
  // all the flags to 0.
  const bool had_serialized = (r->flags & JAVA_VALUE_SERIALIZED) != 0;
  if (r->serialized == nullptr || !java_value_deserialize(node, r->serialized, env, jni))
    return false;
  // Rebuilt from the serialized form, which therefore stays current.
  if (had_serialized) r->flags |= JAVA_VALUE_SERIALIZED;
  // Matters for a serialized NULL, where no reference was set and the flag would otherwise remain.
  // The next call then answers false at once instead of trying again.
  r->flags &= uint8_t(~JAVA_VALUE_STALE);
  return r->object != nullptr;
}

// ---- Parameters and stored forms -----------------------------------------------------------

void JavaObjectType::init_params(TypeRef* type) const { type->param = JAVA_TYPE_PARAM; }

// Both arguments are ignored: the parameter is the same for every Java value.
void JavaObjectType::set_params(ExprNode* node, int, int) const {
  node->type.param = JAVA_TYPE_PARAM;
}

// Takes only the bytes from the row. No object is built until a comparison or get_host asks for
// one, so scanning rows does not deserialize them.
uint32_t JavaObjectType::read_row(ExprNode* node, RowFrame* frame) const {
  JavaValueRecord* r = java_value_ensure_record(node);
  // Even without a record the stored value must be stepped over, or the next column would be read
  // from the wrong place.
  if (r == nullptr) return serialized_type()->skip_row(frame, JAVA_TYPE_PARAM);
  // The old object goes first, since serialized_read declares the bytes to be the value.
  drop_object(r);
  uint32_t used = serialized_type()->read_row(r->serialized, frame);
  serialized_read(node, r);
  return used;
}

uint32_t JavaObjectType::write_row(ExprNode* node, RowFrame* frame) const {
  JavaValueRecord* r = serialized_current(this, node);
  if (r == nullptr) return 0;
  return serialized_type()->write_row(r->serialized, frame);
}

// The parameter passed in is ignored in favour of the fixed one that all serialized Java values
// use.
uint32_t JavaObjectType::skip_row(RowFrame* frame, uint16_t) const {
  return serialized_type()->skip_row(frame, JAVA_TYPE_PARAM);
}

// Knowing the size requires the bytes, so this may enter the VM and serialize the object; the
// result stays in the record for the write that follows.
uint32_t JavaObjectType::stored_size(ExprNode* node) const {
  JavaValueRecord* r = serialized_current(this, node);
  return r == nullptr ? 0 : serialized_type()->stored_size(r->serialized);
}

int JavaObjectType::read_stream(ExprNode* node, ByteStream* stream) const {
  JavaValueRecord* r = java_value_ensure_record(node);
  if (r == nullptr) return 0;
  drop_object(r);
  int ok = serialized_type()->read_stream(r->serialized, stream);
  serialized_read(node, r);
  return ok;
}

int JavaObjectType::write_stream(ExprNode* node, ByteStream* stream) const {
  JavaValueRecord* r = serialized_current(this, node);
  return r == nullptr ? 0 : serialized_type()->write_stream(r->serialized, stream);
}

// Like stored_size, this may have to serialize the object first.
uint32_t JavaObjectType::stream_size(ExprNode* node) const {
  JavaValueRecord* r = serialized_current(this, node);
  return r == nullptr ? 0 : serialized_type()->stream_size(r->serialized);
}

void JavaObjectType::set_int(ExprNode*, int32_t) const { unsupported(this, "set_int"); }

// ---- Objects in and out --------------------------------------------------------------------

void JavaObjectType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  JavaRef object = nullptr;
  // The bytes are a reference itself, not the content of an object. Copying them avoids any demand
  // on their alignment, and input too short for a reference counts as NULL.
  if (bytes != nullptr && length >= sizeof(JavaRef)) std::memcpy(&object, bytes, sizeof object);
  if (object == nullptr) {
    JavaValueRecord* r = java_value_record(node);
    // An object in a record owned elsewhere is left alone; this node merely becomes NULL.
    if (r != nullptr && (node->flags & EXPR_OWNS_VALUE) != 0) drop_object(r);
    java_mark_null(node);
    return;
  }
  JavaEntry e;
  if (!java_enter_vm(&e)) {
    java_mark_null(node);
    return;
  }
  JavaValueRecord* r = java_value_ensure_record(node);
  if (r != nullptr && r->object != nullptr) {
    // Deleted directly rather than through drop_object, which would enter the VM a second time.
    // The old object is gone even if the new one is then refused.
    jvm_delete_global_ref(e.jni, r->object);
    r->object = nullptr;
  }
  if (r == nullptr || !jvm_is_instance(e.env, e.jni, object, class_node_of(node, &e)))
    java_mark_null(node);  // an object of another class leaves the node NULL
  else
    java_value_set_reference(node, e.jni, object);
  java_leave_vm(&e);
}

void JavaObjectType::get_bytes(ExprNode*, uint8_t*, uint32_t*) const {
  unsupported(this, "get_bytes");
}

// Returns the number of bytes written, or 0 for NULL, for a buffer that is too small and for a
// value that could not be rebuilt; assign relies on this to detect failure.
int JavaObjectType::get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const {
  if (host_type != TYPE_JAVA_OBJECT) unsupported(this, "get_host");
  if ((node->flags & EXPR_NULL) != 0 || java_value_record(node) == nullptr) return 0;
  if (size < sizeof(JavaRef)) return 0;
  JavaValueRecord* r = java_value_record(node);
  if ((r->flags & JAVA_VALUE_STALE) != 0) {
    JavaEntry e;
    if (!java_enter_vm(&e)) return 0;
    bool ok = java_value_ensure_object(node, e.env, e.jni);
    java_leave_vm(&e);
    if (!ok) return 0;
  }
  // This is the record's own global reference, not a new one, so it is good only as long as the
  // record keeps that object.
  std::memcpy(buffer, &r->object, sizeof(JavaRef));
  return int(sizeof(JavaRef));
}

void JavaObjectType::release_value(ExprNode* node) const {
  JavaValueRecord* r = java_value_record(node);
  // Only the owner frees the record. A node that merely points to one just forgets it through the
  // two assignments at the end.
  if (r != nullptr && (node->flags & EXPR_OWNS_VALUE) != 0) {
    if (r->serialized != nullptr) expr_free(r->serialized);
    drop_object(r);
    // The record was built by placement new in a heap block, so destruction and freeing are
    // separate steps.
    r->~JavaValueRecord();
    heap_free(r);
  }
  node->value.u64 = 0;
  // Clearing EXPR_OWNS_VALUE along with the pointer keeps a second release from touching the freed
  // record.
  node->flags = (node->flags | EXPR_NULL) & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE);
}

void JavaObjectType::reset_value(ExprNode* node, int) const { release_value(node); }

// ---- Comparison -------------------------------------------------------------------------

int JavaObjectType::equal(const ValueSlot* a, const ValueSlot* b) const {
  JavaValueRecord* ra = slot_record(a);
  JavaValueRecord* rb = slot_record(b);
  // Zero stands for unequal and also for a missing record or a failed VM call; only the error
  // state can tell these apart.
  if (ra == nullptr || rb == nullptr) return 0;
  JavaEntry e;
  if (!java_enter_vm(&e)) return 0;
  int result = 0;
  // The order matters: both objects are made current before any method lookup, and a failure at
  // any point leaves the result at 0. Only the left value's class supplies the method.
  if (ensure_record_object(ra, &e) && ensure_record_object(rb, &e) && class_entry_ready(ra, &e)) {
    if (ra->class_entry.equals_method != nullptr) {
      int eq = 0;
      if (jvm_call_equals(e.jni, &ra->class_entry, ra->object, rb->object, &eq)) result = eq != 0;
    } else {
      // Without an equality method of its own, a value equals only the same object.
      result = jvm_same_object(e.jni, ra->object, rb->object);
    }
  }
  java_leave_vm(&e);
  return result;
}

int JavaObjectType::identical(const ValueSlot* a, const ValueSlot* b) const { return equal(a, b); }

int JavaObjectType::compare(const ValueSlot* a, const ValueSlot* b) const {
  JavaValueRecord* ra = slot_record(a);
  JavaValueRecord* rb = slot_record(b);
  // TYPE_CMP_GREATER doubles as the answer when no comparison could be made, so it proves an order
  // only if no error is pending.
  if (ra == nullptr || rb == nullptr) return TYPE_CMP_GREATER;
  JavaEntry e;
  if (!java_enter_vm(&e)) return TYPE_CMP_GREATER;
  int result = TYPE_CMP_GREATER;
  if (ensure_record_object(ra, &e) && ensure_record_object(rb, &e) && class_entry_ready(ra, &e)) {
    if (ra->class_entry.compare_method == nullptr) {
      // A class without a comparison method has no order, unlike equality, which can fall back on
      // object identity.
      err_raise(ERR_JAVA_NO_ORDERING);
    } else {
      int order = 0;
      if (jvm_call_compare(e.jni, &ra->class_entry, ra->object, rb->object, &order))
        result = order_of(order);
    }
  }
  java_leave_vm(&e);
  return result;
}

int JavaObjectType::compare_exact(const ValueSlot* a, const ValueSlot* b) const {
  return compare(a, b);
}

// Compares a live value with one still in a row, without creating a lasting value for the row's
// side. Results that could not be determined come out as TYPE_CMP_LESS here, where compare gives
// TYPE_CMP_GREATER.
int JavaObjectType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  JavaValueRecord* ra = slot_record(a);
  if (ra == nullptr) return TYPE_CMP_LESS;
  // The stored object is rebuilt from its serialized bytes into a temporary node.
  ExprNode* stored = expr_new_null_detached(nullptr, TYPE_JAVA_OBJECT);
  if (stored == nullptr) return TYPE_CMP_LESS;
  // Set before java_value_ensure_record, which copies the class id into the new record.
  stored->type.user_type_id = ra->class_id;
  int result = TYPE_CMP_LESS;
  JavaEntry e;
  if (java_enter_vm(&e)) {
    if (ensure_record_object(ra, &e) && class_entry_ready(ra, &e) &&
        ra->class_entry.compare_method != nullptr) {
      JavaValueRecord* rs = java_value_ensure_record(stored);
      if (rs != nullptr) {
        serialized_type()->read_row(rs->serialized, frame);
        // The second test catches a stored NULL, for which deserialization succeeds without
        // producing an object.
        if (!java_value_deserialize(stored, rs->serialized, e.env, e.jni) || rs->object == nullptr) {
          err_raise(ERR_JAVA_OBJECT_REBUILD);
        } else {
          int order = 0;
          if (jvm_call_compare(e.jni, &ra->class_entry, ra->object, rs->object, &order))
            result = order_of(order);
        }
      }
    }
    java_leave_vm(&e);
  }
  // Frees the rebuilt object's global reference too. That happens after java_leave_vm because
  // drop_object enters the VM for itself.
  type_descriptor_for(TYPE_JAVA_OBJECT)->release_value(stored);
  expr_free(stored);
  return result;
}

// ---- Keys and summaries -------------------------------------------------------------------

uint32_t JavaObjectType::key_encode(uint8_t* buffer, uint32_t length, ExprNode*) const {
  // Objects have no byte order: every key is zero bytes, and the index compares values.
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, length);
  // The answer is one more than the bytes filled: a length of 8 clears 8 bytes and returns 9. It
  // is the same with a null buffer.
  return length + 1;
}

uint32_t JavaObjectType::key_prefix(uint8_t*, uint32_t, ExprNode*) const {
  unsupported(this, "key_prefix");
}

uint32_t JavaObjectType::key_prefix_stored(uint8_t*, uint32_t, RowFrame*) const {
  unsupported(this, "key_prefix_stored");
}

uint32_t JavaObjectType::digest(ExprNode*) const { unsupported(this, "digest"); }
uint32_t JavaObjectType::hash(ExprNode*) const { unsupported(this, "hash"); }
double JavaObjectType::as_double(ExprNode*) const { unsupported(this, "as_double"); }
double JavaObjectType::granularity(int) const { unsupported(this, "granularity"); }

// ---- Conversion ---------------------------------------------------------------------------

void JavaObjectType::assign(ExprNode* node, ExprNode* source) const {
  if (source == nullptr || (source->flags & EXPR_NULL) != 0) {
    release_value(node);
    // Needed after release_value, which clears EXPR_EVALUATED; this sets it again so that the NULL
    // counts as a result.
    java_mark_null(node);
    return;
  }
  if (source->type.descriptor == nullptr ||
      source->type.descriptor->base_code() != TYPE_JAVA_OBJECT) {
    // Only a Java value's record may be read as one: anything else is refused.
    release_value(node);
    type_raise_cannot_convert_node(node, source);
    return;
  }
  JavaValueRecord* rs = java_value_record(source);
  // Both flags are required. STALE alone describes an empty record, and without STALE there is a
  // current object that can be shared by reference.
  if (rs != nullptr && (rs->flags & JAVA_VALUE_STALE) != 0 &&
      (rs->flags & JAVA_VALUE_SERIALIZED) != 0 && rs->serialized != nullptr) {
    // A value never rebuilt since it was read: its serialized bytes are the value, so
    // they are copied without a trip through the VM.
    JavaValueRecord* r = java_value_ensure_record(node);
    if (r == nullptr) return java_mark_null(node);
    drop_object(r);
    serialized_type()->assign(r->serialized, rs->serialized);
    // The target ends up in the same state as the source: bytes current, object to be rebuilt on
    // demand.
    serialized_read(node, r);
    return;
  }
  JavaRef object = nullptr;
  if (source->type.descriptor->get_host(source, &object, sizeof object, TYPE_JAVA_OBJECT) <= 0) {
    java_mark_null(node);
    return;
  }
  // Goes through set_literal for its class check and its new global reference. Both nodes then
  // refer to the same Java object, but each can release its reference independently.
  set_literal(node, reinterpret_cast<const uint8_t*>(&object), sizeof object);
}

void JavaObjectType::convert(ExprNode* node, ExprNode* operand) const {
  if (operand == nullptr || (operand->flags & EXPR_NULL) != 0) {
    release_value(node);
    java_mark_null(node);
    return;
  }
  // Equal type ids need no question to the VM.
  if (operand->type.user_type_id == node->type.user_type_id) return assign(node, operand);
  JavaEntry e;
  if (!java_enter_vm(&e)) {
    java_mark_null(node);
    return;
  }
  int assignable = jvm_class_assignable(e.env, e.jni, class_node_of(operand, &e), class_node_of(node, &e));
  // Left before assign runs, since assign enters the VM itself where it has to.
  java_leave_vm(&e);
  // Only an answer of exactly 1 permits the assignment; any other result is refused as not
  // convertible.
  if (assignable == 1) return assign(node, operand);
  type_raise_cannot_convert_node(node, operand);
}

// Serializes the node's object into target in the form chosen by kind. The target may be the
// record's own serialized node, which then serves as a cache, or a temporary of the caller.
int JavaObjectType::java_convert(ExprNode* node, ExprNode* target, int kind) const {
  JavaValueRecord* r = java_value_record(node);
  // The shortcut holds only for the record's own node in row form; any other target or kind is
  // written afresh.
  if (kind == JAVA_SERIALIZE_ROW && r != nullptr && target == r->serialized &&
      (r->flags & JAVA_VALUE_SERIALIZED) != 0)
    return 1;  // already current
  // NULL converts to NULL without entering the VM and counts as success.
  if ((node->flags & EXPR_NULL) != 0 || r == nullptr) {
    serialized_type()->release_value(target);
    target->flags |= EXPR_NULL | EXPR_EVALUATED;
    return 1;
  }
  bool ok = false;
  JavaEntry e;
  if (java_enter_vm(&e)) {
    // The object may itself have to be rebuilt from the row bytes first. jvm_write_object reports
    // success as 0, hence the comparison.
    ok = java_value_ensure_object(node, e.env, e.jni) &&
         jvm_write_object(e.env, e.jni, op_current_connection(), kind, r->object, target) == 0;
    java_leave_vm(&e);
  }
  if (!ok) {
    char text[JAVA_ERROR_TEXT_MAX + 1];
    val_format_text(node, text, sizeof text);
    err_raise1(ERR_JAVA_OBJECT_SERIALISE, text);
    return 0;
  }
  // Writing to a temporary leaves the flag alone, because the record's own bytes did not change.
  if (target == r->serialized) r->flags |= JAVA_VALUE_SERIALIZED;
  return 1;
}

int JavaObjectType::java_from_serialized(ExprNode* source, ExprNode* target) const {
  JavaEntry e;
  if (java_enter_vm(&e)) {
    java_value_deserialize(target, source, e.env, e.jni);
    java_leave_vm(&e);
  }
  // The error state alone is enough to detect a failed entry: java_enter_vm returns false only
  // with an error pending or just raised. An error left from before the call gives 0 as well.
  return err_pending() ? 0 : 1;
}

// Rebuilds the object from the serialized bytes even if it is current. Afterwards the flags are 0,
// not restored as in java_value_ensure_object, so the next store serializes the object again.
void JavaObjectType::java_refresh(ExprNode* node) const {
  JavaValueRecord* r = java_value_ensure_record(node);
  if (r == nullptr) return;
  JavaEntry e;
  if (!java_enter_vm(&e)) return;
  // The serialized node can be read without a null test, as java_value_ensure_record returns a
  // record only when that node exists.
  if (class_entry_ready(r, &e) && (r->serialized->flags & EXPR_NULL) == 0)
    java_value_deserialize(node, r->serialized, e.env, e.jni);
  java_leave_vm(&e);
}

int JavaObjectType::bind_host(ExprNode* node, void** value_address) const {
  ExprNode* temp = expr_new_null_detached(nullptr, TYPE_LONG_BINARY_ALT);
  if (temp == nullptr) return 0;
  int ok = serialized_type()->bind_host(temp, value_address);
  // The host supplies serialized bytes, which the binary type collects in the temporary before the
  // object is built from them.
  if (ok) ok = java_from_serialized(temp, node);
  serialized_type()->release_value(temp);
  expr_free(temp);
  if (!ok) java_mark_null(node);
  return ok;
}

int JavaObjectType::send_value(Connection* connection, ExprNode* node, uint32_t count,
                               int) const {
  ExprNode* temp = expr_new_null_detached(nullptr, TYPE_LONG_BINARY_ALT);
  if (temp == nullptr) return 0;
  // Built-in option 84 = 1: the Java side serializes the object in its own way; either
  // way the client receives serialized bytes as host type 26.
  int kind = op_option_word(JAVA_OPTION_SEND_SERIALIZED) == 1 ? JAVA_SERIALIZE_VALUE
                                                                           : JAVA_SERIALIZE_CLIENT;
  // Written to a temporary rather than to the record's serialized node, which must keep the row
  // form for storing.
  int ok = java_convert(node, temp, kind);
  if (ok) ok = serialized_type()->send_value(connection, temp, count, TYPE_LONG_BINARY_ALT);
  serialized_type()->release_value(temp);
  expr_free(temp);
  return ok;
}

// Builds the JNI form of the class name: a.b.C becomes La/b/C; which is 7 characters, so a buffer
// of 8 is just enough. Returns null, never a shortened signature, when the type names no class or
// the buffer is too small.
char* JavaObjectType::jni_signature(const TypeRef* type, char* buffer, size_t size) const {
  // A Java class type's descriptor is its UserType, whose name is the class name; the
  // bare descriptor names no class.
  const TypeDescriptor* d = type == nullptr ? nullptr : type->descriptor;
  if (d == nullptr || d == this || d->user_type_id() == 0) return nullptr;
  const char* name = d->name_text();
  if (name == nullptr || buffer == nullptr) return nullptr;
  size_t o = 0;
  auto put = [&](char c) {
    // Always keeps one byte free, so the terminator written at the end fits without another test.
    if (o + 1 >= size) return false;
    buffer[o++] = c;
    return true;
  };
  if (!put('L')) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
  while (*p != '\0') {
    // A multibyte character is copied whole, so its trail byte is never taken for a dot.
    size_t n = size_t(mbcs_char_length(*p));
    // A reported length of 0 would stop the loop from advancing, so it counts as one byte.
    if (n == 0) n = 1;
    // Also stops at the terminator, in case the name ends in the middle of a multibyte character.
    // Only single-byte dots are turned into slashes.
    for (size_t i = 0; i < n && p[i] != '\0'; ++i)
      if (!put(n == 1 && p[i] == '.' ? '/' : char(p[i]))) return nullptr;
    while (n-- > 0 && *p != '\0') ++p;
  }
  if (!put(';')) return nullptr;
  buffer[o] = '\0';
  return buffer;
}
