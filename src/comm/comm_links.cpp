// The links of the communication manager: the link-type table, the factory, the start of
// shared memory, of the links option text and of the default list, and the link set.
#include <strings.h>

#include <cstring>

#include "comm/comm_codes.h"
#include "comm/comm_manager.h"
#include "comm/packet_pool.h"
#include "runtime/kvlist.h"
#include "runtime/message_format.h"
#include "runtime/os_family.h"

// Starts the manager's transports and keeps the running ones in a list guarded by core.links.lock.
// Shared memory, the links text and the default list all go through comm_link_factory; fold_result
// turns its answers into a count of started links and a set of failure bits, from which
// comm_link_failure_text picks one message. Constructors must be registered before a start, or the
// type answers as unavailable. Where both locks are needed, comm_link_start_lock is taken first
// and the list lock inside it. The remaining functions walk the list to accept connections, stop
// links, trim memory and finally delete the links.
CommLock comm_link_start_lock;

const LinkTypeRow g_link_type_table[] = {
    {"SharedMemory", "shmem", LINK_TYPE_SHARED_MEMORY},
    {"NamedPipes", "pipes", LINK_TYPE_NAMED_PIPES},
    {"SPX", "IPX", LINK_TYPE_SPX},
    {"TCPIP", "TCP", LINK_TYPE_TCPIP},
    {nullptr, nullptr, 0},
};

namespace {

constexpr int kLinkTypeSlots = 16;
// Indexed by link type. Static storage starts the slots as null, which the factory reads as a
// transport it cannot offer.
std::atomic<CommLinkConstructor> g_link_constructors[kLinkTypeSlots];

// Failure bits folded from link-start results.
enum : uint32_t {
  // Separate bits let the failures of several links be gathered in one word before a message is
  // chosen.
  START_BIT_UNAVAILABLE = 0x01,
  START_BIT_SETUP_FAILED = 0x20,
  START_BIT_OPTIONS_REFUSED = 0x40,
  START_BIT_FAILED = 0x80,
};

// Adds to both outputs and never resets them, so the caller must set them to zero first.
void fold_result(int32_t result, uint32_t* started, uint32_t* bits) {
  switch (result) {
    case LINK_START_STARTED: ++*started; break;
    case LINK_START_FAILED: *bits |= START_BIT_FAILED; break;
    case LINK_START_UNAVAILABLE: *bits |= START_BIT_UNAVAILABLE; break;
    case LINK_START_SETUP_FAILED: *bits |= START_BIT_SETUP_FAILED; break;
    case LINK_START_OPTIONS_REFUSED: *bits |= START_BIT_OPTIONS_REFUSED; break;
    // An unlisted result counts neither as a start nor as a failure.
    default: break;
  }
}

// Gives the messages a text argument even for a type without a name, where comm_link_type_name
// returns null.
const char* name_or_empty(int32_t type) {
  const char* name = comm_link_type_name(type);
  return name != nullptr ? name : "";
}

bool external_only() { return g_comm_encryption_kinds == COMM_ENCRYPTION_EXTERNAL_ONLY; }

bool settings_copy(CommManager* manager, ProtocolSettings* out) {
  // The copy is made whole under the lock, so callers work on a snapshot. On false *out is left
  // untouched, which is why callers test the result before they read a field.
  CommLockGuard guard(&manager->core.lock);
  if ((manager->core.flags.load(std::memory_order_acquire) & CORE_SETTINGS_PRESENT) == 0) return false;
  *out = manager->core.settings;
  return true;
}

void add_started(CommManager* manager, uint32_t count) {
  manager->links_started = static_cast<uint16_t>(manager->links_started + count);
}

}  // namespace

const char* comm_link_type_name(int32_t type) {
  if (type == LINK_TYPE_NAMED_PIPES && os_is_win9x()) return nullptr;
  for (const LinkTypeRow* row = g_link_type_table; row->name != nullptr; ++row) {
    if (row->type == type) return row->name;
  }
  return nullptr;
}

