// The XML writer: the state transitions and the CDATA guard byte for byte, and documents
// full of hostile names and values parsed back by Python's xml.etree (an independent
// parser), which must give back the original attribute values and element text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exec/plan_texts.h"
#include "exec/text_sink.h"
#include "exec/xml_writer.h"
#include "text_output_support.h"

namespace xml_writer_test {

using text_output_test::CaptureFrame;

// The members are built in the order they are declared and each takes the address of the one
// before, so the frame must come first and the writer last.
struct Doc {
  CaptureFrame frame{8};
  StringSink sink{&frame};
  XmlWriter xml{&sink};
  std::string text() { return frame.text(); }
};

// The writer leaves a start tag unfinished until it knows what follows. Opening and closing "a"
// gives "\n<a/>", while opening "b" inside it first writes the missing ">" and gives "\n<a>\n<b".
// Expected texts that end without ">" or "]]>" are therefore complete results for their cases.
TEST(XmlWriterTest, StatesAndCdataGuard) {
  struct Case {
    const char* what;
    void (*run)(XmlWriter*);
    const char* expect;
  } cases[] = {
      {"split in data",
       [](XmlWriter* w) { xml_begin_text(w); txt_write(w, "a]]>b"); },
       "<![CDATA[a]]]]><![CDATA[&gt;b"},
      {"split in markup",
       [](XmlWriter* w) { xml_begin_text(w); xml_write_markup(w, "a]]>b", -1); },
       "<![CDATA[a]]]]><![CDATA[>b"},
      {"three brackets",
       [](XmlWriter* w) { xml_begin_text(w); xml_write_markup(w, "]]]>", -1); },
       "<![CDATA[]]]]]><![CDATA[>"},
      {"bracket then other",
       [](XmlWriter* w) { xml_begin_text(w); xml_write_markup(w, "]x]>]", -1); },
       "<![CDATA[]x]>]"},
      {"guard across writes",
       [](XmlWriter* w) { xml_begin_text(w); w->put_char(']'); txt_write(w, "]"); xml_write_markup(w, ">", 1); },
       "<![CDATA[]]]]><![CDATA[>"},
      {"open after attribute",
       [](XmlWriter* w) { xml_open_element(w, "a"); xml_attribute(w, "k", "v"); xml_open_element(w, "b"); },
       "\n<a k=\"v\">\n<b"},
      {"begin text in attribute",
       [](XmlWriter* w) { xml_open_element(w, "a"); xml_attribute(w, "k", "v"); xml_begin_text(w); },
       "\n<a k=\"v\"\n>\n<![CDATA["},
      {"empty element",
       [](XmlWriter* w) { xml_open_element(w, "a"); xml_close_element(w, "a"); },
       "\n<a/>"},
      {"empty element with attribute",
       [](XmlWriter* w) { xml_open_element(w, "a"); xml_attribute(w, "k", "v"); xml_close_element(w, "a"); },
       "\n<a k=\"v\"/>"},
      {"value built from pieces",
       [](XmlWriter* w) {
         // An attribute's value stays open after xml_attribute, so later writes extend it: "x",
         // "y" and 7 become k="xy7". The next attribute or the close writes the missing quote,
         // which is why the empty m still ends as m="".
         xml_open_element(w, "a");
         xml_attribute(w, "k", "x");
         txt_write(w, "y");
         txt_write_int(w, 7);
         xml_attribute(w, "m", "");
         xml_close_element(w, "a");
       },
       "\n<a k=\"xy7\" m=\"\"/>"},
      {"text then close",
       [](XmlWriter* w) { xml_open_element(w, "a"); xml_begin_text(w); txt_write(w, "t"); xml_close_element(w, "a"); },
       "\n<a>\n<![CDATA[t]]>\n</a>"},
      {"nested close",
       [](XmlWriter* w) {
         // The inner element has no content and collapses to "<b/>". The outer one has had its ">"
         // written by then, so it needs a full end tag.
         xml_open_element(w, "a");
         xml_open_element(w, "b");
         xml_close_element(w, "b");
         xml_close_element(w, "a");
       },
       "\n<a>\n<b/>\n</a>"},
      {"close in state 0 writes nothing",
       [](XmlWriter* w) { xml_close_element(w, "a"); }, ""},
      {"explicit length stops at NUL in text",
       [](XmlWriter* w) { xml_begin_text(w); w->write("ab\0cd", 5); }, "<![CDATA[ab"},
      {"explicit length outside text passes NUL",
       [](XmlWriter* w) { w->write("ab\0cd", 5); }, "ab\0cd"},
      {"entities in data, not in markup",
       [](XmlWriter* w) { xml_begin_text(w); txt_write(w, "<&\">"); xml_write_markup(w, "<b>", -1); },
       "<![CDATA[&lt;&amp;&quot;&gt;<b>"},
  };
  // Each case gets its own Doc, because the state left by one case would change what the next one
  // writes.
  for (const Case& c : cases) {
    Doc d;
    c.run(&d.xml);
    std::string expect = c.expect;
    // The table holds a plain C string, which ends at the NUL when it is turned into a std::string
    // and would leave only "ab". The five bytes are given again here with their length.
    if (std::string(c.what) == "explicit length outside text passes NUL") expect = std::string("ab\0cd", 5);
    EXPECT_EQ(d.text(), expect) << c.what;
    // The test is for a name that begins with "close", which one case has. It checks that a close
    // with nothing open still moves the state although it writes nothing. Renaming that case would
    // silently drop the check.
    if (std::string(c.what).rfind("close", 0) == 0) {
      EXPECT_EQ(d.xml.state(), XmlWriter::kAfterElement);
    }
  }
}

// Each input takes three routes through the writer: whole as an attribute, byte by byte as a
// second attribute, and in two-byte pieces as CDATA. A parser does not expand entities inside
// CDATA, so the script unescapes the text itself before comparing.
TEST(XmlWriterTest, UserDataCannotBreakTheDocument) {
  struct Case {
    const char* what;
    std::string in;
    std::string attr;  // what a parser reads back from an attribute value
    std::string text;  // what the CDATA content reads as, once its entities are expanded
  } cases[] = {
      {"specials", "a\"b<c>d&e'f", "a\"b<c>d&e'f", "a\"b<c>d&e'f"},
      {"cdata end", "x]]>y]]]>z", "x]]>y]]]>z", "x]]>y]]]>z"},
      {"tab newline", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"controls", std::string("a\x01") + "b\x1f" + "c\x7f", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\x7f",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\x7f"},
      {"multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"invalid bytes", "a\xFF" "b\xC3" "c\x80" "d\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD"},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", std::string(5 * 3, ' '), std::string(5 * 3, ' ')},
      {"noncharacter", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  // Every byte of an overlong form or a surrogate is one replacement.
  for (Case& c : cases) {
    // The table holds 15 spaces as a placeholder. The input has five bytes, none part of a valid
    // character, so five replacements are expected. By contrast, the well-formed three-byte
    // noncharacter yields one, and so does the cut-off pair at the end of "invalid bytes".
    if (std::string(c.what) == "overlong and surrogate") {
      std::string r;
      for (int i = 0; i < 5; ++i) r += XML_REPLACEMENT_CHAR;
      c.attr = c.text = r;
    }
  }
  Doc d;
  xml_write_declaration(&d.xml);
  xml_open_element(&d.xml, "doc");
  for (const Case& c : cases) {
    xml_open_element(&d.xml, "item");
    // An XML parser turns a literal tab or newline in an attribute into a space, so the "tab
    // newline" case reads back intact only if they were written as character references. c_str()
    // ends at a NUL, so inputs must not contain one.
    xml_attribute(&d.xml, "name", c.in.c_str());
    xml_attribute(&d.xml, "piece", "");
    // The same value again, a byte at a time, so multibyte characters are split.
    for (char ch : c.in) d.xml.put_char(ch);
    xml_begin_text(&d.xml);
    // Markup passes through unescaped. The "<b>" and "</b>" mark where the data begins and ends,
    // so that stripping the newlines around the CDATA section cannot remove newlines belonging to
    // the value.
    xml_write_markup(&d.xml, "<b>", -1);
    // Split at every other byte: characters cut across writes are joined.
    for (size_t i = 0; i < c.in.size(); i += 2) d.xml.write(c.in.data() + i, c.in.size() - i >= 2 ? 2 : 1);
    xml_write_markup(&d.xml, "</b>", -1);
    xml_close_element(&d.xml, "item");
  }
  xml_close_element(&d.xml, "doc");
  std::string doc = d.text();

  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/rowan_xml_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  // The script uses only double quotes because the shell wraps it in single ones. Hex output keeps
  // each item on one line even when its value contains a newline, and 2>&1 brings a Python
  // traceback into the failure message.
  std::string cmd = std::string("python3 -c '\n"
                                "import sys, html, xml.etree.ElementTree as ET\n"
                                "root = ET.parse(sys.argv[1]).getroot()\n"
                                "for it in root:\n"
                                "    t = it.text.strip(\"\\n\")\n"
                                "    assert t.startswith(\"<b>\") and t.endswith(\"</b>\"), t\n"
                                "    print(it.get(\"name\").encode().hex(), it.get(\"piece\").encode().hex(),\n"
                                "          html.unescape(t[3:-4]).encode().hex())\n"
                                "' ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // The file is removed before the check of rc, which leaves the test when it fails.
  std::remove(path);
  ASSERT_EQ(rc, 0) << out << "\n" << doc;
  auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    // The bytes must be unsigned: a signed 0xC3 would be widened and printed as ffffffc3, of which
    // the three-byte buffer keeps "ff" instead of "c3".
    for (unsigned char ch : s) {
      std::snprintf(b, sizeof b, "%02x", ch);
      h += b;
    }
    return h;
  };
  std::string expect;
  // The first two columns are the same because the whole attribute and the one written byte by
  // byte must read back alike.
  for (const Case& c : cases) expect += hex(c.attr) + " " + hex(c.attr) + " " + hex(c.text) + "\n";
  EXPECT_EQ(out, expect) << doc;
}

}  // namespace xml_writer_test
