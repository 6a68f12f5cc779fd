// Keyword table, two-level keyword hash and keyword lists.
//
// The table pairs every keyword token code with its text and says where the code is used:
// the construct that reads or writes it, or whether the grammar reads it and the text
// generator writes it. Codes that no statement uses yet keep keywords the dialects need, on
// the reserved (486..690) and non-reserved (256..485) split.
#include "sql/keywords.h"

#include <cctype>
#include <cstring>

#include "runtime/fatal_error.h"
#include "runtime/component_host.h"

// Turns SQL words of either letter case into token codes and codes back into words, and decides
// which names need quotes. The table is the single source: lex_build_keyword_hash derives the
// buckets and slots from it, and lookups yield plain names until that has run. Rows 0 to 7 are
// alternative spellings; from row 8 on, rows stand in code order from 256 to 690, so code minus
// 248 is the row, as the code-to-text functions require. Keyword groups are code lists, made into
// bitmaps by lex_prepare_keyword_groups and merged into a caller's bitmap by
// lex_keyword_group_apply.
const KeywordEntry g_keyword_table[KEYWORD_COUNT] = {
    {"proc", 616, "alias of procedure"},  // 0
    {"exec", 629, "alias of execute"},  // 1
    {"tran", 302, "alias of transaction"},  // 2
    {"temp", 600, "alias of temporary"},  // 3
    {"elsif", 509, "alias of elseif"},  // 4
    {"integer", 599, "alias of int"},  // 5
    {"character", 535, "alias of char"},  // 6
    {"dec", 548, "alias of decimal"},  // 7
    {"abort", 256, "read by the grammar; no printer writes it"},  // 8
    {"action", 257, "read by the grammar; no printer writes it"},  // 9
    {"active", 258, "read by the grammar; no printer writes it"},  // 10
    {"authorization", 259, "CREATE SCHEMA detail; read by the grammar and written by the text generator"},  // 11
    {"admin", 260, "read by the grammar; no printer writes it"},  // 12
    {"algorithm", 261, "read by the grammar; no printer writes it"},  // 13
    {"allow", 262, "read by the grammar and written by the text generator"},  // 14
    {"hold", 263, "WITH HOLD; read by the grammar and written by the text generator"},  // 15
    {"append", 264, "read by the grammar; no printer writes it"},  // 16
    {"apply", 265, "read by the grammar; no printer writes it"},  // 17
    {"column", 266, "object kind 2 of COMMENT ON"},  // 18
    {"false", 267, "IS FALSE (kind 35)"},  // 19
    {"true", 268, "IS TRUE (kind 34)"},  // 20
    {"exclusive", 269, "lock mode 2"},  // 21
    {"read", 270, "FOR READ ONLY"},  // 22
    {"only", 271, "FOR READ ONLY"},  // 23
    {"autoincrement", 272, "DEFAULT AUTOINCREMENT (kind 108); GLOBAL AUTOINCREMENT (kind 109)"},  // 24
    {"ascii", 273, "read by the grammar and written by the text generator"},  // 25
    {"attended", 274, "read by the grammar; no printer writes it"},  // 26
    {"auto", 275, "read by the grammar; no printer writes it"},  // 27
    {"function", 276, "function definition in dialect 0"},  // 28
    {"result", 277, "RESULT (...); DYNAMIC RESULT SETS"},  // 29
    {"resume", 278, "ON EXCEPTION RESUME"},  // 30
    {"before", 279, "trigger timing 0"},  // 31
    {"after", 280, "trigger timing 1"},  // 32
    {"referencing", 281, "trigger REFERENCING"},  // 33
    {"each", 282, "FOR EACH ROW"},  // 34
    {"row", 283, "FOR EACH ROW"},  // 35
    {"statement", 284, "FOR EACH STATEMENT"},  // 36
    {"loop", 285, "loop printer dialect 0"},  // 37
    {"leave", 286, "jump statement dialect 0 (kind 39)"},  // 38
    {"old", 287, "REFERENCING OLD AS"},  // 39
    {"last", 288, "FETCH LAST; LAST USER (kind 115)"},  // 40
    {"prior", 289, "FETCH PRIOR"},  // 41
    {"next", 290, "FETCH NEXT"},  // 42
    {"relative", 291, "FETCH RELATIVE n"},  // 43
    {"absolute", 292, "FETCH ABSOLUTE n"},  // 44
    {"level", 293, "ISOLATION LEVEL"},  // 45
    {"atomic", 294, "BEGIN ATOMIC"},  // 46
    {"value", 295, "FOR SQLSTATE VALUE"},  // 47
    {"automatic", 296, "read by the grammar; no printer writes it"},  // 48
    {"bottom", 297, "read by the grammar; no printer writes it"},  // 49
    {"buffer", 298, "read by the grammar; no printer writes it"},  // 50
    {"output", 299, "dialect-1 output parameters"},  // 51
    {"returns", 300, "function result type"},  // 52
    {"bulk", 301, "read by the grammar; no printer writes it"},  // 53
    {"transaction", 302, "dialect-1 COMMIT/ROLLBACK TRANSACTION; SET TRANSACTION ISOLATION LEVEL"},  // 54
    {"global", 303, "GLOBAL TEMPORARY; GLOBAL AUTOINCREMENT (kind 109)"},  // 55
    {"local", 304, "LOCAL TEMPORARY"},  // 56
    {"preserve", 305, "ON COMMIT PRESERVE ROWS"},  // 57
    {"rows", 306, "ON COMMIT ... ROWS"},  // 58
    {"byte", 307, "read by the grammar; no printer writes it"},  // 59
    {"bytes", 308, "read by the grammar; no printer writes it"},  // 60
    {"cache", 309, "read by the grammar and written by the text generator"},  // 61
    {"calibrate", 310, "read by the grammar; no printer writes it"},  // 62
    {"calibration", 311, "read by the grammar; no printer writes it"},  // 63
    {"capability", 312, "read by the grammar; no printer writes it"},  // 64
    {"cascaded", 313, "read by the grammar; no printer writes it"},  // 65
    {"catalog", 314, "read by the grammar; no printer writes it"},  // 66
    {"chained", 315, "read by the grammar; no printer writes it"},  // 67
    {"char_length", 316, "read by the grammar; no printer writes it"},  // 68
    {"checksum", 317, "read by the grammar; no printer writes it"},  // 69
    {"class", 318, "read by the grammar and written by the text generator"},  // 70
    {"clear", 319, "read by the grammar; no printer writes it"},  // 71
    {"client", 320, "read by the grammar and written by the text generator"},  // 72
    {"type", 321, "ALTER ... TYPE; variant keywords follow"},  // 73
    {"cluster", 322, "read by the grammar; no printer writes it"},  // 74
    {"columns", 323, "read by the grammar; no printer writes it"},  // 75
    {"committed", 324, "read by the grammar; no printer writes it"},  // 76
    {"comparisons", 325, "read by the grammar; no printer writes it"},  // 77
    {"compressed", 326, "read by the grammar; no printer writes it"},  // 78
    {"concurrency", 327, "read by the grammar and written by the text generator"},  // 79
    {"conflict", 328, "read by the grammar and written by the text generator"},  // 80
    {"connection", 329, "read by the grammar and written by the text generator"},  // 81
    {"consolidate", 330, "read by the grammar and written by the text generator"},  // 82
    {"constraints", 331, "read by the grammar and written by the text generator"},  // 83
    {"content", 332, "read by the grammar and written by the text generator"},  // 84
    {"copy", 333, "read by the grammar; no printer writes it"},  // 85
    {"data", 334, "read by the grammar and written by the text generator"},  // 86
    {"database", 335, "read by the grammar and written by the text generator"},  // 87
    {"datatype", 336, "read by the grammar and written by the text generator"},  // 88
    {"day", 337, "read by the grammar; no printer writes it"},  // 89
    {"days", 338, "read by the grammar; no printer writes it"},  // 90
    {"dba", 339, "read by the grammar and written by the text generator"},  // 91
    {"debug", 340, "read by the grammar; no printer writes it"},  // 92
    {"definer", 341, "read by the grammar and written by the text generator"},  // 93
    {"delay", 342, "read by the grammar and written by the text generator"},  // 94
    {"publisher", 343, "CURRENT PUBLISHER"},  // 95
    {"deny", 344, "read by the grammar and written by the text generator"},  // 96
    {"clustered", 345, "clustered keys"},  // 97
    {"description", 346, "read by the grammar; no printer writes it"},  // 98
    {"external", 347, "EXTERNAL NAME body (kind 96)"},  // 99
    {"detach", 348, "read by the grammar and written by the text generator"},  // 100
    {"name", 349, "EXTERNAL NAME bodies (kinds 96-98)"},  // 101
    {"directory", 350, "read by the grammar and written by the text generator"},  // 102
    {"discard", 351, "read by the grammar; no printer writes it"},  // 103
    {"domain", 352, "read by the grammar and written by the text generator"},  // 104
    {"resolve", 353, "trigger timing 3"},  // 105
    {"duplicate", 354, "read by the grammar; no printer writes it"},  // 106
    {"editproc", 355, "read by the grammar; no printer writes it"},  // 107
    {"elements", 356, "read by the grammar; no printer writes it"},  // 108
    {"encoding", 357, "read by the grammar and written by the text generator"},  // 109
    {"encryption", 358, "read by the grammar and written by the text generator"},  // 110
    {"escapes", 359, "read by the grammar and written by the text generator"},  // 111
    {"estimate", 360, "read by the grammar; no printer writes it"},  // 112
    {"event", 361, "read by the grammar and written by the text generator"},  // 113
    {"events", 362, "read by the grammar; no printer writes it"},  // 114
    {"every", 363, "read by the grammar and written by the text generator"},  // 115
    {"exclude", 364, "read by the grammar; no printer writes it"},  // 116
    {"existing", 365, "read by the grammar and written by the text generator"},  // 117
    {"explicit", 366, "read by the grammar; no printer writes it"},  // 118
    {"collation", 367, "COLLATION database option"},  // 119
    {"ignore", 368, "CASE IGNORE database option"},  // 120
    {"respect", 369, "CASE RESPECT database option"},  // 121
    {"page", 370, "PAGE SIZE database option"},  // 122
    {"size", 371, "PAGE SIZE / LOG SIZE database options"},  // 123
    {"express", 372, "read by the grammar; no printer writes it"},  // 124
    {"blank", 373, "BLANK PADDING database option"},  // 125
    {"padding", 374, "BLANK PADDING database option"},  // 126
    {"extended", 375, "read by the grammar; no printer writes it"},  // 127
    {"fillfactor", 376, "read by the grammar; no printer writes it"},  // 128
    {"following", 377, "read by the grammar; no printer writes it"},  // 129
    {"force", 378, "read by the grammar and written by the text generator"},  // 130
    {"file", 379, "LOG FILE / TEMPORARY FILE database options"},  // 131
    {"format", 380, "read by the grammar; no printer writes it"},  // 132
    {"freepage", 381, "read by the grammar; no printer writes it"},  // 133
    {"generated", 382, "read by the grammar and written by the text generator"},  // 134
    {"handler", 383, "read by the grammar and written by the text generator"},  // 135
    {"hash", 384, "read by the grammar; no printer writes it"},  // 136
    {"header", 385, "read by the grammar; no printer writes it"},  // 137
    {"hexadecimal", 386, "read by the grammar; no printer writes it"},  // 138
    {"hidden", 387, "read by the grammar; no printer writes it"},  // 139
    {"highest", 388, "read by the grammar; no printer writes it"},  // 140
    {"history", 389, "read by the grammar; no printer writes it"},  // 141
    {"hour", 390, "read by the grammar; no printer writes it"},  // 142
    {"http", 391, "read by the grammar; no printer writes it"},  // 143
    {"immediate", 392, "read by the grammar and written by the text generator"},  // 144
    {"increment", 393, "read by the grammar; no printer writes it"},  // 145
    {"inline", 394, "read by the grammar; no printer writes it"},  // 146
    {"insensitive", 395, "read by the grammar; no printer writes it"},  // 147
    {"integrated", 396, "read by the grammar; no printer writes it"},  // 148
    {"interval", 397, "read by the grammar and written by the text generator"},  // 149
    {"invoker", 398, "read by the grammar and written by the text generator"},  // 150
    {"java", 399, "read by the grammar and written by the text generator"},  // 151
    {"jdk", 400, "read by the grammar and written by the text generator"},  // 152
    {"json", 401, "read by the grammar and written by the text generator"},  // 153
    {"language", 402, "read by the grammar; no printer writes it"},  // 154
    {"ldap", 403, "read by the grammar; no printer writes it"},  // 155
    {"length", 404, "read by the grammar; no printer writes it"},  // 156
    {"lines", 405, "read by the grammar; no printer writes it"},  // 157
    {"load", 406, "read by the grammar and written by the text generator"},  // 158
    {"locked", 407, "read by the grammar; no printer writes it"},  // 159
    {"logging", 408, "read by the grammar; no printer writes it"},  // 160
    {"login", 409, "read by the grammar; no printer writes it"},  // 161
    {"manual", 410, "read by the grammar; no printer writes it"},  // 162
    {"materialized", 411, "read by the grammar; no printer writes it"},  // 163
    {"max", 412, "read by the grammar; no printer writes it"},  // 164
    {"maxvalue", 413, "read by the grammar; no printer writes it"},  // 165
    {"message", 414, "read by the grammar and written by the text generator"},  // 166
    {"messages", 415, "read by the grammar; no printer writes it"},  // 167
    {"method", 416, "read by the grammar; no printer writes it"},  // 168
    {"minute", 417, "read by the grammar and written by the text generator"},  // 169
    {"minvalue", 418, "read by the grammar; no printer writes it"},  // 170
    {"mirror", 419, "read by the grammar and written by the text generator"},  // 171
    {"mixed", 420, "read by the grammar; no printer writes it"},  // 172
    {"modified", 421, "read by the grammar and written by the text generator"},  // 173
    {"monitor", 422, "read by the grammar and written by the text generator"},  // 174
    {"month", 423, "read by the grammar; no printer writes it"},  // 175
    {"months", 424, "read by the grammar and written by the text generator"},  // 176
    {"names", 425, "read by the grammar; no printer writes it"},  // 177
    {"national", 426, "read by the grammar; no printer writes it"},  // 178
    {"native", 427, "read by the grammar; no printer writes it"},  // 179
    {"nested", 428, "read by the grammar; no printer writes it"},  // 180
    {"no", 429, "read by the grammar; no printer writes it"},  // 181
    {"nodes", 430, "read by the grammar; no printer writes it"},  // 182
    {"compute", 431, "computed columns"},  // 183
    {"noindex", 432, "read by the grammar; no printer writes it"},  // 184
    {"nonclustered", 433, "read by the grammar and written by the text generator"},  // 185
    {"normal", 434, "read by the grammar; no printer writes it"},  // 186
    {"nowait", 435, "read by the grammar; no printer writes it"},  // 187
    {"nulls", 436, "read by the grammar; no printer writes it"},  // 188
    {"object", 437, "read by the grammar and written by the text generator"},  // 189
    {"objects", 438, "read by the grammar; no printer writes it"},  // 190
    {"ordinal", 439, "read by the grammar; no printer writes it"},  // 191
    {"owner", 440, "read by the grammar; no printer writes it"},  // 192
    {"package", 441, "read by the grammar and written by the text generator"},  // 193
    {"pages", 442, "read by the grammar; no printer writes it"},  // 194
    {"parallel", 443, "read by the grammar and written by the text generator"},  // 195
    {"sets", 444, "DYNAMIC RESULT SETS"},  // 196
    {"partial", 445, "read by the grammar and written by the text generator"},  // 197
    {"unconditionally", 446, "STOP DATABASE / STOP ENGINE unconditional flag (kinds 139, 140, 153)"},  // 198
    {"partition", 447, "read by the grammar and written by the text generator"},  // 199
    {"percent", 448, "option groups; read by the grammar; no printer writes it"},  // 200
    {"password", 449, "read by the grammar; no printer writes it"},  // 201
    {"path", 450, "read by the grammar and written by the text generator"},  // 202
    {"pctfree", 451, "read by the grammar; no printer writes it"},  // 203
    {"hours", 452, "schedule unit"},  // 204
    {"minutes", 453, "schedule unit"},  // 205
    {"seconds", 454, "schedule unit"},  // 206
    {"per", 455, "read by the grammar; no printer writes it"},  // 207
    {"disable", 456, "event state value 2 (kinds 143, 144)"},  // 208
    {"enable", 457, "event state value 1 (kinds 143, 144)"},  // 209
    {"permissions", 458, "read by the grammar; no printer writes it"},  // 210
    {"utc", 459, "CURRENT UTC TIMESTAMP (kind 102); UTC TIMESTAMP (kind 114)"},  // 211
    {"pipe", 460, "read by the grammar; no printer writes it"},  // 212
    {"plan", 461, "read by the grammar; no printer writes it"},  // 213
    {"policy", 462, "read by the grammar and written by the text generator"},  // 214
    {"preceding", 463, "read by the grammar; no printer writes it"},  // 215
    {"prefetch", 464, "read by the grammar; no printer writes it"},  // 216
    {"priority", 465, "read by the grammar; no printer writes it"},  // 217
    {"private", 466, "read by the grammar; no printer writes it"},  // 218
    {"proxy", 467, "read by the grammar and written by the text generator"},  // 219
    {"public", 468, "read by the grammar; no printer writes it"},  // 220
    {"query", 469, "read by the grammar and written by the text generator"},  // 221
    {"quiesce", 470, "read by the grammar and written by the text generator"},  // 222
    {"quote", 471, "read by the grammar and written by the text generator"},  // 223
    {"quotes", 472, "read by the grammar; no printer writes it"},  // 224
    {"range", 473, "read by the grammar and written by the text generator"},  // 225
    {"raw", 474, "read by the grammar and written by the text generator"},  // 226
    {"recursive", 475, "read by the grammar and written by the text generator"},  // 227
    {"redirect", 476, "read by the grammar and written by the text generator"},  // 228
    {"refresh", 477, "read by the grammar and written by the text generator"},  // 229
    {"relocate", 478, "read by the grammar and written by the text generator"},  // 230
    {"repeatable", 479, "read by the grammar; no printer writes it"},  // 231
    {"replicate", 480, "read by the grammar and written by the text generator"},  // 232
    {"request", 481, "read by the grammar; no printer writes it"},  // 233
    {"required", 482, "read by the grammar and written by the text generator"},  // 234
    {"reset", 483, "read by the grammar and written by the text generator"},  // 235
    {"resource", 484, "read by the grammar and written by the text generator"},  // 236
    {"deterministic", 485, "NOT DETERMINISTIC / DETERMINISTIC"},  // 237
    {"select", 486, "query block printer; dialect-1 variable assignment"},  // 238
    {"and", 487, "conjunction printer (kind 8); BETWEEN second bound"},  // 239
    {"or", 488, "trigger column tests joined; change-test disjunction"},  // 240
    {"backup", 489, "read by the grammar and written by the text generator"},  // 241
    {"commit", 490, "ON COMMIT of temporary tables; CHECK ON COMMIT; PREPARE TO COMMIT"},  // 242
    {"bigint", 491, "read by the grammar and written by the text generator"},  // 243
    {"work", 492, "COMMIT/ROLLBACK tail in dialect 0"},  // 244
    {"into", 493, "INTO list of queries and FETCH"},  // 245
    {"from", 494, "FROM clause; REVOKE direction keyword"},  // 246
    {"where", 495, "search conditions"},  // 247
    {"in", 496, "IN list predicate (kind 25); parameter mode 1; LOCK TABLE IN"},  // 248
    {"any", 497, "list predicate kind 26 (guess: the quantified list form)"},  // 249
    {"between", 498, "kind 28 printer"},  // 250
    {"is", 499, "IS NULL / IS TRUE printers"},  // 251
    {"not", 500, "negation printer (kind 31)"},  // 252
    {"null", 501, "leaf kind 94; SET NULL action"},  // 253
    {"binary", 502, "read by the grammar and written by the text generator"},  // 254
    {"exists", 503, "unary kind 23 printer"},  // 255
    {"some", 504, "unary kind 32 printer; read by the grammar and written by the text generator"},  // 256
    {"like", 505, "kind 27 printer"},  // 257
    {"if", 506, "IF expression (kind 41); dialect-1 conditional; END IF"},  // 258
    {"then", 507, "conditional and CASE printers"},  // 259
    {"else", 508, "conditional and CASE printers"},  // 260
    {"elseif", 509, "further condition branch in dialect 0"},  // 261
    {"endif", 510, "IF expression end (kind 41)"},  // 262
    {"group", 511, "GROUP BY"},  // 263
    {"rollup", 512, "GROUP BY grouping flag bit 0"},  // 264
    {"cube", 513, "GROUP BY grouping flag bit 1"},  // 265
    {"having", 514, "having conditions"},  // 266
    {"order", 515, "ORDER BY; trigger ORDER n"},  // 267
    {"by", 516, "ORDER BY / GROUP BY / IDENTIFIED BY"},  // 268
    {"delete", 517, "trigger event 2; DELETE action; ALTER ... DELETE column"},  // 269
    {"current", 518, "special values 95-102; WHERE CURRENT OF"},  // 270
    {"alter", 519, "ALTER TABLE column alteration"},  // 271
    {"table", 520, "LOCK TABLE, LOAD TABLE, table subsets"},  // 272
    {"rename", 521, "ALTER ... RENAME"},  // 273
    {"of", 522, "UPDATE OF columns; WHERE CURRENT OF; INSTEAD OF"},  // 274
    {"update", 523, "trigger event 4; UPDATE action; FOR UPDATE"},  // 275
    {"set", 524, "SET OPTION (mode 5); SET assignments; SET NULL action"},  // 276
    {"bit", 525, "read by the grammar and written by the text generator"},  // 277
    {"union", 526, "set operation printer (kind 61)"},  // 278
    {"insert", 527, "trigger event 1"},  // 279
    {"values", 528, "VALUES list of INSERT"},  // 280
    {"create", 529, "CREATE VARIABLE; CREATE TRIGGER"},  // 281
    {"view", 530, "object kind 4 of COMMENT ON"},  // 282
    {"add", 531, "ALTER TABLE alteration 0"},  // 283
    {"modify", 532, "ALTER TABLE alteration 1"},  // 284
    {"both", 533, "reserved for the dialects; no statement reads or writes it yet"},  // 285
    {"break", 534, "reserved for the dialects; no statement reads or writes it yet"},  // 286
    {"char", 535, "read by the grammar and written by the text generator"},  // 287
    {"checkpoint", 536, "read by the grammar and written by the text generator"},  // 288
    {"close", 537, "read by the grammar and written by the text generator"},  // 289
    {"comment", 538, "read by the grammar and written by the text generator"},  // 290
    {"connect", 539, "read by the grammar and written by the text generator"},  // 291
    {"constraint", 540, "read by the grammar and written by the text generator"},  // 292
    {"contains", 541, "reserved for the dialects; no statement reads or writes it yet"},  // 293
    {"continue", 542, "reserved for the dialects; no statement reads or writes it yet"},  // 294
    {"cross", 543, "read by the grammar and written by the text generator"},  // 295
    {"cursor", 544, "read by the grammar and written by the text generator"},  // 296
    {"date", 545, "CURRENT DATE (kind 99); DATE format; START DATE"},  // 297
    {"dbspace", 546, "read by the grammar and written by the text generator"},  // 298
    {"deallocate", 547, "read by the grammar and written by the text generator"},  // 299
    {"decimal", 548, "read by the grammar and written by the text generator"},  // 300
    {"user", 549, "CURRENT USER (kind 95); LAST USER (kind 115)"},  // 301
    {"primary", 550, "PRIMARY KEY"},  // 302
    {"foreign", 551, "FOREIGN KEY"},  // 303
    {"key", 552, "PRIMARY/FOREIGN KEY"},  // 304
    {"check", 553, "CHECK constraint; WITH CHECK OPTION"},  // 305
    {"for", 554, "FOR EACH ROW; cursor FOR; FOR loop"},  // 306
    {"unique", 555, "UNIQUE constraint and index"},  // 307
    {"on", 556, "ON table; ON/OFF options; join condition"},  // 308
    {"asc", 557, "ordering direction 1"},  // 309
    {"desc", 558, "ordering direction 2"},  // 310
    {"as", 559, "aliases; AS body"},  // 311
    {"using", 560, "cursor USING statement"},  // 312
    {"distinct", 561, "select DISTINCT; unary kind 38"},  // 313
    {"all", 562, "UNION ALL; unary kind 24; ALL PRIVILEGES"},  // 314
    {"option", 563, "SET OPTION; WITH GRANT OPTION; WITH CHECK OPTION"},  // 315
    {"drop", 564, "ALTER column DROP COMPUTED"},  // 316
    {"index", 565, "CREATE INDEX; object kind 5"},  // 317
    {"grant", 566, "WITH GRANT OPTION"},  // 318
    {"describe", 567, "reserved for the dialects; no statement reads or writes it yet"},  // 319
    {"to", 568, "GRANT direction; ROLLBACK TO SAVEPOINT; PREPARE TO COMMIT"},  // 320
    {"identified", 569, "IDENTIFIED BY"},  // 321
    {"privileges", 570, "ALL PRIVILEGES"},  // 322
    {"double", 571, "read by the grammar and written by the text generator"},  // 323
    {"membership", 572, "privilege bit 1; read by the grammar and written by the text generator"},  // 324
    {"group_membership", 573, "privilege bit 1 pair with 572; read by the grammar and written by the text generator"},  // 325
    {"encrypted", 574, "reserved for the dialects; no statement reads or writes it yet"},  // 326
    {"schedule", 575, "event schedule printer"},  // 327
    {"with", 576, "WITH table hints (followed by a parenthesis: token 690); WITH GRANT OPTION"},  // 328
    {"lock", 577, "FOR UPDATE BY LOCK"},  // 329
    {"mode", 578, "LOCK TABLE ... MODE"},  // 330
    {"tables", 579, "LOCK TABLE variant 2"},  // 331
    {"share", 580, "lock mode 1"},  // 332
    {"except", 581, "read by the grammar and written by the text generator"},  // 333
    {"references", 582, "REFERENCES clause"},  // 334
    {"fetch", 583, "read by the grammar and written by the text generator"},  // 335
    {"float", 584, "read by the grammar and written by the text generator"},  // 336
    {"cascade", 585, "referential action 0"},  // 337
    {"restrict", 586, "referential action 3"},  // 338
    {"default", 587, "SET DEFAULT; DEFAULT expression; parameter default"},  // 339
    {"forward", 588, "reserved for the dialects; no statement reads or writes it yet"},  // 340
    {"full", 589, "read by the grammar and written by the text generator"},  // 341
    {"holdlock", 590, "read by the grammar and written by the text generator"},  // 342
    {"time", 591, "CURRENT TIME (kind 100)"},  // 343
    {"timestamp", 592, "CURRENT TIMESTAMP (kind 101); leaf kind 113; BY TIMESTAMP"},  // 344
    {"identity", 593, "read by the grammar and written by the text generator"},  // 345
    {"begin", 594, "compound statement; declaration block"},  // 346
    {"end", 595, "END of blocks, loops and CASE"},  // 347
    {"inner", 596, "read by the grammar; no printer writes it"},  // 348
    {"savepoint", 597, "SAVEPOINT / ROLLBACK TO SAVEPOINT in dialect 0"},  // 349
    {"install", 598, "read by the grammar and written by the text generator"},  // 350
    {"int", 599, "read by the grammar and written by the text generator"},  // 351
    {"temporary", 600, "GLOBAL/LOCAL TEMPORARY"},  // 352
    {"unknown", 601, "IS UNKNOWN (kind 36)"},  // 353
    {"escape", 602, "LIKE ... ESCAPE"},  // 354
    {"intersect", 603, "read by the grammar and written by the text generator"},  // 355
    {"join", 604, "read by the grammar and written by the text generator"},  // 356
    {"first", 605, "row limit kind 1; FETCH FIRST"},  // 357
    {"top", 606, "row limit kind 2"},  // 358
    {"leading", 607, "reserved for the dialects; no statement reads or writes it yet"},  // 359
    {"left", 608, "read by the grammar and written by the text generator"},  // 360
    {"long", 609, "read by the grammar and written by the text generator"},  // 361
    {"match", 610, "reserved for the dialects; no statement reads or writes it yet"},  // 362
    {"merge", 611, "reserved for the dialects; no statement reads or writes it yet"},  // 363
    {"money", 612, "read by the grammar; no printer writes it"},  // 364
    {"cast", 613, "cast printer (kind 42) in dialect 0"},  // 365
    {"variable", 614, "CREATE VARIABLE"},  // 366
    {"declare", 615, "declarations"},  // 367
    {"procedure", 616, "procedure definition"},  // 368
    {"trigger", 617, "CREATE TRIGGER; object kind 8"},  // 369
    {"instead", 618, "INSTEAD OF trigger timing"},  // 370
    {"when", 619, "CASE WHEN; exception handler WHEN"},  // 371
    {"while", 620, "loop printer"},  // 372
    {"case", 621, "CASE expression and statement"},  // 373
    {"call", 622, "call printer dialect 0"},  // 374
    {"new", 623, "REFERENCING NEW AS"},  // 375
    {"sqlstate", 624, "leaf kind 107; parameter kind 2; EXCEPTION FOR SQLSTATE"},  // 376
    {"sqlcode", 625, "leaf kind 106; parameter kind 3"},  // 377
    {"natural", 626, "read by the grammar and written by the text generator"},  // 378
    {"open", 627, "cursor declaration printer; read by the grammar and written by the text generator"},  // 379
    {"nchar", 628, "read by the grammar; no printer writes it"},  // 380
    {"execute", 629, "dialect-1 call; GRANT EXECUTE"},  // 381
    {"noholdlock", 630, "reserved for the dialects; no statement reads or writes it yet"},  // 382
    {"numeric", 631, "read by the grammar and written by the text generator"},  // 383
    {"dynamic", 632, "DYNAMIC RESULT SETS"},  // 384
    {"nvarchar", 633, "read by the grammar; no printer writes it"},  // 385
    {"openstring", 634, "reserved for the dialects; no statement reads or writes it yet"},  // 386
    {"outer", 635, "read by the grammar and written by the text generator"},  // 387
    {"isolation", 636, "ISOLATION LEVEL n"},  // 388
    {"do", 637, "cursor loop DO"},  // 389
    {"out", 638, "parameter mode 2"},  // 390
    {"inout", 639, "parameter mode 3"},  // 391
    {"exception", 640, "EXCEPTION handlers; ON EXCEPTION RESUME"},  // 392
    {"others", 641, "WHEN OTHERS"},  // 393
    {"passthrough", 642, "read by the grammar and written by the text generator"},  // 394
    {"precision", 643, "read by the grammar and written by the text generator"},  // 395
    {"prepare", 644, "read by the grammar and written by the text generator"},  // 396
    {"goto", 645, "dialect-1 jump statement (kind 39)"},  // 397
    {"print", 646, "read by the grammar and written by the text generator"},  // 398
    {"publication", 647, "read by the grammar and written by the text generator"},  // 399
    {"save", 648, "SAVE TRANSACTION in dialect 1"},  // 400
    {"raiserror", 649, "read by the grammar and written by the text generator"},  // 401
    {"readtext", 650, "read by the grammar and written by the text generator"},  // 402
    {"real", 651, "read by the grammar and written by the text generator"},  // 403
    {"reference", 652, "read by the grammar and written by the text generator"},  // 404
    {"release", 653, "read by the grammar and written by the text generator"},  // 405
    {"remove", 654, "read by the grammar and written by the text generator"},  // 406
    {"bad_token", 655, "the bad-character class; the lexer makes it, typing the text gives a name"},  // 407
    {"convert", 656, "cast printer otherwise"},  // 408
    {"off", 657, "ON/OFF options"},  // 409
    {"restore", 658, "read by the grammar and written by the text generator"},  // 410
    {"return", 659, "read by the grammar and written by the text generator"},  // 411
    {"remote", 660, "REFERENCING REMOTE AS"},  // 412
    {"start", 661, "START DATE / START TIME of schedules"},  // 413
    {"revoke", 662, "read by the grammar and written by the text generator"},  // 414
    {"right", 663, "read by the grammar and written by the text generator"},  // 415
    {"rollback", 664, "read by the grammar and written by the text generator"},  // 416
    {"smallint", 665, "read by the grammar and written by the text generator"},  // 417
    {"stop", 666, "read by the grammar and written by the text generator"},  // 418
    {"subtrans", 667, "read by the grammar and written by the text generator"},  // 419
    {"subtransaction", 668, "read by the grammar and written by the text generator"},  // 420
    {"synchronize", 669, "read by the grammar and written by the text generator"},  // 421
    {"coalesce", 670, "kind 43 list printer; read by the grammar and written by the text generator"},  // 422
    {"tinyint", 671, "read by the grammar and written by the text generator"},  // 423
    {"trailing", 672, "reserved for the dialects; no statement reads or writes it yet"},  // 424
    {"truncate", 673, "read by the grammar and written by the text generator"},  // 425
    {"log", 674, "LOG FILE / LOG SIZE / LOG PAGE SIZE database options"},  // 426
    {"limit", 675, "limit clause"},  // 427
    {"tsequal", 676, "reserved for the dialects; no statement reads or writes it yet"},  // 428
    {"unsigned", 677, "read by the grammar and written by the text generator"},  // 429
    {"uniqueidentifier", 678, "read by the grammar and written by the text generator"},  // 430
    {"xml", 679, "reserved for the dialects; no statement reads or writes it yet"},  // 431
    {"validate", 680, "read by the grammar and written by the text generator"},  // 432
    {"varbinary", 681, "read by the grammar and written by the text generator"},  // 433
    {"varchar", 682, "read by the grammar and written by the text generator"},  // 434
    {"waitfor", 683, "read by the grammar and written by the text generator"},  // 435
    {"writetext", 684, "read by the grammar and written by the text generator"},  // 436
    {"inserting", 685, "trigger event test INSERTING (a special constant)"},  // 437
    {"updating", 686, "trigger event test UPDATING (a special constant)"},  // 438
    {"deleting", 687, "trigger event test DELETING (a special constant)"},  // 439
    {"within", 688, "reserved for the dialects; no statement reads or writes it yet"},  // 440
    {"over", 689, "window clause OVER (ORDER BY ...)"},  // 441
    {"window_call", 690, "WITH directly followed by a parenthesis; the lexer makes it, typing the text gives a name"},  // 442
};

