// Definition printers of the SQL text generator: table, index, view and domain
// definitions, ALTER TABLE, privileges, and the smaller statements whose detail is the
// common StatementDetail record. Every printer writes the form the grammar reads back to
// the same record.
#include <cstring>

#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/statement_kinds.h"
#include "sql/token_codes.h"

namespace {

// Gives sqlgen_put_text the callback signature of the list printers, for lists whose cells hold
// plain C strings: the secrets of a CONNECT grant and the sources of LOAD TABLE.
void put_text_element(SqlPrintContext* c, const void* element) { sqlgen_put_text(c, static_cast<const char*>(element)); }

// A key column: its name and direction.
void print_key_columns(SqlPrintContext* c, const ListCell* columns) {
  // The brackets do not depend on the list, so a null list still prints an empty pair.
  sqlgen_emit_token(c, '(');
  for (const ListCell* cell = columns; cell != nullptr; cell = cell->next) {
    sqlgen_put_name(c, static_cast<const char*>(cell->element));
    // Directions 0 and 1 both come out as ASC, so the direction is spelled out even where the cell
    // holds 0. Cells (a, 0) and (b, 2) give (a ASC, b DESC); any other value ends in sqlgen_fail.
    switch (cell->value) {
      case 0: case 1: sqlgen_emit_token(c, KW_ASC); break;
      case 2: sqlgen_emit_token(c, KW_DESC); break;
      default: sqlgen_fail(c);
    }
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
  sqlgen_emit_token(c, ')');
}

// The form without brackets, as grantee lists and the names of REMOVE JAVA need it; column lists
// go through print_paren_names instead.
void print_name_texts(SqlPrintContext* c, const ListCell* names) {
  sqlgen_print_comma_list(c, names, sqlgen_put_name_element, 0);
}

void print_paren_names(SqlPrintContext* c, const ListCell* names) {
  sqlgen_print_paren_list(c, names, sqlgen_put_name_element);
}

// Constraint names are optional. With a null name nothing is written and the clause starts at its
// own keyword.
void print_constraint_name(SqlPrintContext* c, const char* name) {
  if (name != nullptr) sqlgen_emit_token_name(c, KW_CONSTRAINT, name);
}

// Writes ON event action for one of the two events of a foreign key. REF_NOT_GIVEN prints nothing,
// which keeps a clause that was left out distinct from an explicit RESTRICT.
void print_reference_action(SqlPrintContext* c, TokenCode event, uint8_t action) {
  if (action == REF_NOT_GIVEN) return;
  sqlgen_emit_tokens2(c, KW_ON, event);
  switch (action) {
    case REF_RESTRICT: sqlgen_emit_token(c, KW_RESTRICT); break;
    case REF_CASCADE: sqlgen_emit_token(c, KW_CASCADE); break;
    case REF_SET_NULL: sqlgen_emit_tokens2(c, KW_SET, KW_NULL); break;
    case REF_SET_DEFAULT: sqlgen_emit_tokens2(c, KW_SET, KW_DEFAULT); break;
    default: sqlgen_fail(c);
  }
}

// REFERENCES table [(columns)] [ON DELETE a] [ON UPDATE a]
void print_references(SqlPrintContext* c, const ForeignKeyItem* f) {
  // This tail is shared by a column's own reference and by a table-level foreign key, so a change
  // here alters both forms.
  sqlgen_emit_token(c, KW_REFERENCES);
  sqlgen_print_table_name(c, f->referenced);
  // A null column list means the reference names the table alone; calling the list printer
  // regardless would risk brackets the record does not have.
  if (f->referenced_columns != nullptr) print_paren_names(c, f->referenced_columns);
  print_reference_action(c, KW_DELETE, f->delete_action);
  print_reference_action(c, KW_UPDATE, f->update_action);
}

// Serves both the element list of a table and ALTER TABLE ADD. The key's own flags choose the
// keyword: KEY_PRIMARY gives PRIMARY KEY, and a key without it is written as UNIQUE.
void print_key(SqlPrintContext* c, const KeyItem* k) {
  sqlgen_break_line(c);
  print_constraint_name(c, k->constraint_name);
  if ((k->flags & KEY_PRIMARY) != 0) {
    sqlgen_emit_tokens2(c, KW_PRIMARY, KW_KEY);
  } else {
    sqlgen_emit_token(c, KW_UNIQUE);
  }
  print_key_columns(c, k->columns);
}

// The key's own columns are bracketed here without a null test, unlike the referenced columns,
// which print_references may leave out.
void print_foreign_key(SqlPrintContext* c, const ForeignKeyItem* f) {
  sqlgen_break_line(c);
  print_constraint_name(c, f->constraint_name);
  sqlgen_emit_tokens2(c, KW_FOREIGN, KW_KEY);
  print_paren_names(c, f->columns);
  print_references(c, f);
}

// CHECK (condition): the condition of a check node (kind 117), its top parenthesis stepped
// over (the brackets of CHECK stand for it).
void print_check(SqlPrintContext* c, const ParseNode* check) {
  // Null is a normal input: print_column_attributes passes the check field of a column untested,
  // and a column without a check must add nothing.
  if (check == nullptr) return;
  // A node of another kind is taken to be the condition itself, so the caller may hand over either
  // the check node or a bare condition.
  const ParseNode* condition = check->kind == PN_CHECK ? reinterpret_cast<const OperatorNode*>(check)->operand[0] : check;
  sqlgen_emit_tokens2(c, KW_CHECK, '(');
  sqlgen_print_condition(c, condition);
  sqlgen_emit_token(c, ')');
}

// Column definitions, MODIFY and CREATE DOMAIN all take their type from here. The order of the
// tests is the rule: the user type name wins, the resolved type is used without one, and a record
// with neither cannot be printed.
void print_type_or_domain(SqlPrintContext* c, const DataTypeSpec* type, const char* user_type_name) {
  // A user type prints by its name also once the catalog resolved its base type.
  if (user_type_name != nullptr) {
    sqlgen_put_name(c, user_type_name);
  } else if (type != nullptr) {
    sqlgen_print_data_type(c, type);
  } else {
    sqlgen_fail(c);
  }
}

// The attributes that follow a column's or a domain's type.
void print_column_attributes(SqlPrintContext* c, const ColumnItem* col) {
  // NOT NULL is tested first and wins if both flags are set. With neither flag nothing is written,
  // so the text does not claim a nullability that the record leaves open.
  if ((col->flags & COLUMN_NOT_NULL) != 0) {
    sqlgen_emit_tokens2(c, KW_NOT, KW_NULL);
  } else if ((col->flags & COLUMN_NULL) != 0) {
    sqlgen_emit_token(c, KW_NULL);
  }
  if (col->default_value != nullptr) {
    sqlgen_emit_token(c, KW_DEFAULT);
    sqlgen_print_expression(c, col->default_value);
  }
  // These three flags are tested independently and print in this fixed order, so identity and
  // primary key together give IDENTITY PRIMARY KEY.
  if ((col->flags & COLUMN_IDENTITY) != 0) sqlgen_emit_token(c, KW_IDENTITY);
  if ((col->flags & COLUMN_PRIMARY_KEY) != 0) sqlgen_emit_tokens2(c, KW_PRIMARY, KW_KEY);
  if ((col->flags & COLUMN_UNIQUE) != 0) sqlgen_emit_token(c, KW_UNIQUE);
  print_check(c, col->check);
  if (col->reference != nullptr) print_references(c, col->reference);
  // Both forms keep their expression in the compute field, and COLUMN_GENERATED decides between
  // GENERATED AS (...) and COMPUTE (...). The flag without an expression prints nothing.
  if (col->compute != nullptr && (col->flags & COLUMN_GENERATED) != 0) {
    sqlgen_emit_tokens3(c, KW_GENERATED, KW_AS, '(');
    sqlgen_print_expression(c, col->compute);
    sqlgen_emit_token(c, ')');
  } else if (col->compute != nullptr) {
    sqlgen_emit_tokens2(c, KW_COMPUTE, '(');
    sqlgen_print_expression(c, col->compute);
    sqlgen_emit_token(c, ')');
  }
}

// Used for the columns of a new table and for ALTER TABLE ADD. A null column fails before the line
// break, so no half-written definition precedes the failure.
void print_column_definition(SqlPrintContext* c, const ColumnItem* col) {
  if (col == nullptr) sqlgen_fail(c);
  sqlgen_break_line(c);
  sqlgen_put_name(c, col->name);
  print_type_or_domain(c, col->type, col->user_type_name);
  print_column_attributes(c, col);
}

// The grammar lists a column's REFERENCES clause among the table's references too.
bool is_column_reference(const TableDefinition* t, const ForeignKeyItem* f) {
  // The comparison is by address, not by content. It works because the column and the table's list
  // point to the same ForeignKeyItem; a copied item would be taken for a separate foreign key and
  // printed twice.
  for (const ListCell* cell = t->columns; cell != nullptr; cell = cell->next)
    if (static_cast<const ColumnItem*>(cell->element)->reference == f) return true;
  return false;
}

// The grammar makes a column's PRIMARY KEY the table's primary key as well.
bool column_primary_key(const TableDefinition* t) {
  // One flagged column is enough. print_table_elements then leaves out the table-level primary
  // key.
  for (const ListCell* cell = t->columns; cell != nullptr; cell = cell->next)
    if ((static_cast<const ColumnItem*>(cell->element)->flags & COLUMN_PRIMARY_KEY) != 0) return true;
  return false;
}

void print_table_elements(SqlPrintContext* c, const TableDefinition* t) {
  sqlgen_emit_token(c, '(');
  bool first = true;
  // All the groups below share this one flag, so commas fall between elements even where one group
  // ends and the next begins. One column and one table check give a single comma, in front of the
  // check; a table that has keys but no columns starts without one.
  auto separate = [&]() {
    if (!first) sqlgen_emit_token(c, ',');
    first = false;
  };
  for (const ListCell* cell = t->columns; cell != nullptr; cell = cell->next) {
    separate();
    print_column_definition(c, static_cast<const ColumnItem*>(cell->element));
  }
  for (const ListCell* cell = t->keys; cell != nullptr; cell = cell->next) {
    separate();
    print_key(c, static_cast<const KeyItem*>(cell->element));
  }
  // Without the column test a key given on a column would appear twice, once with its column and
  // once as a table element.
  if (t->primary_key != nullptr && !column_primary_key(t)) {
    separate();
    print_key(c, t->primary_key);
  }
  for (const ListCell* cell = t->references; cell != nullptr; cell = cell->next) {
    const auto* f = static_cast<const ForeignKeyItem*>(cell->element);
    // The test must stay ahead of separate(), since a skipped reference would otherwise leave a
    // comma with no element behind it.
    if (is_column_reference(t, f)) continue;  // written with its column
    separate();
    print_foreign_key(c, f);
  }
  // print_check accepts null by itself, but the comma and the line break must not be written for a
  // missing check either.
  if (t->check != nullptr) {
    separate();
    sqlgen_break_line(c);
    print_check(c, t->check);
  }
  sqlgen_emit_token(c, ')');
}

// Writes what follows the verb; the verb itself is not emitted here. The DECLARE form passes
// declared as true and gets plain TEMPORARY whatever the flags say, while the CREATE forms take
// GLOBAL TEMPORARY from the flags of the definition.
void print_table_definition(SqlPrintContext* c, const TableDefinition* t, bool declared) {
  if (t == nullptr) sqlgen_fail(c);
  if (declared) {
    sqlgen_emit_token(c, KW_TEMPORARY);
  } else if ((t->flags & TABLEDEF_GLOBAL_TEMPORARY) != 0) {
    sqlgen_emit_tokens2(c, KW_GLOBAL, KW_TEMPORARY);
  }
  if ((t->flags & TABLEDEF_EXISTING) != 0) sqlgen_emit_token(c, KW_EXISTING);
  sqlgen_emit_token(c, KW_TABLE);
  sqlgen_print_table_name(c, t->table);
  // a proxy of an existing remote table may leave its columns to the remote definition
  if (t->columns != nullptr || t->keys != nullptr || t->primary_key != nullptr || t->references != nullptr ||
      t->check != nullptr || (t->flags & TABLEDEF_EXISTING) == 0) {
    // A table that is not marked TABLEDEF_EXISTING comes here even when it has no elements and
    // then prints an empty pair of brackets. An existing table comes here when it has at least one
    // element to show.
    print_table_elements(c, t);
  }
  // The location is optional and is written as text, not as a name.
  if (t->location != nullptr) {
    sqlgen_put_word(c, "at");
    sqlgen_put_text(c, t->location);
  }
  // With neither this flag nor TABLEDEF_DELETE_ROWS the text has no ON COMMIT clause at all, which
  // is how an unstated choice is kept unstated.
  if ((t->flags & TABLEDEF_PRESERVE_ROWS) != 0) {
    sqlgen_emit_tokens2(c, KW_ON, KW_COMMIT);
    sqlgen_emit_tokens2(c, KW_PRESERVE, KW_ROWS);
  }
  if ((t->flags & TABLEDEF_DELETE_ROWS) != 0) {
    sqlgen_emit_tokens2(c, KW_ON, KW_COMMIT);
    sqlgen_emit_tokens2(c, KW_DELETE, KW_ROWS);
  }
}

// List callback for one action of ALTER TABLE. The kind decides which of the fields column, name,
// name2 and item may be read, so a new kind needs its own case; a kind without one, such as 6 or
// 9, ends in sqlgen_fail.
void print_alteration(SqlPrintContext* c, const void* element) {
  const auto* a = static_cast<const Alteration*>(element);
  switch (a->kind) {
    case 0:
      sqlgen_emit_token(c, KW_ADD);
      print_column_definition(c, a->column);
      return;
    case 1: {
      const ColumnItem* col = a->column;
      // Kind 1 covers three forms of changing a column. The two compute forms are told apart by
      // flags and return early, because they start with ALTER and must not reach the MODIFY text
      // below.
      if ((col->flags & COLUMN_SET_COMPUTE) != 0) {
        sqlgen_emit_token_name(c, KW_ALTER, col->name);
        sqlgen_emit_tokens3(c, KW_SET, KW_COMPUTE, '(');
        sqlgen_print_expression(c, col->compute);
        sqlgen_emit_token(c, ')');
        return;
      }
      // Dropping the computation needs the column's name alone; the compute field is not read on
      // this path.
      if ((col->flags & COLUMN_DROP_COMPUTE) != 0) {
        sqlgen_emit_token_name(c, KW_ALTER, col->name);
        sqlgen_emit_tokens2(c, KW_DROP, KW_COMPUTE);
        return;
      }
      // The remaining changes restate type and attributes with the helpers a definition uses, but
      // without the line break that print_column_definition puts in front.
      sqlgen_emit_token(c, KW_MODIFY);
      sqlgen_put_name(c, col->name);
      print_type_or_domain(c, col->type, col->user_type_name);
      print_column_attributes(c, col);
      // CHECK NULL belongs to MODIFY, so it is handled here and not in print_column_attributes,
      // which also serves definitions and domains.
      if ((col->flags & COLUMN_CHECK_NULL) != 0) sqlgen_emit_tokens2(c, KW_CHECK, KW_NULL);
      return;
    }
    case 2:
      // The column to drop may be recorded as a column item or as a bare name. The item is
      // preferred, and a->name is read when there is none.
      sqlgen_emit_token_name(c, KW_DELETE, a->column != nullptr ? a->column->name : a->name);
      return;
    case 3:
      sqlgen_emit_tokens3(c, KW_DELETE, KW_FOREIGN, KW_KEY);
      sqlgen_put_name(c, a->name);
      return;
    case 4: sqlgen_emit_tokens3(c, KW_DELETE, KW_PRIMARY, KW_KEY); return;
    case 5: sqlgen_emit_tokens2(c, KW_DELETE, KW_CHECK); return;
    // Kind 7 carries one name and kind 8 two: with name a and name2 b, kind 8 gives RENAME a TO b.
    case 7: sqlgen_emit_token_name(c, KW_RENAME, a->name); return;
    case 8:
      sqlgen_emit_token_name(c, KW_RENAME, a->name);
      sqlgen_emit_token_name(c, KW_TO, a->name2);
      return;
    case 11:
      sqlgen_emit_token(c, KW_ADD);
      // The item pointer has no type of its own, so constraint_kind must match what it points to
      // before the cast. Kinds 1 and 2 both lead to print_key, which takes PRIMARY KEY or UNIQUE
      // from the key's flags and not from this number.
      switch (a->constraint_kind) {
        case 1: case 2: print_key(c, static_cast<const KeyItem*>(a->item)); return;
        case 3: print_foreign_key(c, static_cast<const ForeignKeyItem*>(a->item)); return;
        case 4: print_check(c, static_cast<const ParseNode*>(a->item)); return;
        default: sqlgen_fail(c);
      }
    default:
      sqlgen_fail(c);
  }
}


// A null detail adds nothing here and does not fail. Otherwise the detail is a TextNode, not the
// common record, which is why sqlgen_detail_of is not used.
void put_name_of_text_detail(SqlPrintContext* c, const void* detail) {
  if (detail == nullptr) return;
  sqlgen_put_name(c, reinterpret_cast<const TextNode*>(detail)->text);
}

// The variant fixes where the object's name is stored. A user is found in d->name, a column needs
// its table in d->object and its own name in d->name, and the other variants read d->object alone.
void print_comment(SqlPrintContext* c, const StatementDetail* d) {
  sqlgen_emit_token(c, KW_ON);
  switch (d->variant) {
    case 1: sqlgen_emit_token_table_name(c, KW_TABLE, d->object); break;
    case 4: sqlgen_emit_token_table_name(c, KW_VIEW, d->object); break;
    case 2:
      sqlgen_emit_token_table_name(c, KW_COLUMN, d->object);
      sqlgen_put_dot(c);
      sqlgen_put_name(c, d->name);
      break;
    case 3: sqlgen_emit_token_name(c, KW_USER, d->name); break;
    case 5: sqlgen_emit_token_table_name(c, KW_INDEX, d->object); break;
    case 7: sqlgen_emit_token_table_name(c, KW_PROCEDURE, d->object); break;
    case 8: sqlgen_emit_token_table_name(c, KW_TRIGGER, d->object); break;
    default: sqlgen_fail(c);
  }
  sqlgen_emit_token(c, KW_IS);
  // A missing value is a valid record and is written as IS NULL.
  if (d->value == nullptr) {
    sqlgen_emit_token(c, KW_NULL);
  } else {
    sqlgen_print_expression(c, d->value);
  }
}


// List callback for the arguments of TRIGGER EVENT: an argument named n with value 5 prints as n =
// 5.
void print_named_value(SqlPrintContext* c, const void* element) {
  const auto* a = static_cast<const CallArgument*>(element);
  sqlgen_put_name(c, a->name);
  sqlgen_emit_token(c, TOK_EQ);
  sqlgen_print_expression(c, a->value);
}

}  // namespace

void sqlgen_print_grant(SqlPrintContext* c, const GrantRecord* g, bool grant) {
  // GRANT and REVOKE share this routine. Apart from this word before the grantees, they differ in
  // WITH GRANT OPTION, which a revoke does not get.
  const TokenCode direction = grant ? TokenCode(KW_TO) : TokenCode(KW_FROM);
  switch (g->form) {
    case 0: {
      // The test is for equality: ALL is written when the mask is exactly the full set, and a
      // smaller set is listed by name.
      if (g->privileges == SQL_GRANT_PRIV_ALL) {
        sqlgen_emit_token(c, KW_ALL);
      } else {
        // The order of this table is the order of the output, whatever order the statement was
        // written in. A mask of UPDATE and SELECT prints SELECT, UPDATE.
        static const struct {
          uint32_t bit;
          TokenCode keyword;
        } kPrivileges[] = {{SQL_GRANT_PRIV_SELECT, KW_SELECT}, {SQL_GRANT_PRIV_INSERT, KW_INSERT}, {SQL_GRANT_PRIV_DELETE, KW_DELETE},
                           {SQL_GRANT_PRIV_UPDATE, KW_UPDATE}, {SQL_GRANT_PRIV_ALTER, KW_ALTER},   {SQL_GRANT_PRIV_REFERENCES, KW_REFERENCES}};
        bool first = true;
        for (const auto& p : kPrivileges) {
          if ((g->privileges & p.bit) == 0) continue;
          if (!first) sqlgen_emit_token(c, ',');
          first = false;
          sqlgen_emit_token(c, p.keyword);
          // The column list belongs to UPDATE and has to follow it directly, before the next
          // comma. SELECT and UPDATE with columns a and b print as SELECT, UPDATE (a, b).
          if (p.bit == SQL_GRANT_PRIV_UPDATE && g->columns != nullptr) print_paren_names(c, g->columns);
        }
        // Still being at the first entry means that no bit of the table was set; the text would go
        // straight to ON with no privilege, so printing stops.
        if (first) sqlgen_fail(c);
      }
      sqlgen_emit_token(c, KW_ON);
      sqlgen_print_table_name(c, g->object);
      sqlgen_emit_token(c, direction);
      print_name_texts(c, g->grantees);
      if (grant && (g->flags & 0x1) != 0) sqlgen_emit_tokens3(c, KW_WITH, KW_GRANT, KW_OPTION);
      return;
    }
    case 1:
      sqlgen_emit_tokens2(c, KW_CONNECT, direction);
      print_name_texts(c, g->grantees);
      // Secrets are optional. Without a list the statement ends after the grantees and the digest
      // flag is not looked at.
      if (g->secrets != nullptr) {
        // a secret already replaced by its digest cannot be written back
        if ((g->flags & 0x2) != 0) sqlgen_fail(c);
        sqlgen_emit_tokens2(c, KW_IDENTIFIED, KW_BY);
        sqlgen_print_comma_list(c, g->secrets, put_text_element, 0);
      }
      return;
    case 2: {
      // The same comma scheme as for privileges, written out for two bits: both set give DBA,
      // RESOURCE, and neither set ends in sqlgen_fail.
      bool first = true;
      if ((g->privileges & AUTHORITY_DBA) != 0) {
        sqlgen_emit_token(c, KW_DBA);
        first = false;
      }
      if ((g->privileges & AUTHORITY_RESOURCE) != 0) {
        if (!first) sqlgen_emit_token(c, ',');
        sqlgen_emit_token(c, KW_RESOURCE);
        first = false;
      }
      if (first) sqlgen_fail(c);
      sqlgen_emit_token(c, direction);
      print_name_texts(c, g->grantees);
      return;
    }
    case 3:
      sqlgen_emit_tokens2(c, KW_EXECUTE, KW_ON);
      sqlgen_print_table_name(c, g->object);
      sqlgen_emit_token(c, direction);
      print_name_texts(c, g->grantees);
      return;
    case 4:
      sqlgen_emit_tokens3(c, KW_MEMBERSHIP, KW_IN, KW_GROUP);
      // The group is kept in g->object like a table reference, so it is printed by the table name
      // printer.
      sqlgen_print_table_name(c, g->object);
      sqlgen_emit_token(c, direction);
      print_name_texts(c, g->grantees);
      return;
    case 5:
      sqlgen_emit_tokens2(c, KW_GROUP, direction);
      print_name_texts(c, g->grantees);
      return;
    default:
      sqlgen_fail(c);
  }
}

// Definitions and the smaller statements; answers false for a kind it does not print.
bool sqlgen_print_definition(SqlPrintContext* c, StatementRecord* s) {
  // The cases with a record type of their own cast this raw pointer, and the others go through
  // sqlgen_detail_of. The statement kind is the sole guide to the real type, so a case must not
  // borrow the cast of another.
  const void* d = s->detail;
  switch (s->kind) {
    case STMT_CREATE_DBSPACE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_name(c, x->name);
      sqlgen_emit_token(c, KW_AS);
      sqlgen_put_text(c, x->name2);
      return true;
    }
    case STMT_ALTER_TABLE: {
      const auto* a = static_cast<const AlterTableNode*>(d);
      // The next line reads through the pointer, so this and the similar tests in other cases rely
      // on sqlgen_fail not returning.
      if (a == nullptr) sqlgen_fail(c);
      sqlgen_print_table_name(c, a->table);
      sqlgen_print_comma_list(c, a->alterations, print_alteration, 0);
      return true;
    }
    // The three kinds share one printer, and the differences in their text come from the flags and
    // fields of the table definition.
    case STMT_CREATE_TABLE: case STMT_CREATE_REMOTE_TABLE: case STMT_CREATE_TEMP_TABLE:
      print_table_definition(c, static_cast<const TableDefinition*>(d), false);
      return true;
    case STMT_DECLARE_TEMP_TABLE:
      print_table_definition(c, static_cast<const TableDefinition*>(d), true);
      return true;
    case STMT_CREATE_INDEX: {
      const auto* x = static_cast<const IndexDefinition*>(d);
      if (x == nullptr) sqlgen_fail(c);
      // The two bits are independent; both set give UNIQUE CLUSTERED INDEX.
      if ((x->flags & 0x1) != 0) sqlgen_emit_token(c, KW_UNIQUE);
      if ((x->flags & 0x2) != 0) sqlgen_emit_token(c, KW_CLUSTERED);
      sqlgen_emit_token_name(c, KW_INDEX, x->name);
      sqlgen_emit_token_table_name(c, KW_ON, x->table);
      print_key_columns(c, x->columns);
      return true;
    }
    case STMT_CREATE_VIEW: case STMT_ALTER_VIEW: {
      const auto* v = static_cast<const ViewDefinition*>(d);
      if (v == nullptr) sqlgen_fail(c);
      sqlgen_print_table_name(c, v->view);
      if (v->columns != nullptr) print_paren_names(c, v->columns);
      sqlgen_emit_token(c, KW_AS);
      sqlgen_print_query(c, v->query);
      // The option applies to the whole view and therefore comes after the complete query.
      if ((v->flags & 0x1) != 0) sqlgen_emit_tokens3(c, KW_WITH, KW_CHECK, KW_OPTION);
      return true;
    }
    case STMT_DROP_DBSPACE: sqlgen_put_name(c, sqlgen_detail_of(c, s->detail)->name); return true;
    case STMT_GRANT: case STMT_REVOKE:
      // sqlgen_print_grant reads the record's form at once and has no null test of its own.
      if (d == nullptr) sqlgen_fail(c);
      sqlgen_print_grant(c, static_cast<const GrantRecord*>(d), s->kind == STMT_GRANT);
      return true;
    case STMT_LOCK_TABLE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if (x->variant != 1) sqlgen_fail(c);
      sqlgen_emit_token_table_name(c, KW_TABLE, x->object);
      // Bit 0x4 is WITH HOLD and shares the word with the lock mode, so it is masked out before
      // the switch below. Flags 5 give WITH HOLD IN SHARE MODE, and flags 2 give IN EXCLUSIVE
      // MODE.
      if ((x->flags & 0x4) != 0) sqlgen_emit_tokens2(c, KW_WITH, KW_HOLD);
      sqlgen_emit_token(c, KW_IN);
      switch (x->flags & ~0x4u) {
        case 1: sqlgen_emit_token(c, KW_SHARE); break;
        case 2: sqlgen_emit_token(c, KW_EXCLUSIVE); break;
        default: sqlgen_fail(c);
      }
      sqlgen_emit_token(c, KW_MODE);
      return true;
    }
    case STMT_COMMENT: print_comment(c, sqlgen_detail_of(c, s->detail)); return true;
    case STMT_VALIDATE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      // Variant 0 validates a table and any other variant an index. The index name is in name2;
      // name, when present, is the qualifier written before the dot.
      if (x->variant == 0) {
        sqlgen_emit_token_table_name(c, KW_TABLE, x->object);
      } else if (x->name == nullptr) {
        sqlgen_emit_token_name(c, KW_INDEX, x->name2);
      } else {
        sqlgen_emit_token_name(c, KW_INDEX, x->name);
        sqlgen_put_dot(c);
        sqlgen_put_name(c, x->name2);
      }
      return true;
    }
    case STMT_SET_OPTION: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if ((x->flags & 0x1) != 0) sqlgen_emit_token(c, KW_TEMPORARY);
      sqlgen_emit_token(c, KW_OPTION);
      sqlgen_print_owner_name(c, x->name, x->name2);
      sqlgen_emit_token(c, TOK_EQ);
      // Both a missing value and a null literal leave the right side of the equals sign empty.
      if (x->value != nullptr && x->value->kind != PN_NULL) sqlgen_print_expression(c, x->value);
      return true;
    }
    case STMT_SET_USER: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      // WITH OPTION goes with a user name only
      if ((x->flags & 0x1) != 0 && x->name != nullptr) sqlgen_emit_tokens2(c, KW_WITH, KW_OPTION);
      sqlgen_put_name(c, x->name);
      return true;
    }
    case STMT_ALTER_DBSPACE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_name(c, x->name);
      // The variant also decides which field holds the operand: number for ADD, name2 for RENAME.
      if (x->variant == 1) {
        sqlgen_emit_token_number(c, KW_ADD, int32_t(x->number));
      } else if (x->variant == 2) {
        sqlgen_emit_token(c, KW_RENAME);
        sqlgen_put_text(c, x->name2);
      } else {
        sqlgen_fail(c);
      }
      return true;
    }
    case STMT_DROP_PROCEDURE: case STMT_DROP_TRIGGER:
      // The detail of these two kinds is the table reference itself, not a StatementDetail that
      // contains one.
      sqlgen_print_table_name(c, static_cast<const TableRefNode*>(d));
      return true;
    case STMT_LOAD_TABLE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token_table_name(c, KW_TABLE, x->object);
      // The two lists have different roles: list holds optional column names and prints in
      // brackets, list2 holds the source texts after FROM.
      if (x->list != nullptr) print_paren_names(c, x->list);
      sqlgen_emit_token(c, KW_FROM);
      sqlgen_print_comma_list(c, x->list2, put_text_element, 0);
      return true;
    }
    case STMT_CREATE_MESSAGE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_number(c, int32_t(x->number));
      sqlgen_emit_token(c, KW_AS);
      sqlgen_put_text(c, x->name2);
      return true;
    }
    case STMT_DROP_MESSAGE: sqlgen_put_number(c, int32_t(sqlgen_detail_of(c, s->detail)->number)); return true;
    case STMT_TRUNCATE: sqlgen_emit_token_table_name(c, KW_TABLE, sqlgen_detail_of(c, s->detail)->object); return true;
    case STMT_CREATE_DOMAIN: {
      // A domain is stored as a column item, so its type, nullability, default and check are
      // printed by the column helpers, and a change to those helpers reaches CREATE DOMAIN too.
      const auto* col = static_cast<const ColumnItem*>(d);
      if (col == nullptr) sqlgen_fail(c);
      sqlgen_put_name(c, col->name);
      print_type_or_domain(c, col->type, col->user_type_name);
      print_column_attributes(c, col);
      return true;
    }
    case STMT_DROP_DOMAIN: case STMT_DROP_EVENT: put_name_of_text_detail(c, d); return true;
    case STMT_SET_CONNECTION_SETTING: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      if (x->variant == 3) {
        sqlgen_emit_tokens3(c, KW_TRANSACTION, KW_ISOLATION, KW_LEVEL);
        sqlgen_put_number(c, int32_t(x->number));
        return true;
      }
      // a named setting: ON / OFF (form 1) or a number (form 2)
      if (x->variant != 0) sqlgen_fail(c);
      sqlgen_put_name(c, x->name);
      // Here flags is a form number and not a set of bits. A number of 0 prints as OFF in form 1
      // but as 0 in form 2.
      switch (x->flags) {
        case 1: sqlgen_emit_token(c, x->number != 0 ? KW_ON : KW_OFF); break;
        case 2: sqlgen_put_number(c, int32_t(x->number)); break;
        default: sqlgen_fail(c);
      }
      return true;
    }
    case STMT_CREATE_STATISTICS: case STMT_DROP_STATISTICS: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_word(c, "statistics");
      sqlgen_print_table_name(c, x->object);
      if (x->list != nullptr) print_paren_names(c, x->list);
      return true;
    }
    case STMT_WAITFOR: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token(c, (x->flags & 0x1) != 0 ? TokenCode(KW_TIME) : TokenCode(KW_DELAY));
      sqlgen_print_expression(c, x->value);
      return true;
    }
    case STMT_CREATE_SCHEMA: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_word(c, "schema");
      sqlgen_emit_token_name(c, KW_AUTHORIZATION, x->name);
      // The loop has no step of its own: sqlgen_print_statement answers the record to print next,
      // and null ends the schema.
      for (StatementRecord* item = static_cast<StatementRecord*>(x->record); item != nullptr;) {
        sqlgen_newline(c);
        item = sqlgen_print_statement(c, item);
      }
      return true;
    }
    case STMT_CREATE_DATABASE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_text(c, x->name);
      sqlgen_print_list(c, x->list, sqlgen_print_database_option, 0, 0);
      return true;
    }
    case STMT_ALTER_DATABASE_FILE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_text(c, x->name);
      sqlgen_emit_token(c, KW_MODIFY);
      sqlgen_print_list(c, x->list, sqlgen_print_database_option, 0, 0);
      return true;
    }
    case STMT_DROP_DATABASE: sqlgen_put_text(c, sqlgen_detail_of(c, s->detail)->name); return true;
    case STMT_BACKUP: sqlgen_emit_tokens2(c, KW_DATABASE, KW_DIRECTORY); sqlgen_put_text(c, sqlgen_detail_of(c, s->detail)->name); return true;
    case STMT_RESTORE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token(c, KW_DATABASE);
      sqlgen_put_text(c, x->name);
      sqlgen_emit_token(c, KW_FROM);
      sqlgen_put_text(c, x->name2);
      return true;
    }
    case STMT_STOP_DATABASE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token_name(c, KW_DATABASE, x->name);
      if ((x->flags & 0x1) != 0) sqlgen_emit_token(c, KW_UNCONDITIONALLY);
      return true;
    }
    case STMT_STOP_ENGINE: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_put_word(c, "engine");
      if ((x->flags & 0x1) != 0) sqlgen_emit_token(c, KW_UNCONDITIONALLY);
      return true;
    }
    case STMT_TRIGGER_EVENT: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_emit_token_name(c, KW_EVENT, x->name);
      // A null list means no arguments, and then no brackets are written.
      if (x->list != nullptr) sqlgen_print_paren_list(c, x->list, print_named_value);
      return true;
    }
    case STMT_EXTERNAL_BODY: case STMT_DETACH_BODY: {
      // procedure bodies: EXTERNAL NAME 'entry' (DETACH NAME for 98)
      sqlgen_emit_tokens2(c, s->kind == 96 ? TokenCode(KW_EXTERNAL) : TokenCode(KW_DETACH), KW_NAME);
      sqlgen_print_expression(c, static_cast<const ParseNode*>(d));
      return true;
    }
    case STMT_WRITETEXT: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      // The column is written with its table's bare name as the qualifier. Without an object, null
      // is passed in place of that name.
      sqlgen_print_owner_name(c, x->object != nullptr ? x->object->table : nullptr, x->name);
      sqlgen_print_expression(c, x->value);
      // WITH LOG stands between the two expressions, so the order of these lines is part of the
      // syntax.
      if ((x->flags & 0x1) != 0) sqlgen_emit_tokens2(c, KW_WITH, KW_LOG);
      sqlgen_print_expression(c, x->value2);
      return true;
    }
    case STMT_READTEXT: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_print_owner_name(c, x->object != nullptr ? x->object->table : nullptr, x->name);
      sqlgen_print_list(c, x->list, sqlgen_print_expression_element, 0, 0);
      return true;
    }
    case STMT_INSTALL_JAVA: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      // The word is compared as a whole, not bit by bit: 0 is NEW, 1 is UPDATE and anything else
      // fails.
      switch (x->flags) {
        case 0: sqlgen_emit_token(c, KW_NEW); break;
        case 1: sqlgen_emit_token(c, KW_UPDATE); break;
        default: sqlgen_fail(c);
      }
      sqlgen_emit_tokens2(c, KW_FROM, KW_FILE);
      sqlgen_print_expression(c, x->value);
      return true;
    }
    case STMT_REMOVE_JAVA: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      switch (x->variant) {
        case 0: sqlgen_emit_token(c, KW_CLASS); break;
        case 1: sqlgen_emit_token(c, KW_PACKAGE); break;
        default: sqlgen_fail(c);
      }
      print_name_texts(c, x->list);
      return true;
    }
    case STMT_PRINT: case STMT_RAISERROR: {
      const StatementDetail* x = sqlgen_detail_of(c, s->detail);
      sqlgen_print_expression(c, x->value);
      // The comma goes in front of each cell, since x->value has already been written: value v
      // with list a, b gives v, a, b.
      for (const ListCell* cell = x->list; cell != nullptr; cell = cell->next) {
        sqlgen_emit_token(c, ',');
        sqlgen_print_expression(c, static_cast<const ParseNode*>(cell->element));
      }
      return true;
    }
    default:
      // Nothing has been written at this point, so the caller's output is unchanged when the
      // answer is false.
      return false;
  }
}

// A database option of CREATE DATABASE and the file statements: variant 1 PAGE SIZE n,
// variant 2 COLLATION 'c'.
void sqlgen_print_database_option(SqlPrintContext* c, const void* element) {
  // The options are themselves StatementDetail records, one per list cell, and CREATE DATABASE and
  // ALTER DATABASE FILE both pass this routine as their list callback.
  const auto* o = static_cast<const StatementDetail*>(element);
  if (o == nullptr) sqlgen_fail(c);
  switch (o->variant) {
    case 1: sqlgen_emit_tokens2_number(c, KW_PAGE, KW_SIZE, int32_t(o->number)); return;
    case 2: sqlgen_emit_token(c, KW_COLLATION); sqlgen_put_text(c, o->name); return;
    default: sqlgen_fail(c);
  }
}
