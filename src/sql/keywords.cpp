// Keyword table, two-level keyword hash and keyword lists.
//
// The table pairs every keyword token code with its text. Codes that the SQL text
// generator or the grammar actions write in a recognisable context carry that context as
// their evidence; the others hold keywords that the dialects need, chosen on the same
// reserved (486..690) and non-reserved (256..485) split.
#include "sql/keywords.h"

#include <cctype>
#include <cstring>

#include "runtime/fatal_error.h"
#include "runtime/component_host.h"

const KeywordEntry g_keyword_table[KEYWORD_COUNT] = {
    {"proc", 616, "alias of procedure"},  // 0
    {"exec", 629, "alias of execute"},  // 1
    {"tran", 302, "alias of transaction"},  // 2
    {"temp", 600, "alias of temporary"},  // 3
    {"elsif", 509, "alias of elseif"},  // 4
    {"integer", 599, "alias of int"},  // 5
    {"character", 535, "alias of char"},  // 6
    {"dec", 548, "alias of decimal"},  // 7
    {"abort", 256, "no printer writes it; chosen for the dialects"},  // 8
    {"action", 257, "no printer writes it; chosen for the dialects"},  // 9
    {"active", 258, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 10
    {"authorization", 259, "CREATE SCHEMA detail (guess)"},  // 11
    {"admin", 260, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 12
    {"algorithm", 261, "no printer writes it; chosen for the dialects"},  // 13
    {"allow", 262, "no printer writes it; chosen for the dialects"},  // 14
    {"hold", 263, "WITH HOLD (guess)"},  // 15
    {"append", 264, "no printer writes it; chosen for the dialects"},  // 16
    {"apply", 265, "no printer writes it; chosen for the dialects"},  // 17
    {"column", 266, "object kind 2 of COMMENT ON"},  // 18
    {"false", 267, "IS FALSE (kind 35)"},  // 19
    {"true", 268, "IS TRUE (kind 34)"},  // 20
    {"exclusive", 269, "lock mode 2"},  // 21
    {"read", 270, "FOR READ ONLY"},  // 22
    {"only", 271, "FOR READ ONLY"},  // 23
    {"archive", 272, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 24
    {"ascii", 273, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 25
    {"attended", 274, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 26
    {"auto", 275, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 27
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
    {"automatic", 296, "no printer writes it; chosen for the dialects"},  // 48
    {"bottom", 297, "no printer writes it; chosen for the dialects"},  // 49
    {"buffer", 298, "no printer writes it; chosen for the dialects"},  // 50
    {"output", 299, "dialect-1 output parameters"},  // 51
    {"returns", 300, "function result type"},  // 52
    {"bulk", 301, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 53
    {"transaction", 302, "dialect-1 COMMIT/ROLLBACK TRANSACTION; SET TRANSACTION ISOLATION LEVEL"},  // 54
    {"local", 303, "LOCAL TEMPORARY"},  // 55
    {"global", 304, "GLOBAL TEMPORARY"},  // 56
    {"preserve", 305, "ON COMMIT PRESERVE ROWS"},  // 57
    {"rows", 306, "ON COMMIT ... ROWS"},  // 58
    {"byte", 307, "no printer writes it; chosen for the dialects"},  // 59
    {"bytes", 308, "no printer writes it; chosen for the dialects"},  // 60
    {"cache", 309, "no printer writes it; chosen for the dialects"},  // 61
    {"calibrate", 310, "no printer writes it; chosen for the dialects"},  // 62
    {"calibration", 311, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 63
    {"capability", 312, "no printer writes it; chosen for the dialects"},  // 64
    {"cascaded", 313, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 65
    {"catalog", 314, "no printer writes it; chosen for the dialects"},  // 66
    {"chained", 315, "no printer writes it; chosen for the dialects"},  // 67
    {"char_length", 316, "no printer writes it; chosen for the dialects"},  // 68
    {"checksum", 317, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 69
    {"class", 318, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 70
    {"clear", 319, "no printer writes it; chosen for the dialects"},  // 71
    {"client", 320, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 72
    {"type", 321, "ALTER ... TYPE; variant keywords follow"},  // 73
    {"cluster", 322, "no printer writes it; chosen for the dialects"},  // 74
    {"columns", 323, "no printer writes it; chosen for the dialects"},  // 75
    {"committed", 324, "no printer writes it; chosen for the dialects"},  // 76
    {"comparisons", 325, "no printer writes it; chosen for the dialects"},  // 77
    {"compressed", 326, "no printer writes it; chosen for the dialects"},  // 78
    {"concurrency", 327, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 79
    {"conflict", 328, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 80
    {"connection", 329, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 81
    {"consolidate", 330, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 82
    {"constraints", 331, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 83
    {"content", 332, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 84
    {"copy", 333, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 85
    {"data", 334, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 86
    {"database", 335, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 87
    {"datatype", 336, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 88
    {"day", 337, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 89
    {"days", 338, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 90
    {"dba", 339, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 91
    {"debug", 340, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 92
    {"definer", 341, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 93
    {"delay", 342, "no printer writes it; chosen for the dialects"},  // 94
    {"delimited", 343, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 95
    {"deny", 344, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 96
    {"clustered", 345, "clustered keys"},  // 97
    {"description", 346, "no printer writes it; chosen for the dialects"},  // 98
    {"external", 347, "EXTERNAL NAME body (kind 96)"},  // 99
    {"detach", 348, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 100
    {"name", 349, "EXTERNAL NAME bodies (kinds 96-98)"},  // 101
    {"directory", 350, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 102
    {"discard", 351, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 103
    {"domain", 352, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 104
    {"resolve", 353, "trigger timing 3"},  // 105
    {"duplicate", 354, "no printer writes it; chosen for the dialects"},  // 106
    {"editproc", 355, "no printer writes it; chosen for the dialects"},  // 107
    {"elements", 356, "no printer writes it; chosen for the dialects"},  // 108
    {"encoding", 357, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 109
    {"encryption", 358, "no printer writes it; chosen for the dialects"},  // 110
    {"escapes", 359, "no printer writes it; chosen for the dialects"},  // 111
    {"estimate", 360, "no printer writes it; chosen for the dialects"},  // 112
    {"event", 361, "no printer writes it; chosen for the dialects"},  // 113
    {"events", 362, "no printer writes it; chosen for the dialects"},  // 114
    {"every", 363, "no printer writes it; chosen for the dialects"},  // 115
    {"exclude", 364, "no printer writes it; chosen for the dialects"},  // 116
    {"existing", 365, "no printer writes it; chosen for the dialects"},  // 117
    {"explicit", 366, "no printer writes it; chosen for the dialects"},  // 118
    {"collation", 367, "COLLATION database option"},  // 119
    {"ignore", 368, "CASE IGNORE database option"},  // 120
    {"respect", 369, "CASE RESPECT database option"},  // 121
    {"page", 370, "PAGE SIZE database option"},  // 122
    {"size", 371, "PAGE SIZE / LOG SIZE database options"},  // 123
    {"express", 372, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 124
    {"blank", 373, "BLANK PADDING database option"},  // 125
    {"padding", 374, "BLANK PADDING database option"},  // 126
    {"extended", 375, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 127
    {"fillfactor", 376, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 128
    {"following", 377, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 129
    {"force", 378, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 130
    {"file", 379, "LOG FILE / TEMPORARY FILE database options"},  // 131
    {"format", 380, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 132
    {"freepage", 381, "no printer writes it; chosen for the dialects"},  // 133
    {"generated", 382, "no printer writes it; chosen for the dialects"},  // 134
    {"handler", 383, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 135
    {"hash", 384, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 136
    {"header", 385, "no printer writes it; chosen for the dialects"},  // 137
    {"hexadecimal", 386, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 138
    {"hidden", 387, "no printer writes it; chosen for the dialects"},  // 139
    {"highest", 388, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 140
    {"history", 389, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 141
    {"hour", 390, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 142
    {"http", 391, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 143
    {"immediate", 392, "no printer writes it; chosen for the dialects"},  // 144
    {"increment", 393, "no printer writes it; chosen for the dialects"},  // 145
    {"inline", 394, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 146
    {"insensitive", 395, "no printer writes it; chosen for the dialects"},  // 147
    {"integrated", 396, "no printer writes it; chosen for the dialects"},  // 148
    {"interval", 397, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 149
    {"invoker", 398, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 150
    {"java", 399, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 151
    {"jdk", 400, "no printer writes it; chosen for the dialects"},  // 152
    {"json", 401, "no printer writes it; chosen for the dialects"},  // 153
    {"language", 402, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 154
    {"ldap", 403, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 155
    {"length", 404, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 156
    {"lines", 405, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 157
    {"load", 406, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 158
    {"locked", 407, "no printer writes it; chosen for the dialects"},  // 159
    {"logging", 408, "no printer writes it; chosen for the dialects"},  // 160
    {"login", 409, "no printer writes it; chosen for the dialects"},  // 161
    {"manual", 410, "no printer writes it; chosen for the dialects"},  // 162
    {"materialized", 411, "no printer writes it; chosen for the dialects"},  // 163
    {"max", 412, "no printer writes it; chosen for the dialects"},  // 164
    {"maxvalue", 413, "no printer writes it; chosen for the dialects"},  // 165
    {"message", 414, "no printer writes it; chosen for the dialects"},  // 166
    {"messages", 415, "no printer writes it; chosen for the dialects"},  // 167
    {"method", 416, "no printer writes it; chosen for the dialects"},  // 168
    {"minute", 417, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 169
    {"minvalue", 418, "no printer writes it; chosen for the dialects"},  // 170
    {"mirror", 419, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 171
    {"mixed", 420, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 172
    {"modified", 421, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 173
    {"monitor", 422, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 174
    {"month", 423, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 175
    {"months", 424, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 176
    {"names", 425, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 177
    {"national", 426, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 178
    {"native", 427, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 179
    {"nested", 428, "no printer writes it; chosen for the dialects"},  // 180
    {"no", 429, "no printer writes it; chosen for the dialects"},  // 181
    {"nodes", 430, "no printer writes it; chosen for the dialects"},  // 182
    {"compute", 431, "computed columns"},  // 183
    {"noindex", 432, "no printer writes it; chosen for the dialects"},  // 184
    {"nonclustered", 433, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 185
    {"normal", 434, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 186
    {"nowait", 435, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 187
    {"nulls", 436, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 188
    {"object", 437, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 189
    {"objects", 438, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 190
    {"ordinal", 439, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 191
    {"owner", 440, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 192
    {"package", 441, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 193
    {"pages", 442, "no printer writes it; chosen for the dialects"},  // 194
    {"parallel", 443, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 195
    {"sets", 444, "DYNAMIC RESULT SETS"},  // 196
    {"partial", 445, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 197
    {"unconditionally", 446, "STOP DATABASE / STOP ENGINE unconditional flag (kinds 139, 140, 153)"},  // 198
    {"partition", 447, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 199
    {"percent", 448, "option groups (guess)"},  // 200
    {"password", 449, "no printer writes it; chosen for the dialects"},  // 201
    {"path", 450, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 202
    {"pctfree", 451, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 203
    {"hours", 452, "schedule unit"},  // 204
    {"minutes", 453, "schedule unit"},  // 205
    {"seconds", 454, "schedule unit"},  // 206
    {"per", 455, "no printer writes it; chosen for the dialects"},  // 207
    {"disable", 456, "event state value 2 (kinds 143, 144)"},  // 208
    {"enable", 457, "event state value 1 (kinds 143, 144)"},  // 209
    {"permissions", 458, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 210
    {"utc", 459, "CURRENT UTC TIMESTAMP (kind 102); UTC TIMESTAMP (kind 114)"},  // 211
    {"pipe", 460, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 212
    {"plan", 461, "no printer writes it; chosen for the dialects"},  // 213
    {"policy", 462, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 214
    {"preceding", 463, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 215
    {"prefetch", 464, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 216
    {"priority", 465, "no printer writes it; chosen for the dialects"},  // 217
    {"private", 466, "no printer writes it; chosen for the dialects"},  // 218
    {"proxy", 467, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 219
    {"public", 468, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 220
    {"query", 469, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 221
    {"quiesce", 470, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 222
    {"quote", 471, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 223
    {"quotes", 472, "no printer writes it; chosen for the dialects"},  // 224
    {"range", 473, "no printer writes it; chosen for the dialects"},  // 225
    {"raw", 474, "no printer writes it; chosen for the dialects"},  // 226
    {"recursive", 475, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 227
    {"redirect", 476, "no printer writes it; chosen for the dialects"},  // 228
    {"refresh", 477, "no printer writes it; chosen for the dialects"},  // 229
    {"relocate", 478, "no printer writes it; chosen for the dialects"},  // 230
    {"repeatable", 479, "no printer writes it; chosen for the dialects"},  // 231
    {"replicate", 480, "no printer writes it; chosen for the dialects"},  // 232
    {"request", 481, "no printer writes it; chosen for the dialects"},  // 233
    {"required", 482, "no printer writes it; chosen for the dialects"},  // 234
    {"reset", 483, "no printer writes it; chosen for the dialects"},  // 235
    {"resource", 484, "no printer writes it; chosen for the dialects"},  // 236
    {"deterministic", 485, "NOT DETERMINISTIC / DETERMINISTIC"},  // 237
    {"select", 486, "query block printer; dialect-1 variable assignment"},  // 238
    {"and", 487, "conjunction printer (kind 8); BETWEEN second bound"},  // 239
    {"or", 488, "trigger column tests joined; change-test disjunction"},  // 240
    {"backup", 489, "no printer writes it; chosen for the dialects"},  // 241
    {"commit", 490, "ON COMMIT of temporary tables; CHECK ON COMMIT; PREPARE TO COMMIT"},  // 242
    {"bigint", 491, "no printer writes it; chosen for the dialects"},  // 243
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
    {"binary", 502, "no printer writes it; chosen for the dialects"},  // 254
    {"exists", 503, "unary kind 23 printer"},  // 255
    {"some", 504, "unary kind 32 printer (guess)"},  // 256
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
    {"bit", 525, "no printer writes it; chosen for the dialects"},  // 277
    {"union", 526, "set operation printer (kind 61)"},  // 278
    {"insert", 527, "trigger event 1"},  // 279
    {"values", 528, "VALUES list of INSERT"},  // 280
    {"create", 529, "CREATE VARIABLE; CREATE TRIGGER"},  // 281
    {"view", 530, "object kind 4 of COMMENT ON"},  // 282
    {"add", 531, "ALTER TABLE alteration 0"},  // 283
    {"modify", 532, "ALTER TABLE alteration 1"},  // 284
    {"both", 533, "no printer writes it; chosen for the dialects"},  // 285
    {"break", 534, "no printer writes it; chosen for the dialects"},  // 286
    {"char", 535, "no printer writes it; chosen for the dialects"},  // 287
    {"checkpoint", 536, "no printer writes it; chosen for the dialects"},  // 288
    {"close", 537, "no printer writes it; chosen for the dialects"},  // 289
    {"comment", 538, "no printer writes it; chosen for the dialects"},  // 290
    {"connect", 539, "no printer writes it; chosen for the dialects"},  // 291
    {"constraint", 540, "no printer writes it; chosen for the dialects"},  // 292
    {"contains", 541, "no printer writes it; chosen for the dialects"},  // 293
    {"continue", 542, "no printer writes it; chosen for the dialects"},  // 294
    {"cross", 543, "no printer writes it; chosen for the dialects"},  // 295
    {"cursor", 544, "no printer writes it; chosen for the dialects"},  // 296
    {"date", 545, "CURRENT DATE (kind 99); DATE format; START DATE"},  // 297
    {"dbspace", 546, "no printer writes it; chosen for the dialects"},  // 298
    {"deallocate", 547, "no printer writes it; chosen for the dialects"},  // 299
    {"decimal", 548, "no printer writes it; chosen for the dialects"},  // 300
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
    {"describe", 567, "no printer writes it; chosen for the dialects"},  // 319
    {"to", 568, "GRANT direction; ROLLBACK TO SAVEPOINT; PREPARE TO COMMIT"},  // 320
    {"identified", 569, "IDENTIFIED BY"},  // 321
    {"privileges", 570, "ALL PRIVILEGES"},  // 322
    {"double", 571, "no printer writes it; chosen for the dialects"},  // 323
    {"membership", 572, "privilege bit 1 (guess)"},  // 324
    {"group_membership", 573, "privilege bit 1 pair with 572 (guess)"},  // 325
    {"encrypted", 574, "no printer writes it; chosen for the dialects"},  // 326
    {"schedule", 575, "event schedule printer"},  // 327
    {"with", 576, "WITH table hints (followed by a parenthesis: token 690); WITH GRANT OPTION"},  // 328
    {"lock", 577, "FOR UPDATE BY LOCK"},  // 329
    {"mode", 578, "LOCK TABLE ... MODE"},  // 330
    {"tables", 579, "LOCK TABLE variant 2"},  // 331
    {"share", 580, "lock mode 1"},  // 332
    {"except", 581, "no printer writes it; chosen for the dialects"},  // 333
    {"references", 582, "REFERENCES clause"},  // 334
    {"fetch", 583, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 335
    {"float", 584, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 336
    {"cascade", 585, "referential action 0"},  // 337
    {"restrict", 586, "referential action 3"},  // 338
    {"default", 587, "SET DEFAULT; DEFAULT expression; parameter default"},  // 339
    {"forward", 588, "no printer writes it; chosen for the dialects"},  // 340
    {"full", 589, "no printer writes it; chosen for the dialects"},  // 341
    {"holdlock", 590, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 342
    {"time", 591, "CURRENT TIME (kind 100)"},  // 343
    {"timestamp", 592, "CURRENT TIMESTAMP (kind 101); leaf kind 113; BY TIMESTAMP"},  // 344
    {"identity", 593, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 345
    {"begin", 594, "compound statement; declaration block"},  // 346
    {"end", 595, "END of blocks, loops and CASE"},  // 347
    {"inner", 596, "no printer writes it; chosen for the dialects"},  // 348
    {"savepoint", 597, "SAVEPOINT / ROLLBACK TO SAVEPOINT in dialect 0"},  // 349
    {"install", 598, "no printer writes it; chosen for the dialects"},  // 350
    {"int", 599, "no printer writes it; chosen for the dialects"},  // 351
    {"temporary", 600, "GLOBAL/LOCAL TEMPORARY"},  // 352
    {"unknown", 601, "IS UNKNOWN (kind 36)"},  // 353
    {"escape", 602, "LIKE ... ESCAPE"},  // 354
    {"intersect", 603, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 355
    {"join", 604, "no printer writes it; chosen for the dialects"},  // 356
    {"first", 605, "row limit kind 1; FETCH FIRST"},  // 357
    {"top", 606, "row limit kind 2"},  // 358
    {"leading", 607, "no printer writes it; chosen for the dialects"},  // 359
    {"left", 608, "no printer writes it; chosen for the dialects"},  // 360
    {"long", 609, "no printer writes it; chosen for the dialects"},  // 361
    {"match", 610, "no printer writes it; chosen for the dialects"},  // 362
    {"merge", 611, "no printer writes it; chosen for the dialects"},  // 363
    {"money", 612, "no printer writes it; chosen for the dialects"},  // 364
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
    {"natural", 626, "no printer writes it; chosen for the dialects"},  // 378
    {"open", 627, "cursor declaration printer (guess)"},  // 379
    {"nchar", 628, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 380
    {"execute", 629, "dialect-1 call; GRANT EXECUTE"},  // 381
    {"noholdlock", 630, "no printer writes it; chosen for the dialects"},  // 382
    {"numeric", 631, "no printer writes it; chosen for the dialects"},  // 383
    {"dynamic", 632, "DYNAMIC RESULT SETS"},  // 384
    {"nvarchar", 633, "no printer writes it; chosen for the dialects"},  // 385
    {"openstring", 634, "no printer writes it; chosen for the dialects"},  // 386
    {"outer", 635, "no printer writes it; chosen for the dialects"},  // 387
    {"isolation", 636, "ISOLATION LEVEL n"},  // 388
    {"do", 637, "cursor loop DO"},  // 389
    {"out", 638, "parameter mode 2"},  // 390
    {"inout", 639, "parameter mode 3"},  // 391
    {"exception", 640, "EXCEPTION handlers; ON EXCEPTION RESUME"},  // 392
    {"others", 641, "WHEN OTHERS"},  // 393
    {"passthrough", 642, "no printer writes it; chosen for the dialects"},  // 394
    {"precision", 643, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 395
    {"prepare", 644, "no printer writes it; chosen for the dialects"},  // 396
    {"goto", 645, "dialect-1 jump statement (kind 39)"},  // 397
    {"print", 646, "no printer writes it; chosen for the dialects"},  // 398
    {"publication", 647, "no printer writes it; chosen for the dialects"},  // 399
    {"save", 648, "SAVE TRANSACTION in dialect 1"},  // 400
    {"raiserror", 649, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 401
    {"readtext", 650, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 402
    {"real", 651, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 403
    {"reference", 652, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 404
    {"release", 653, "no printer writes it; chosen for the dialects"},  // 405
    {"remove", 654, "no printer writes it; chosen for the dialects"},  // 406
    {"bad_token", 655, "token 655 is the bad-character class; its entry never matches a real keyword use"},  // 407
    {"convert", 656, "cast printer otherwise"},  // 408
    {"off", 657, "ON/OFF options"},  // 409
    {"restore", 658, "no printer writes it; chosen for the dialects"},  // 410
    {"return", 659, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 411
    {"remote", 660, "REFERENCING REMOTE AS"},  // 412
    {"start", 661, "START DATE / START TIME of schedules"},  // 413
    {"revoke", 662, "no printer writes it; chosen for the dialects"},  // 414
    {"right", 663, "no printer writes it; chosen for the dialects"},  // 415
    {"rollback", 664, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 416
    {"smallint", 665, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 417
    {"stop", 666, "no printer writes it; chosen for the dialects"},  // 418
    {"subtrans", 667, "no printer writes it; chosen for the dialects"},  // 419
    {"subtransaction", 668, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 420
    {"synchronize", 669, "no printer writes it; chosen for the dialects"},  // 421
    {"coalesce", 670, "kind 43 list printer (guess)"},  // 422
    {"tinyint", 671, "no printer writes it; chosen for the dialects"},  // 423
    {"trailing", 672, "no printer writes it; chosen for the dialects"},  // 424
    {"truncate", 673, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 425
    {"log", 674, "LOG FILE / LOG SIZE / LOG PAGE SIZE database options"},  // 426
    {"limit", 675, "limit clause"},  // 427
    {"tsequal", 676, "no printer writes it; chosen for the dialects"},  // 428
    {"unsigned", 677, "no printer writes it; chosen for the dialects"},  // 429
    {"uniqueidentifier", 678, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 430
    {"updating", 679, "no printer writes it; chosen for the dialects"},  // 431
    {"validate", 680, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 432
    {"varbinary", 681, "no printer writes it; chosen for the dialects"},  // 433
    {"varchar", 682, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 434
    {"waitfor", 683, "no printer writes it; chosen for the dialects"},  // 435
    {"writetext", 684, "no printer writes it; chosen for the dialects"},  // 436
    {"within", 685, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 437
    {"xml", 686, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 438
    {"deleting", 687, "written by the SQL text generator in a construct not decoded yet; text chosen for the dialects"},  // 439
    {"inserting", 688, "no printer writes it; chosen for the dialects"},  // 440
    {"over", 689, "window clause OVER (ORDER BY ...)"},  // 441
    {"window_call", 690, "code 690 doubles as WITH followed by a parenthesis"},  // 442
};

namespace {

struct KeywordBucket {
  int16_t start;   // first slot, -1 for an empty bucket
  uint16_t count;  // slots of the bucket
};

KeywordBucket g_keyword_buckets[KEYWORD_BUCKETS];
int16_t g_keyword_slots[KEYWORD_SLOTS_MAX];
int g_keyword_slots_used = 0;

inline uint32_t fold(char c) { return uint32_t(int32_t(static_cast<signed char>(c))) | 0x20u; }

// Keyword groups: each table is walked from its first entry; every entry's keywords are
// added until the named entry is reached, so a later level includes the earlier ones.
struct KeywordGroup {
  const char* name;
  const TokenCode* codes;
  KeywordBitmap bitmap;
};

const TokenCode kSql2003[] = {KW_MERGE, KW_OVER, KW_WITHIN, 0};
const TokenCode kSql1999[] = {KW_ROLLUP, KW_CUBE, 0};
const TokenCode kSql1992[] = {KW_INTERSECT, KW_EXCEPT, KW_NATURAL, KW_FULL, KW_CROSS, 0};
const TokenCode kTds150[] = {KW_TRUNCATE, 0};
const TokenCode kTds125[] = {KW_HOLDLOCK, KW_NOHOLDLOCK, KW_READTEXT, KW_WRITETEXT, KW_TSEQUAL,
                             KW_WAITFOR, KW_RAISERROR, KW_PRINT, 0};

KeywordGroup g_sql_groups[] = {
    {"2003", kSql2003, {}},
    {"1999", kSql1999, {}},
    {"1992", kSql1992, {}},
};
KeywordGroup g_tds_groups[] = {
    {"150", kTds150, {}},
    {"125", kTds125, {}},
};

}  // namespace

KeywordHashKey lex_keyword_hash(const char* text, size_t length) {
  size_t n = length < 5 ? length : 5;
  uint32_t h = uint32_t(length);
  for (size_t i = 0; i < n; ++i) {
    h = (h << 4) + fold(text[i]);
    uint32_t t = h & 0xF0000000u;
    h = h ^ t ^ (t >> 24);
  }
  uint32_t last = fold(text[length - 1]);
  KeywordHashKey key;
  key.bucket = ((h << 4) + last) % KEYWORD_BUCKETS;
  uint32_t d = uint32_t(n), a = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a << 8) + fold(text[i]);
    if (i % 4 == 3) {
      d += a;
      a = 0;
    }
  }
  key.slot_key = (a << 8) + d + last;
  return key;
}

void lex_build_keyword_hash() {
  int counts[KEYWORD_BUCKETS] = {};
  KeywordHashKey keys[KEYWORD_COUNT];
  for (int i = 0; i < KEYWORD_COUNT; ++i) {
    keys[i] = lex_keyword_hash(g_keyword_table[i].text, std::strlen(g_keyword_table[i].text));
    ++counts[keys[i].bucket];
  }
  int b = 0;
  for (int bucket = 0; bucket < KEYWORD_BUCKETS; ++bucket) {
    int k = counts[bucket];
    if (k == 0) {
      g_keyword_buckets[bucket] = {-1, 0};
      continue;
    }
    for (int s = k;; ++s) {
      if (b + s > KEYWORD_SLOTS_MAX) {
        ComponentHost* host = g_component_host;
        if (host != nullptr) host->report_assertion("keywords", __LINE__, "keyword slots overflow");
        fatal_component_assert("keywords", "keyword slots overflow", "");
      }
      for (int j = 0; j < s; ++j) g_keyword_slots[b + j] = -1;
      bool placed = true;
      for (int i = 0; i < KEYWORD_COUNT && placed; ++i) {
        if (keys[i].bucket != uint32_t(bucket)) continue;
        int slot = b + int(keys[i].slot_key % uint32_t(s));
        if (g_keyword_slots[slot] != -1) {
          placed = false;
        } else {
          g_keyword_slots[slot] = int16_t(i);
        }
      }
      if (placed) {
        g_keyword_buckets[bucket] = {int16_t(b), uint16_t(s)};
        b += s;
        break;
      }
    }
  }
  g_keyword_slots_used = b;
}

int lex_keyword_slots_used() { return g_keyword_slots_used; }

TokenCode lex_keyword_lookup(const char* text, size_t length, const KeywordBitmap* bitmap) {
  if (length == 0 || length > KEYWORD_TEXT_MAX) return TOK_IDENT;
  KeywordHashKey key = lex_keyword_hash(text, length);
  const KeywordBucket& bucket = g_keyword_buckets[key.bucket];
  if (bucket.start < 0 || bucket.count == 0) return TOK_IDENT;
  int16_t index = g_keyword_slots[bucket.start + int(key.slot_key % bucket.count)];
  if (index < 0) return TOK_IDENT;
  const char* k = g_keyword_table[index].text;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char kc = static_cast<unsigned char>(k[i]);
    if (kc == 0 || (kc != c && kc != (c | 0x20))) return TOK_IDENT;
  }
  if (k[length] != '\0') return TOK_IDENT;
  TokenCode code = g_keyword_table[index].code;
  if (kw_bitmap_test(bitmap, code)) return TOK_IDENT;
  return code;
}

int lex_keyword_text(TokenCode t, char* buffer) {
  if (!tok_is_keyword(t)) {
    buffer[0] = '\0';
    return 0;
  }
  const char* text = g_keyword_table[t - KEYWORD_CODE_OFFSET].text;
  size_t n = std::strlen(text);
  std::memcpy(buffer, text, n + 1);
  return int(n);
}

int lex_keyword_list_text(const KeywordBitmap* bitmap, char* buffer, size_t capacity) {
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
    std::memcpy(buffer + used, text, n + 1);
    used += n;
    if (capacity < used + 2 || capacity - used - 2 < 21) break;
  }
  return 0;
}

void lex_prepare_keyword_groups() {
  for (KeywordGroup* table : {static_cast<KeywordGroup*>(g_sql_groups), static_cast<KeywordGroup*>(g_tds_groups)}) {
    size_t count = table == g_sql_groups ? sizeof g_sql_groups / sizeof g_sql_groups[0]
                                         : sizeof g_tds_groups / sizeof g_tds_groups[0];
    for (size_t i = 0; i < count; ++i) {
      std::memset(&table[i].bitmap, 0, sizeof table[i].bitmap);
      for (const TokenCode* c = table[i].codes; *c != 0; ++c) kw_bitmap_set(&table[i].bitmap, *c);
    }
  }
}

int lex_keyword_group_apply(const char* text, size_t n, KeywordBitmap* result) {
  const size_t prefix = sizeof KEYWORD_GROUP_PREFIX - 1;
  if (n > KEYWORD_TEXT_MAX || n < prefix + 3) return -1;
  char lower[KEYWORD_TEXT_MAX + 1];
  for (size_t i = 0; i < n; ++i) lower[i] = char(std::tolower(static_cast<unsigned char>(text[i])));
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
    for (int b = 0; b < KEYWORD_BITMAP_BYTES; ++b) result->bits[b] |= table[i].bitmap.bits[b];
    int cmp = std::strcmp(table[i].name, rest);
    if (cmp == 0) return 0;
    if (i == 0 && rest[0] == '_') return 0;  // "<prefix><selector>_...": the newest level
    if (cmp < 0) return -1;
  }
  return -1;
}

int lex_name_needs_quotes(const char* name, const CharClassifier* classifier) {
  size_t n = std::strlen(name);
  if (n == 0) return 1;
  auto is_digit = [&](unsigned char c) {
    return classifier != nullptr ? classifier->is_digit(c) != 0 : std::isdigit(c) != 0;
  };
  auto is_letter = [&](unsigned char c) {
    return classifier != nullptr ? classifier->is_letter(c) != 0 : std::isalpha(c) != 0;
  };
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  if (is_digit(s[0])) return 1;
  if (s[0] == '$' && n > 1 && is_digit(s[1])) return 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    int trail = classifier != nullptr ? classifier->trail_bytes(c) : 0;
    if (trail > 0) {
      i += size_t(trail);
      continue;
    }
    if (!is_letter(c) && !is_digit(c) && c != '#' && c != '$' && c != '@' && c != '_') return 1;
  }
  if (n > 128) return 1;
  TokenCode t = lex_keyword_lookup(name, n, nullptr);
  return t >= TOK_KEYWORD_RESERVED_FIRST && t <= TOK_KEYWORD_LAST ? 1 : 0;
}
