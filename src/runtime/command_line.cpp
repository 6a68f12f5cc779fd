/*
 * Turns command lines and texts into null-terminated argument vectors, replacing "@name" with the
 * words of an environment variable or a file. cmdl_expand_arguments walks a vector and gives its
 * "@" words to cmdl_expand_source, which starts a fresh SourceStack. From there expand_source
 * loads the text, for_each_word cuts it, and add_word either stores a word or re-enters
 * expand_source for a nested "@". Words gather in an ArgList until release() passes them to the
 * caller. Failures travel back as false, with the reason left in a CmdlError that cmdl_error_text
 * puts into words.
 */
#include "runtime/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/command_line_internal.h"
#include "runtime/memory.h"
#include "runtime/text_dup.h"
#include "runtime/message_catalog.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"

namespace {

// Argument files are small; anything bigger is a mistake (a data file named by accident).
constexpr size_t kMaxSourceBytes = 16u << 20;

// One @ source on the stack of sources being expanded.
struct SourceId {
  // Selects what identifies the source: the name for a variable, device and inode for a file, so
  // two paths to one file count as the same source.
  bool is_env;
  const char* name;  // environment variable name (lives in a caller's word)
  dev_t dev;
  ino_t ino;
};

// Holds just the sources open right now, so naming one file twice side by side is allowed, while
// reaching it again from inside itself is a cycle.
struct SourceStack {
  SourceId items[CMDL_MAX_NESTING];
  int depth = 0;
};

void set_error(CmdlError* error, CmdlErrorKind kind, const char* source) {
  if (!error) return;
  error->kind = kind;
  std::snprintf(error->source, sizeof error->source, "%s", source ? source : "");
}

// Reads a whole file into a heap text; false when it cannot be read.
bool read_whole_file(int fd, char** text, size_t* length) {
  size_t cap = 4096, got = 0;
  char* buf = static_cast<char*>(mem_alloc(cap + 1));
  for (;;) {
    // Growing before the read keeps the requested size above zero; a zero-byte read would return 0
    // and pass for the end of the file. The capacity doubles from 4096 up to 16 MiB, and a file
    // that fills that last buffer is refused. The extra byte in each allocation is for the
    // terminator.
    if (got == cap) {
      if (cap >= kMaxSourceBytes) {
        mem_free(buf);
        return false;
      }
      char* p = static_cast<char*>(mem_realloc(buf, cap * 2 + 1));
      if (!p) {
        mem_free(buf);
        return false;
      }
      buf = p;
      cap *= 2;
    }
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      mem_free(buf);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  buf[got] = '\0';
  *text = buf;
  *length = got;
  return true;
}

// Splits `text` into words and hands each to `sink`. Expansion style: quotes group a word and
// are removed. Parser style: a word that begins with '#' comments out the rest of its line.
template <typename Sink>
bool for_each_word(const char* text, size_t length, bool parser_style, Sink&& sink) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    while (p < end && is_ascii_space(*p)) ++p;
    if (p >= end) break;
    if (parser_style && *p == '#') {
      while (p < end && *p != '\n') ++p;
      continue;
    }
    const char* b;
    const char* e;
    // Only a quote at the start of a word groups: "a b"c gives the words a b and c, while x"a b"
    // splits at the blank into x"a and b". An empty pair of quotes gives an empty word, and a
    // missing closing quote lets the word run to the end of the text.
    if (!parser_style && *p == '"') {
      b = ++p;
      while (p < end && *p != '"') ++p;
      e = p;
      if (p < end) ++p;
    } else {
      b = p;
      while (p < end && !is_ascii_space(*p)) ++p;
      e = p;
    }
    if (!sink(b, size_t(e - b))) return false;
  }
  return true;
}

}  // namespace

bool ArgList::push(char* word) {
  // Room is needed for the new word and the null after it. With capacity 16, the 15th word still
  // fits (14 + 2 = 16) and the 16th doubles the vector to 32.
  if (count + 2 > capacity) {
    int cap = capacity ? capacity * 2 : 16;
    char** p = static_cast<char**>(mem_realloc(items, sizeof(char*) * size_t(cap)));
    if (!p) return false;
    items = p;
    capacity = cap;
  }
  items[count++] = word;
  items[count] = nullptr;
  return true;
}

