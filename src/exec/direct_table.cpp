// The direct-path entries and their service until the statement-level table cursor exists.
#include "exec/direct_table.h"

#include "exec/statement_context.h"
#include "runtime/service_unavailable.h"

std::atomic<int32_t> g_direct_table_path{1};

int DirectTableServices::query_eligible(StatementContext*, void*) { return 0; }
int DirectTableServices::insert_eligible(StatementContext*, void*) { return 0; }
int DirectTableServices::delete_eligible(StatementContext*, void*) { return 0; }
int DirectTableServices::update_eligible(StatementContext*, void*) { return 0; }
int DirectTableServices::query_build(StatementContext*, void*) {
  service_unavailable("direct_query_build");
  return 0;
}
int DirectTableServices::insert_build(StatementContext*, void*) {
  service_unavailable("direct_insert_build");
  return 0;
}
int DirectTableServices::delete_build(StatementContext*, void*) {
  service_unavailable("direct_delete_build");
  return 0;
}
int DirectTableServices::update_build(StatementContext*, void*) {
  service_unavailable("direct_update_build");
  return 0;
}
bool DirectTableServices::keysrc_open_index(KeySource*, IndexDef*) {
  service_unavailable("keysrc_open_index");
  return false;
}
bool DirectTableServices::keysrc_open_column(KeySource*, ColumnDef*) {
  service_unavailable("keysrc_open_column");
  return false;
}
NodeVector* DirectTableServices::keysrc_fetch(KeySource*) {
  service_unavailable("keysrc_fetch");
  return nullptr;
}
void DirectTableServices::keysrc_close(KeySource*) {}
void DirectTableServices::switch_cursor_mode(StatementContext*) { service_unavailable("plan cursor mode"); }

namespace {
DirectTableServices g_base;
std::atomic<DirectTableServices*> g_direct_table_services{&g_base};
bool on() { return g_direct_table_path.load(std::memory_order_relaxed) != 0; }
}  // namespace

void direct_set_services(DirectTableServices* s) { g_direct_table_services.store(s != nullptr ? s : &g_base, std::memory_order_release); }
DirectTableServices* direct_services() { return g_direct_table_services.load(std::memory_order_acquire); }

int direct_query_eligible(StatementContext* s, void* q) { return on() ? direct_services()->query_eligible(s, q) : 0; }
int direct_query_build(StatementContext* s, void* q) { return direct_services()->query_build(s, q); }
int direct_insert_eligible(StatementContext* s, void* q) { return on() ? direct_services()->insert_eligible(s, q) : 0; }
int direct_insert_build(StatementContext* s, void* q) { return direct_services()->insert_build(s, q); }
int direct_delete_eligible(StatementContext* s, void* q) { return on() ? direct_services()->delete_eligible(s, q) : 0; }
int direct_delete_build(StatementContext* s, void* q) { return direct_services()->delete_build(s, q); }
int direct_update_eligible(StatementContext* s, void* q) { return on() ? direct_services()->update_eligible(s, q) : 0; }
int direct_update_build(StatementContext* s, void* q) { return direct_services()->update_build(s, q); }
bool keysrc_open_index(KeySource* k, IndexDef* i) { return direct_services()->keysrc_open_index(k, i); }
bool keysrc_open_column(KeySource* k, ColumnDef* c) { return direct_services()->keysrc_open_column(k, c); }
NodeVector* keysrc_fetch(KeySource* k) { return direct_services()->keysrc_fetch(k); }
void keysrc_close(KeySource* k) { direct_services()->keysrc_close(k); }

int sctx_accepts_cursor_flags(StatementContext* statement, uint32_t flags, int32_t number) {
  if ((flags & 0xC80) != 0) return 0;
  const uint32_t pair = flags & (0x2000 | 0x200);
  if (pair == 0x2000 || pair == (0x2000 | 0x200)) return 0;
  if (number != -1 && number != statement->cursor_number) return 0;
  if ((flags & 0x100) != 0) direct_services()->switch_cursor_mode(statement);
  return 1;
}
