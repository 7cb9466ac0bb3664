"""Random YAML streams: block and flow collections, every scalar style,
anchors, aliases, tags, directives, several documents and the encodings
libyaml reads."""

SCALARS = ["a", "12", "-3.5", "true", "~", "null", "héllo", "日本", "with space", "x:y", "a#b", "",
           "multi\nline", "tab\there", "'q'", '"d"', "\\", "- not a seq", "? k", "!", "&", "*", "%"]
TAGS = ["!local", "!!str", "!!map", "!<tag:example.com,2000:x>", "!e!thing", "!", "!!binary"]


class Builder:
    def __init__(self, rng):
        self.rng = rng
        self.anchors = []

    def props(self):
        parts = []
        if self.rng.random() < 0.2:
            name = f"a{len(self.anchors)}"
            self.anchors.append(name)
            parts.append("&" + name)
        if self.rng.random() < 0.2:
            parts.append(self.rng.choice(TAGS))
        return " ".join(parts) + (" " if parts else "")

    def scalar(self, flow):
        word = self.rng.choice(SCALARS)
        style = self.rng.choice(["plain", "single", "double", "literal", "folded"] if not flow
                                else ["plain", "single", "double"])
        if style == "single":
            return "'" + word.replace("'", "''").replace("\n", "\n\n") + "'"
        if style == "double":
            return '"' + word.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '\\u00e9"'
        if style in ("literal", "folded"):
            head = "|" if style == "literal" else ">"
            head += self.rng.choice(["", "-", "+", "2", "-1"])
            return head + "\n" + "\n".join("    " + line for line in word.split("\n")) + "\n"
        return word if word and word.strip() == word and not any(c in word for c in ":#\n'\"\\!&*%?-") else "x"

    def node(self, depth, flow, indent):
        roll = self.rng.random()
        if self.anchors and roll < 0.08:
            return "*" + self.rng.choice(self.anchors)
        if depth > 3 or roll < 0.4:
            return self.props() + self.scalar(flow)
        if flow or roll < 0.6:
            if self.rng.random() < 0.5:
                items = [self.node(depth + 1, True, indent) for _ in range(self.rng.randint(0, 3))]
                return self.props() + "[" + ", ".join(items) + "]"
            items = [f"{self.node(depth + 1, True, indent)}: {self.node(depth + 1, True, indent)}"
                     for _ in range(self.rng.randint(0, 3))]
            return self.props() + "{" + ", ".join(items) + "}"
        pad = " " * (indent + 2)
        if roll < 0.8:
            items = [f"\n{pad}- {self.node(depth + 1, False, indent + 2)}" for _ in range(self.rng.randint(1, 3))]
        else:
            items = [f"\n{pad}k{i}: {self.node(depth + 1, False, indent + 2)}" for i in range(self.rng.randint(1, 3))]
        return self.props().rstrip() + "".join(items)

    def document(self, first):
        self.anchors = []
        lines = []
        if self.rng.random() < 0.2:
            lines.append(self.rng.choice(["%YAML 1.1", "%YAML 1.2", "%TAG !e! tag:example.com,2000:"]))
        body = self.node(0, False, -2)
        start = "---" if lines or not first or self.rng.random() < 0.4 else ""
        lines.append(f"{start} {body}" if start else body)
        if self.rng.random() < 0.2:
            lines.append("...")
        return "\n".join(lines) + "\n"


def generate(rng):
    builder = Builder(rng)
    text = "".join(builder.document(n == 0) for n in range(rng.randint(1, 3)))
    roll = rng.random()
    if roll < 0.08:
        return b"\xef\xbb\xbf" + text.encode()
    if roll < 0.14:
        return b"\xff\xfe" + text.encode("utf-16-le")
    if roll < 0.18:
        return b"\xfe\xff" + text.encode("utf-16-be")
    return text.encode()
