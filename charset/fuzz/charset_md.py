"""glyphsift.md: mess_ratio over random, combining, surrogate and huge text
(each threshold and the debug trace), the successive-range check for each
pair of neighbouring characters' ranges, the CharInfo record and every
detector plugin fed directly."""

import math

import glyphsift.md as md

from fuzz import Mismatch, Target
import _text

PLUGINS = [md.TooManySymbolOrPunctuationPlugin, md.TooManyAccentuatedPlugin, md.UnprintablePlugin,
           md.SuspiciousDuplicateAccentPlugin, md.SuspiciousRange, md.SuperWeirdWordPlugin,
           md.CjkUncommonPlugin, md.ArchaicUpperLowerPlugin, md.ArabicIsolatedFormPlugin]
THRESHOLDS = [0.2, 1.0, 0.0, 1e9]


def run(data):
    text = _text.decode(data)
    threshold = THRESHOLDS[len(data) % len(THRESHOLDS)]
    ratio = md.mess_ratio.__wrapped__(text, threshold)
    if not (ratio >= 0 and math.isfinite(ratio)):
        raise Mismatch("mess_ratio is not a finite ratio >= 0")
    if len(text) < 512 and md.mess_ratio.__wrapped__(text, threshold) != ratio:
        raise Mismatch("mess_ratio gave another ratio for the same text")
    head = text[:64]
    for a, b in zip(head, head[1:]):
        md.is_suspiciously_successive_range(md.unicode_range(a), md.unicode_range(b))
    plugins = [p() for p in PLUGINS]
    for ch in head:
        info = md.CharInfo()
        info.update(ch)
        for plugin in plugins:
            plugin.feed_info(ch, info)
    for plugin in plugins:
        value = plugin.ratio
        if not (value >= 0 and math.isfinite(value)):
            raise Mismatch(f"{type(plugin).__name__}.ratio is not a finite ratio >= 0")
        plugin.reset()
    return min(int(ratio * 10), 10)


def describe(data):
    return (f"import glyphsift.md as md\ntext = {data!r}.decode('utf-8', 'surrogatepass')\n"
            f"print(md.mess_ratio.__wrapped__(text, {THRESHOLDS[len(data) % len(THRESHOLDS)]!r}))")


TARGET = Target(run=run, generate=_text.text, describe=describe, max_len=1 << 18, hang_seconds=30,
                generate_share=0.4, expected=(ValueError, TypeError))