int32_t comm_link_type_of_keyword(const char* keyword) {
  if (keyword == nullptr) return LINK_TYPE_REFUSED;
  if (strcasecmp(keyword, LINK_KEYWORD_DEFAULT_LINKS) == 0) return LINK_TYPE_DEFAULT_LINKS;
  if (strcasecmp(keyword, LINK_KEYWORD_NO_FURTHER) == 0) return LINK_TYPE_NO_FURTHER;
  for (const LinkTypeRow* row = g_link_type_table; row->name != nullptr; ++row) {
    // Skipping the row makes the keyword end as refused on this family, in step with
    // comm_link_type_name.
    if (row->type == LINK_TYPE_NAMED_PIPES && os_is_win9x()) continue;
    // Either name of a row will do: "tcp" and "TCPIP" both give LINK_TYPE_TCPIP.
    if (strcasecmp(keyword, row->name) == 0 || strcasecmp(keyword, row->alternative) == 0) return row->type;
  }
  return LINK_TYPE_REFUSED;
}

void comm_set_link_constructor(int32_t link_type, CommLinkConstructor constructor) {
  // A number outside 0 to 15 is dropped without notice. Storing null makes a type unavailable
  // again.
  if (link_type >= 0 && link_type < kLinkTypeSlots) g_link_constructors[link_type].store(constructor);
}

void comm_link_failure_text(uint32_t bits, char* message, int32_t link_type) {
  // Only one message is written, so the order of the tests is a ranking: bits 0x81 (unavailable
  // and failed) give the "unavailable" text. The buffer must hold COMM_LINE_SIZE bytes, and
  // link_type matters only for the text about refused options.
  if ((bits & START_BIT_UNAVAILABLE) != 0) {
    msg_format(MSG_COMM_LINK_UNAVAILABLE, message, COMM_LINE_SIZE);
  } else if ((bits & START_BIT_SETUP_FAILED) != 0) {
    msg_format(MSG_COMM_LINK_SETUP_FAILED, message, COMM_LINE_SIZE);
  } else if ((bits & START_BIT_OPTIONS_REFUSED) != 0) {
    msg_format(MSG_COMM_LINK_OPTIONS_BAD, message, COMM_LINE_SIZE, name_or_empty(link_type));
  } else if ((bits & START_BIT_FAILED) != 0) {
    msg_format(MSG_COMM_LINKS_TEXT_BAD, message, COMM_LINE_SIZE);
  } else {
    msg_format(MSG_COMM_LINK_START_FAILED, message, COMM_LINE_SIZE);
  }
}

int32_t comm_link_factory(CommManager* manager, int32_t link_type, const char* server_name,
                          const char* options_text, CommOwnerWord owner) {
  ProtocolSettings settings;
  // Settings are copied up front so that the core lock is not held while a transport is built and
  // started. Without stored settings the defaults stand in.
  if (!settings_copy(manager, &settings)) {
    comm_protocol_settings_defaults(&settings);
    settings.idle_timeout = 0;
  }
  const bool diagnostics = comm_diagnostics_on(owner);
  // A repeated start is a success, not an error. Since fold_result would count it as a new link,
  // callers that need an exact count test comm_link_running themselves beforehand.
  if (comm_link_running(&manager->core, link_type)) {
    if (diagnostics) comm_write_msg(owner, MSG_COMM_LINK_ALREADY_RUNNING, name_or_empty(link_type));
    return LINK_START_STARTED;
  }
  comm_write_msg(owner, MSG_COMM_LINK_STARTING, name_or_empty(link_type));
  CommLinkConstructor constructor = nullptr;
  switch (link_type) {
    case LINK_TYPE_NAMED_PIPES:
      if (os_is_win9x()) return LINK_START_UNAVAILABLE;
      [[fallthrough]];
    case LINK_TYPE_SHARED_MEMORY:
    case LINK_TYPE_SPX:
    case LINK_TYPE_TCPIP:
      // The types that reach this line are 2, 4, 5 and 6, all below kLinkTypeSlots, so the index
      // needs no check.
      constructor = g_link_constructors[link_type].load();
      break;
    case LINK_TYPE_REFUSED:
      if (diagnostics) comm_write_msg(owner, MSG_COMM_LINK_TYPE_UNKNOWN);
      return LINK_START_UNAVAILABLE;
    default:
      return LINK_START_UNAVAILABLE;
  }
  // A transport that is not built in answers as an unavailable link.
  if (constructor == nullptr) return LINK_START_UNAVAILABLE;
  // If the constructor returns null without setting a status, this value matches neither test
  // below and the answer is LINK_START_FAILED.
  uint32_t status = LINK_CONSTRUCT_PENDING;
  CommLink* link = constructor(manager->worker, manager, server_name, options_text, owner, &status);
  if (link == nullptr) {
    comm_write_msg(owner, MSG_COMM_LINK_NOT_STARTED, name_or_empty(link_type));
    if (status == LINK_CONSTRUCT_SETUP_FAILED) return LINK_START_SETUP_FAILED;
    if (status == LINK_CONSTRUCT_OPTIONS_REFUSED) return LINK_START_OPTIONS_REFUSED;
    return LINK_START_FAILED;
  }
  link->set_answer_mode(settings.discovery_mode);
  const int32_t started = link->start(manager->pools->default_pool, owner);
  if (started != LINK_DONE) {
    comm_write_msg(owner, MSG_COMM_LINK_NOT_STARTED, name_or_empty(link_type));
    // The link has not joined the set yet, so it still belongs to this function, which has to stop
    // and delete it here.
    link->stop();
    link->stop_accepting();
    delete link;
    return started == LINK_REFUSED ? LINK_START_SETUP_FAILED : LINK_START_FAILED;
  }
  {
    // The link joins the set only after a successful start, so comm_poll_links never meets one
    // that is half started. From here on the set owns it, and comm_links_destroy deletes it.
    CommLockGuard guard(&manager->core.links.lock);
    list_insert_before(&manager->core.links.links, link);
  }
  comm_write_msg(owner, MSG_COMM_LINK_STARTED, name_or_empty(link_type));
  return LINK_START_STARTED;
}