void ArgList::clear() {
  for (int i = 0; i < count; ++i) mem_free(items[i]);
  mem_free(items);
  items = nullptr;
  count = capacity = 0;
}

// Leaves the list empty, so the caller alone owns the vector and its words afterwards. Because
// count is reset too, callers must read it before this call.
char** ArgList::release() {
  if (!items && !push(nullptr)) return nullptr;  // an empty vector still ends with none
  if (count > 0 && items[count - 1] == nullptr) --count;
  char** v = items;
  items = nullptr;
  count = capacity = 0;
  return v;
}

namespace {

// Declared ahead because add_word and expand_source call each other.
bool expand_source(const char* name, bool parser_style, SourceStack* stack, ArgList* out, CmdlError* error);

bool add_word(const char* word, size_t length, bool parser_style, SourceStack* stack, ArgList* out,
              CmdlError* error, const char* source) {
  if (length > CMDL_MAX_WORD) {
    set_error(error, CMDL_ERR_WORD_TOO_LONG, source);
    return false;
  }
  if (length > 0 && word[0] == '@') {
    // The limit counts the "@", so a name has at most 254 characters and fits with its terminator.
    // This buffer also backs SourceId::name and must live until the nested expansion returns,
    // which it does as a local of this frame.
    char name[CMDL_MAX_WORD + 1];
    std::memcpy(name, word + 1, length - 1);
    name[length - 1] = '\0';
    return expand_source(name, parser_style, stack, out, error);
  }
  if (!out->push(mem_dup_range(word, length))) {
    set_error(error, CMDL_ERR_NO_MEMORY, source);
    return false;
  }
  return true;
}

// Expands the @ source `name` (an environment variable, else a file) into `out`.
bool expand_source(const char* name, bool parser_style, SourceStack* stack, ArgList* out, CmdlError* error) {
  // Checked before anything is opened, and it also keeps the write to stack->items in bounds:
  // depths 0 to 15 are accepted, a seventeenth nested source is refused.
  if (stack->depth >= CMDL_MAX_NESTING) {
    set_error(error, CMDL_ERR_TOO_DEEP, name);
    return false;
  }
  SourceId id{};
  char* text = nullptr;
  size_t length = 0;
  // A variable wins over a file of the same name.
  const char* env = std::getenv(name);
  if (env) {
    id.is_env = true;
    id.name = name;
  } else {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Opening a directory read-only can succeed, so it is ruled out here by its type.
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      set_error(error, CMDL_ERR_UNREADABLE, name);
      return false;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    bool ok = read_whole_file(fd, &text, &length);
    ::close(fd);
    if (!ok) {
      set_error(error, CMDL_ERR_UNREADABLE, name);
      return false;
    }
  }
  // A source that is already being expanded would expand forever.
  for (int i = 0; i < stack->depth; ++i) {
    const SourceId& s = stack->items[i];
    bool same = s.is_env == id.is_env &&
                (id.is_env ? std::strcmp(s.name, id.name) == 0 : (s.dev == id.dev && s.ino == id.ino));
    if (same) {
      mem_free(text);
      set_error(error, CMDL_ERR_CYCLE, name);
      return false;
    }
  }
  if (env) {
    // Copied so that both kinds of source end in one heap text, freed the same way below. Comment
    // lines are dropped only from files, so in expansion style a word starting with '#' in a
    // variable is kept.
    text = mem_dup_range(env, std::strlen(env));
    length = std::strlen(text);
  } else if (!parser_style) {
    // A line that begins with '#' is a comment; line ends become blanks.
    char* w = text;
    // The text is rewritten in place, which works because the write position cannot pass the read
    // position. For "a\n#x\nb" the comment is skipped but its line end still becomes a blank,
    // giving "a  b" with length 4. The result is not terminated again; length alone marks its end.
    const char* r = text;
    const char* end = text + length;
    bool line_start = true;
    while (r < end) {
      if (line_start && *r == '#') {
        while (r < end && *r != '\n') ++r;
        continue;
      }
      char c = *r++;
      line_start = c == '\n';
      *w++ = (c == '\r' || c == '\n') ? ' ' : c;
    }
    length = size_t(w - text);
  }
  // Pushed only while its words are being expanded and popped whether or not that succeeds, so
  // sources that follow see the right depth.
  stack->items[stack->depth++] = id;
  bool ok = for_each_word(text, length, parser_style, [&](const char* b, size_t n) {
    return add_word(b, n, parser_style, stack, out, error, name);
  });
  --stack->depth;
  mem_free(text);
  return ok;
}

}  // namespace

