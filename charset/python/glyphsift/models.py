"""Result types of the stand-in."""

from typing import List, Tuple

CoherenceMatch = Tuple[str, float]
CoherenceMatches = List[CoherenceMatch]