bool comm_start_shared_memory(CommManager* manager, const char* server_name, uint32_t* started, char* message,
                              CommOwnerWord owner) {
  *started = 0;
  ProtocolSettings settings;
  // Shared memory that is switched off, or left out below for lack of encryption, is a success
  // with *started at 0. Callers that need to know whether a link came up must look at the count.
  if (settings_copy(manager, &settings) && settings.shared_memory_off != 0) return true;
  if (external_only()) {
    comm_write_msg(owner, MSG_COMM_LINK_NOT_ENCRYPTED, name_or_empty(LINK_TYPE_SHARED_MEMORY));
    return true;
  }
  uint32_t bits = 0;
  fold_result(comm_link_factory(manager, LINK_TYPE_SHARED_MEMORY, server_name, nullptr, owner), started, &bits);
  add_started(manager, *started);
  if (bits != 0 && *started == 0) comm_link_failure_text(bits, message, LINK_TYPE_SHARED_MEMORY);
  return bits == 0;
}

bool comm_start_default_links(CommManager* manager, const char* server_name, uint32_t* started, char* message,
                              CommOwnerWord owner) {
  *started = 0;
  uint32_t bits = 0;
  ProtocolSettings settings;
  // The order of the && matters: settings holds nothing readable unless settings_copy returned
  // true.
  const bool forced = settings_copy(manager, &settings) && settings.forced_named_pipes != 0;
  // Linux stands where the NT family stands: named pipes exist.
  if (external_only()) {
    comm_write_msg(owner, MSG_COMM_LINK_NOT_ENCRYPTED, name_or_empty(LINK_TYPE_NAMED_PIPES));
  } else {
    fold_result(comm_link_factory(manager, LINK_TYPE_NAMED_PIPES, server_name,
                                  forced ? LINK_FORCED_PIPE_OPTIONS : nullptr, owner),
                started, &bits);
    // The forced case ends here without trying TCP/IP or SPX. It returns true whatever the pipe
    // start gave and writes no message, so a failure shows only as *started being 0.
    if (forced) {
      add_started(manager, *started);
      return true;
    }
  }
  // Remembers the count so the step after TCP/IP can tell whether it added a link. With pipes up
  // and TCP/IP failing, the count goes 1, 1 and then 0; an SPX start can still raise it to 1 and
  // make the result true.
  const uint32_t before_tcp = *started;
  fold_result(comm_link_factory(manager, LINK_TYPE_TCPIP, server_name, nullptr, owner), started, &bits);
  // A named-pipe link alone never makes the default list a success.
  if (*started == before_tcp) *started = 0;
  if (external_only()) {
    comm_write_msg(owner, MSG_COMM_LINK_NOT_ENCRYPTED, name_or_empty(LINK_TYPE_SPX));
  } else {
    fold_result(comm_link_factory(manager, LINK_TYPE_SPX, server_name, nullptr, owner), started, &bits);
  }
  add_started(manager, *started);
  // One counted link is enough: the failure bits of the others are dropped and message stays
  // untouched.
  if (*started != 0) return true;
  // Type 0 has no name in the table, so a text about refused options carries an empty name here;
  // the bits may stem from several links.
  comm_link_failure_text(bits, message, 0);
  return false;
}