namespace {

// One first-level entry of the hash. It owns the run of slots from start to start + count - 1, and
// within that run a word's place is its slot key modulo count, so count is a divisor and not just
// a size.
struct KeywordBucket {
  // Sixteen bits signed, so KEYWORD_SLOTS_MAX has to stay within the int16_t range.
  int16_t start;   // first slot, -1 for an empty bucket
  // May be larger than the number of keywords in the bucket, because the builder widens the run
  // until no two of them share a slot.
  uint16_t count;  // slots of the bucket
};

// Zero-initialised before the build: start is then 0 and count is 0, which differs from the -1 the
// builder writes for an empty bucket. Lookup tests both forms.
KeywordBucket g_keyword_buckets[KEYWORD_BUCKETS];
// Holds row numbers of g_keyword_table, or -1 where no keyword landed. The runs of the buckets lie
// one after another without gaps between them.
int16_t g_keyword_slots[KEYWORD_SLOTS_MAX];
// Total length of all runs after the build. Comparing it with KEYWORD_SLOTS_MAX shows how much
// room is left before new keywords trip the overflow check.
int g_keyword_slots_used = 0;

// Setting bit 0x20 makes 'A' (0x41) and 'a' (0x61) hash alike, and leaves digits as they are. The
// cast through signed char makes bytes from 0x80 up extend the same way whether plain char is
// signed or not. It also merges some unrelated characters, '_' with 0x7F for one, so an equal hash
// proves nothing and lookup still compares the text.
inline uint32_t fold_byte(char c) { return uint32_t(int32_t(static_cast<signed char>(c))) | 0x20u; }

// Keyword groups: each table is walked from its first entry; every entry's keywords are
// added until the named entry is reached, so a later level includes the earlier ones.
struct KeywordGroup {
  // Compared with strcmp against the part of the option text that follows the selector, so it must
  // be written exactly as a user would type it in lower case.
  const char* name;
  // Ends with a 0 entry, which is where lex_prepare_keyword_groups stops reading; 0 cannot be
  // mistaken for a keyword, since the codes start at 256.
  const TokenCode* codes;
  // Derived from codes, one bit for each. It is all zero until lex_prepare_keyword_groups runs,
  // and applying the group before that adds nothing.
  KeywordBitmap bitmap;
};

// A level lists just its own keywords. Those of the entries before it in the group table are added
// by the walk in lex_keyword_group_apply, so repeating them here has no effect.
const TokenCode kSql2003[] = {KW_MERGE, KW_OVER, KW_WITHIN, 0};
const TokenCode kSql1999[] = {KW_ROLLUP, KW_CUBE, 0};
const TokenCode kSql1992[] = {KW_INTERSECT, KW_EXCEPT, KW_NATURAL, KW_FULL, KW_CROSS, 0};
const TokenCode kTds150[] = {KW_TRUNCATE, 0};
const TokenCode kTds125[] = {KW_HOLDLOCK, KW_NOHOLDLOCK, KW_READTEXT, KW_WRITETEXT, KW_TSEQUAL,
                             KW_WAITFOR, KW_RAISERROR, KW_PRINT, 0};

// Entries must stay in descending strcmp order, newest first. The walk gives up as soon as an
// entry's name sorts below the requested one, so an entry added out of order could hide the ones
// behind it.
KeywordGroup g_sql_groups[] = {
    {"2003", kSql2003, {}},
    {"1999", kSql1999, {}},
    {"1992", kSql1992, {}},
};
// Same descending rule as above: "150" sorts after "125" and therefore comes first.
KeywordGroup g_tds_groups[] = {
    {"150", kTds150, {}},
    {"125", kTds125, {}},
};

}  // namespace

