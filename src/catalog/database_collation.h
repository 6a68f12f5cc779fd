// A database's collation as the catalog keeps it, and the collation-aware text routines the
// database offers: the collation is loaded from system table 14 (the definition image by id
// or by label) and its descriptive texts from table 34 when the database opens or when the
// collation is set; the character set in effect is named; the similarity percentage, the
// Soundex code and the difference of two codes, character counts and terminated copies of
// values.
//
// The text routines compute through the value layer's collation routines
// (values/collation.h: coll_similarity, coll_soundex), which the SQL functions SIMILAR,
// SOUNDEX, DIFFERENCE and CHAR_LENGTH evaluate with as well, so that one implementation
// answers both. A null collation argument means the current task's database collation
// (bytes and ASCII case when the task has none).
//
// Thread-safety: the set-up routines run on a task of the database; db_apply_collation
// changes the collation inside the database's exclusive section (every other task of the
// database waits at its next yield point). The text routines only read.
#pragma once

#include <cstddef>
#include <cstdint>

struct Collation;
struct Database;
struct ExprNode;

// Bytes of a collation definition image: the short form below format 11, else the long one.
uint32_t db_collation_image_size(const Database* db);

// Copies the label of table 14's row for `collation_id` (column 1, at most `length` - 1
// bytes) into `buffer`, terminated; false (buffer empty) when no row has that id.
bool db_collation_label(Database* db, int32_t collation_id, char* buffer, size_t length);

// Reads `length` bytes of the definition image (column 3) of table 14's row whose label
// (column 1) equals `name` under the database's name comparison, and its id into *id_out;
// without a name, of the row whose id is |collation_id| of the database. False when no such
// row (or its image is shorter than asked).
bool db_read_collation_row(Database* db, uint8_t* out, size_t length, const char* name, int32_t* id_out);

// Rebuilds the database collation's tables from a definition image (the long form from
// format 11, the short form below; below format 9 header flag 0x2 or a negative collation
// id picks the case variant), inside the database's exclusive section; then refreshes the
// database's case table copy and rehashes its interned names. False when the database has
// no collation object.
bool db_apply_collation(Database* db, const uint8_t* image);

// Gives the collation its label and descriptive texts: the label of table 14's row for the
// database's collation id (at most CAT_COLLATION_LABEL_MAX characters), or the default
// label for id 0. Formats below 37 get the label and the character-set name the registry
// has for it; later formats the texts of table 34's row of that label (absent cells give
// absent texts). Without a row the collation keeps its texts. False only when memory ran
// out.
bool db_load_collation_names(Database* db);

// At open, after the catalog is loaded: takes the collation id the main header keeps (0,
// the default, in files made before it was kept; a database without a header file keeps
// its header record's id), applies table 14's image for it (none for id 0; a missing row
// leaves the default collation) and names the collation (db_load_collation_names). False
// only when memory ran out.
bool db_open_collation(Database* db);

// Sets the database's collation to the one table 14 names `source` (a label): its id
// (negated for the variant label) is recorded in the file first (CollationIdRecorder;
// a refusal leaves everything as it was), becomes the database's collation id, and the
// collation is applied and named. Error 233 (ERR_UNKNOWN_COLLATION,
// with the name) when no row has that label; answers ERR_SUCCESS or the error row.
uint32_t db_set_collation(Database* db, const char* source);

// What records a changed collation id in the database's file. By default (and after
// installing nullptr) the id goes into the main header (db_store_collation_id: written and
// synced before the collation changes; a read-only database refuses with 121; a database
// without a header file keeps the id in memory only). Tests may install another.
using CollationIdRecorder = bool (*)(Database* db, int16_t collation_id);
void db_set_collation_id_recorder(CollationIdRecorder recorder);

// The character-set name in effect: the operating system's when the character-set
// registry knows it; else the database collation's name (its second text) when it has
// one; else the registry's default name. Always terminated (empty when size is 1).
void db_charset_name(Database* db, char* buffer, size_t size);

// Characters of a character value: its byte length under a single-byte collation, else
// counted through the collation's lead-byte classes. 0 for NULL or a non-string value.
uint32_t text_char_length(const ExprNode* value, const Collation* collation = nullptr);

// A terminated copy (engine heap, tag HEAP_TAG_VALUE_BUFFER) of at most `max_length` bytes of
// a string value; value_to_text_limited caps it at the database's largest block less one.
// Null for NULL, for a value that is not a string, or when memory ran out (then with the
// error recorded). The caller frees it with heap_free.
char* value_to_text(const ExprNode* value, uint32_t max_length);
char* value_to_text_limited(Database* db, const ExprNode* value);

// The similarity of two texts in per cent (0..100) on their first 255 bytes each; two
// empty texts are 100 per cent similar.
int text_similarity(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                    const Collation* collation = nullptr);
// The 16-bit Soundex code of a text (0 when the text has no letter).
uint16_t text_soundex(const uint8_t* text, size_t length, const Collation* collation = nullptr);
// How many of the four parts of the two texts' Soundex codes are equal (0..4).
int text_difference(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                    const Collation* collation = nullptr);
