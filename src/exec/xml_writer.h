// XmlWriter: a TextSink that wraps another sink and produces XML. It tracks whether a start
// tag, an attribute value or element text is open and closes them as the next call needs.
// Element text is always a CDATA section whose content is a small marked-up document (for a
// plan viewer): data written through the ordinary sink operations has & < > " replaced by
// entity references, fixed markup written with xml_write_markup passes unchanged, and in both
// a "]]>" is split so the section stays well formed.
//
// Names are user data, so the writer keeps every document well formed whatever it is given:
// - attribute values (xml_attribute and text written while a value is open) have & < > "
//   replaced by entity references and tab, newline and carriage return by character
//   references, so that a parser gives back the original value;
// - in attribute values and element text, bytes that are not valid UTF-8 and characters XML
//   1.0 does not allow (the other control characters, U+FFFE, U+FFFF) are replaced by U+FFFD.
//   A multibyte character split across two writes (SQL text arrives in chunks) is joined.
// Element names and the declaration are the caller's fixed texts and are written as given.
//
// The writer never checks that start and end tags match: callers open and close elements in
// nested order. Thread-safety: one writer per document, used by one task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/text_sink.h"

class XmlWriter final : public TextSink {
 public:
  enum State : int32_t {
    kNothing = 0,
    kDeclared = 1,
    kInStartTag = 2,
    kInAttribute = 3,
    kInText = 4,
    kAfterElement = 5,
  };
  // Bracket count meaning "the last write went past the filter".
  static constexpr int32_t kBracketsUnfiltered = 4;

  explicit XmlWriter(TextSink* target) : target_(target) {}

  void write(const char* text, ptrdiff_t length) override;
  void put_char(char c) override;

  int32_t state() const { return state_; }
  int32_t bracket_count() const { return brackets_; }
  TextSink* target() const { return target_; }

 private:
  friend void xml_write_declaration(XmlWriter* w);
  friend void xml_open_element(XmlWriter* w, const char* name);
  friend void xml_attribute(XmlWriter* w, const char* name, const char* value);
  friend void xml_begin_text(XmlWriter* w);
  friend void xml_end_text(XmlWriter* w);
  friend void xml_close_element(XmlWriter* w, const char* name);
  friend void xml_write_markup(XmlWriter* w, const char* text, ptrdiff_t length);

  enum class Mode { kData, kMarkup, kAttribute };
  void filter_bytes(const char* text, ptrdiff_t length, Mode mode);
  void filter_byte(uint8_t b, Mode mode);
  void emit_char(const uint8_t* bytes, int count, Mode mode);  // one whole character
  void emit_replacement(Mode mode);
  void flush_pending(Mode mode);  // an unfinished multibyte character becomes U+FFFD
  void raw(const char* text) { target_->write(text, -1); }
  void close_quote();

  TextSink* target_;
  int32_t state_ = kNothing;
  int32_t brackets_ = kBracketsUnfiltered;
  uint8_t pending_[4] = {};
  int32_t pending_count_ = 0;  // bytes of an unfinished multibyte character
  int32_t pending_need_ = 0;   // bytes that character has in all
};

void xml_write_declaration(XmlWriter* w);
void xml_open_element(XmlWriter* w, const char* name);
void xml_attribute(XmlWriter* w, const char* name, const char* value);
void xml_begin_text(XmlWriter* w);
void xml_end_text(XmlWriter* w);
void xml_close_element(XmlWriter* w, const char* name);
// As XmlWriter::write, but inside element text the bytes are not replaced (fixed markup).
void xml_write_markup(XmlWriter* w, const char* text, ptrdiff_t length);
