"""Byte-level mutations, dictionary tokens and length extremes.

Each input is made by taking a corpus entry (a seed, a saved case, an input
that showed a new outcome) or a freshly generated structured input, and
stacking a few mutations on it.
"""

import re

INTERESTING_BYTES = b"\x00\x01\x7f\x80\xff\n\r\t \"'\\{}[]()<>:;,.|-=&*!#%@/?~"
INTERESTING_NUMBERS = [b"0", b"-1", b"1", b"127", b"128", b"255", b"256", b"65535", b"65536",
                       b"2147483647", b"-2147483648", b"4294967295", b"4294967296",
                       b"9223372036854775807", b"-9223372036854775808",
                       b"18446744073709551615", b"18446744073709551616",
                       b"1e308", b"-1e309", b"nan", b"inf", b"0x7fffffff", b"00", b"1.5"]
# The lengths a length extreme grows an input to (capped by the target's max).
EXTREME_LENGTHS = (255, 256, 4096, 65535, 65536, 100000, 1 << 20)

_DIGITS = re.compile(rb"-?\d+")
_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|.)")


def _unescape(text):
    def one(m):
        token = m.group(1)
        if token[:1] == b"x":
            return bytes([int(token[1:], 16)])
        return {b"n": b"\n", b"t": b"\t", b"r": b"\r"}.get(token, token)
    return _ESCAPE.sub(one, text)


def load_dictionary(path):
    """Tokens of a dictionary file: one ``name="value"`` or ``"value"`` per
    line, ``#`` comments; values take ``\\xNN``, ``\\\\`` and ``\\"``."""
    tokens = []
    if path is None or not path.exists():
        return tokens
    for line in path.read_bytes().splitlines():
        line = line.strip()
        if not line or line.startswith(b"#"):
            continue
        start, end = line.find(b'"'), line.rfind(b'"')
        if start < 0 or end <= start:
            continue
        token = _unescape(line[start + 1:end])
        if token:
            tokens.append(token)
    return tokens