bool cmdl_expand_source(const char* name, bool parser_style, ArgList* out, CmdlError* error) {
  SourceStack stack;
  return expand_source(name, parser_style, &stack, out, error);
}

void cmdl_error_text(const CmdlError* error, char* buffer, size_t size) {
  if (!size) return;
  const char* s = error ? error->source : "";
  CmdlErrorKind kind = error ? error->kind : CMDL_ERR_NONE;
  // The catalog's text when it has one; the English text below otherwise (the command line
  // may be read before the catalog is usable).
  MessageNumber number = 0;
  int limit = 0;
  switch (kind) {
    case CMDL_ERR_NONE: break;
    case CMDL_ERR_NO_MEMORY: number = MSG_ARGS_NO_MEMORY; break;
    case CMDL_ERR_UNREADABLE: number = MSG_ARGS_UNREADABLE; break;
    case CMDL_ERR_CYCLE: number = MSG_ARGS_CYCLE; break;
    case CMDL_ERR_TOO_DEEP: number = MSG_ARGS_TOO_DEEP; limit = CMDL_MAX_NESTING; break;
    case CMDL_ERR_WORD_TOO_LONG: number = MSG_ARGS_WORD_TOO_LONG; limit = int(CMDL_MAX_WORD); break;
  }
  char probe[8];
  // The small probe only asks whether the catalog has a text for this number; its contents are
  // dropped. If the catalog has none, or formatting yields nothing, the English text below is
  // used.
  if (number && msg_get_text(number, probe, sizeof probe) > 0 && msg_format(number, buffer, size, s, limit) > 0)
    return;
  switch (kind) {
    case CMDL_ERR_NONE: std::snprintf(buffer, size, "No error"); break;
    case CMDL_ERR_NO_MEMORY: std::snprintf(buffer, size, "Out of memory while reading arguments from \"@%s\"", s); break;
    case CMDL_ERR_UNREADABLE:
      std::snprintf(buffer, size, "Cannot read arguments from \"@%s\": no such environment variable or readable file", s);
      break;
    case CMDL_ERR_CYCLE:
      std::snprintf(buffer, size, "Argument source \"@%s\" includes itself", s);
      break;
    case CMDL_ERR_TOO_DEEP:
      std::snprintf(buffer, size, "Argument sources nested more than %d deep at \"@%s\"", limit, s);
      break;
    case CMDL_ERR_WORD_TOO_LONG:
      std::snprintf(buffer, size, "A word in \"@%s\" is longer than %d characters", s, limit);
      break;
  }
}

// ---- Splitting the command line ----

