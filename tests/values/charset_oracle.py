#!/usr/bin/env python3
"""Reference tables for the character-set tests, from Python's codecs.

D <number> <byte> <utf-8 hex or ->        decoding of one byte of a single-byte set
E <number> <code point> <bytes hex or ->  strict encoding of a code point
T <number> <utf-8 hex> <encoded hex>      a text in a multi-byte set
"""
SINGLE = {
    2: "cp1252", 3: "latin_1", 4: "cp1250", 5: "cp1251", 6: "cp1253", 7: "cp1254",
    8: "cp1255", 9: "cp1256", 10: "cp1257", 11: "cp1258", 12: "cp874", 13: "cp437",
    14: "cp850", 15: "cp852", 16: "cp855", 17: "cp857", 18: "cp860", 19: "cp861",
    20: "cp862", 21: "cp863", 22: "cp864", 23: "cp865", 24: "cp866", 25: "cp869",
    26: "cp737", 27: "cp775", 28: "iso8859_2", 29: "iso8859_3", 30: "iso8859_4",
    31: "iso8859_5", 32: "iso8859_6", 33: "iso8859_7", 34: "iso8859_8", 35: "iso8859_9",
    36: "iso8859_10", 37: "iso8859_13", 38: "iso8859_14", 39: "iso8859_15", 40: "koi8_r",
    41: "koi8_u", 42: "mac_roman", 43: "mac_cyrillic", 44: "mac_greek", 45: "mac_turkish",
    46: "mac_latin2", 47: "tis_620", 48: "hp_roman8",
}
MULTI = {49: "cp932", 50: "euc_jp", 51: "gbk", 52: "gb18030", 53: "cp949", 54: "cp950",
         55: "utf_8"}
TEXTS = {
    49: "日本語のテキスト、カタカナ ｶﾀｶﾅ and ASCII 123",
    50: "日本語のテキスト、ひらがな and ASCII",
    51: "中文文本，简体字 and ASCII",
    52: "中文文本 𠀀 emoji-free supplementary 𤭢 and ASCII",
    53: "한국어 텍스트 and ASCII",
    54: "中文文本，繁體字 and ASCII",
    55: "Ünïcödé ✓ 𝄞 text",
}

out = []
points = set()
for n, codec in SINGLE.items():
    for b in range(256):
        try:
            u = bytes([b]).decode(codec)
            points.update(u)
            out.append("D %d %d %s" % (n, b, u.encode("utf-8").hex()))
        except UnicodeDecodeError:
            out.append("D %d %d -" % (n, b))
for n, codec in SINGLE.items():
    for p in sorted(points):
        try:
            out.append("E %d %d %s" % (n, ord(p), p.encode(codec).hex()))
        except UnicodeEncodeError:
            out.append("E %d %d -" % (n, ord(p)))
for n, text in TEXTS.items():
    encoded = text.encode(MULTI[n])
    out.append("T %d %s %s" % (n, text.encode("utf-8").hex(), encoded.hex()))
    long_text = text * 120  # several pieces of pending input
    out.append("T %d %s %s" % (n, long_text.encode("utf-8").hex(), long_text.encode(MULTI[n]).hex()))
print("\n".join(out))