class Mutator:
    def __init__(self, rng, corpus, tokens, max_len, generate=None, mutate=None,
                 generate_share=0.3):
        self.rng = rng
        self.corpus = corpus
        self.tokens = tokens or [bytes([b]) for b in INTERESTING_BYTES]
        self.max_len = max_len
        self.generate = generate
        self.structured = mutate
        self.generate_share = generate_share if generate else 0.0
        self.generated = []
        ops = [
            (self.flip_bit, 6), (self.set_byte, 6), (self.insert_bytes, 5),
            (self.insert_token, 8), (self.replace_token, 5), (self.delete_range, 8),
            (self.duplicate_range, 4), (self.splice, 5), (self.swap_ranges, 2),
            (self.number, 4), (self.length_extreme, 1), (self.truncate, 1),
        ]
        if mutate:
            ops.append((self.structure, 10))
        self.ops = [op for op, weight in ops for _ in range(weight)]

    def base(self):
        if self.generate_share and self.rng.random() < self.generate_share:
            # Structured generation costs more than a run of most targets:
            # generated inputs are kept in a pool and one in eight is new.
            pool = self.generated
            if len(pool) < 64 or self.rng.random() < 0.125:
                data = self.generate(self.rng)
                if len(pool) < 512:
                    pool.append(data)
                else:
                    pool[self.rng.randrange(512)] = data
                return data, True
            return self.rng.choice(pool), False
        if self.corpus:
            # The shorter of two picks: short inputs run fast and mutate into
            # more of everything, while long ones still come up.
            a, b = self.rng.choice(self.corpus), self.rng.choice(self.corpus)
            return (a if len(a) <= len(b) else b), False
        return b"", False

    def next(self):
        data, fresh = self.base()
        # A generated input is worth running as it is half of the time.
        if not (fresh and self.rng.random() < 0.5):
            rounds = 1
            while rounds < 8 and self.rng.random() < 0.5:
                rounds += 1
            for _ in range(rounds):
                data = self.rng.choice(self.ops)(data)
        if len(data) > self.max_len:
            data = data[:self.max_len]
        return data

    # ---- the mutations ----

    def _pos(self, data, extra=0):
        return self.rng.randrange(len(data) + extra) if data or extra else 0

    def _range(self, data):
        if not data:
            return 0, 0
        start = self.rng.randrange(len(data))
        length = min(len(data) - start, 1 + int(self.rng.expovariate(1 / 4)))
        return start, start + length

    def flip_bit(self, data):
        if not data:
            return self.insert_bytes(data)
        b = bytearray(data)
        pos = self.rng.randrange(len(b))
        b[pos] ^= 1 << self.rng.randrange(8)
        return bytes(b)

    def set_byte(self, data):
        if not data:
            return self.insert_bytes(data)
        b = bytearray(data)
        pos = self.rng.randrange(len(b))
        b[pos] = self.rng.choice(INTERESTING_BYTES) if self.rng.random() < 0.6 else self.rng.randrange(256)
        return bytes(b)

    def insert_bytes(self, data):
        pos = self._pos(data, 1)
        n = 1 + int(self.rng.expovariate(1 / 2))
        if self.rng.random() < 0.5:
            chunk = bytes(self.rng.choice(INTERESTING_BYTES) for _ in range(n))
        else:
            chunk = bytes(self.rng.randrange(256) for _ in range(n))
        return data[:pos] + chunk + data[pos:]

    def insert_token(self, data):
        pos = self._pos(data, 1)
        return data[:pos] + self.rng.choice(self.tokens) + data[pos:]

    def replace_token(self, data):
        start, end = self._range(data)
        return data[:start] + self.rng.choice(self.tokens) + data[end:]

    def delete_range(self, data):
        start, end = self._range(data)
        return data[:start] + data[end:]

    def duplicate_range(self, data):
        start, end = self._range(data)
        pos = self._pos(data, 1)
        return data[:pos] + data[start:end] * self.rng.choice((1, 1, 2, 3, 8)) + data[pos:]

    def swap_ranges(self, data):
        a0, a1 = self._range(data)
        b0, b1 = self._range(data)
        if a1 > b0 and b1 > a0 or a0 == b0:
            return data
        if a0 > b0:
            a0, a1, b0, b1 = b0, b1, a0, a1
        return data[:a0] + data[b0:b1] + data[a1:b0] + data[a0:a1] + data[b1:]

    def splice(self, data):
        if not self.corpus:
            return data
        other = self.rng.choice(self.corpus)
        cut = self._pos(data, 1)
        other_cut = self._pos(other, 1)
        if self.rng.random() < 0.5:
            return data[:cut] + other[other_cut:]
        o0, o1 = self._range(other)
        return data[:cut] + other[o0:o1 + 16] + data[cut:]

    def number(self, data):
        """Replaces a decimal number in the input by a boundary value."""
        m = _DIGITS.search(data, self._pos(data)) or _DIGITS.search(data)
        if not m:
            return self.insert_bytes(data)
        return data[:m.start()] + self.rng.choice(INTERESTING_NUMBERS) + data[m.end():]

    def truncate(self, data):
        return data[:self.rng.randrange(min(len(data), 4) + 1)]

    def length_extreme(self, data):
        """Grows the input to a boundary length by repeating a piece of it
        (or a single byte) at one place."""
        lengths = [n for n in EXTREME_LENGTHS if n <= self.max_len] or [self.max_len]
        # Each longer boundary half as often: a huge input costs as much as
        # thousands of short ones.
        index = 0
        while index < len(lengths) - 1 and self.rng.random() < 0.5:
            index += 1
        goal = lengths[index]
        if data and self.rng.random() < 0.6:
            start, end = self._range(data)
            piece = data[start:end] or data[:1]
        else:
            piece = bytes([self.rng.choice(INTERESTING_BYTES + b"ax0")])
        pos = self._pos(data, 1)
        count = max(1, (goal - len(data)) // len(piece))
        return data[:pos] + piece * count + data[pos:]

    def structure(self, data):
        return self.structured(self.rng, data)
