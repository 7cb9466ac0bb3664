"""Shrinks a failing input while it still shows the same signature.

Chunks are removed from the largest size down to single bytes (delta
debugging's complement step); then runs of one repeated byte are cut in
half while that still fails (length extremes shrink fast that way); then
bytes are replaced by plainer ones so that what is left reads easily.
Every candidate costs one child process, so the work is bounded by a number
of tries and a time budget.
"""

import time


def minimise(data, still_fails, max_tries=600, budget_seconds=60.0):
    deadline = time.monotonic() + budget_seconds
    tries = 0

    def attempt(candidate):
        nonlocal tries
        if tries >= max_tries or time.monotonic() > deadline:
            raise StopIteration
        tries += 1
        return still_fails(candidate)

    try:
        data = _shrink_runs(data, attempt)
        data = _remove_chunks(data, attempt)
        data = _simplify_bytes(data, attempt)
    except StopIteration:
        pass
    return data, tries


def _shrink_runs(data, attempt):
    """Halves the longest run of one repeated byte (or repeated short piece)
    while the input still fails."""
    while True:
        start, length = _longest_run(data)
        if length < 16:
            return data
        shorter = data[:start] + data[start:start + length // 2] + data[start + length:]
        if not attempt(shorter):
            return data
        data = shorter


def _longest_run(data):
    best_start, best_len = 0, 0
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        if j - i > best_len:
            best_start, best_len = i, j - i
        i = j
    return best_start, best_len


def _remove_chunks(data, attempt):
    chunk = max(1, len(data) // 2)
    while chunk >= 1:
        i = 0
        removed = False
        while i < len(data):
            candidate = data[:i] + data[i + chunk:]
            if candidate != data and attempt(candidate):
                data = candidate
                removed = True
            else:
                i += chunk
        if not removed:
            chunk //= 2
    return data


def _simplify_bytes(data, attempt):
    plain = b"a0 "
    for i in range(len(data)):
        if data[i] in plain or data[i] in b"\n":
            continue
        for replacement in plain[:1]:
            candidate = data[:i] + bytes([replacement]) + data[i + 1:]
            if attempt(candidate):
                data = candidate
                break
    return data
