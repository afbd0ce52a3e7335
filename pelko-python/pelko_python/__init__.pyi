from .pelko_python import (
    Formula as Formula,
    Monitor as Monitor,
    MonitorOutput as MonitorOutput,
    Variables as Variables,
    __version__ as __version__,
    parse_formula as parse_formula,
)

__all__ = ["Formula", "Monitor", "MonitorOutput", "Variables", "parse_formula"]