// Computes two independent numbers from the length, the first five bytes and the last byte: one
// picks the bucket, the other the slot inside it. The text needs at least one byte, since the last
// one is read without a check. For "if" the first sum goes 2, 0x89, 0x8F6, so the bucket is 0x8FC6
// modulo KEYWORD_BUCKETS, and the slot key is 0x696600 + 2 + 0x66 = 0x696668.
KeywordHashKey lex_keyword_hash(const char* text, size_t length) {
  // Bytes between the fifth and the last do not count. Two keywords with equal length, equal first
  // five letters and an equal last letter thus get the same bucket and the same slot key, and the
  // builder can never separate them; check this before adding a word to the table.
  size_t n = length < 5 ? length : 5;
  // Starting from the full length, not from n, keeps words such as "minute" and "minutes" apart in
  // the running sum although their first five letters agree.
  uint32_t h = uint32_t(length);
  for (size_t i = 0; i < n; ++i) {
    h = (h << 4) + fold_byte(text[i]);
    // Takes the top four bits, which the next shift by four would push out.
    uint32_t t = h & 0xF0000000u;
    // Clears those bits and mixes them back in at bits 4 to 7, so h stays below 2^28 and the final
    // shift for the bucket loses nothing. The table's own words never get that far, as even a
    // length of 16 shifted five times is only 0x1000000; sign-extended bytes from 0x80 up can.
    h = h ^ t ^ (t >> 24);
  }
  // The last letter tells apart many words of equal length that begin alike. In words of up to
  // five letters it is counted a second time, which does no harm.
  uint32_t last = fold_byte(text[length - 1]);
  KeywordHashKey key;
  key.bucket = ((h << 4) + last) % KEYWORD_BUCKETS;
  // Here the start value is n, capped at 5, and not the length; the length enters through the
  // bucket alone.
  uint32_t d = uint32_t(n), a = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a << 8) + fold_byte(text[i]);
    // Reached at most once, since n is no more than 5: after the fourth byte the packed 32-bit
    // word moves into d, and a is left to collect a possible fifth byte.
    if (i % 4 == 3) {
      d += a;
      a = 0;
    }
  }
  // With four letters a is 0 here and the key is d + last. With five, a holds the fifth letter,
  // and with fewer than four it holds the whole packed word. Sums that pass 32 bits wrap, which is
  // harmless because builder and lookup share this function.
  key.slot_key = (a << 8) + d + last;
  return key;
}

