"""Loader of the native coherence-detection module."""

from glyphsift._loader import load

load("cd")
