// Cursor settings negotiation.
//
// A cursor is opened with a flags word asking for certain behaviour. The query optimizer
// turns the flags into six numbered settings (the requested ones), copies them into
// working settings when it starts, lets the chosen planner adjust the working settings to
// what its plan can do, settles them after the join search by a fixed decision table,
// refuses the statement (error 494) when a setting asked for firmly cannot be met, and
// describes the settled settings again as a flags word for the plan builders.
//
// Settings (index 0 to 5 = first to sixth): first 1..3, second 1..3, third 1..5, fourth
// 1..5 (working copy only), fifth 1..3, sixth 1..2. A requested 0 means no request; for the
// first and second settings 3 also means no firm request.
//
// Thread-safety: the record belongs to one statement's optimizer.
#pragma once

#include <cstdint>

// Cursor flags read and written here.
inline constexpr uint32_t CURSOR_FLAG_MARK = 0x1;  // description only
inline constexpr uint32_t CURSOR_FLAG_2 = 0x2;
inline constexpr uint32_t CURSOR_FLAG_4 = 0x4;
inline constexpr uint32_t CURSOR_FLAG_80 = 0x80;
inline constexpr uint32_t CURSOR_FLAG_100 = 0x100;
inline constexpr uint32_t CURSOR_FLAG_200 = 0x200;
inline constexpr uint32_t CURSOR_FLAG_400 = 0x400;
inline constexpr uint32_t CURSOR_FLAG_1000 = 0x1000;
inline constexpr uint32_t CURSOR_FLAG_2000 = 0x2000;
inline constexpr uint32_t CURSOR_FLAG_4000 = 0x4000;

// Statement-context flag set when the fourth setting settles at 4.
inline constexpr uint32_t SCTX_CURSOR_SETTING_FOUR = 0x100000;

struct CursorSettings {
  int32_t s[6];
};

// What the chosen planner answers during the negotiation.
class CursorPlannerAnswers {
 public:
  virtual int planner_kind() = 0;
  // The planner may change the working settings.
  virtual void adjust_cursor_settings(CursorSettings*) {}
  virtual bool update_capable() = 0;
  virtual int capability_e() = 0;     // compared with 1
  virtual bool capability_f() = 0;
  virtual bool capability_third() = 0;  // asked by opt_decide_third_setting
  // The planner's access field (5 is settled to 4 or 1 here).
  virtual int access_field() { return 0; }
  virtual void set_access_field(int) {}

 protected:
  ~CursorPlannerAnswers() = default;
};

struct CursorNegotiation {
  CursorSettings requested;
  CursorSettings working;
  CursorPlannerAnswers* planner;
  uint32_t* statement_flags;  // the StatementContext's flags word (may be null)
  uint32_t update_mode_option;  // built-in option 69
  bool mark;                  // the statement context's mark for CURSOR_FLAG_MARK
};

void opt_cursor_settings_from_flags(CursorNegotiation* n, uint32_t flags);
void opt_decide_third_setting(CursorNegotiation* n);
// After a successful enumeration; false with error 494 recorded when the check fails.
bool opt_settle_cursor_settings(CursorNegotiation* n);
bool opt_check_cursor_settings(const CursorNegotiation* n);
uint32_t opt_cursor_flags_from_settings(const CursorNegotiation* n);