// Builds a collision-free second level. For each bucket it looks for the smallest run length at
// which all of the bucket's keywords fall into different slots, then packs the runs end to end. A
// lookup therefore needs one probe and one text comparison. The outcome depends on the table
// alone, so running it again gives the same arrays. It writes shared globals without a lock and
// has to finish before other threads look words up.
void lex_build_keyword_hash() {
  int counts[KEYWORD_BUCKETS] = {};
  KeywordHashKey keys[KEYWORD_COUNT];
  for (int i = 0; i < KEYWORD_COUNT; ++i) {
    // Every row is hashed, the alternative spellings included, so "proc" and "procedure" have
    // separate slots that lead to the same code, 616.
    keys[i] = lex_keyword_hash(g_keyword_table[i].text, std::strlen(g_keyword_table[i].text));
    ++counts[keys[i].bucket];
  }
  // First free slot. It moves forward only when a bucket has been placed, so failed tries for the
  // same bucket all begin at the same position.
  int b = 0;
  for (int bucket = 0; bucket < KEYWORD_BUCKETS; ++bucket) {
    int k = counts[bucket];
    if (k == 0) {
      // Takes no slots. The -1 lets lookup reject the word without touching the slot array.
      g_keyword_buckets[bucket] = {-1, 0};
      continue;
    }
    // Starts at k because k keywords cannot fit into fewer slots, and has no upper bound of its
    // own; the overflow check is what ends a hopeless search. With slot keys 10 and 14, a run of 2
    // puts both into slot 0, while a run of 3 puts them into slots 1 and 2 and is accepted.
    for (int s = k;; ++s) {
      // Must come before the clearing loop, which would otherwise write past g_keyword_slots. It
      // trips when the table has outgrown the array, and also when two keywords share one slot key
      // and no run length can part them.
      if (b + s > KEYWORD_SLOTS_MAX) {
        ComponentHost* host = g_component_host;
        // The host is optional: its report is skipped when there is none, while the fatal
        // assertion after it is raised in both cases.
        if (host != nullptr) host->report_assertion("keywords", __LINE__, "keyword slots overflow");
        fatal_component_assert("keywords", "keyword slots overflow", "");
      }
      // Wipes what a shorter, failed try left behind. Without this, stale row numbers would count
      // as collisions or survive as wrong entries.
      for (int j = 0; j < s; ++j) g_keyword_slots[b + j] = -1;
      bool placed = true;
      // Goes through the whole table for each try and picks out this bucket's rows. A collision
      // clears placed, which ends the pass early.
      for (int i = 0; i < KEYWORD_COUNT && placed; ++i) {
        if (keys[i].bucket != uint32_t(bucket)) continue;
        // Lookup repeats this formula with the stored count, so the two have to change together.
        // Both take the modulo on unsigned values, which keeps the result from going negative.
        int slot = b + int(keys[i].slot_key % uint32_t(s));
        if (g_keyword_slots[slot] != -1) {
          placed = false;
        } else {
          g_keyword_slots[slot] = int16_t(i);
        }
      }
      if (placed) {
        // Recorded only after a full pass without a collision, so a bucket never refers to a
        // half-filled run.
        g_keyword_buckets[bucket] = {int16_t(b), uint16_t(s)};
        b += s;
        break;
      }
    }
  }
  g_keyword_slots_used = b;
}

