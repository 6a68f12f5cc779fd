// The properties of a database answered as text by number (db_property_answer, the
// database's own answer; db_property_text_in_list, by database number under the server
// mutex), and small option accessors: the first word of an option through a reference to
// an option set, and the comparison of two Java versions.
//
// Texts chosen here: yes/no `Yes` / `No`; encryption `None` (not enciphered), `Simple`
// (the scrambler: capability 0x40 clear or kind 0), `AES` (kind 1), `Library` (kind 2);
// the label of property 161 `<label> collation`, and `default` for a collation without a
// label; property 197 the capability set in lower-case hexadecimal digits, most
// significant word first, leading zeros removed (an empty set: an empty text).
//
// Thread-safety: db_property_text_in_list holds the server mutex for the lookup and the
// whole answer, with a reference on the database; the answer reads fields that change only
// inside the database's exclusive section.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct DatabaseList;
struct OptionSet;

inline constexpr const char DB_PROPERTY_YES[] = "Yes";
inline constexpr const char DB_PROPERTY_NO[] = "No";
inline constexpr const char DB_PROPERTY_NOT_ENCRYPTED[] = "None";
inline constexpr const char DB_PROPERTY_SCRAMBLED[] = "Simple";
inline constexpr const char DB_PROPERTY_AES[] = "AES";
inline constexpr const char DB_PROPERTY_LIBRARY_CIPHER[] = "Library";
inline constexpr const char DB_PROPERTY_DEFAULT_LABEL[] = "default";

// Database::property_text: true with the text (cut to size - 1 bytes and terminated),
// false for none.
bool db_property_answer(Database* db, int property, char* buffer, size_t size);
// The same for database `number` of `list` (states 0..2); false when there is none.
bool db_property_text_in_list(DatabaseList* list, int number, int property, char* buffer, size_t size);
// The first 32-bit word of option n of the set `*set_ref` (even n: built-in n/2; odd n:
// database-defined n/2); 0 when there is no set.
uint32_t dbopt_value_word_indirect(OptionSet* const* set_ref, int option_number);
// Whether two three-byte Java versions are equal byte by byte.
bool db_java_version_equal(const uint8_t a[3], const uint8_t b[3]);
