// The request log: a text file of the client requests the server receives and answers, for
// diagnosing client applications, with its level and the name of its file as the option
// parser, the server-setting procedure and the server properties reach them. Without a
// file the entries go to the server console.
//
// Secrets never reach the log in the clear: the dispatcher's entries carry no login body,
// and every text written (statement texts, connection strings inside them, answer texts of
// requests whose text held one) passes rlog_mask_secrets first.
//
// Thread-safety: the level and the statement-capture switch are atomics read without a
// lock; the file name, the file and the size limit are read and written only under
// g_request_log_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct ClientRequest;
class Connection;
struct ExprNode;

// Longest file name the log keeps.
constexpr size_t RLOG_NAME_MAX = 263;
// The levels (RLOG_LEVEL_*) are declared with the lower folders' view of the settings.
#include "runtime/request_log_services.h"

// The logging level: RLOG_LEVEL_OFF until an option or the server-setting procedure sets it.
extern std::atomic<int32_t> g_request_log_level;
// The log file's name; empty: no file (entries then go to the server console).
extern char g_request_log_name[RLOG_NAME_MAX + 1];  // guarded by g_request_log_lock
extern std::mutex g_request_log_lock;
// Set from the command line: statement texts are captured for the log.
extern std::atomic<bool> g_request_log_statement_capture;

// Stores a new file name (null: none); a name longer than RLOG_NAME_MAX is refused
// (false) and the old name kept, so that the log never writes to a cut-off path.
bool rlog_store_name(const char* name);
// The file name, cut to size - 1 bytes and terminated; answers its length.
size_t rlog_file_name(char* buffer, size_t size);

// Installs the request log's RequestLogSettingsServices (rlog_settings_set_services),
// answering from the settings above, and its RequestLogServices (rlog_set_services: the
// request type names of the dispatcher's table). At start-up, before tasks run.
void rlog_install_settings_services();

// Longest entry, before its line end.
constexpr size_t RLOG_ENTRY_MAX = 349;
// What a masked secret becomes in the log.
inline constexpr const char RLOG_MASK[] = "***";
// What a NULL parameter value is written as.
inline constexpr const char RLOG_NULL_TEXT[] = "NULL";
// The suffix of the one backup generation a size limit keeps.
inline constexpr const char RLOG_BACKUP_SUFFIX[] = ".old";

// At start-up: stores the level, the name (null: none) and the size limit (bytes, 0:
// unlimited), and opens the file when the level is not off and a name is set. False when
// the name is too long (kept empty) or the file cannot be opened (entries then go to the
// console).
bool rlog_start(int32_t level, const char* name, uint32_t size_limit);
// Closes the file and clears the name.
void rlog_stop();
// Opens the file when it is closed and a name is set; closes it.
bool rlog_open();
void rlog_close();
// Closes, stores the new name and reopens when the level is not off.
bool rlog_set_file(const char* name);
void rlog_set_size_limit(uint32_t bytes);

// Whether a request of this type is written at the current level: every type at full
// level, the brief types at brief level, none when off.
bool rlog_is_logged(uint8_t request_type);
// Whether a request of this type carries a statement or file text (written masked).
bool rlog_carries_text(uint8_t request_type);
// The log's name of a request type (never null).
const char* rlog_type_name(int request_type);

// Appends one entry: a time stamp, then the text with its line breaks made blanks, cut to
// RLOG_ENTRY_MAX characters.
void rlog_write(const char* text);
// The dispatcher's entry for a request read (session number, request name, and the field
// its type carries: the masked text, or a statement or cursor handle).
void rlog_write_request(const Connection* connection, uint32_t session, const ClientRequest& request);
// The entry a request's answer writes: kind 1 adds a cursor handle, 2 a statement handle,
// 3 a connection id, 0 nothing.
void rlog_log_request(uint32_t session, uint8_t request_type, uint32_t value, int kind);
// A statement text assembled from the long form (masked).
void rlog_log_text(uint32_t session, const char* text, size_t length);
// At full level, one entry per value of a request's host parameters: the session, the
// parameter's number (from 1), its type's name and its value in single quotes (cut to what
// fits the entry) or NULL. With `withhold` (the statement's text held a secret) each value
// is written as RLOG_MASK: a password may come as a parameter.
void rlog_log_params(uint32_t session, const ExprNode* const* values, uint32_t count, bool withhold);
// An error or warning answered to the client: its code and (unless withheld) its text,
// masked.
void rlog_log_answer(uint32_t session, int32_t code, const char* text);

// The text with every secret it carries replaced by RLOG_MASK: the word or quoted string
// after IDENTIFIED BY (and the further ones of its comma list) and after PASSWORD, the
// quoted string after KEY, and the values of the connection-string parameters that hold a
// password or a key (PWD, PASSWORD, ENP, ENCRYPTEDPASSWORD, DBKEY, DATABASEKEY). Answers
// whether anything was masked.
bool rlog_mask_secrets(const char* text, size_t length, std::string* out);