int lex_keyword_slots_used() { return g_keyword_slots_used; }

// Returns the code of a keyword, or TOK_IDENT for any other word. The hash leads to a single
// candidate row, and its text has to match completely, since the hash skips the middle letters and
// the slot may belong to another word. A set bit in the bitmap switches the keyword off and makes
// it an ordinary name. Bits go by code, so switching off 616 affects "proc" as well as
// "procedure".
TokenCode lex_keyword_lookup(const char* text, size_t length, const KeywordBitmap* bitmap) {
  // Also guards the hash, which reads the byte at length - 1. A keyword longer than
  // KEYWORD_TEXT_MAX would never be found, so the constant has to cover the longest text in the
  // table.
  if (length == 0 || length > KEYWORD_TEXT_MAX) return TOK_IDENT;
  KeywordHashKey key = lex_keyword_hash(text, length);
  const KeywordBucket& bucket = g_keyword_buckets[key.bucket];
  // The count test covers a table that has not been built yet, where start is 0 and not -1;
  // without it the modulo below would divide by zero.
  if (bucket.start < 0 || bucket.count == 0) return TOK_IDENT;
  int16_t index = g_keyword_slots[bucket.start + int(key.slot_key % bucket.count)];
  // An empty slot inside a run: the bucket has keywords, but none with this remainder.
  if (index < 0) return TOK_IDENT;
  const char* k = g_keyword_table[index].text;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char kc = static_cast<unsigned char>(k[i]);
    // Table texts are lower case, so a typed letter matches either directly or after setting bit
    // 0x20. The direct comparison is needed for '_' in "char_length", which bit 0x20 would turn
    // into 0x7F. The test for 0 comes first and stops at the end of a table text shorter than the
    // input, so nothing behind its terminator is read.
    if (kc == 0 || (kc != c && kc != (c | 0x20))) return TOK_IDENT;
  }
  // The loop has only shown that the input is a prefix of the table text. Input "int" compared
  // with "integer" passes all three rounds and is turned down here.
  if (k[length] != '\0') return TOK_IDENT;
  TokenCode code = g_keyword_table[index].code;
  // The bad-token class and the call form of WITH come from the lexer alone: their texts
  // name the codes and are ordinary names when typed.
  if (code == KW_BAD_TOKEN || code == KW_WINDOW_CALL) return TOK_IDENT;
  // Tested after the text match because the bitmap is indexed by code, which is known only now.
  if (kw_bitmap_test(bitmap, code)) return TOK_IDENT;
  return code;
}

