"""Loader of the native mess-detection module."""

from glyphsift._loader import load

load("md")
