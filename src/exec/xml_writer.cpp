// XmlWriter (see xml_writer.h).
#include "exec/xml_writer.h"

#include "exec/plan_texts.h"

namespace {

// Bytes of the character a lead byte starts (0: not a valid lead byte).
int utf8_length(uint8_t b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 upward would lie above
  // U+10FFFF, so they get 0 just like a stray continuation byte.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow the bytes already held as the next byte of their character
// (no overlong forms, no surrogates, nothing above U+10FFFF).
bool utf8_continues(const uint8_t* held, int count, uint8_t b) {
  if ((b & 0xC0) != 0x80) return false;
  // Only the second byte can have a range narrower than 0x80 to 0xBF, and the lead byte decides
  // it. From the third byte on, the continuation pattern is enough.
  if (count != 1) return true;
  switch (held[0]) {
    case 0xE0: return b >= 0xA0;
    case 0xED: return b <= 0x9F;
    case 0xF0: return b >= 0x90;
    case 0xF4: return b <= 0x8F;
    default: return true;
  }
}

}  // namespace

void XmlWriter::emit_replacement(Mode mode) {
  (void)mode;
  target_->write(XML_REPLACEMENT_CHAR, 3);
  // The replacement character now separates earlier brackets from a later '>', so the run starts
  // over.
  brackets_ = 0;
}

void XmlWriter::flush_pending(Mode mode) {
  if (pending_count_ == 0) return;
  pending_count_ = 0;
  pending_need_ = 0;
  emit_replacement(mode);
}

void XmlWriter::emit_char(const uint8_t* bytes, int count, Mode mode) {
  if (count > 1) {
    // U+FFFE and U+FFFF are not XML characters.
    if (count == 3 && bytes[0] == 0xEF && bytes[1] == 0xBF && (bytes[2] == 0xBE || bytes[2] == 0xBF)) {
      emit_replacement(mode);
      return;
    }
    target_->write(reinterpret_cast<const char*>(bytes), count);
    brackets_ = 0;
    return;
  }
  uint8_t b = bytes[0];
  if (mode == Mode::kAttribute) {
    switch (b) {
      case '&': raw("&amp;"); return;
      case '<': raw("&lt;"); return;
      case '>': raw("&gt;"); return;
      case '"': raw("&quot;"); return;
      case '\t': raw("&#9;"); return;
      case '\n': raw("&#10;"); return;
      case '\r': raw("&#13;"); return;
      default: break;
    }
    if (b < 0x20) {
      emit_replacement(mode);
      return;
    }
    target_->put_char(static_cast<char>(b));
    return;
  }
  // Element text (a CDATA section).
  if (b == ']') {
    target_->put_char(']');
    // The run saturates at two because "]]]>" also ends in "]]>": a third bracket has to leave the
    // count at 2 for the '>' to be caught.
    if (brackets_ < 2) ++brackets_;
    return;
  }
  // With "]]" already sent, the section is closed and a new one opened before the '>', so no
  // single section holds all three characters. In data mode the '>' is then still written as an
  // entity reference.
  if (b == '>' && brackets_ == 2) {
    raw(XML_CDATA_CLOSE);
    raw(XML_CDATA_OPEN);
  }
  if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
    emit_replacement(mode);
    return;
  }
  if (mode == Mode::kData) {
    switch (b) {
      case '&': raw("&amp;"); break;
      case '<': raw("&lt;"); break;
      case '>': raw("&gt;"); break;
      case '"': raw("&quot;"); break;
      default: target_->put_char(static_cast<char>(b)); break;
    }
  } else {
    target_->put_char(static_cast<char>(b));
  }
  brackets_ = 0;
}

// Collects a multibyte character in pending_ and passes it on once complete. E2 82 AC goes out as
// one character at the third byte; E2 82 followed by 'A' gives one U+FFFD for the two held bytes,
// and then the 'A'.
void XmlWriter::filter_byte(uint8_t b, Mode mode) {
  if (pending_count_ > 0) {
    if (utf8_continues(pending_, pending_count_, b)) {
      pending_[pending_count_++] = b;
      if (pending_count_ == pending_need_) {
        int n = pending_count_;
        pending_count_ = 0;
        pending_need_ = 0;
        emit_char(pending_, n, mode);
      }
      return;
    }
    flush_pending(mode);  // the byte starts afresh below
  }
  int need = utf8_length(b);
  if (need == 0) {
    emit_replacement(mode);
  } else if (need == 1) {
    emit_char(&b, 1, mode);
  } else {
    pending_[0] = b;
    pending_count_ = 1;
    pending_need_ = need;
  }
}

void XmlWriter::filter_bytes(const char* text, ptrdiff_t length, Mode mode) {
  if (text == nullptr) return;
  // A negative length means that the text runs to its terminating NUL.
  if (length < 0) {
    for (const char* p = text; *p != '\0'; ++p) filter_byte(static_cast<uint8_t>(*p), mode);
    return;
  }
  for (ptrdiff_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b == 0) {
      // Element text stops at a NUL; in an attribute value it is replaced.
      if (mode != Mode::kAttribute) return;
    }
    filter_byte(b, mode);
  }
}