namespace {

// Reserved keywords that only the default dialect's statements read (procedural statements,
// cursors, events, exception handlers, parameter modes) or that standard SQL reserves.
constexpr TokenCode kReservedInDialect0Only[] = {
    KW_ELSEIF, KW_CLOSE, KW_CURSOR, KW_DEALLOCATE, KW_SCHEDULE, KW_TABLES, KW_FETCH, KW_INSTEAD, KW_CALL,
    KW_OPEN, KW_DYNAMIC, KW_DO, KW_OUT, KW_INOUT, KW_EXCEPTION, KW_OTHERS,
    // read by no statement yet: words of standard SQL
    KW_BOTH, KW_DESCRIBE, KW_LEADING, KW_MATCH, KW_MERGE, KW_TRAILING, KW_WITHIN,
};
// Reserved keywords that only the second dialect's statements read, or that it reserves.
constexpr TokenCode kReservedInDialect1Only[] = {
    KW_GOTO,
    // read by no statement yet: words of the second dialect
    KW_BREAK, KW_CONTAINS, KW_NOHOLDLOCK, KW_TSEQUAL,
};

}  // namespace

// Tells for which dialects a code is reserved. Codes below 486 and those above the last keyword
// give 0, as 485 "deterministic" does. A reserved code found in neither list counts for both
// dialects, so a new reserved keyword is reserved everywhere until it is entered in one of them.
uint8_t lex_keyword_reserved_dialects(TokenCode t) {
  if (t < 486 || t > TOK_KEYWORD_LAST) return 0;
  // Searched first, so a code entered in both lists would be reported for this dialect alone; keep
  // the lists disjoint.
  for (TokenCode c : kReservedInDialect0Only) {
    if (c == t) return KEYWORD_RESERVED_DIALECT0;
  }
  for (TokenCode c : kReservedInDialect1Only) {
    if (c == t) return KEYWORD_RESERVED_DIALECT1;
  }
  return KEYWORD_RESERVED_BOTH;
}

