"""Text for the charset engine: random code points of many scripts, runs of
combining marks, lone surrogates, controls and huge runs, as UTF-8 bytes
(surrogates kept with surrogatepass); and the way a driver turns any bytes
back into text (invalid bytes become lone surrogates)."""

RANGES = [
    (0x20, 0x7E), (0xA0, 0xFF), (0x100, 0x24F), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x4FF),
    (0x590, 0x5FF), (0x600, 0x6FF), (0xE00, 0xE7F), (0x1100, 0x11FF), (0x2000, 0x206F),
    (0x20A0, 0x20CF), (0x2100, 0x214F), (0x2500, 0x257F), (0x3040, 0x30FF), (0x4E00, 0x4FFF),
    (0xAC00, 0xACFF), (0xD800, 0xDFFF), (0xE000, 0xE0FF), (0xFB50, 0xFDFF), (0xFE70, 0xFEFF),
    (0xFF00, 0xFFEF), (0xFFF0, 0xFFFF), (0x1F300, 0x1F6FF), (0x10000, 0x1007F), (0x0, 0x1F),
    (0xE0000, 0xE007F), (0x10FF00, 0x10FFFF),
]
WORDS = ["the", "and", "Straße", "naïve", "café", "Ελληνικά", "русский", "日本語", "한국어", "ไทย",
         "العربية", "עברית", "ǅ", "ﬁ", "Ⅻ", "e\u0301\u0301\u0301", "\u200b", "\ufeff", "\u00a0"]


def text(rng):
    parts = []
    for _ in range(rng.randint(1, 30)):
        roll = rng.random()
        if roll < 0.4:
            parts.append(rng.choice(WORDS))
        elif roll < 0.85:
            low, high = rng.choice(RANGES)
            parts.append("".join(chr(rng.randint(low, high)) for _ in range(rng.randint(1, 12))))
        elif roll < 0.95:
            parts.append(rng.choice("abcdefgh") + "\u0301\u0308\u0323" * rng.randint(1, 30))
        else:
            parts.append(rng.choice(" .,!?\n\t-'\"()") * rng.randint(1, 5))
        parts.append(rng.choice([" ", " ", "", "\n", ", "]))
    return "".join(parts).encode("utf-8", "surrogatepass")


def decode(data):
    try:
        return data.decode("utf-8", "surrogatepass")
    except UnicodeDecodeError:
        return data.decode("utf-8", "surrogateescape")
