"""How the report writes numbers."""

from __future__ import annotations


def group(value) -> str:
    """1234567 -> "1,234,567"; a decimal keeps its fraction: 1234.5 -> "1,234.5"."""
    text = str(value)
    whole, dot, fraction = text.partition(".")
    return f"{int(whole):,}{dot}{fraction}"


def ms(value: float) -> str:
    """Milliseconds: one decimal below 100, none from there on."""
    return f"{value:.1f}" if value < 100 else f"{value:.0f}"