// Writes the text for a code, with its terminator, and returns the length without it. No capacity
// is passed: the caller's buffer must hold the longest table text plus one byte, now 17 for
// "uniqueidentifier" and "group_membership". A code that is no keyword gives an empty string and
// 0.
int lex_keyword_text(TokenCode t, char* buffer) {
  if (!tok_is_keyword(t)) {
    buffer[0] = '\0';
    return 0;
  }
  // Lands on the full spelling, never on one of the first eight rows: 616 - 248 is row 368,
  // "procedure", not "proc". A row inserted or removed in the middle of the table would shift
  // every later text by one.
  const char* text = g_keyword_table[t - KEYWORD_CODE_OFFSET].text;
  size_t n = std::strlen(text);
  // n + 1 takes the terminator along.
  std::memcpy(buffer, text, n + 1);
  return int(n);
}

// Writes the texts of the set codes as a comma-separated list in code order. The list is cut at a
// word boundary when room runs short, and the return value is 0 either way, so it does not reveal
// whether the list is complete. With codes 256 and 257 set, a capacity of 28 gives "abort,action",
// while 27 gives just "abort".
int lex_keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity) {
  // With no room even for a terminator the buffer must stay untouched; the capacity - 1 below
  // would wrap around as well.
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  buffer[capacity - 1] = '\0';
  size_t used = 0;
  for (TokenCode t = 256; t <= 688; ++t) {
    if (!kw_bitmap_test(bitmap, t)) continue;
    const char* text = g_keyword_table[t - KEYWORD_CODE_OFFSET].text;
    size_t n = std::strlen(text);
    // Never write past the buffer, whatever the caller's capacity.
    if (used + (used != 0 ? 1 : 0) + n + 1 > capacity) break;
    if (used != 0) buffer[used++] = ',';
    // Copies the terminator with each word, so the buffer is a valid string after every round; the
    // next comma then overwrites it.
    std::memcpy(buffer + used, text, n + 1);
    used += n;
    // Goes on only while at least 21 bytes remain beyond two set aside for a comma and a
    // terminator. The first condition protects the second: with used equal to capacity - 1 the
    // unsigned subtraction would wrap to a huge number and the loop would continue.
    if (capacity < used + 2 || capacity - used - 2 < 21) break;
  }
  return 0;
}

