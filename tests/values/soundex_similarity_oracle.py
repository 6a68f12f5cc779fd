#!/usr/bin/env python3
"""An independent model of the text similarity percentage and of Soundex codes.

Prints one line per pair of texts: hex(a) hex(b) similarity(a, b) soundex(a) soundex(b)
difference(a, b). Texts are UTF-8; a character is one UTF-8 sequence (a sequence cut
short by the 255-byte limit is one character), and two characters are equal when their
bytes are. Blanks are space and the control characters 9 to 13.

Soundex letter classes (the classic ones): vowels and h, w, y 0; b f p v 1;
c g j k q s x z 2; d t 3; l 4; m n 5; r 6.
"""
import random
import sys

CLASSES = {}
for letters, digit in (("aeiouhwy", 0), ("bfpv", 1), ("cgjkqsxz", 2), ("dt", 3), ("l", 4), ("mn", 5), ("r", 6)):
    for ch in letters:
        CLASSES[ch] = digit


def trail_count(lead):
    if 0xC0 <= lead <= 0xDF:
        return 1
    if 0xE0 <= lead <= 0xEF:
        return 2
    if 0xF0 <= lead <= 0xF7:
        return 3
    return 0


def characters(data, limit=None):
    if limit is not None:
        data = data[:limit]
    out = []
    i = 0
    while i < len(data):
        n = 1 + min(trail_count(data[i]), len(data) - i - 1)
        out.append(data[i:i + n])
        i += n
    return out


def similarity(a, b):
    A = characters(a, 255)
    B = characters(b, 255)
    la, lb = len(A), len(B)
    if la + lb == 0:
        return 100
    base_a = base_b = skip = back = 0
    weight, score = 3, 0

    def pair_matches(x, y):
        if A[x] != B[y]:
            return False
        # The following characters must agree too, unless the weight is exactly 4 or a
        # text ends right after the pair.
        if weight == 4 or x + 1 >= la or y + 1 >= lb:
            return True
        return A[x + 1] == B[y + 1]

    while base_a + skip < la or base_b + skip < lb:
        found = None
        x, y = base_a + skip, base_b + back
        if x < la and y < lb and pair_matches(x, y):
            found = (x, y)
        else:
            x, y = base_a + back, base_b + skip
            if y < lb and x < la and pair_matches(x, y):
                found = (x, y)
        if found is not None:
            ch = A[found[0]]
            if len(ch) == 1 and ch[0] in (32, 9, 10, 11, 12, 13):
                weight = 3
            weight += 1
            score += min(weight, 4)
            base_a, base_b = found[0] + 1, found[1] + 1
            skip = back = 0
        elif back > 0:
            back -= 1
        else:
            skip += 1
            back = skip
            if weight != 0:
                weight -= 1
    return score * 200 // (4 * (la + lb))


def soundex(data):
    chars = characters(data)

    def letter(ch):
        if len(ch) != 1:
            return None
        c = chr(ch[0]).lower() if ch[0] < 128 else None
        return c if c is not None and "a" <= c <= "z" else None

    i = 0
    first = None
    while i < len(chars) and first is None:
        first = letter(chars[i])
        i += 1
    if first is None:
        return 0
    digits = []
    previous = 0
    while i < len(chars) and len(digits) < 3:
        c = letter(chars[i])
        i += 1
        if c is None:
            continue
        d = CLASSES[c]
        if d != 0 and d != previous:
            digits.append(d)
        previous = d
    while len(digits) < 3:
        digits.append(0)
    return ord(first) | (digits[0] << 7) | (digits[1] << 10) | (digits[2] << 13)


def difference(a, b):
    ca, cb = soundex(a), soundex(b)
    same = 1 if (ca & 0x7F) == (cb & 0x7F) else 0
    for k in range(3):
        same += 1 if ((ca >> (7 + 3 * k)) & 7) == ((cb >> (7 + 3 * k)) & 7) else 0
    return same


def words():
    fixed = ["Robert", "Rupert", "Rubin", "Ashcraft", "Ashcroft", "Tymczak", "Pfister", "Honeyman",
             "Lee", "LEE", "lee", "Gutierrez", "Jackson", "Washington", "O'Hara", "  van  Dyke",
             "", " ", "1234", "--!!--", "\u00e9t\u00e9", "Stra\u00dfe", "M\u00fcller", "Mueller",
             "\u4e2d\u6587", "\u4e2dabc\u6587", "x\u00e9y", "BbFfPpVv", "hwhwhw", "Schmidt", "Smith",
             "Smyth", "aaaa", "abab", "the quick brown fox", "the quick brown dog"]
    rng = random.Random(82)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ   '-0123456789\u00e9\u00fc\u4e2d\u00df"
    generated = []
    for _ in range(260):
        n = rng.choice([0, 1, 2, 3, 5, 8, 13, 21])
        generated.append("".join(rng.choice(alphabet) for _ in range(n)))
    # Long texts: the similarity reads their first 255 bytes only.
    generated.append("ab" * 200)
    generated.append("ab" * 127 + "a" + "zz" * 100)
    generated.append("\u4e2d" * 90)
    return fixed + generated


def main():
    ws = [w.encode("utf-8") for w in words()]
    rng = random.Random(1282)
    pairs = [(a, b) for a in ws[:36] for b in ws[:36]]
    for _ in range(4000):
        pairs.append((rng.choice(ws), rng.choice(ws)))
    for a, b in pairs:
        sys.stdout.write("%s %s %d %d %d %d\n" % (a.hex() or "-", b.hex() or "-", similarity(a, b),
                                                  soundex(a), soundex(b), difference(a, b)))


if __name__ == "__main__":
    main()
