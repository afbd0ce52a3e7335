"""``python -m pelko_python`` runs the ``pelko`` command."""

from .cli import entry_point

entry_point()
