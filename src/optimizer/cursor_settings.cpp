// Cursor settings negotiation.
#include "optimizer/cursor_settings.h"

#include "optimizer/expr_translate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

// Turns a cursor's flags word into numbered settings, fits them to what the chosen planner can do,
// and turns the result back into flags. The flags fill the requested settings; the working ones
// are changed by the planner and then by a decision table, after which the two are compared and a
// mismatch is refused. The flags are rebuilt from the working settings and the mark, so settling
// has to come first.
void opt_cursor_settings_from_flags(CursorNegotiation* n, uint32_t f) {
  int32_t* s = n->requested.s;
  struct Row {
    int32_t first, second, fifth, sixth;
  };
  Row r;
  // The first match wins: for 0x84, CURSOR_FLAG_4 decides and CURSOR_FLAG_80 has no effect.
  if (f & CURSOR_FLAG_4) r = {3, 3, 2, 2};
  else if (f & CURSOR_FLAG_4000) r = {3, 3, 1, 2};
  else if (f & CURSOR_FLAG_400) r = {1, 1, 3, 1};
  else if (f & CURSOR_FLAG_80) r = {1, 2, 3, 2};
  else if (f & CURSOR_FLAG_100) r = {2, 2, 3, 2};
  else r = {3, 3, 3, 2};
  s[0] = r.first;
  s[1] = r.second;
  s[4] = r.fifth;
  s[5] = r.sixth;
  // A third setting already at 1 stays 1, so it must hold a value before this call; with neither
  // flag it is left as found.
  if ((f & CURSOR_FLAG_2) != 0 || s[2] == 1) {
    s[2] = 1;
  } else if ((f & CURSOR_FLAG_1000) != 0) {
    switch (f & (CURSOR_FLAG_200 | CURSOR_FLAG_2000)) {
      case 0: s[2] = 2; break;
      case CURSOR_FLAG_200: s[2] = 3; break;
      case CURSOR_FLAG_2000: s[2] = 4; break;
      default: s[2] = 5; break;
    }
  }
}

void opt_decide_third_setting(CursorNegotiation* n) {
  CursorPlannerAnswers* p = n->planner;
  if (p->update_capable()) {
    n->working.s[2] = (n->update_mode_option != 0 && p->planner_kind() == 3 && p->capability_third()) ? 1 : 2;
  } else {
    n->working.s[2] = 1;
  }
}

bool opt_settle_cursor_settings(CursorNegotiation* n) {
  CursorPlannerAnswers* p = n->planner;
  int32_t* w = n->working.s;
  p->adjust_cursor_settings(&n->working);
  int d;
  // Picks the table row from the first two settings: 1 and 2 give row 4, 2 and 3 give row 2.
  if (w[1] == 1) d = 1;
  else if (w[1] == 2) d = w[0] == 1 ? 4 : 2;
  else d = w[0] == 1 ? 1 : (w[0] == 2 ? 2 : 3);
  // Must precede u, so that every row sees a planner without updates as third setting 1.
  if (!p->update_capable()) w[2] = 1;
  const bool u = w[2] != 1;
  const int e = p->capability_e();
  const bool f = p->capability_f();
  auto set = [w](int first, int second, int fourth) {
    w[0] = first;
    w[1] = second;
    w[3] = fourth;
  };
  if (p->planner_kind() == 7) {
    if (d == 1) set(1, 1, 3);
    else set(3, 3, 1);
  } else {
    switch (d) {
      case 1:
        if (u && f) {
          set(1, 3, 4);
        } else {
          set(1, 1, 3);
          w[2] = 1;
        }
        break;
      case 2:
        if (e == 1) {
          set(2, 2, 2);
          if (!u) w[2] = 1;
        } else if (f) {
          set(1, 2, 4);
          if (!u) w[2] = 1;
        } else {
          set(3, 3, 1);
          w[2] = 1;
        }
        break;
      case 3:
        w[0] = 3;
        w[1] = 3;
        // If e is neither 0 nor 1 and f is false, the fourth setting keeps its value from before
        // the table.
        if (u) {
          if (e == 1) w[3] = 1;
          else if (f) w[3] = 4;
          else if (e == 0) w[2] = 1;
        } else {
          w[3] = 1;
          w[2] = 1;
        }
        break;
      default:  // 4
        if (f) {
          set(1, 2, 4);
          if (!u) w[2] = 1;
        } else if (e == 1) {
          set(2, 2, 2);
          if (!u) w[2] = 1;
        } else {
          set(1, 1, 3);
          w[2] = 1;
        }
        break;
    }
  }
  // Third settings 4 and 5 need f. Without it they drop to 3; with it a first and second of 1 and
  // 1 become 1 and 3.
  if (w[2] == 4 || w[2] == 5) {
    if (!f) {
      w[2] = 3;
    } else {
      w[3] = 4;
      if (w[1] == 1) w[1] = 3;
      w[0] = 1;
    }
  }
  const int kind = p->planner_kind();
  if ((kind == 3 || kind == 6 || kind == 7 || kind == 8) && p->access_field() == 5)
    p->set_access_field(w[3] == 4 ? 4 : 1);
  if (w[3] == 4 && n->statement_flags != nullptr) *n->statement_flags |= SCTX_CURSOR_SETTING_FOUR;
  // Has to follow the tests for 4 above, which would miss the 5 written here.
  if (!f) {
    if (w[3] == 3) w[3] = 1;
    else if (w[3] == 4) w[3] = 5;
  }
  return opt_check_cursor_settings(n);
}

bool opt_check_cursor_settings(const CursorNegotiation* n) {
  const int32_t* r = n->requested.s;
  const int32_t* w = n->working.s;
  // A requested 3 is firm for the fifth setting, unlike the first two. The sixth is not compared.
  const bool refused = (r[0] != 0 && r[0] != 3 && r[0] != w[0]) || (r[1] != 0 && r[1] != 3 && r[1] != w[1]) ||
                       (r[2] != 0 && r[2] != w[2]) || (r[4] != 0 && r[4] != w[4]);
  if (refused) {
    err_set(ERR_CURSOR_SETTINGS_REFUSED);
    return false;
  }
  return true;
}

uint32_t opt_cursor_flags_from_settings(const CursorNegotiation* n) {
  const int32_t* w = n->working.s;
  uint32_t f = 0;
  // A fifth setting of 1 or 2 hides the first two settings.
  if (w[4] == 1) {
    f = CURSOR_FLAG_4000;
  } else if (w[4] == 2) {
    f = CURSOR_FLAG_4;
  } else if (w[1] == 2) {
    f = w[0] == 1 ? CURSOR_FLAG_80 : (w[0] == 2 ? CURSOR_FLAG_100 : 0);
  } else {
    f = (w[0] == 1 && w[1] == 1) ? CURSOR_FLAG_400 : 0;
  }
  switch (w[2]) {
    case 1: f |= CURSOR_FLAG_2; break;
    // 0x1200 is CURSOR_FLAG_1000 with CURSOR_FLAG_200, the pair that is read as third setting 3.
    case 3: f |= 0x1200; break;
    case 4: f |= 0x3000; break;
    case 5: f |= 0x3200; break;
    default: break;
  }
  if (n->mark) f |= CURSOR_FLAG_MARK;
  return f;
}