namespace {

// Every item's keyword names a link type (or a list keyword).
bool links_text_known(const ListNode* items) {
  // The list is circular and items is its head, not an item. An empty list passes as known.
  for (const ListNode* n = items->next; n != items; n = n->next) {
    if (comm_link_type_of_keyword(static_cast<const KeyValueItem*>(n)->name) == LINK_TYPE_REFUSED) return false;
  }
  return true;
}

// Starts the items in their order and stops at the first failure. Links started before that stay
// running and stay counted in *started and links_started.
bool start_from_items(const ListNode* items, CommManager* manager, const char* server_name, uint32_t* started,
                      char* message, CommOwnerWord owner) {
  const bool only_external = external_only();
  ProtocolSettings settings;
  if (settings_copy(manager, &settings) && settings.forced_named_pipes != 0 && !only_external) {
    // Test and start share one hold of the lock, so two threads in this function cannot both find
    // the pipe link missing and start it.
    CommLockGuard guard(&comm_link_start_lock);
    if (!comm_link_running(&manager->core, LINK_TYPE_NAMED_PIPES)) {
      uint32_t count = 0, bits = 0;
      fold_result(comm_link_factory(manager, LINK_TYPE_NAMED_PIPES, server_name, nullptr, owner), &count, &bits);
      add_started(manager, count);
      *started += count;
      if (bits != 0) {
        comm_link_failure_text(bits, message, LINK_TYPE_NAMED_PIPES);
        return false;
      }
    }
  }
  // Counts only links started by the items themselves; a skipped item or the forced pipe above
  // leaves it unchanged.
  uint32_t walked = 0;
  for (const ListNode* n = items->next; n != items; n = n->next) {
    const auto* item = static_cast<const KeyValueItem*>(n);
    const int32_t type = comm_link_type_of_keyword(item->name);
    // Later items are not looked at: TCP, none, SPX starts TCP/IP alone. This return also passes
    // by the check for an encrypted link at the end.
    if (type == LINK_TYPE_NO_FURTHER) return true;
    if (type == LINK_TYPE_DEFAULT_LINKS) {
      uint32_t count = 0;
      // The default list ends the walk as well, and its result becomes the result of the whole
      // text. It has already added its count to links_started, so only *started is raised here.
      const bool ok = comm_start_default_links(manager, server_name, &count, message, owner);
      *started += count;
      return ok;
    }
    // Without this test the factory would answer "started" for a running link and the link would
    // be counted twice.
    if (comm_link_running(&manager->core, type)) continue;
    // When only external encryption is allowed, TCP/IP is the one type that may start. Others are
    // reported and skipped, which is not yet a failure.
    if (only_external && type != LINK_TYPE_TCPIP) {
      comm_write_msg(owner, MSG_COMM_LINK_NOT_ENCRYPTED, name_or_empty(type));
      continue;
    }
    uint32_t count = 0, bits = 0;
    {
      // The running test above was made without this lock. The factory repeats it while the lock
      // is held, so a second thread in this function does not start the same type again.
      CommLockGuard guard(&comm_link_start_lock);
      fold_result(comm_link_factory(manager, type, server_name, item->arguments, owner), &count, &bits);
    }
    add_started(manager, count);
    *started += count;
    walked += count;
    if (bits != 0) {
      comm_link_failure_text(bits, message, type);
      return false;
    }
  }
  // Skipped items set no failure bit, so without this check a text naming only SPX would return
  // true with nothing started.
  if (only_external && walked == 0) {
    msg_format(MSG_COMM_NO_ENCRYPTED_LINK, message, COMM_LINE_SIZE);
    comm_write_msg(owner, MSG_COMM_NO_ENCRYPTED_LINK);
    return false;
  }
  return true;
}

}  // namespace

bool comm_start_links_from_text(const char* links_text, CommManager* manager, const char* server_name,
                                uint32_t* started, char* message, CommOwnerWord owner) {
  *started = 0;
  ListNode items;
  // All keywords are checked before the first start, so an unknown word in the last item cannot
  // leave the links before it running. A null text is parsed as an empty one.
  if (kvlist_parse(links_text != nullptr ? links_text : "", &items) != KVLIST_OK || !links_text_known(&items)) {
    kvlist_clear(&items);
    msg_format(MSG_COMM_LINKS_TEXT_BAD, message, COMM_LINE_SIZE);
    return false;
  }
  const bool ok = start_from_items(&items, manager, server_name, started, message, owner);
  kvlist_clear(&items);
  return ok;
}

