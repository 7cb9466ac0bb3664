"""Stand-in namespace of the vesk packages, for the speed-ups' tests and demo."""
