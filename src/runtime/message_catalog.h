// The message catalog: every text the engine shows, logs or sends is a numbered message
// whose text lives in a per-language catalog file found along the support-file search
// path (runtime/settings.h): rowan-msg-<lang> for numbers below MSG_HIGH_CATALOG_BASE and
// rowan-msg-<lang>-high from there on (loaded on first use). A text missing in the chosen
// language comes from the default language (English), prefixed by the asked language's
// code. A host callback may supply the chosen language's texts instead of the files.
//
// Catalog file format (UTF-8 text): one message per line, "<number><TAB><text>"; blank
// lines and lines starting with '#' are skipped; a text holds at most 255 bytes; a
// two-character "\n" in a text becomes a line break when formatted. The version message
// (MSG_CATALOG_VERSION, or MSG_HIGH_CATALOG_VERSION in a high file) holds the decimal file
// version, which must be at least msg_catalog_min_version().
//
// Thread-safety: opened on the process entry thread before other threads run; fetching
// takes no lock except around the on-demand open of the high files (a mutex).
#pragma once

#include <cstdint>

enum MsgCatalogStatus : int {
  MSGCAT_NO_LIBRARY = 0,       // the catalog file was found but could not be loaded
  MSGCAT_WRONG_VERSION = 1,    // the file has no version message or an older version
  MSGCAT_OPEN = 2,
  MSGCAT_NOT_FOUND = 3,        // the catalog file was not found
  MSGCAT_NO_LANGUAGE = 4,      // no language could be determined
  MSGCAT_HIGH_NOT_FOUND = 5,   // the high catalog file was not found
  MSGCAT_HIGH_NO_LIBRARY = 6,  // the high catalog file could not be loaded
};

// A host-supplied text source: writes the text of `number` into the buffer and returns
// its length (0 = no text).
using MsgHostCallback = int (*)(uint32_t number, char* buffer, int size, void* user_data);

struct MessageFile;  // a loaded catalog file (message_catalog.cpp)

struct CatalogLanguage {
  int32_t ref_count = 0;       // opens minus closes; 0 = not open
  char code[8] = {};           // two-letter language code
  MessageFile* library = nullptr;       // messages below MSG_HIGH_CATALOG_BASE
  MessageFile* high_library = nullptr;  // messages from MSG_HIGH_CATALOG_BASE on
};

struct MessageCatalog {
  const void* host_module = nullptr;   // an address inside the host module
  CatalogLanguage default_language;
  CatalogLanguage primary_language;
  char* search_directory = nullptr;    // tried first by the file search; heap text
  uint32_t directory_setting_flag = 0; // file search also consults ROWAN_DIR
  void* user_data = nullptr;
  MsgHostCallback host_callback = nullptr;
};

MsgCatalogStatus msg_catalog_open(MsgHostCallback callback, void* user_data,
                                  const void* host_module);
MsgCatalogStatus msg_catalog_open_high();
MsgHostCallback msg_catalog_close();
// Writes the text of message `number` of `language`; the low 16 bits of the result are its
// length (0 = no text, the buffer then holds an empty string).
uint32_t msg_catalog_fetch(MessageCatalog* catalog, CatalogLanguage* language, uint32_t number,
                           char* buffer, int size);
int msg_get_text(uint32_t number, char* buffer, int size);
int16_t msg_load_text(uint32_t number, char* buffer, int size);
// A built-in text (no catalog needed) that explains a failed open.
const char* msg_catalog_failure_text(int status);
const MessageFile* msg_catalog_module();
MessageCatalog* msg_catalog_state();
// The character-set name that message MSG_CATALOG_CHARSET designates for the texts, into
// the buffer; returns its length, 0 when it cannot be determined.
int msg_catalog_charset_name(char* buffer, int size);

// Language code of the current locale: 2 with a two-letter code, -1 when the locale names
// no known language, 0 when no language could be determined (size must exceed 2).
int msg_language_code(char* code, int size);
// Full path of the low (high = false) or high catalog file of a language (nullptr = the
// current one); returns the length, 0 when not found or it does not fit.
int msg_library_path(char* path, int size, const char* code, bool high);

// Build constants.
inline constexpr const char* MSG_DEFAULT_LANGUAGE = "en";
uint32_t msg_catalog_version_number();
uint32_t msg_catalog_min_version();

// Test hooks: forget every loaded file, remembered path and callback (as at process start).
void test_msg_catalog_reset();