// Turns the code lists of both group tables into bitmaps. It has to run before
// lex_keyword_group_apply, which reads only the bitmaps; otherwise a valid group name would be
// accepted and yet add no keyword.
void lex_prepare_keyword_groups() {
  for (KeywordGroup* table : {static_cast<KeywordGroup*>(g_sql_groups), static_cast<KeywordGroup*>(g_tds_groups)}) {
    // The loop variable is a plain pointer without the array's length, so the count is chosen by
    // comparing addresses. A third group table would need its own branch here, or it would be
    // walked with the length of g_tds_groups.
    size_t count = table == g_sql_groups ? sizeof g_sql_groups / sizeof g_sql_groups[0]
                                         : sizeof g_tds_groups / sizeof g_tds_groups[0];
    for (size_t i = 0; i < count; ++i) {
      // Clearing first makes a repeated call give the same bitmap, with no bits left from an
      // earlier one.
      std::memset(&table[i].bitmap, 0, sizeof table[i].bitmap);
      for (const TokenCode* c = table[i].codes; *c != 0; ++c) kw_bitmap_set(&table[i].bitmap, *c);
    }
  }
}

// Reads a group name made of the prefix, a three-letter selector and a level, in any letter case,
// and ORs the group's keywords into result. Bits already set there are kept, so several calls add
// up and the caller must initialise the bitmap. Returns 0 for a known group and -1 otherwise. Each
// level is merged before its name is compared, so the contents of result count only after a return
// of 0.
int lex_keyword_group_apply(const char* text, size_t n, KeywordBitmap* result) {
  const size_t prefix = sizeof KEYWORD_GROUP_PREFIX - 1;
  // The upper limit keeps the copy and its terminator inside lower; the lower limit makes sure the
  // prefix and the three selector bytes exist before they are compared.
  if (n > KEYWORD_TEXT_MAX || n < prefix + 3) return -1;
  char lower[KEYWORD_TEXT_MAX + 1];
  // The cast to unsigned char is required, because tolower is undefined for negative values other
  // than EOF.
  for (size_t i = 0; i < n; ++i) lower[i] = char(std::tolower(static_cast<unsigned char>(text[i])));
  // The level is compared as a C string later on, and text itself comes with a length and need not
  // be terminated.
  lower[n] = '\0';
  if (std::memcmp(lower, KEYWORD_GROUP_PREFIX, prefix) != 0) return -1;
  KeywordGroup* table;
  size_t count;
  if (std::memcmp(lower + prefix, KEYWORD_GROUP_SQL, 3) == 0) {
    table = g_sql_groups;
    count = sizeof g_sql_groups / sizeof g_sql_groups[0];
  } else if (std::memcmp(lower + prefix, KEYWORD_GROUP_TDS, 3) == 0) {
    table = g_tds_groups;
    count = sizeof g_tds_groups / sizeof g_tds_groups[0];
  } else {
    return -1;
  }
  const char* rest = lower + prefix + 3;
  for (size_t i = 0; i < count; ++i) {
    // Merging before the comparison makes the requested level part of the result. For SQL level
    // 1999 the walk adds the 2003 list, then the 1999 list, and stops with merge, over, within,
    // rollup and cube set; level 1992 adds its own five words to these.
    for (int b = 0; b < KEYWORD_BITMAP_BYTES; ++b) result->bits[b] |= table[i].bitmap.bits[b];
    int cmp = std::strcmp(table[i].name, rest);
    if (cmp == 0) return 0;
    // Has to stand before the order test: '_' sorts after the digits, so "2003" compares below
    // such a text and the walk would end in -1.
    if (i == 0 && rest[0] == '_') return 0;  // "<prefix><selector>_...": the newest level
    // Entries descend, so once one sorts below the request, no later entry can match. Level 1995
    // passes 2003 and 1999 and is rejected at 1992.
    if (cmp < 0) return -1;
  }
  return -1;
}

// Returns 1 when a name can't stand unquoted: it is empty, starts like a number, contains a
// character outside the identifier set, exceeds 128 bytes or is a reserved keyword. Otherwise it
// returns 0. Thus "1st", "order total" and "proc" need quotes, while "abort" does not, since its
// code 256 is non-reserved. The keyword part works only once lex_build_keyword_hash has run.
int lex_name_needs_quotes(const char* name, const CharClassifier* classifier) {
  size_t n = std::strlen(name);
  if (n == 0) return 1;
  // The classifier decides if there is one; without it the C library does, following the current
  // locale. The parameter is an unsigned char because isdigit and isalpha are undefined for
  // negative values such as plain high bytes.
  auto is_digit = [&](unsigned char c) {
    return classifier != nullptr ? classifier->is_digit(c) != 0 : std::isdigit(c) != 0;
  };
  auto is_letter = [&](unsigned char c) {
    return classifier != nullptr ? classifier->is_letter(c) != 0 : std::isalpha(c) != 0;
  };
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  if (is_digit(s[0])) return 1;
  // "$1" needs quotes while "$a" passes: a leading '$' is refused only in front of a digit.
  if (s[0] == '$' && n > 1 && is_digit(s[1])) return 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    // Without a classifier every byte is judged by itself as a single-byte character.
    int trail = classifier != nullptr ? classifier->trail_bytes(c) : 0;
    if (trail > 0) {
      // Steps over the trail bytes of a multi-byte character, whose values may equal ASCII
      // punctuation and would wrongly ask for quotes. If the name is cut off in the middle of a
      // character, i passes n and the loop ends without reading further.
      i += size_t(trail);
      continue;
    }
    if (!is_letter(c) && !is_digit(c) && c != '#' && c != '$' && c != '@' && c != '_') return 1;
  }
  // The limit is in bytes, so a name in a multi-byte encoding reaches it with fewer characters.
  if (n > 128) return 1;
  // No bitmap is passed, so the answer does not depend on which keywords a caller has switched
  // off.
  TokenCode t = lex_keyword_lookup(name, n, nullptr);
  // Only the reserved range counts, and it counts for both dialects alike: "goto" gets quotes even
  // though lex_keyword_reserved_dialects reports it for the second dialect alone.
  return t >= TOK_KEYWORD_RESERVED_FIRST && t <= TOK_KEYWORD_LAST ? 1 : 0;
}