int cmdl_split_command_line(char* text, const char* first_argument, char*** vector) {
  *vector = nullptr;
  // Entry 0 is already taken by first_argument, so parsed arguments start at index 1.
  int count = 1;
  int capacity = 8;
  char** v = static_cast<char**>(mem_alloc(sizeof(char*) * size_t(capacity)));
  v[0] = const_cast<char*>(first_argument);
  char* r = text;
  auto white = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  while (r && *r) {
    while (*r && white(*r)) ++r;
    if (!*r) break;
    char* start = r;
    char* w = r;
    bool quoted = false;
    // Quotes group blanks into one argument; a backslash before a quote (or, inside quotes,
    // before a backslash) stands for that character. The text only shrinks, so it is
    // rewritten in place.
    while (*r) {
      // Works inside and outside quotes, whereas a doubled backslash is reduced only inside them.
      // Quotes may open in mid-word: a"b c"d becomes the single argument ab cd.
      if (*r == '\\' && r[1] == '"') {
        *w++ = '"';
        r += 2;
      } else if (quoted && *r == '\\' && r[1] == '\\') {
        *w++ = '\\';
        r += 2;
      } else if (*r == '"') {
        quoted = !quoted;
        ++r;
      } else if (!quoted && white(*r)) {
        break;
      } else {
        *w++ = *r++;
      }
    }
    // Must be settled before the terminator is written: if nothing was removed, w equals r, and
    // the write would turn the separating blank into an apparent end of text.
    bool more = *r != '\0';
    if (more) ++r;
    *w = '\0';
    if (count + 2 > capacity) {
      capacity *= 2;
      char** p = static_cast<char**>(mem_realloc(v, sizeof(char*) * size_t(capacity)));
      if (!p) {
        mem_free(v);
        return 0;
      }
      v = p;
    }
    v[count++] = start;
    if (!more) break;
  }
  v[count] = nullptr;
  *vector = v;
  return count;
}

// Frees only the array. Its entries point into the split text or at first_argument, so this vector
// must not go to cmdl_free_arguments, which frees each word.
void cmdl_free_command_line(int, char** vector) { mem_free(vector); }

// ---- @ expansion ----

int cmdl_expand_arguments(char*** vector, int* count, CmdlError* error) {
  if (error) *error = CmdlError{};
  ArgList out;
  // The walk stops at the null entry; *count is only written, not read. With {"srv", "@opts"} and
  // opts holding -a "b c", the result is srv, -a, b c and a count of 3.
  for (char** a = *vector; a && *a; ++a) {
    bool ok;
    if ((*a)[0] == '@') {
      ok = cmdl_expand_source(*a + 1, false, &out, error);
    } else {
      ok = out.push(mem_dup_range(*a, std::strlen(*a)));
      if (!ok) set_error(error, CMDL_ERR_NO_MEMORY, "");
    }
    // The words gathered so far are dropped, while *vector and *count still hold the caller's old
    // values.
    if (!ok) {
      out.clear();
      return 0;
    }
  }
  int n = out.count;
  char** v = out.release();
  if (!v) {
    set_error(error, CMDL_ERR_NO_MEMORY, "");
    return 0;
  }
  *vector = v;
  *count = n;
  return 1;
}

// Words starting with "@" stay as they are here. A null text counts as empty and succeeds with a
// vector that holds only the null entry and a count of 0.
int cmdl_split_words(const char* text, char*** vector, int* count) {
  ArgList out;
  bool ok = for_each_word(text ? text : "", text ? std::strlen(text) : 0, false, [&](const char* b, size_t n) {
    return out.push(mem_dup_range(b, n));
  });
  int n = out.count;
  char** v = ok ? out.release() : nullptr;
  if (!v) {
    out.clear();
    return 0;
  }
  *vector = v;
  if (count) *count = n;
  return 1;
}

// Finds the end by the null entry, not by *count, so the vector must still be terminated.
void cmdl_free_arguments(char** vector, int* count) {
  if (vector) {
    for (char** a = vector; *a; ++a) mem_free(*a);
    mem_free(vector);
  }
  if (count) *count = 0;
}

// ---- Small text helpers ----

char* str_trim_dup(const char* text) {
  if (!text) return nullptr;
  const char* b = text;
  while (*b && is_ascii_space(*b)) ++b;
  // Stopping at b keeps an all-blank text from being scanned backwards past its start; it gives an
  // empty copy.
  const char* e = b + std::strlen(b);
  while (e > b && is_ascii_space(e[-1])) --e;
  return mem_dup_range(b, size_t(e - b));
}

// The text must not be null. "ab  " becomes "ab" and returns 2; an all-blank text becomes empty
// and returns 0.
size_t str_trim_right(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && is_ascii_space(text[n - 1])) --n;
  text[n] = '\0';
  return n;
}