// Outside an attribute value and element text the bytes go to the target unchanged, and the
// bracket count records that they bypassed the filter.
void XmlWriter::write(const char* text, ptrdiff_t length) {
  if (state_ == kInText) {
    filter_bytes(text, length, Mode::kData);
  } else if (state_ == kInAttribute) {
    filter_bytes(text, length, Mode::kAttribute);
  } else {
    target_->write(text, length);
    brackets_ = kBracketsUnfiltered;
  }
}

void XmlWriter::put_char(char c) {
  if (state_ == kInText) {
    filter_byte(static_cast<uint8_t>(c), Mode::kData);
  } else if (state_ == kInAttribute) {
    filter_byte(static_cast<uint8_t>(c), Mode::kAttribute);
  } else {
    target_->put_char(c);
    brackets_ = kBracketsUnfiltered;
  }
}

// Ends an open attribute value: an unfinished character, then the closing quote.
void XmlWriter::close_quote() {
  flush_pending(Mode::kAttribute);
  target_->put_char('"');
}

void xml_write_declaration(XmlWriter* w) {
  w->raw(XML_DECLARATION);
  w->state_ = XmlWriter::kDeclared;
}

// Ends whatever the last call left open before starting the new tag. Open text loses its section
// here, so a child element may directly follow its parent's text.
void xml_open_element(XmlWriter* w, const char* name) {
  switch (w->state_) {
    case XmlWriter::kInStartTag: w->target_->put_char('>'); break;
    case XmlWriter::kInAttribute:
      w->close_quote();
      w->target_->put_char('>');
      break;
    case XmlWriter::kInText:
      w->flush_pending(XmlWriter::Mode::kData);
      w->raw(XML_CDATA_CLOSE);
      break;
    default: break;
  }
  w->target_->put_char('\n');
  w->target_->put_char('<');
  w->raw(name);
  w->state_ = XmlWriter::kInStartTag;
}

// Leaves the value's closing quote unwritten. The state stays kInAttribute, so later writes extend
// the value until the next attribute, element or text call closes it. Needs an open start tag.
void xml_attribute(XmlWriter* w, const char* name, const char* value) {
  if (w->state_ == XmlWriter::kInAttribute) w->close_quote();
  w->target_->put_char(' ');
  w->raw(name);
  w->raw("=\"");
  w->state_ = XmlWriter::kInAttribute;
  w->filter_bytes(value, -1, XmlWriter::Mode::kAttribute);
  w->brackets_ = XmlWriter::kBracketsUnfiltered;
}

// After a child element the parent's start tag is already closed, so only the section opener is
// written.
void xml_begin_text(XmlWriter* w) {
  if (w->state_ == XmlWriter::kInStartTag) {
    w->raw(">\n");
  } else if (w->state_ == XmlWriter::kInAttribute) {
    w->close_quote();
    w->raw("\n>\n");
  }
  w->raw(XML_CDATA_OPEN);
  w->state_ = XmlWriter::kInText;
  w->brackets_ = 0;
}

void xml_end_text(XmlWriter* w) {
  if (w->state_ == XmlWriter::kInText) w->flush_pending(XmlWriter::Mode::kData);
  w->raw(XML_CDATA_CLOSE);
  // No element has ended, but the enclosing start tag is closed; this state makes
  // xml_close_element write a full end tag instead of "/>".
  w->state_ = XmlWriter::kAfterElement;
}

// An element that got neither text nor children collapses to "/>"; otherwise the end tag goes on
// its own line.
void xml_close_element(XmlWriter* w, const char* name) {
  switch (w->state_) {
    case XmlWriter::kInStartTag: w->raw("/>"); break;
    case XmlWriter::kInAttribute:
      w->close_quote();
      w->raw("/>");
      break;
    case XmlWriter::kInText:
      w->flush_pending(XmlWriter::Mode::kData);
      w->raw(XML_CDATA_CLOSE);
      [[fallthrough]];
    case XmlWriter::kAfterElement:
      w->raw("\n</");
      w->raw(name);
      w->target_->put_char('>');
      break;
    default: break;
  }
  // This also fits the parent, which now has content and needs a full end tag.
  w->state_ = XmlWriter::kAfterElement;
}

void xml_write_markup(XmlWriter* w, const char* text, ptrdiff_t length) {
  if (w->state_ == XmlWriter::kInText) {
    // A character left unfinished by data must not be completed by markup bytes, so it is ended
    // first.
    w->flush_pending(XmlWriter::Mode::kData);
    w->filter_bytes(text, length, XmlWriter::Mode::kMarkup);
  } else {
    w->write(text, length);
  }
}
