"""A generated corpus of YAML streams: every scalar style, block and flow
collections, anchors and aliases, tags, directives, several documents,
UTF-8 and UTF-16 input with a byte order mark, and broken input."""

import random

WORDS = ["alpha", "beta", "gamma", "12", "-3.5", "true", "null", "~", "héllo", "日本",
         "with space", "x:y", "a#b", ""]


class Builder:
    def __init__(self, rng):
        self.rng = rng
        self.anchors = []
        self.counter = 0

    def scalar_text(self):
        word = self.rng.choice(WORDS)
        style = self.rng.choice(["plain", "single", "double", "double", "literal", "folded"])
        if style == "plain" and word and word.strip() == word and ":" not in word \
                and "#" not in word and word not in ("~",):
            return word, True
        if style == "single":
            return "'" + word.replace("'", "''") + "'", True
        if style == "literal":
            return "|\n{indent}  " + word + "\n", False
        if style == "folded":
            return ">-\n{indent}  " + word + "\n", False
        escaped = word.replace("\\", "\\\\").replace('"', '\\"')
        if self.rng.random() < 0.3:
            escaped += "\\t\\u00e9\\x41"
        return '"' + escaped + '"', True

    def properties(self):
        parts = []
        if self.rng.random() < 0.2:
            self.counter += 1
            name = f"a{self.counter}"
            self.anchors.append(name)
            parts.append("&" + name)
        roll = self.rng.random()
        if roll < 0.1:
            parts.append("!local")
        elif roll < 0.15:
            parts.append("!!str")
        elif roll < 0.18:
            parts.append("!<tag:example.com,2000:x>")
        elif roll < 0.2:
            parts.append("!e!thing")
        elif roll < 0.22:
            parts.append("!")
        return " ".join(parts)

    def flow(self, depth):
        roll = self.rng.random()
        if depth > 2 or roll < 0.5:
            if self.anchors and self.rng.random() < 0.15:
                return "*" + self.rng.choice(self.anchors)
            text, inline = self.scalar_text()
            if not inline:
                text = '"' + "folded" + '"'
            props = self.properties()
            return (props + " " + text).strip()
        props = self.properties()
        if roll < 0.75:
            items = [self.flow(depth + 1) for _ in range(self.rng.randint(0, 3))]
            return (props + " [" + ", ".join(items) + "]").strip()
        items = [f"{self.flow(depth + 1)}: {self.flow(depth + 1)}"
                 for _ in range(self.rng.randint(0, 3))]
        return (props + " {" + ", ".join(items) + "}").strip()

    def block(self, indent, depth):
        pad = " " * indent
        roll = self.rng.random()
        if depth > 3 or roll < 0.3:
            if self.rng.random() < 0.5:
                return " " + self.flow(depth)
            text, _ = self.scalar_text()
            props = self.properties()
            return " " + (props + " " + text.replace("{indent}", pad)).strip()
        lines = []
        if roll < 0.65:
            for _ in range(self.rng.randint(1, 3)):
                lines.append(pad + "-" + self.block(indent + 2, depth + 1).rstrip("\n"))
        else:
            used = set()
            for _ in range(self.rng.randint(1, 3)):
                key = self.rng.choice(["k1", "k2", "k3", "k4", "'q k'", "\"d\""])
                if key in used:
                    continue
                used.add(key)
                lines.append(pad + key + ":" + self.block(indent + 2, depth + 1).rstrip("\n"))
        props = self.properties()
        head = (" " + props) if props and "&" not in props else ""
        return head + "\n" + "\n".join(lines)

    def document(self, first):
        self.anchors = []
        lines = []
        explicit = self.rng.random() < 0.6 or not first
        if explicit and self.rng.random() < 0.3:
            lines.append("%YAML 1.1")
        if explicit and self.rng.random() < 0.3:
            lines.append("%TAG !e! tag:example.com,2000:")
        has_e = any(line.startswith("%TAG") for line in lines)
        body = self.block(0, 0)
        if "!e!" in body and not has_e:
            body = body.replace("!e!thing", "!thing")
        if explicit or lines:
            lines.append("---" + (body if not body.startswith("\n") else body))
        else:
            lines.append(body.lstrip("\n").lstrip(" ") if not body.startswith("\n") else body.lstrip("\n"))
        if self.rng.random() < 0.3:
            lines.append("...")
        return "\n".join(lines) + "\n"


def generate(seed=0, count=50):
    """A list of (label, bytes) streams."""
    rng = random.Random(seed)
    streams = []
    for i in range(count):
        builder = Builder(rng)
        docs = [builder.document(first=(n == 0)) for n in range(rng.randint(1, 3))]
        text = "".join(docs)
        data = text.encode("utf-8")
        roll = rng.random()
        if roll < 0.1:
            data = b"\xef\xbb\xbf" + data
        elif roll < 0.2:
            data = text.encode("utf-16-le")
            data = b"\xff\xfe" + data
        elif roll < 0.25:
            data = b"\xfe\xff" + text.encode("utf-16-be")
        streams.append((f"generated-{i}", data))
        # A broken copy of each third stream.
        if i % 3 == 0:
            raw = bytearray(text.encode("utf-8"))
            how = rng.choice(["cut", "tab", "byte", "char"])
            pos = rng.randrange(len(raw)) if raw else 0
            if how == "cut":
                raw = raw[:pos]
            elif how == "tab":
                raw[pos:pos] = b"\n\t- x: ["
            elif how == "byte":
                raw[pos:pos] = b"\xc3\x28"
            else:
                raw[pos:pos] = rng.choice([b"@", b"`", b"]", b"}", b"*undefined ", b"&", b"!<>"])
            streams.append((f"broken-{i}", bytes(raw)))
    return streams