// Runs the same parse and keyword check as comm_start_links_from_text but starts nothing, and it
// tells the kinds of error apart where that function has one message for all.
bool comm_validate_links_text(const char* links_text, char* message) {
  ListNode items;
  const int parsed = kvlist_parse(links_text != nullptr ? links_text : "", &items);
  bool ok = true;
  if (parsed != KVLIST_OK) {
    // Parse results other than these two serve as message numbers themselves.
    const MessageNumber number = parsed == KVLIST_NO_MEMORY         ? MSG_COMM_LINKS_TEXT_NO_MEMORY
                                 : parsed == KVLIST_UNCLOSED_BRACKET ? MSG_COMM_LINKS_TEXT_UNCLOSED
                                                                     : static_cast<MessageNumber>(parsed);
    msg_format(number, message, COMM_LINE_SIZE);
    ok = false;
  } else if (!links_text_known(&items)) {
    msg_format(MSG_COMM_LINK_TYPE_UNKNOWN, message, COMM_LINE_SIZE);
    ok = false;
  }
  kvlist_clear(&items);
  return ok;
}

// ---- The link set ------------------------------------------------------------------------

bool comm_link_running(CommCore* core, int32_t link_type) {
  // The lock is released on return, so the answer can be out of date at once. Code that starts a
  // link because of it relies on comm_link_start_lock.
  CommLockGuard guard(&core->links.lock);
  for (ListNode* n = core->links.links.next; n != &core->links.links; n = n->next) {
    if (static_cast<CommLink*>(n)->link_type() == link_type) return true;
  }
  return false;
}

bool comm_poll_links(CommCore* core) {
  bool accepted = false;
  // Links are only removed when the manager is destroyed, so the walk reads its links under
  // the lock and creates sessions without it.
  for (ListNode* n = nullptr;;) {
    {
      CommLockGuard guard(&core->links.lock);
      // A null n marks the first round. The next pointer is read under the lock because the
      // factory may be inserting a link at that moment.
      n = n == nullptr ? core->links.links.next : n->next;
      if (n == &core->links.links) break;
    }
    auto* link = static_cast<CommLink*>(n);
    LinkConnection* connection = nullptr;
    // Takes connections until the link has none left, and only then rearms its accept below.
    while (link->next_connection(&connection)) {
      // After true the connection is not touched here again. After false it still belongs to this
      // function, so it must be closed and deleted.
      if (comm_accept_connection(core, connection, link, connection->owner_word)) {
        accepted = true;
      } else {
        // No owner or no memory for a session: the client's connection ends here.
        connection->close();
        delete connection;
      }
    }
    link->rearm_accept();
  }
  return accepted;
}

// Stops the links but leaves them in the set; taking them out and deleting them is left to
// comm_links_destroy. The factory keeps the order stop, stop_accepting, delete for a link that
// fails to start.
void comm_links_stop(CommCore* core) {
  CommLockGuard guard(&core->links.lock);
  for (ListNode* n = core->links.links.next; n != &core->links.links; n = n->next) static_cast<CommLink*>(n)->stop();
}

void comm_links_stop_accepting(CommCore* core) {
  CommLockGuard guard(&core->links.lock);
  for (ListNode* n = core->links.links.next; n != &core->links.links; n = n->next) {
    static_cast<CommLink*>(n)->stop_accepting();
  }
}

bool comm_links_trim(CommCore* core) {
  bool released = false;
  CommLockGuard guard(&core->links.lock);
  for (ListNode* n = core->links.links.next; n != &core->links.links; n = n->next) {
    // The call stands in the condition so that each link is asked, even after an earlier one has
    // released memory.
    if (static_cast<CommLink*>(n)->release_memory()) released = true;
  }
  return released;
}

void comm_links_destroy(CommCore* core) {
  // comm_poll_links uses its current link without holding this lock, so no poll may be under way
  // when the links are deleted.
  CommLockGuard guard(&core->links.lock);
  while (!list_is_empty(&core->links.links)) {
    // The first link is fetched afresh in each round because the link is itself the list node: it
    // has to be unlinked before the delete, and its next pointer is gone afterwards.
    auto* link = static_cast<CommLink*>(core->links.links.next);
    list_node_unlink(link);
    delete link;
  }
}
